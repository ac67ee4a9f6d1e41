// UTF-8 and white space at the edges of what the control plane sends.

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace pavix {
namespace {

TEST(Utf8, SequenceLengthsAtTheBoundsOfEachForm) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t cp;
    } cases[] = {
        {"a", 1, 'a'},
        {std::string(1, '\0'), 1, 0},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        // Overlong forms, surrogates, past U+10FFFF, stray and cut sequences.
        {"\xC0\xAF", 0, 0},
        {"\xC1\xBF", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},
        {"\xED\xBF\xBF", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},
        {"\xE3\x80", 0, 0},
        {"\xE3\x80" "a", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8SequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(decodeUtf8(c.bytes, cp), c.length) << testing::PrintToString(c.bytes);
        if (c.length) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(isValidUtf8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
        if (!c.bytes.empty()) {
            EXPECT_EQ(utf8SequenceLength(c.bytes + "rest"), c.length) << testing::PrintToString(c.bytes);
        }
    }
    EXPECT_TRUE(isValidUtf8("中国|0|广东省|深圳市|电信"));
    EXPECT_FALSE(isValidUtf8("中国|0|广东\xE7\x9C|深圳市"));
}

TEST(TrimSpace, UnicodeSpaceGoesInvalidBytesStay) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\r\n\v\fa b\t\n", "a b"},
        {"\u00a0\u3000KEY\u2028\u202f\u205f", "KEY"},
        {"\u1680\u2000\u200a\u0085x\u2029", "x"},
        {"a\u200b", "a\u200b"},  // zero width, not white space
        {"\u3000", ""},
        {"", ""},
        // A continuation byte left of a space would make it part of an
        // invalid sequence if read backwards carelessly.
        {"x\xA0", "x\xA0"},
        {"\xA0 x \xA0", "\xA0 x \xA0"},
        {"\xE3\x80 ", "\xE3\x80"},
        {" \xC2", "\xC2"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace pavix
