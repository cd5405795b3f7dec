#include "speech/text.h"

#include "speech/gb2312.h"

namespace speech {

namespace {

constexpr const char kRefusal[] = "文本含有GB2312无法表示的字符:";

std::string WithCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

} // namespace

PreparedText PrepareText(std::string_view utf8) {
    PreparedText result;
    // The text is handed on NUL-terminated, so a NUL would silently cut it
    // short there; it is refused like a character GB2312 lacks. Whichever
    // of the two comes first is named. (A 0 byte in UTF-8 is always U+0000.)
    const std::size_t nul = utf8.find('\0');
    Gb2312Text text = ToGb2312(WithCrLf(utf8.substr(0, nul)));
    if (text.bad) {
        result.refusal = kRefusal + text.bad->character;
        return result;
    }
    if (nul != std::string_view::npos) {
        result.refusal = std::string(kRefusal) + "U+0000";
        return result;
    }
    result.bytes = std::move(text.bytes);
    return result;
}

} // namespace speech
