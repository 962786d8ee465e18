/*
 * Tests the MIME part tree in both directions, from text lines into nested parts and from part
 * fields back into lines. Parsing tests fill a message's Lines, call Parse and then inspect the
 * tree under Root, where Headers, Preamble, Body and the sub-parts hold what was split off.
 * Decoding is a separate step: DecodeBody turns a part's Body into Content under the encoding,
 * charset and conversion flags set on the part beforehand. Building tests go the other way,
 * setting fields first, then calling BuildHeaders and RenderLines or Compose, and reading Lines
 * last. The limits on depth and part count and the tolerance for malformed input are checked on
 * the same paths.
 */
#include <gtest/gtest.h>

#include <regex>

#include "mail/mailheader.h"
#include "mail/mimemessage.h"
#include "mail/mimepart.h"

namespace vr {

// FoldHeaderLine cuts in front of the space that follows a separator, so the space starts the next
// piece and joining the pieces gives back the original line. The limit itself is already too long:
// with 78 passed in, a line of 78 characters is folded.
TEST(MimePart, FoldingAt78Characters) {
    struct Case {
        std::string line;
        TLines pieces;
    };
    const std::string a70(70, 'a');
    const std::string b90(90, 'b');
    // Separators are ranked, not just searched from the right. The third line has 80 characters
    // with "; " at 34 and ", " at 67, both within the limit, yet it is cut at the semicolon. A
    // comma comes next, then the last plain space. The space at position 0 of the " bbb" case is
    // no cut point, since cutting there would give an empty first piece.
    for (const Case& c : {
             // 77 characters stay on one line, 78 are folded at a separator past the first character.
             Case{"X: " + std::string(74, 'a'), {"X: " + std::string(74, 'a')}},
             Case{"X: " + std::string(75, 'a'), {"X:", " " + std::string(75, 'a')}},
             Case{"X: a" + std::string(30, 'b') + "; c" + std::string(30, 'd') + ", e" + std::string(10, 'f'),
                  {"X: a" + std::string(30, 'b') + ";",
                   " c" + std::string(30, 'd') + ", e" + std::string(10, 'f')}},
             Case{"X: " + a70 + ", tail", {"X: " + a70 + ",", " tail"}},
             Case{"X: " + a70 + " tail", {"X: " + a70, " tail"}},
             // No separator within the first 78: cut before the first later space, or keep it whole.
             Case{"X:" + b90 + " end", {"X:" + b90, " end"}},
             Case{"X:" + b90, {"X:" + b90}},
             Case{" " + b90, {" " + b90}},
         }) {
        TLines out;
        FoldHeaderLine(c.line, 78, out);
        EXPECT_EQ(out, c.pieces) << c.line;
    }
}

TEST(MimePart, NameParameterFoldsBeforeName) {
    TMimePart p;
    p.SetPrimaryType("application");
    p.SubType = "octet-stream";
    p.FileName = "a_rather_long_attachment_file_name_for_folding.bin";
    p.Encoding = TransferEncoding::Base64;
    p.TargetCharset = CharsetId::UTF8;
    // The capital letter is deliberate input: the rendered header carries the value in lower case.
    p.Disposition = "Attachment";
    p.BuildHeaders();
    p.RenderLines();
    ASSERT_GE(p.Lines.size(), 4u);
    EXPECT_EQ(p.Lines[0], "Content-type: application/octet-stream;");
    EXPECT_EQ(p.Lines[1], " name=\"a_rather_long_attachment_file_name_for_folding.bin\"");
    EXPECT_EQ(p.Lines[2], "Content-Transfer-Encoding: Base64");
    EXPECT_EQ(p.Lines[3], "Content-Disposition: attachment;");
    EXPECT_EQ(p.Lines[4], " FileName=\"a_rather_long_attachment_file_name_for_folding.bin\"");
}

// The type comes from the text after the last dot, compared without regard to case: "x.tar.zip"
// counts as ZIP, while "attach.7z.001" ends in an unknown "001" and falls back to
// application/octet-stream. A name without a dot is looked up as a whole, which is why "pdf" alone
// gives PDF. An empty name takes the fallback too.
TEST(MimePart, TypeFromFileName) {
    struct Case {
        const char* name;
        const char* primary;
        const char* sub;
    };
    for (const Case& c :
         {Case{"photo.jpg", "image", "JPEG"}, Case{"Doc.PDF", "application", "PDF"},
          Case{"x.tar.zip", "application", "ZIP"}, Case{"attach.7z.001", "application", "octet-stream"},
          Case{"song.mp3", "audio", "mpeg"}, Case{"pdf", "application", "PDF"},
          Case{"noext", "application", "octet-stream"}, Case{"a.wpd", "application", "Wordperfect5.1"},
          Case{"", "application", "octet-stream"}}) {
        TMimePart p;
        p.SetTypeFromFileName(c.name);
        EXPECT_EQ(p.PrimaryType, c.primary) << c.name;
        EXPECT_EQ(p.SubType, c.sub) << c.name;
        EXPECT_EQ(p.Kind, PartKind::Binary) << c.name;
    }
}

TEST(MimePart, KindAndEncodingFromNames) {
    TMimePart p;
    p.SetPrimaryType("Multipart");
    EXPECT_EQ(p.Kind, PartKind::Multipart);
    p.SetPrimaryType("message");
    EXPECT_EQ(p.Kind, PartKind::Message);
    // The match ignores case and does not need the whole word, so "TEXTUAL" still counts as text.
    // A primary type that is not recognised, such as video, becomes Binary.
    p.SetPrimaryType("TEXTUAL");
    EXPECT_EQ(p.Kind, PartKind::Text);
    p.SetPrimaryType("video");
    EXPECT_EQ(p.Kind, PartKind::Binary);
    // The same part is reused, so each call must replace the encoding left by the one before.
    // "binary" has no value of its own here and is treated as SevenBit.
    for (auto [name, enc] :
         {std::pair{"8bit", TransferEncoding::EightBit},
          std::pair{"Quoted-Printable", TransferEncoding::QuotedPrintable},
          std::pair{"BASE64", TransferEncoding::Base64}, std::pair{"x-uuencode", TransferEncoding::Uu},
          std::pair{"X-XX", TransferEncoding::Xx}, std::pair{"binary", TransferEncoding::SevenBit}}) {
        p.SetEncodingName(name);
        EXPECT_EQ(p.Encoding, enc) << name;
    }
    // An empty name passed in directly means ISO-8859-1. This differs from a parsed mail with no
    // Content-Type header, whose part is expected to have US_ASCII in the next test.
    p.SetCharsetName("");
    EXPECT_EQ(p.SourceCharset, CharsetId::ISO_8859_1);
    p.SetCharsetName("utf-8");
    EXPECT_EQ(p.SourceCharset, CharsetId::UTF8);
}

namespace {

// Splits the text into the message's lines and parses them. The returned reference points into m,
// so m must outlive it, and each call in these tests gets a fresh message.
TMimePart& ParseInto(TMimeMessage& m, const std::string& text) {
    TextToLines(text, m.Lines);
    m.Parse();
    return m.Root;
}

} // namespace

// Types read from a header are stored in upper case, while the defaults used without a
// Content-Type stay "text" and "plain" in lower case. File names lose any directory part, with
// either kind of slash. In the name*0*, name*1* case the bytes E5 9B and BE of one UTF-8 character
// sit in different pieces, so the pieces have to be joined before the charset is applied.
TEST(MimePart, ReadHeadersDefaultsAndNames) {
    struct Case {
        std::string headers;
        std::string primary, sub, file;
        CharsetId charset;
    };
    for (const Case& c : {
             Case{"X-Other: 1\r\n", "text", "plain", "", CharsetId::US_ASCII},
             Case{"Content-Type: text/html; charset=\"utf-8\"\r\n", "TEXT", "HTML", "", CharsetId::UTF8},
             Case{"Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                  "filename=\"C:\\dir\\r.pdf\"\r\n",
                  "APPLICATION", "PDF", "r.pdf", CharsetId::US_ASCII},
             Case{"Content-Type: application/x; name=\"../../etc/passwd\"\r\n", "APPLICATION", "X", "passwd",
                  CharsetId::US_ASCII},
             Case{"Content-Type: image/png;\r\n name=\"=?UTF-8?B?5Zu+54mHLnBuZw==?=\"\r\n", "IMAGE", "PNG",
                  "图片.png", CharsetId::US_ASCII},
             Case{"Content-Type: image/png\r\nContent-Disposition: attachment;\r\n "
                  "filename*=utf-8''%E5%9B%BE.png\r\n",
                  "IMAGE", "PNG", "图.png", CharsetId::US_ASCII},
             Case{"Content-Type: application/octet-stream;\r\n\tname*0*=utf-8''%E5%9B;\r\n\tname*1*=%BE;\r\n "
                  "name*2=\".bin\"\r\n",
                  "APPLICATION", "OCTET-STREAM", "图.bin", CharsetId::US_ASCII},
             Case{"Content-Type: foo\r\n", "FOO", "", "", CharsetId::US_ASCII},
         }) {
        TMimeMessage m;
        TMimePart& p = ParseInto(m, c.headers + "\r\nbody\r\n");
        EXPECT_EQ(p.PrimaryType, c.primary) << c.headers;
        EXPECT_EQ(p.SubType, c.sub) << c.headers;
        EXPECT_EQ(p.FileName, c.file) << c.headers;
        // The charset is compared for text parts alone; in the rows for other kinds the charset
        // column is not checked.
        if (p.Kind == PartKind::Text) {
            EXPECT_EQ(p.SourceCharset, c.charset) << c.headers;
        }
        EXPECT_EQ(p.Body, (TLines{"body"})) << c.headers;
    }
}

// The mail has a preamble, an inner multipart without quotes around its boundary, an attachment,
// and a closing delimiter followed by blanks, which must still be recognised.
TEST(MimePart, NestedMultipartsSplitIntoTheTree) {
    const std::string mail = "From: a@example.com\r\n"
                             "Subject: nested\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed;\r\n boundary=\"OUTER\"\r\n"
                             "\r\n"
                             "preamble line\r\n"
                             "--OUTER\r\n"
                             "Content-Type: multipart/alternative; boundary=INNER\r\n"
                             "\r\n"
                             "--INNER\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n"
                             "\r\n"
                             "caf=C3=A9 =\r\n"
                             "ok\r\n"
                             "--INNER\r\n"
                             "Content-Type: text/html; charset=utf-8\r\n"
                             "\r\n"
                             "<p>x</p>\r\n"
                             "--INNER--\r\n"
                             "--OUTER\r\n"
                             "Content-Type: application/octet-stream; name=a.bin\r\n"
                             "Content-Transfer-Encoding: base64\r\n"
                             "\r\n"
                             "AAEC\r\n"
                             "--OUTER--  \r\n"
                             "after\r\n";
    TMimeMessage m;
    TMimePart& root = ParseInto(m, mail);
    // Parse takes the lines out of the message and distributes them over the tree, so Lines is
    // empty afterwards.
    EXPECT_TRUE(m.Lines.empty());
    EXPECT_EQ(m.Header.Subject, "nested");
    ASSERT_EQ(root.Kind, PartKind::Multipart);
    EXPECT_EQ(root.Boundary, "OUTER");
    EXPECT_EQ(root.Preamble, (TLines{"preamble line"}));
    // For a multipart, Body holds the text after the closing delimiter, not the content of its
    // sub-parts.
    EXPECT_EQ(root.Body, (TLines{"after"}));
    ASSERT_EQ(root.SubPartCount(), 2u);
    TMimePart& alt = *root.SubPart(0);
    EXPECT_EQ(alt.SubType, "ALTERNATIVE");
    ASSERT_EQ(alt.SubPartCount(), 2u);
    // Depth counts steps down from the root: the alternative part is one step below it and its
    // children are two.
    EXPECT_EQ(alt.SubPart(0)->Depth, 2);
    // The target charset has to be set before DecodeBody, which converts while it decodes. The "="
    // at the end of the first line is a soft break, so "caf=C3=A9 =" and "ok" join without a line
    // break.
    alt.SubPart(0)->TargetCharset = CharsetId::UTF8;
    alt.SubPart(0)->DecodeBody();
    EXPECT_EQ(alt.SubPart(0)->Content, "café ok"); // the last line break belongs to the delimiter
    EXPECT_EQ(alt.SubPart(1)->SubType, "HTML");
    TMimePart& bin = *root.SubPart(1);
    EXPECT_EQ(bin.FileName, "a.bin");
    bin.DecodeBody();
    // "AAEC" decodes to the bytes 0, 1 and 2. The explicit length is needed because a string built
    // from the literal alone would stop at the leading zero byte.
    EXPECT_EQ(bin.Content, std::string("\x00\x01\x02", 3));
    // An index past the last sub-part gives a null pointer, so callers can probe without checking
    // the count first.
    EXPECT_EQ(root.SubPart(2), nullptr);
}

// Without "--B--" the end of the mail closes the open part, and the last part keeps its text.
TEST(MimePart, MissingClosingDelimiterEndsAtTheEnd) {
    TMimeMessage m;
    TMimePart& root =
        ParseInto(m, "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\none\r\n--B\r\n\r\ntwo\r\n");
    ASSERT_EQ(root.SubPartCount(), 2u);
    EXPECT_EQ(root.SubPart(1)->Body, (TLines{"two"}));
    // No delimiter at all: everything is preamble.
    TMimeMessage n;
    TMimePart& flat = ParseInto(n, "Content-Type: multipart/mixed; boundary=B\r\n\r\nx\r\ny\r\n");
    EXPECT_EQ(flat.SubPartCount(), 0u);
    EXPECT_EQ(flat.Preamble, (TLines{"x", "y"}));
}

TEST(MimePart, DepthLimitsKeepDeepPartsInTheBody) {
    // MaxDepth 1: the root splits, its multipart child keeps the lines after its first delimiter.
    std::string mail =
        "Content-Type: multipart/mixed; boundary=A\r\n\r\n--A\r\n"
        "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\ninner\r\n--B--\r\n--A--\r\n";
    TMimeMessage m;
    // The limit must be in place before Parse, since the split happens there.
    m.Root.MaxDepth = 1;
    TextToLines(mail, m.Lines);
    m.Parse();
    ASSERT_EQ(m.Root.SubPartCount(), 1u);
    TMimePart& child = *m.Root.SubPart(0);
    EXPECT_FALSE(child.CanNest());
    EXPECT_EQ(child.SubPartCount(), 0u);
    // The child's own first delimiter is consumed, but what follows stays as plain lines: the
    // empty line that would have ended the inner part's headers, its text, and the inner closing
    // delimiter.
    EXPECT_EQ(child.Body, (TLines{"", "inner", "--B--"}));

    // A hostile mail nested far deeper than any real one parses without running out of stack.
    std::string deep;
    const int levels = 20000;
    // Each round opens a multipart whose first part is the next round's multipart, and none is
    // ever closed, so the nesting grows by one level per round.
    for (int i = 0; i < levels; ++i)
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "x\r\n\r\n--b" +
                std::to_string(i) + "x\r\n";
    deep += "\r\nleaf\r\n";
    TMimeMessage d;
    TextToLines(deep, d.Lines);
    d.Parse();
    int depth = 0;
    // Walks down the first children in a loop, counting the steps from the root to the deepest
    // part that was still split off.
    for (TMimePart* p = &d.Root; p->SubPartCount() > 0; p = p->SubPart(0))
        ++depth;
    EXPECT_EQ(depth, MimeNestingLimit);
}

TEST(MimePart, PartCountIsLimited) {
    std::string mail = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
    // Each delimiter opens an empty part until the limit is reached. Of the 50 left over, one ends
    // the last part and the other 49 remain as lines in the root's Body.
    for (std::size_t i = 0; i < MimePartLimit + 50; ++i)
        mail += "--B\r\n";
    TMimeMessage m;
    TextToLines(mail, m.Lines);
    m.Parse();
    EXPECT_EQ(m.Root.SubPartCount(), MimePartLimit);
    EXPECT_EQ(m.Root.Body.size(), 49u); // the first delimiter past the limit ends the last part
}

// The blank lines ahead of the embedded headers, one empty and one of two spaces, are skipped;
// otherwise they would end the header block before it began. Trailing blanks are cut from the
// embedded header and body lines.
TEST(MimePart, EmbeddedMessageBecomesOneChild) {
    TMimeMessage m;
    TMimePart& root = ParseInto(m, "Content-Type: message/rfc822\r\n\r\n\r\n  \r\nSubject: inner   \r\n"
                                   "Content-Type: text/plain\r\n\r\nhello   \r\n");
    ASSERT_EQ(root.SubPartCount(), 1u);
    EXPECT_EQ(root.SubPart(0)->Headers, (TLines{"Subject: inner", "Content-Type: text/plain"}));
    EXPECT_EQ(root.SubPart(0)->Body, (TLines{"hello"}));
    // Rendering the outer part includes the child's lines, so the child's last line is also the
    // last one here.
    root.RenderLines();
    EXPECT_EQ(root.Lines.back(), "hello");
}

TEST(MimePart, UuBlockIsNoticed) {
    TMimeMessage m;
    TMimePart& root = ParseInto(m, "Subject: x\r\n\r\ntext\r\nbegin 644 file.bin\r\n#0V%T\r\nend\r\n");
    EXPECT_TRUE(root.HasUuBlock);
    TMimeMessage n;
    // The word "begin" is not enough: a line with nothing after it, or a longer word that starts
    // with it, is not taken for the start of a block.
    EXPECT_FALSE(ParseInto(n, "Subject: x\r\n\r\nbegin \r\nbeginning\r\n").HasUuBlock);
    // Noticing a block does not select a decoder, so the encoding is set by hand. DecodeBody then
    // drops the text line and the begin and end lines, and "#0V%T" gives three bytes, "#" being
    // the length mark for 3.
    root.SetEncodingName("x-uue");
    root.ConvertText = false;
    root.DecodeBody();
    EXPECT_EQ(root.Content, "Cat");

    // Inside a multipart each part notices only a block in its own lines, wherever it starts.
    TMimeMessage mixed;
    // The four sub-parts are a plain text, one with "BEGIN" in capitals, a nested multipart with
    // its block in the second child, and an embedded message whose block belongs to the message's
    // own part.
    TMimePart& top =
        ParseInto(mixed, "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
                         "begin preamble\r\n--B\r\n\r\nplain\r\n--B\r\n\r\nBEGIN 644 a\r\n--B\r\n"
                         "Content-Type: multipart/mixed; boundary=C\r\n\r\n--C\r\n\r\nx\r\n"
                         "--C\r\n\r\ny\r\nbegin 600 b\r\n--C--\r\n--B\r\n"
                         "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nbegin 1 c\r\n--B--\r\n");
    EXPECT_TRUE(top.HasUuBlock); // the preamble
    ASSERT_EQ(top.SubPartCount(), 4u);
    EXPECT_FALSE(top.SubPart(0)->HasUuBlock);
    EXPECT_TRUE(top.SubPart(1)->HasUuBlock); // the first line of its body
    ASSERT_EQ(top.SubPart(2)->SubPartCount(), 2u);
    EXPECT_FALSE(top.SubPart(2)->SubPart(0)->HasUuBlock);
    EXPECT_TRUE(top.SubPart(2)->SubPart(1)->HasUuBlock);
    ASSERT_EQ(top.SubPart(3)->SubPartCount(), 1u);
    EXPECT_TRUE(top.SubPart(3)->SubPart(0)->HasUuBlock);
}

TEST(MimePart, HtmlThatNamesItsCharsetIsNotConverted) {
    const std::string latin = "caf\xE9";
    struct Case {
        std::string html;
        bool force;
        bool converted;
    };
    // A meta tag with http-equiv content-type is enough to stop conversion, even though none of
    // these tags gives a charset value. ForceHtmlConvert overrides that, as the last row shows
    // with the same HTML as the row before it.
    for (const Case& c :
         {Case{"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\"></head>" + latin, false,
               false},
          Case{"<html><head><title>t</title></head>" + latin, false, true},
          Case{"<meta http-equiv=content-type>" + latin, false, false},
          Case{"<meta http-equiv=content-type>" + latin, true, true}}) {
        TMimePart p;
        p.SetPrimaryType("TEXT");
        p.SubType = "HTML";
        p.SetCharsetName("ISO-8859-1");
        p.TargetCharset = CharsetId::UTF8;
        p.ForceHtmlConvert = c.force;
        p.Body = {c.html};
        p.DecodeBody();
        // The byte E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8, so finding that pair tells
        // whether the body was converted.
        EXPECT_EQ(p.Content.find("caf\xC3\xA9") != std::string::npos, c.converted) << c.html;
    }
}

// Two calls in a row must differ, because nested multiparts sharing a boundary could not be told
// apart when parsed.
TEST(MimePart, BoundariesDifferAndHaveTheirForm) {
    std::string a = NewBoundary();
    std::string b = NewBoundary();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}_[0-9A-F]{8}_Vostrel_boundary"))) << a;
}

