/*
 * Checks the text helpers on literal inputs: trimming and splitting, ASCII case changes, number
 * parsing, hex output and the one-line form of log text. The cases share no state, so their order
 * does not matter. Empty strings, embedded NUL bytes and UTF-8 sequences stand beside the plain
 * inputs, because a change in a helper shows there first.
 */
#include <gtest/gtest.h>

#include "base/textutil.h"

namespace vr {

TEST(TextUtil, TrimmingAndWords) {
    EXPECT_EQ(TrimBlanks(" \t a b \r\n"), "a b");
    // Control bytes such as \x01 are trimmed too, not just spaces, tabs and line breaks.
    EXPECT_EQ(TrimBlanks(" \x01 "), "");
    EXPECT_EQ(TrimRightBlanks("  a \t"), "  a");
    EXPECT_EQ(SplitWords("  OK\t[x]  y \r\n"), (std::vector<std::string>{"OK", "[x]", "y"}));
    EXPECT_TRUE(SplitWords(" \t ").empty());
    EXPECT_EQ(HeaderValue("Content-Type:  text/plain; a=b "), "text/plain; a=b");
    EXPECT_EQ(HeaderValue("no colon"), "");
}

TEST(TextUtil, CaseDigitsAndNumbers) {
    // The two UTF-8 bytes after abz must stay as they are: only ASCII letters change case.
    EXPECT_EQ(UpperAscii("abz\xc3\xa4-1"), "ABZ\xc3\xa4-1");
    EXPECT_EQ(LowerAscii("ABZ\xc3\x84-1"), "abz\xc3\x84-1");
    EXPECT_TRUE(StartsWithNoCase("Content-Type: x", "CONTENT-type"));
    EXPECT_FALSE(StartsWithNoCase("Con", "Content"));
    EXPECT_TRUE(EqualsNoCase("Html", "HTML"));
    EXPECT_FALSE(EqualsNoCase("HTML5", "HTML"));
    struct Case {
        const char* text;
        bool digits;
        std::int64_t value;
    };
    // The two checks differ on purpose: -12 is a number but not all digits, while the twenty nines
    // are all digits but overflow 64 bits, so the fallback -1 comes back.
    const Case cases[] = {{"0", true, 0},      {"4294967296", true, 4294967296LL},
                          {"-12", false, -12}, {"", false, -1},
                          {" 1", false, -1},   {"1a", false, -1},
                          {"+1", false, -1},   {"99999999999999999999", true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsDigits(c.text), c.digits);
        EXPECT_EQ(ToInt64(c.text, -1), c.value);
    }
}

TEST(TextUtil, HexDigitsAndLineBreaks) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
    // The length 4 is needed: without it the string would end at its leading NUL.
    EXPECT_EQ(BytesToHex(std::string("\x00\x0F\xAB\xFF", 4)), "000fabff");
    std::string out = "=";
    AppendHex("\xAB", true, out);
    EXPECT_EQ(out, "=AB");
    EXPECT_FALSE(HasLineBreak("a b"));
    EXPECT_TRUE(HasLineBreak("a\rb"));
    EXPECT_TRUE(HasLineBreak("a\nb"));
    // A NUL counts as a line break as well.
    EXPECT_TRUE(HasLineBreak(std::string("a\0b", 3)));
}

TEST(TextUtil, LogLinesShowControlCharactersEscaped) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"已发送邮件:   [1/1] 文件", "已发送邮件:   [1/1] 文件"},
        {"subject\r\n12-17 10:00:00  forged", "subject\\r\\n12-17 10:00:00  forged"},
        {"a\tb\x1b[31mred\x7f", "a\\tb\\x1B[31mred\\x7F"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"next line \xC2\x85 and \xE2\x80\xA8 and \xE2\x80\xA9", "next line \\u0085 and \\u2028 and \\u2029"},
        {"not controls: \xC2\xA0 \xE2\x80\x94 \xC2", "not controls: \xC2\xA0 \xE2\x80\x94 \xC2"},
        {"535 5.7.8 refused\r\nsecond line\r\n", "535 5.7.8 refused\\r\\nsecond line"},
        {"\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogLineText(c.text), c.shown) << c.text;
}

} // namespace vr
