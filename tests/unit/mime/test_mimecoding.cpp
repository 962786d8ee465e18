#include <gtest/gtest.h>

#include <random>

#include "mail/mimecoding.h"
#include "testsupport.h"

namespace vr {

namespace {} // namespace

TEST(MimeCoding, Base64KnownVectors) {
    struct Case {
        std::string plain, encoded;
    };
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                          Case{std::string("\x00\xFF\xFE", 3), "AP/+"}}) {
        EXPECT_EQ(EncodeBase64(c.plain), c.encoded) << c.encoded;
        EXPECT_EQ(DecodeBase64(c.encoded), c.plain) << c.encoded;
    }
}

TEST(MimeCoding, Base64DecodeSkipsJunkAndJoinsPaddedPieces) {
    EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(DecodeBase64("Zm 9v*Ym\tFy!"), "foobar");
    EXPECT_EQ(DecodeBase64("Zg==Zm8="), "ffo");
    EXPECT_EQ(DecodeBase64("Zm9vYg"), "foob"); // missing padding
    EXPECT_EQ(DecodeBase64("===="), "");
    // A group split over several feeds decodes like one text.
    TBase64Decoder d;
    std::string out;
    for (std::string_view piece : {"Zm", "9vY", "mFyYg", "=="})
        d.Feed(piece, out);
    d.Finish(out);
    EXPECT_EQ(out, "foobarb");
}

TEST(MimeCoding, Base64LinesOf54ByteGroups) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> lineLengths;
    };
    for (const Case& c : {Case{0, {}}, Case{1, {4}}, Case{53, {72}}, Case{54, {72}}, Case{55, {72, 4}},
                          Case{108, {72, 72}}, Case{110, {72, 72, 4}}}) {
        std::string data = test::RandomBytes(c.bytes, static_cast<unsigned>(c.bytes));
        TLines lines;
        EncodeBase64Lines(data, 54, lines);
        std::vector<std::size_t> lengths;
        for (const auto& l : lines)
            lengths.push_back(l.size());
        EXPECT_EQ(lengths, c.lineLengths) << c.bytes;
        EXPECT_EQ(DecodeBase64(LinesToText(lines)), data) << c.bytes;
    }
}

// The Base64 text of a body is its lines joined with CR LF, for every length around the line and the
// 6-byte groups, also when fed in pieces of whole lines.
TEST(MimeCoding, Base64LinesTextIsTheJoinedLines) {
    const std::string data = test::RandomBytes(400, 3);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::string_view bytes = std::string_view(data).substr(0, n);
        TLines lines;
        EncodeBase64Lines(bytes, Base64LineBytes, lines);
        std::string whole;
        AppendBase64Lines(bytes, whole);
        ASSERT_EQ(whole, LinesToText(lines)) << n;
        EXPECT_EQ(whole.size(), Base64LinesSize(n));
        std::string pieces;
        for (std::size_t at = 0; at < n; at += 2 * Base64LineBytes)
            AppendBase64Lines(bytes.substr(at, 2 * Base64LineBytes), pieces);
        ASSERT_EQ(pieces, whole) << n;
    }
}

TEST(MimeCoding, Base64RoundTripOfRandomSizes) {
    for (std::size_t n : {2u, 3u, 4u, 5u, 1000u, 65537u}) {
        std::string data = test::RandomBytes(n, static_cast<unsigned>(n) + 7);
        EXPECT_EQ(DecodeBase64(EncodeBase64(data)), data) << n;
    }
}

TEST(MimeCoding, QuotedPrintableEscape) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c :
         {Case{"plain text", "plain text"}, Case{"a=b", "a=3Db"}, Case{"tab\there", "tab=09here"},
          Case{"\xEF\xBB\xBFx", "=EF=BB=BFx"}, Case{"del\x7F", "del=7F"}, Case{"trailing ", "trailing=20"},
          Case{"  inner  spaces.", "  inner  spaces."}, Case{"", ""}}) {
        EXPECT_EQ(EscapeQuotedPrintable(c.in), c.out) << c.in;
    }
}

