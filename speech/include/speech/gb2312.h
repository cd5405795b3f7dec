// Bringing the window's text into GB2312, the encoding the session declares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace speech {

// A character that GB2312 cannot hold.
struct UnrepresentableChar {
    std::string character; // the character itself, UTF-8
    std::size_t position;  // its index in the text, counted in characters
};

struct Gb2312Text {
    std::string bytes;                       // the text in GB2312 (EUC-CN)
    std::optional<UnrepresentableChar> bad;  // set when conversion stopped
};

// Converts UTF-8 text to GB2312. Nothing is dropped or replaced: at the
// first character that GB2312 cannot hold (or a byte sequence that is not
// UTF-8) conversion stops and `bad` names that character; `bytes` is then
// empty.
Gb2312Text ToGb2312(std::string_view utf8);

} // namespace speech
