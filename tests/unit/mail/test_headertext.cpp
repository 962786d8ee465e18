/*
 * Checks how mail header text is turned into encoded words and back. EncodeHeaderText leaves
 * harmless text alone and otherwise writes Q words in a set taken from the header charset
 * candidates; DecodeHeaderText joins such words and also has to cope with those of other mailers
 * and with damaged ones. Addresses, single base64 words and IMAP folder names have functions of
 * their own. The candidate list is shared by the whole process, and the expected "UTF-8" words
 * depend on it holding UTF-8 alone.
 */
#include <gtest/gtest.h>

#include "app/vrapp.h"
#include "mail/headertext.h"

namespace vr {
namespace {

TEST(HeaderText, NeedsEncodedWord) {
    for (const char* s : {"", "Plain subject 42", "a_b", "dots. and-dashes!", "tilde~ plus+ star*"})
        EXPECT_FALSE(NeedsEncodedWord(s)) << s;
    // These ASCII characters force encoding because they have a meaning in header syntax or are
    // control characters; the last two strings add a non-ASCII letter and a line break.
    for (const char* s : {"=", "(", ")", "[", "]", "<", ">", ":", ";", ",", "/", "?", "\\", "@", "\"", "\t",
                          "\x7F", "\xC3\xA9", "x\ny"})
        EXPECT_TRUE(NeedsEncodedWord(s)) << s;
}

// One special character causes the surrounding text to be encoded as well. Inside a word a space
// is written "_", so a real underscore must become "=5F": "a_b c" passes as it is, but "a_b:c"
// gives "a=5Fb=3Ac".
TEST(HeaderText, EncodeHeaderText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Hello world 42", "Hello world 42"},
        {"a_b c", "a_b c"},
        {"a:b", "=?UTF-8?Q?a=3Ab?="},
        {"a_b:c", "=?UTF-8?Q?a=5Fb=3Ac?="},
        {"x=?y", "=?UTF-8?Q?x=3D=3Fy?="},
        {"\xE4\xB8\xAD\xE6\x96\x87", "=?UTF-8?Q?=E4=B8=AD=E6=96=87?="},
        {"a\xE2\x82\xAC b", "=?UTF-8?Q?a=E2=82=AC_b?="},
        // Closed at the first space once the word is past 32 characters; the "_" stays with it.
        {"aaaa/bbbb cccc dddd eeee ffff gggg hhhh iiii",
         "=?UTF-8?Q?aaaa=2Fbbbb_cccc_dddd_eeee_ffff_gggg_?= =?UTF-8?Q?hhhh_iiii?="},
        {"[1/2] ", "=?UTF-8?Q?=5B1=2F2=5D_?="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeHeaderText(c.in), c.out) << c.in;
}

TEST(HeaderText, LongRunsAreCutAtCharacters) {
    std::string text = "[1/1] ";
    for (int i = 0; i < 30; ++i)
        text += "\xE6\x96\x87"; // 文, nine characters once escaped
    const std::string out = EncodeHeaderText(text);
    // The words are separated by single spaces on one line; EncodeHeaderText does not fold.
    EXPECT_EQ(out.find('\n'), std::string::npos);
    std::size_t words = 0;
    for (std::size_t pos = 0; pos < out.size();) {
        std::size_t end = out.find(' ', pos);
        if (end == std::string::npos)
            end = out.size();
        // 75 characters is the longest encoded word that the MIME header standard allows, markers
        // included.
        EXPECT_LE(end - pos, 75u);
        const std::string word = out.substr(pos, end - pos);
        // Each word holds whole characters: its text survives a strict round trip through UTF-16.
        const std::string decoded = DecodeHeaderText(word);
        // Converting UTF-8 to UTF-8 returns even broken bytes untouched, so the check goes through
        // UTF-16, where invalid bytes are skipped. A word cut inside a character would come back
        // shorter.
        EXPECT_EQ(ConvertCharset(ConvertCharset(decoded, CharsetId::UTF8, CharsetId::UTF16), CharsetId::UTF16,
                                 CharsetId::UTF8),
                  decoded)
            << word;
        ++words;
        pos = end + 1;
    }
    // "=?UTF-8?Q?" and "?=" take 12 of the 75 characters, which leaves room for seven characters
    // of nine. Thirty of them therefore need at least five words.
    EXPECT_GT(words, 4u);
    EXPECT_EQ(DecodeHeaderText(out), text);
}

// Only the display name is quoted and, where needed, encoded. Quotes already present are taken off
// first, so "Smith, Bob" is encoded for its comma and then quoted once. An address without a name
// loses its angle brackets and outer spaces.
TEST(HeaderText, EncodeAddress) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"bob@example.com", "bob@example.com"},
        {" bob@example.com ", "bob@example.com"},
        {"<bob@example.com>", "bob@example.com"},
        {"Bob Smith <bob@example.com>", "\"Bob Smith\" <bob@example.com>"},
        {"\"Bob Smith\" <bob@example.com>", "\"Bob Smith\" <bob@example.com>"},
        {"\"Smith, Bob\" <bob@example.com>", "\"=?UTF-8?Q?Smith=2C_Bob?=\" <bob@example.com>"},
        {"\xE5\xBC\xA0\xE4\xB8\x89 <zs@example.com>", "\"=?UTF-8?Q?=E5=BC=A0=E4=B8=89?=\" <zs@example.com>"},
        // A line break in the address must not open a header line of its own.
        {"Eve <eve@example.com\r\nBcc: x@example.com>", "\"Eve\" <eve@example.comBcc: x@example.com>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeAddress(c.in), c.out) << c.in;
}

// Unlike EncodeHeaderText, this encodes plain ASCII too and uses base64.
TEST(HeaderText, EncodeUtf8Word) {
    EXPECT_EQ(EncodeUtf8Word("abc"), "=?utf-8?B?YWJj?=");
    EXPECT_EQ(EncodeUtf8Word(""), "=?utf-8?B?"
                                  "?=");
    EXPECT_EQ(EncodeUtf8Word("ab"), "=?utf-8?B?YWI=?=");
    EXPECT_EQ(EncodeUtf8Word("\xE4\xB8\xAD\xE6\x96\x87.7z.001"), "=?utf-8?B?5Lit5paHLjd6LjAwMQ==?=");
}

// White space between two encoded words disappears, but between a word and plain text it stays. A
// language tag after "*" is ignored, an unknown set is read as Latin-1 (E9 becomes C3 A9), stray
// characters in base64 are skipped, and a bad escape such as "=ZZ" is kept as text.
TEST(HeaderText, DecodeHeaderText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"=?UTF-8?Q?a_b?= =?UTF-8?Q?c?=", "a bc"},
        {"=?utf-8?q?a?=\r\n\t=?utf-8?b?Yg==?=", "ab"},
        {"Re: =?utf-8?B?5Lit5paH?= ok", "Re: \xE4\xB8\xAD\xE6\x96\x87 ok"},
        {"  =?utf-8?B?5Lit?=", "\xE4\xB8\xAD"},
        {"=?utf-8*zh-cn?Q?=E4=B8=AD?=", "\xE4\xB8\xAD"},
        {"=?UTF-8?b?5L!it 5p#aH?=", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"=?iso-8859-1?q?Gr=FC=DFe?=", "Gr\xC3\xBC\xC3\x9F"
                                       "e"},
        {"=?x-unknown?Q?=E9?=", "\xC3\xA9"},
        {"=?utf-8?Q?a=ZZb=4?=", "a=ZZb=4"},
        {"=?utf-8?Q?x?y?=", "x?y"},
        // A character split across two words comes out whole.
        {"=?utf-8?Q?=E4=B8?= =?utf-8?Q?=AD?=", "\xE4\xB8\xAD"},
        // Unknown encodings and words without one are copied with their markers.
        {"=?utf-8?X?abc?= tail", "=?utf-8?X?abc?= tail"},
        {"=?utf-8?"
         "?abc?=",
         "=?utf-8?"
         "?abc?="},
        {"=?utf-8?QQ?abc?=", "=?utf-8?QQ?abc?="},
        // Never closed: the rest is copied unchanged.
        {"=?utf-8?Q?abc", "=?utf-8?Q?abc"},
        {"x =?utf-8?Q?a?= =?utf-8?Q?abc", "x a =?utf-8?Q?abc"},
        {"=?", "=?"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeHeaderText(c.in), c.out) << c.in;
    // The second argument selects the set of the result; the calls above rely on UTF-8 as its
    // default.
    EXPECT_EQ(DecodeHeaderText("=?utf-8?B?5Lit5paH?=", CharsetId::CP936), "\xD6\xD0\xCE\xC4");
}

