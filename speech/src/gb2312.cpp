#include "speech/gb2312.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <iconv.h>

namespace speech {

namespace {

struct IconvCloser {
    void operator()(void *cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s, 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s) {
    if (s.empty())
        return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if (!IsContinuation(static_cast<unsigned char>(s[i])))
            return 0;
    return n;
}

std::size_t CountCharacters(std::string_view s) {
    std::size_t count = 0;
    for (char c : s)
        if (!IsContinuation(static_cast<unsigned char>(c)))
            ++count;
    return count;
}

} // namespace

Gb2312Text ToGb2312(std::string_view utf8) {
    std::unique_ptr<void, IconvCloser> cd(iconv_open("GB2312", "UTF-8"));
    if (cd.get() == reinterpret_cast<void *>(-1)) {
        cd.release();
        throw std::runtime_error("iconv cannot convert UTF-8 to GB2312");
    }

    Gb2312Text result;
    // GB2312 never needs more bytes than UTF-8 for the same text.
    result.bytes.resize(utf8.size());
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char *out = result.bytes.data();
    std::size_t outLeft = result.bytes.size();

    if (iconv(static_cast<iconv_t>(cd.get()), &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
        const std::size_t offset = utf8.size() - inLeft;
        const std::string_view rest = utf8.substr(offset);
        const std::size_t length = Utf8SequenceLength(rest);
        result.bad = UnrepresentableChar{
            length ? std::string(rest.substr(0, length)) : std::string("\xEF\xBF\xBD"),
            CountCharacters(utf8.substr(0, offset))};
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(result.bytes.size() - outLeft);
    return result;
}

} // namespace speech
