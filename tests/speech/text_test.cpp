/*
 * Table tests for PrepareText, which yields GB2312 bytes for UTF-8 text or a refusal naming the
 * first character that cannot be sent; both suites share one parameterized test and differ only in
 * their rows.
 */
#include "speech/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

using namespace std::string_literals;

namespace {

// Every refusal starts with this, followed by the offending character, or by U+0000 for a NUL.
const std::string kRefusal = "文本含有GB2312无法表示的字符:";

struct TextRow {
    const char *name;
    std::string utf8;
    std::string bytes;   // expected GB2312 bytes when accepted
    std::string refusal; // expected message when refused
};

// Lets gtest show a failing row by its name instead of dumping its bytes.
void PrintTo(const TextRow &row, std::ostream *os) { *os << row.name; }

class PrepareTextTable : public ::testing::TestWithParam<TextRow> {};

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// of the row name becomes an underscore; the cast keeps isalnum defined for high bytes.
std::string RowName(const ::testing::TestParamInfo<TextRow> &info) {
    std::string name = info.param.name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

} // namespace

TEST_P(PrepareTextTable, BytesOrRefusal) {
    const TextRow &row = GetParam();
    const speech::PreparedText text = speech::PrepareText(row.utf8);
    EXPECT_EQ(text.refusal, row.refusal);
    EXPECT_EQ(text.bytes, row.bytes);
    // ok() must agree with an empty refusal, and a refused text carries no bytes.
    EXPECT_EQ(text.ok(), row.refusal.empty());
}

// Besides single punctuation marks, the rows fix line ends: a lone LF is widened to CR LF, while
// an existing CR LF or a lone CR passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Accepted, PrepareTextTable,
    ::testing::Values(
        TextRow{"empty", "", "", ""},
        TextRow{"middle dot as input methods type it", "·", "\xA1\xA4", ""},
        TextRow{"em dash", "—", "\xA1\xAA", ""},
        TextRow{"fullwidth tilde", "～", "\xA1\xAB", ""},
        TextRow{"double vertical line", "‖", "\xA1\xAC", ""},
        TextRow{"parallel to", "∥", "\xA1\xCE", ""},
        TextRow{"name with a middle dot", "迈克尔·杰克逊",
                "\xC2\xF5\xBF\xCB\xB6\xFB\xA1\xA4\xBD\xDC\xBF\xCB\xD1\xB7", ""},
        TextRow{"doubled em dash", "他说——好。",
                "\xCB\xFB\xCB\xB5\xA1\xAA\xA1\xAA\xBA\xC3\xA1\xA3", ""},
        TextRow{"last cell of the last row", "齄", "\xF7\xFE", ""},
        TextRow{"LF becomes CR LF", "a\nb", "a\r\nb", ""},
        TextRow{"CR LF stays", "a\r\nb", "a\r\nb", ""},
        TextRow{"leading and doubled LF", "\n\n", "\r\n\r\n", ""},
        TextRow{"lone CR stays", "a\rb", "a\rb", ""}),
    RowName);

// Rows with the s suffix keep their embedded NUL, where a plain literal would end the text there.
// Whichever of a NUL and an unrepresentable character comes first is the one named, and every kind
// of malformed UTF-8 is named by the same three-byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Refused, PrepareTextTable,
    ::testing::Values(
        TextRow{"GBK-only character", "好丂", "", kRefusal + "丂"},
        TextRow{"euro sign, a single byte 0x80 in code page 936", "x€", "", kRefusal + "€"},
        TextRow{"GBK addition inside the GB2312 byte range", "ɑ", "", kRefusal + "ɑ"},
        TextRow{"small roman numeral, unassigned cell of row A2", "ⅰ", "", kRefusal + "ⅰ"},
        TextRow{"traditional character", "語言", "", kRefusal + "語"},
        TextRow{"NUL", "你好\0世界"s, "", kRefusal + "U+0000"},
        TextRow{"NUL after a LF", "a\n\0"s, "", kRefusal + "U+0000"},
        TextRow{"the first of NUL and an unrepresentable character is named", "\0丂"s, "",
                kRefusal + "U+0000"},
        TextRow{"unrepresentable character before a NUL", "丂\0"s, "", kRefusal + "丂"},
        TextRow{"invalid UTF-8", "ab\xFF", "", kRefusal + "\xEF\xBF\xBD"},
        TextRow{"UTF-8 cut short", "a\xE4\xBD", "", kRefusal + "\xEF\xBF\xBD"},
        TextRow{"encoded surrogate", "a\xED\xA0\x80", "", kRefusal + "\xEF\xBF\xBD"},
        TextRow{"emoji", "你好😀", "", kRefusal + "😀"}),
    RowName);
