// Bringing a UTF-8 text into GB2312, the encoding the session declares.
//
// Characters are encoded as code page 936 encodes them, which is what
// Chinese input methods and other programs mean by GB2312: the middle dot
// U+00B7 is A1 A4 and the em dash U+2014 is A1 AA (older GB2312 tables put
// U+30FB and U+2015 there). Only the GB2312 repertoire passes: ASCII, and
// the two-byte codes with lead byte 0xA1-0xF7 and trail byte 0xA1-0xFE that
// GB2312 assigns. Code page 936's own additions (GBK characters, the euro
// sign as the single byte 0x80, the user-defined rows) are refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace speech {

// A character that GB2312 cannot hold.
struct UnrepresentableChar {
    std::string character; // the character itself, UTF-8; U+FFFD for bytes that are not UTF-8
    std::size_t position;  // its index in the text, counted in characters
};

struct Gb2312Text {
    std::string bytes;                       // the text in GB2312 (EUC-CN)
    std::optional<UnrepresentableChar> bad;  // set when conversion stopped
};

// Converts UTF-8 text to GB2312. Nothing is dropped or replaced: at the
// first character that GB2312 cannot hold (or a byte sequence that is not
// UTF-8) conversion stops and `bad` names that character; `bytes` is then
// empty. A NUL passes as the byte 0 (PrepareText refuses it).
Gb2312Text ToGb2312(std::string_view utf8);

} // namespace speech