// Encoded words written by Python's email package (email.header.Header), B and Q, several sets.
TEST(HeaderText, DecodesWordsOfOtherMailers) {
    // In the GBK and Big5 words the second byte of a character can be a plain letter: "=C1c" is
    // the pair C1 63. The escapes must therefore be undone before the charset is applied. The line
    // breaks between words vanish like other white space.
    const struct {
        const char* encoded;
        const char* text;
    } cases[] = {
        {"=?eucgb2312_cn?b?1tDOxLi9vP7D+7PGsuLK1A==?=", "中文附件名称测试"},
        {"=?eucgb2312_cn?q?=D6=D0=CE=C4=B8=BD=BC=FE=C3=FB=B3=C6=B2=E2=CA=D4?=", "中文附件名称测试"},
        {"=?gbk?b?1tDOxLi9vP7D+7PGsuLK1Lex83c=?=", "中文附件名称测试繁體"},
        {"=?gbk?q?=D6=D0=CE=C4=B8=BD=BC=FE=C3=FB=B3=C6=B2=E2=CA=D4=B7=B1=F3w?=", "中文附件名称测试繁體"},
        {"=?big5_tw?b?wWPF6aSkpOW2bKXz?=", "繁體中文郵件"},
        {"=?big5_tw?q?=C1c=C5=E9=A4=A4=A4=E5=B6l=A5=F3?=", "繁體中文郵件"},
        {"=?iso-8859-1?b?R3L832UgYXVzIEv2bG4=?=", "Grüße aus Köln"},
        {"=?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?=", "Grüße aus Köln"},
        {"=?utf-8?b?w5xuw69jw7Zkw6kg8J+YgCDkuLvpopg=?=", "Ünïcödé 😀 主题"},
        {"=?utf-8?q?=C3=9Cn=C3=AFc=C3=B6d=C3=A9_=F0=9F=98=80_=E4=B8=BB=E9=A2=98?=", "Ünïcödé 😀 主题"},
        {"=?utf-8?b?6L+Z5piv5LiA5Liq5b6I6ZW/55qE5Li76aKY77yM55So5p2l5rWL6K+V5oqY6KGM?=\n "
         "=?utf-8?b?5ZCO55qE57yW56CB6K+N5piv5ZCm6IO95aSf6KKr5q2j56Gu5Zyw6Kej56CB5Zue?=\n "
         "=?utf-8?b?5p2l44CC?=",
         "这是一个很长的主题，用来测试折行后的编码词是否能够被正确地解码回来。"},
        // Each UTF-16 word starts with its own byte order mark.
        {"=?utf-16?b?//5VAFQARgAtADEANgAgAC1O?=\n =?utf-16?b?//6HZQ==?=", "UTF-16 中文"},
        {"=?euc-jp?b?xvzL3LjspM6lxqW5pcg=?=", "日本語のテスト"},
        {"=?iso-2022-jp?b?GyRCRnxLXDhsJE4lRiU5JUgbKEI=?=", "日本語のテスト"},
        {"=?koi8-r?q?=F0=D2=C9=D7=C5=D4_=CD=C9=D2?=", "Привет мир"},
        {"Re: [1/3] =?utf-8?b?5oql5ZGKIDIwMjQgZmluYWwuN3ouMDAxIHdpdGggw7xu?=\n =?utf-8?q?icode?=",
         "Re: [1/3] 报告 2024 final.7z.001 with ünicode"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeHeaderText(c.encoded), c.text) << c.encoded;
}

TEST(HeaderText, RoundTrip) {
    std::string long200;
    // Even steps add "a/b_c", whose slash forces encoding, and odd steps add two Chinese
    // characters and a space, so the text spans many words and ends in a space that must survive.
    for (int i = 0; i < 40; ++i)
        long200 += i % 2 ? "\xE6\x96\x87\xE4\xBB\xB6 " : "a/b_c";
    const std::string texts[] = {
        "plain",
        "a:b",
        "specials = ( ) [ ] < > : ; , / ? \\ _ @ \" end",
        "  leading and trailing  ",
        "tab\there",
        "\xE6\x96\xB0\xE7\x9A\x84\xE6\x89\xB9\xE6\xAC\xA1 [2/3] report.7z.002",
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x93\x8E!",
        long200,
        std::string(200, 'x') + ":",
    };
    // The list mixes text that stays unencoded, such as "plain", with text that is cut. The 200
    // letters before the colon contain no space, so the length limit alone has to split them.
    for (const auto& t : texts)
        EXPECT_EQ(DecodeHeaderText(EncodeHeaderText(t)), t) << t;
}

// "&" starts a run of base64 over UTF-16, "-" ends it and "&-" is a plain "&". "&APw-" holds the
// values 0, 15 and 48, whose first 16 bits are 00FC, the letter ü. A comma stands where base64 has
// a slash.
TEST(HeaderText, DecodeFolderName) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"A&-B", "A&B"},
        {"&-&-", "&&"},
        // Made by iconv's UTF-7-IMAP converter; the last is the example of the IMAP standard.
        {"&XfJT0ZABkK5O9g-", "已发送邮件"},
        {"[Gmail]/&XfJSIJZkkK5O9g-", "[Gmail]/已删除邮件"},
        {"Entw&APw-rfe", "Entwürfe"},
        {"A&-B &2D3eAA-", "A&B 😀"},
        {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},
        // Damaged runs still give text: unclosed, stray characters, a lone surrogate.
        {"&ZeVnLIqe", "日本語"},
        {"&ZeV!x", "日!x"},
        {"&2D0-", "\xEF\xBF\xBD"},
    };
    // "2D3eAA" is the surrogate pair D83D DE00 and gives one emoji. "2D0" holds only D83D, which
    // has no meaning alone and becomes U+FFFD.
    for (const auto& c : cases)
        EXPECT_EQ(DecodeFolderName(c.in), c.out) << c.in;
}

TEST(HeaderText, ApplicationContextSetsTheCandidates) {
    // The candidates are tried in order, and the first set that can hold the text is used and
    // named in the word.
    SetHeaderCharsetCandidates({CharsetId::GB2312, CharsetId::BIG5});
    EXPECT_EQ(EncodeHeaderText("\xE4\xB8\xAD:"), "=?GB2312?Q?=D6=D0=3A?=");
    // Traditional characters are not in GB2312 but are in BIG5.
    EXPECT_EQ(EncodeHeaderText("\xE9\xAB\x94:"), "=?BIG5?Q?=C5=E9=3A?=");
    // With an empty list, text that fits is written as ISO-8859-1.
    SetHeaderCharsetCandidates({});
    EXPECT_EQ(EncodeHeaderText("caf\xC3\xA9"), "=?ISO-8859-1?Q?caf=E9?=");
    // Constructing the application object sets the list to UTF-8 again, which also undoes the
    // changes above for tests that run later.
    TVRAPP app;
    EXPECT_EQ(HeaderCharsetCandidates(), std::vector<CharsetId>{CharsetId::UTF8});
}

} // namespace
} // namespace vr
