// The text preparation shared by every front end (the window, the command
// line tools): a UTF-8 text becomes the NUL-free GB2312 bytes that
// TextToWavFile hands to the library, or is refused with the message the
// user sees.
#pragma once

#include <string>
#include <string_view>

namespace speech {

struct PreparedText {
    std::string bytes;   // GB2312, lines separated by CR LF; empty when refused
    std::string refusal; // the message shown instead of converting; empty when ok
    bool ok() const { return refusal.empty(); }
};

// Line ends become CR LF (an LF not already preceded by CR gets one), the
// text is brought into GB2312, and a text that GB2312 cannot hold, or that
// holds a NUL (which would cut it short), is refused with
// "文本含有GB2312无法表示的字符:" and the character ("U+0000" for a NUL).
PreparedText PrepareText(std::string_view utf8);

} // namespace speech