// Quoted-printable data inside a multipart comes back byte for byte: the line break before the next
// delimiter is taken off only where the decoder added it, never from the data itself.
TEST(MimePart, QuotedPrintableRoundTripKeepsTheLastLineBreak) {
    struct Case {
        const char* name;
        const char* type;
        std::string data;
    };
    // The data with and without a final CR LF must stay distinguishable after encoding. "abc=def"
    // also needs its "=" escaped, and the 200 characters need soft breaks that must vanish again
    // on decoding.
    const Case cases[] = {
        {"binary ending in CR LF", "application", "abc\r\n"},
        {"binary ending in two", "application", "x\r\n\r\n"},
        {"binary only CR LF", "application", "\r\n"},
        {"binary without", "application", "abc=def"},
        {"binary with a long line", "application", std::string(200, 'q') + "\r\n"},
        {"text without", "text", "line one\r\nline two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMimeMessage out;
        TMimePart& root = out.AddMultipart("mixed", nullptr);
        TMimePart& part = out.AddPart(&root);
        part.SetPrimaryType(c.type);
        part.SetEncodingName("quoted-printable");
        part.SetCharsetName("UTF-8");
        part.TargetCharset = CharsetId::UTF8;
        // Conversion is off here and again on the parsed copy, so a difference in the result can
        // come from the encoding or the splitting but not from a charset.
        part.ConvertText = false;
        part.Content = c.data;
        part.EncodeBody();
        part.BuildHeaders();
        out.Compose();
        TMimeMessage in;
        // The composed lines go straight into the second message, which makes Parse work on
        // exactly what Compose produced.
        in.Lines = out.Lines;
        in.Parse();
        ASSERT_EQ(in.Root.SubPartCount(), 1u);
        TMimePart& back = *in.Root.SubPart(0);
        back.ConvertText = false;
        back.DecodeBody();
        EXPECT_EQ(back.Content, c.data);
    }
}

// A Base64 body decodes to the same bytes however its lines are cut: the usual 72 characters, one line
// far longer than any buffer, padding in the middle, and groups split across lines.
TEST(MimePart, Base64BodyDecodesWhateverItsLines) {
    std::string data;
    // The i / 251 term shifts the pattern as it goes on: byte 0 is 0, but byte 256 is 1792 + 1,
    // whose low byte is 1. Without it the data would repeat every 256 bytes, and a lost or doubled
    // block could be harder to spot.
    for (int i = 0; i < 100000; ++i)
        data.push_back(static_cast<char>(i * 7 + i / 251));
    const std::string text = EncodeBase64(data);
    struct Case {
        const char* name;
        TLines body;
        std::string bytes;
    };
    TLines usual;
    EncodeBase64Lines(data, 54, usual);
    TLines oddCuts;
    // Seven is not a multiple of four, so Base64 groups run across line ends and the decoder has
    // to carry the unfinished group over.
    for (std::size_t i = 0; i < text.size(); i += 7)
        oddCuts.push_back(text.substr(i, 7));
    // 100000 bytes leave a remainder of 1 when divided by 3, so the long text ends in "==". Placed
    // between short lines it therefore also tests that decoding starts afresh after padding.
    const Case cases[] = {
        {"72-character lines", usual, data},
        {"one long line", {text}, data},
        {"lines of seven", oddCuts, data},
        {"padding in the middle", {"YQ==", "YmM=", "ZGVm"}, "abcdef"},
        {"long line between short ones", {"YQ==", text, "YQ=="}, "a" + data + "a"},
        {"no lines", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TMimePart part;
        part.SetPrimaryType("application");
        part.SetEncodingName("base64");
        part.Body = c.body;
        part.DecodeBody();
        EXPECT_EQ(part.Content, c.bytes);
    }
}

} // namespace vr
