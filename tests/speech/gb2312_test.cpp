/*
 * Checks ToGb2312 against a table of inputs. Convertible text yields its GB2312 bytes and no bad
 * character. Text with an unrepresentable or malformed character yields that first character and
 * its position, and the byte output stays empty.
 */
#include "speech/gb2312.h"

#include <gtest/gtest.h>

TEST(Gb2312, ConvertsOrNamesTheFirstCharacterItCannotHold) {
    struct Row {
        const char *name;
        std::string utf8;
        std::string gb2312;          // expected bytes when convertible
        std::string badCharacter;    // expected when not
        // Position counts characters, not bytes: in the emoji row the two Chinese characters
        // before it put it at 2, although they take six bytes.
        std::size_t badPosition;
    };
    const std::vector<Row> rows = {
        {"empty", "", "", "", 0},
        {"ascii with CR LF", "ab\r\n1", "ab\r\n1", "", 0},
        {"default text", "晓看天色暮看云，行也思君，坐也思君。",
         "\xcf\xfe\xbf\xb4\xcc\xec\xc9\xab\xc4\xba\xbf\xb4\xd4\xc6\xa3\xac\xd0\xd0\xd2\xb2\xcb\xbc"
         "\xbe\xfd\xa3\xac\xd7\xf8\xd2\xb2\xcb\xbc\xbe\xfd\xa1\xa3",
         "", 0},
        {"emoji", "你好😀", "", "😀", 2},
        {"traditional character outside GB2312", "a語", "", "語", 1},
        {"euro sign", "x€", "", "€", 1},
        {"broken UTF-8", "ab\xff", "", "\xEF\xBF\xBD", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const speech::Gb2312Text r = speech::ToGb2312(row.utf8);
        if (row.badCharacter.empty()) {
            EXPECT_FALSE(r.bad);
            EXPECT_EQ(r.bytes, row.gb2312);
        } else {
            ASSERT_TRUE(r.bad);
            EXPECT_EQ(r.bad->character, row.badCharacter);
            EXPECT_EQ(r.bad->position, row.badPosition);
            EXPECT_TRUE(r.bytes.empty());
        }
    }
}
