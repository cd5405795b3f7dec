#include "speech/gb2312.h"

#include <array>
#include <cerrno>
#include <stdexcept>

#include <iconv.h>

namespace speech {

namespace {

// One iconv conversion descriptor, closed when it goes away.
class Converter {
public:
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // Converts all of in into out (replacing its contents). Returns false on
    // input it cannot convert; out then holds what came before it and
    // consumed says how many input bytes that was.
    bool convert(std::string_view in, std::string &out, std::size_t *consumed = nullptr) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(in.size() + 8);
        char *inPtr = const_cast<char *>(in.data());
        std::size_t inLeft = in.size();
        std::size_t written = 0;
        bool ok = true;
        for (;;) {
            char *outPtr = out.data() + written;
            std::size_t outLeft = out.size() - written;
            const std::size_t r = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            written = out.size() - outLeft;
            if (r != static_cast<std::size_t>(-1))
                break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            ok = false; // EILSEQ, or EINVAL for a sequence cut off at the end
            break;
        }
        out.resize(written);
        if (consumed)
            *consumed = in.size() - inLeft;
        return ok;
    }

private:
    iconv_t cd_;
};

constexpr unsigned kFirstLead = 0xA1, kLastLead = 0xF7, kFirstTrail = 0xA1, kLastTrail = 0xFE;
constexpr std::size_t kRows = kLastLead - kFirstLead + 1, kCells = kLastTrail - kFirstTrail + 1;

// Which two-byte codes GB2312 assigns, read once from the system's GB2312
// table (its mappings differ from code page 936 in a few cells, its set of
// assigned cells does not).
const std::array<bool, kRows * kCells> &AssignedCells() {
    static const std::array<bool, kRows * kCells> cells = [] {
        std::array<bool, kRows * kCells> a{};
        Converter decode("UTF-32LE", "GB2312");
        std::string out;
        for (std::size_t row = 0; row < kRows; ++row)
            for (std::size_t cell = 0; cell < kCells; ++cell) {
                const char code[2] = {static_cast<char>(kFirstLead + row),
                                      static_cast<char>(kFirstTrail + cell)};
                a[row * kCells + cell] = decode.convert(std::string_view(code, 2), out) &&
                                         out.size() == 4;
            }
        return a;
    }();
    return cells;
}

// Index of the first byte of encoded that is not part of ASCII or of an
// assigned GB2312 code; encoded.size() when there is none.
std::size_t FirstOutsideGb2312(std::string_view encoded) {
    const auto &assigned = AssignedCells();
    std::size_t i = 0;
    while (i < encoded.size()) {
        const auto lead = static_cast<unsigned char>(encoded[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead < kFirstLead || lead > kLastLead || i + 1 >= encoded.size())
            return i;
        const auto trail = static_cast<unsigned char>(encoded[i + 1]);
        if (trail < kFirstTrail || trail > kLastTrail ||
            !assigned[(lead - kFirstLead) * kCells + (trail - kFirstTrail)])
            return i;
        i += 2;
    }
    return i;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of s (shortest
// form, no surrogates, at most U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view s) {
    if (s.empty())
        return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80)
        return 1;
    std::size_t n;
    unsigned char min2 = 0x80, max2 = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            min2 = 0xA0; // no overlong forms
        if (c == 0xED)
            max2 = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            min2 = 0x90;
        if (c == 0xF4)
            max2 = 0x8F; // nothing past U+10FFFF
    } else
        return 0;
    if (s.size() < n)
        return 0;
    const auto second = static_cast<unsigned char>(s[1]);
    if (second < min2 || second > max2)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (!IsContinuation(static_cast<unsigned char>(s[i])))
            return 0;
    return n;
}

// The first character of utf8 that GB2312 cannot hold, found character by
// character. Only called once the whole text is known to hold one.
UnrepresentableChar FindUnrepresentable(std::string_view utf8, Converter &encode) {
    std::string out;
    std::size_t position = 0;
    for (std::size_t offset = 0; offset < utf8.size(); ++position) {
        const std::size_t length = Utf8SequenceLength(utf8.substr(offset));
        if (length == 0)
            return {"\xEF\xBF\xBD", position};
        const std::string_view character = utf8.substr(offset, length);
        if (!encode.convert(character, out) || FirstOutsideGb2312(out) != out.size())
            return {std::string(character), position};
        offset += length;
    }
    // Not reached for a text that failed as a whole; name the end if it is.
    return {"\xEF\xBF\xBD", position};
}

} // namespace

Gb2312Text ToGb2312(std::string_view utf8) {
    Converter encode("CP936", "UTF-8");
    Gb2312Text result;
    if (encode.convert(utf8, result.bytes) && FirstOutsideGb2312(result.bytes) == result.bytes.size())
        return result;
    result.bytes.clear();
    result.bad = FindUnrepresentable(utf8, encode);
    return result;
}

} // namespace speech
