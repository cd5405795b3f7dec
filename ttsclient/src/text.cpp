#include "text.h"

#include "ttsclient.h"

#include <cerrno>
#include <iconv.h>

namespace ttsclient {
namespace {

// Closes the conversion descriptor on every path.
class Converter {
public:
    explicit Converter(const char *from) : cd_(iconv_open("UTF-8", from)) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Well-formed UTF-8 as RFC 3629 defines it: U+0000..U+10FFFF in its
// shortest form, no surrogates.
bool isUtf8(const unsigned char *s, size_t len) {
    size_t i = 0;
    while (i < len) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t follow = 0;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            if (c == 0xE0)
                low = 0xA0; // below is overlong
            else if (c == 0xED)
                high = 0x9F; // above are the surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            if (c == 0xF0)
                low = 0x90; // below is overlong
            else if (c == 0xF4)
                high = 0x8F; // above is past U+10FFFF
        } else {
            return false; // a continuation byte, C0/C1, or F5..FF
        }
        if (len - i - 1 < follow || s[i + 1] < low || s[i + 1] > high)
            return false;
        for (size_t k = 2; k <= follow; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        i += follow + 1;
    }
    return true;
}

constexpr const char *kNumerals[10] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

} // namespace

int decodeText(const char *text, unsigned int len, Encoding encoding, std::string &out) {
    if (len == 0)
        return TTS_ERR_EMPTY_TEXT;
    if (len > TTS_MAX_TEXT_BYTES)
        return TTS_ERR_TEXT_TOO_LONG;
    if (!text)
        return TTS_ERR_NULL_ARGUMENT;
    for (unsigned int i = 0; i < len; ++i)
        if (text[i] == '\0')
            return TTS_ERR_TEXT_ENCODING;

    if (encoding == Encoding::Utf8) {
        if (!isUtf8(reinterpret_cast<const unsigned char *>(text), len))
            return TTS_ERR_TEXT_ENCODING;
        out.assign(text, len);
        return 0;
    }

    Converter conv("GB2312");
    if (!conv.ok())
        return TTS_ERR_ENGINE_INIT;

    // A GB2312 character (two bytes) takes at most three bytes in UTF-8,
    // and ASCII stays one byte, so 3/2 of the input always suffices.
    std::string result(size_t(len) / 2 * 3 + 4, '\0');
    char *in = const_cast<char *>(text);
    size_t inLeft = len;
    char *outPtr = result.data();
    size_t outLeft = result.size();
    if (iconv(conv.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return errno == E2BIG ? TTS_ERR_OUT_OF_RESOURCES : TTS_ERR_TEXT_ENCODING;
    if (iconv(conv.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return TTS_ERR_TEXT_ENCODING;
    result.resize(result.size() - outLeft);
    out = std::move(result);
    return 0;
}

std::string spellDigits(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size() * 3);
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= '0' && c <= '9') {
            out += kNumerals[c - '0'];
        } else if (c == 0xEF && i + 2 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) == 0xBC &&
                   static_cast<unsigned char>(utf8[i + 2]) >= 0x90 &&
                   static_cast<unsigned char>(utf8[i + 2]) <= 0x99) {
            // Full-width digits U+FF10..U+FF19 are EF BC 90..99.
            out += kNumerals[static_cast<unsigned char>(utf8[i + 2]) - 0x90];
            i += 2;
        } else {
            out += utf8[i];
        }
    }
    return out;
}

} // namespace ttsclient
