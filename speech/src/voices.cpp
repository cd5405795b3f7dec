/*
 * Holds the speaker for the next conversion and maps list indexes to speaker identifiers, refusing
 * out-of-range ones.
 */
#include "speech/voices.h"

namespace speech {

std::string CurrentVoice;

std::optional<std::string_view> VoiceName(int index) {
    if (index < 0 || index >= static_cast<int>(VoiceNames.size()))
        return std::nullopt;
    return VoiceNames[static_cast<std::size_t>(index)];
}

} // namespace speech
