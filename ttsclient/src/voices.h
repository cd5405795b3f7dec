// The five speakers and the engine voice behind each.
#pragma once

#include <string_view>

namespace ttsclient {

struct Voice {
    std::string_view id;     // speaker identifier in the session parameters
    std::string_view engine; // espeak-ng voice name with its variant
};

// The speaker with this identifier (exact, case-sensitive), or nullptr.
const Voice *findVoice(std::string_view id);

} // namespace ttsclient
