// Network text made harmless for terminals and logs.
#include "safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lprb_tools::SafeText;

TEST(SafeTextTest, EscapesControlsAndInvalidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"nas-1.local", "nas-1.local"},
        {"", ""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        // C0, DEL, a line end that would start a forged log line.
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"x\ny\rz\t", "x\\x0ay\\x0dz\\x09"},
        {std::string("n\0x", 3), "n\\x00x"},
        {"\x7f", "\\x7f"},
        // C1 controls written as UTF-8, and the raw C1 CSI byte.
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
        {"\x9b"
         "31m",
         "\\x9b31m"},
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control
        // Invalid UTF-8: stray continuation, truncated, overlong, surrogate,
        // past U+10FFFF, bytes that never start a sequence.
        {"\x80", "\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xfe\xff", "\\xfe\\xff"},
        // Reordering and line-separating characters.
        {"a\xe2\x80\xae"
         "b",
         "a\\u202eb"},
        {"\xe2\x80\xa8\xe2\x81\xa6", "\\u2028\\u2066"},
        // A backslash is escaped, so no text can pass for an escape.
        {"\\x1b", "\\\\x1b"},
    };
    for (const Case &c : cases) EXPECT_EQ(SafeText(c.in), c.out) << c.in;
}

TEST(SafeTextTest, OutputIsAlwaysPrintableUtf8) {
    // Every single byte and every pair of bytes.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string in{static_cast<char>(a), static_cast<char>(b)};
            const std::string out = SafeText(in);
            for (size_t i = 0; i < out.size(); ++i) {
                const auto u = static_cast<unsigned char>(out[i]);
                ASSERT_TRUE(u >= 0x20 && u != 0x7f) << a << " " << b;
                if (u == 0xc2 && i + 1 < out.size()) {
                    ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xa0) << a << " " << b;
                }
            }
        }
    }
}

// Before: watch wrote such a value as a JSON string, where bytes that are
// not UTF-8 became \ufffd and were lost; scan wrote them as \xHH.
TEST(SafeTextTest, WordsAreSafeTextQuotedWhenNeeded) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"nas-1", "nas-1"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\x22hi\\x22\""},
        {"q\"", "\"q\\x22\""},
        {"bad\xff\xc0", "bad\\xff\\xc0"},
        {"a\xe2\x80\xae"
         "b c",
         "\"a\\u202eb c\""},
        {"back\\slash", "back\\\\slash"},
        {"tab\there", "tab\\x09here"},
    };
    for (const Case &c : cases) EXPECT_EQ(lprb_tools::SafeWord(c.in), c.out) << c.in;
}

TEST(SafeTextTest, FixedWidthMemberStopsAtNulOrWidth) {
    const char member[4] = {'a', '\x1b', 'b', 'c'};
    EXPECT_EQ(SafeText(member, sizeof member), "a\\x1bbc");
    const char shorter[4] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(SafeText(shorter, sizeof shorter), "a");
}

}  // namespace
