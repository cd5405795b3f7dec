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

    Converter conv(encoding == Encoding::Gb2312 ? "GB2312" : "UTF-8");
    if (!conv.ok())
        return TTS_ERR_ENGINE_INIT;

    // A GB2312 character (two bytes) takes at most three bytes in UTF-8,
    // and UTF-8 stays the same length, so 3/2 of the input always suffices.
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