TEST(MimeCoding, QuotedPrintableCutting) {
    struct Case {
        std::string escaped;
        std::size_t maxLen;
        bool softEnd;
        TLines lines;
    };
    const std::string x77(77, 'x');
    const std::string x78(78, 'x');
    const std::string x100(100, 'x');
    for (const Case& c : {
             Case{x77, 78, false, {x77}},
             // At 78 with no cut point the cut falls at 78; nothing remains, so no soft break.
             Case{x78, 78, false, {x78}},
             Case{x100, 78, false, {x78 + "=", std::string(22, 'x')}},
             // The later of the last "=" and the last space within the first 10 characters wins.
             Case{"abc de=C3=A4fghijkl", 10, false, {"abc de=C3=", "=A4fghijkl"}},
             Case{"abcd efghijklmno", 10, false, {"abcd=", " efghijklm=", "no"}},
             // A cut that would be empty falls at the limit.
             Case{"=C3xxxxxxxxxxx", 10, false, {"=C3xxxxxxx=", "xxxx"}},
             Case{"", 78, true, {"="}},
             Case{"abc", 78, true, {"abc="}},
         }) {
        TLines lines;
        CutQuotedPrintable(c.escaped, c.maxLen, c.softEnd, lines);
        EXPECT_EQ(lines, c.lines) << c.escaped;
        // Cutting never changes what the text decodes to.
        std::string whole, cut;
        DecodeQuotedPrintable({c.escaped}, whole);
        DecodeQuotedPrintable(lines, cut);
        if (c.softEnd)
            whole.resize(whole.size() - 2);
        EXPECT_EQ(cut, whole) << c.escaped;
    }
}

TEST(MimeCoding, QuotedPrintableDecode) {
    struct Case {
        TLines lines;
        std::string text;
    };
    for (const Case& c :
         {Case{{"a=3Db"}, "a=b\r\n"}, Case{{"soft=", "break"}, "softbreak\r\n"},
          Case{{"soft=  ", "blank"}, "softblank\r\n"}, Case{{"=e4=C3=a4"}, "\xE4\xC3\xA4\r\n"},
          Case{{"bad=G1 and =", ""}, "bad=G1 and \r\n"}, Case{{"end=4"}, "end=4\r\n"},
          Case{{"x", "", "y"}, "x\r\n\r\ny\r\n"}}) {
        std::string out;
        DecodeQuotedPrintable(c.lines, out);
        EXPECT_EQ(out, c.text) << c.lines.front();
    }
}

TEST(MimeCoding, UuAndXxLines) {
    // "Cat" in uuencode and xxencode.
    std::string out;
    EXPECT_FALSE(DecodeUuLine("begin 644 cat.txt", out));
    EXPECT_TRUE(DecodeUuLine("#0V%T", out));
    EXPECT_FALSE(DecodeUuLine("end", out));
    EXPECT_EQ(out, "Cat");
    out.clear();
    EXPECT_TRUE(DecodeXxLine("1Eq3o", out));
    EXPECT_EQ(out, "Cat");
    // A line shorter than its length byte promises gives what it holds, never reads past its end.
    out.clear();
    EXPECT_TRUE(DecodeUuLine("M", out));
    EXPECT_TRUE(DecodeUuLine("M0V", out));
    EXPECT_LE(out.size(), 45u * 2);
}

TEST(MimeCoding, TextToLinesBreaks) {
    struct Case {
        std::string text;
        TLines lines;
    };
    for (const Case& c : {Case{"", {}}, Case{"a", {"a"}}, Case{"a\r\n", {"a"}}, Case{"a\r\nb", {"a", "b"}},
                          Case{"a\nb\n", {"a", "b"}}, Case{"a\rb\r", {"a", "b"}}, Case{"\r\n", {""}},
                          Case{"a\r\n\r\nb", {"a", "", "b"}}, Case{"a\r\r\n", {"a", ""}}}) {
        TLines lines;
        TextToLines(c.text, lines);
        EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.text);
    }
    // Long lines are searched in blocks: a break just before, on and after a block's edge.
    for (std::size_t n : {15, 16, 17, 31, 32, 33}) {
        const std::string x(n, 'x'), y(n, 'y'), z(n, 'z');
        TLines lines;
        TextToLines(x + "\r" + y + "\r\r\n" + z + "\n" + x, lines);
        EXPECT_EQ(lines, (TLines{x, y, "", z, x})) << n;
    }
}

} // namespace vr
