#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "store/mailcore.h"
#include "testsupport.h"

namespace vr {

namespace {

const TLines kBody = {"第一行：你好，世界",
                      "",
                      "plain ascii line with trailing space ",
                      "a=b\tc",
                      std::string(200, 'x') + " long line that must be cut",
                      "最后一行"};

TProgramMail SampleMail() {
    TProgramMail mail;
    mail.Sender = "sender@example.com";
    mail.Recipients = {"one@example.com", "二号 <two@example.com>"};
    mail.Subject = MakeSubjectPrefix(2, 5) + "备份: photos/2024";
    mail.BodyLines = kBody;
    mail.BatchGuid = "{11111111-2222-3333-4444-555555555555}";
    mail.MailGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    mail.Info = {17, 1, 1, 5, 2, 6, 5242880, 12345678901LL, 26214400LL};
    return mail;
}

} // namespace

TEST(MailParts, RoundTripThroughAnEmlFile) {
    test::TTempDir dir;
    const std::vector<std::size_t> sizes = {0, 1, 53, 54, 55, 1 << 20, 5 << 20};
    TProgramMail mail = SampleMail();
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(test::RandomBytes(sizes[i], static_cast<unsigned>(i)));
        std::string name =
            i == 0 ? "空文件.bin" : "attach.7z." + std::string(i < 10 ? "00" : "0") + std::to_string(i);
        test::WriteFile(dir / name, contents.back());
        mail.Attachments.push_back({(dir / name).string(), "{ATT-" + std::to_string(i) + "}",
                                    TAttachInfo{1, static_cast<std::int32_t>(sizes[i]), 0x5A8B1234}});
    }
    TMimeMessage out;
    BuildProgramMail(mail, out);
    const std::string eml = (dir / "mail.eml").string();
    SaveLinesToFile(eml, out.Lines);
    const std::string raw = test::ReadFile(eml);
    for (std::size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1))
        ASSERT_EQ(raw[i - 1], '\r');

    TMimeMessage in;
    LoadLinesFromFile(eml, in.Lines);
    in.Parse();
    EXPECT_EQ(in.Header.Subject, mail.Subject);
    EXPECT_EQ(in.Header.Sender, mail.Sender);
    EXPECT_EQ(in.Header.Recipients, (TLines{"one@example.com", "\"二号\" <two@example.com>"}));
    EXPECT_EQ(in.Header.Mailer, "Vostrel Service 2009");
    EXPECT_EQ(in.Header.FindExtra(HeaderId1), mail.BatchGuid);
    EXPECT_EQ(in.Header.FindExtra(HeaderId2), mail.MailGuid);
    TMailInfo info;
    ASSERT_TRUE(ParseInfoText(in.Header.FindExtra(HeaderInfo), info));
    EXPECT_EQ(info.BatchId, 17);
    EXPECT_EQ(info.MailSeq, 2);
    EXPECT_EQ(info.MailAttachSize, 5242880);
    EXPECT_EQ(info.BatchSrcSize, 12345678901LL);
    EXPECT_EQ(info.BatchAttachSize, 26214400LL);

    TLines body;
    ASSERT_TRUE(ReadTextPart(in, mail.MailGuid, body));
    EXPECT_EQ(body, kBody);
    TLines none;
    EXPECT_FALSE(ReadTextPart(in, "{OTHER}", none));

    ASSERT_EQ(in.Root.SubPartCount(), sizes.size() + 1);
    std::string bytes, name;
    EXPECT_FALSE(ExtractFilePart(*in.Root.SubPart(0), bytes, name)); // the text part
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        TMimePart& part = *in.Root.SubPart(i + 1);
        ASSERT_TRUE(ExtractFilePart(part, bytes, name)) << i;
        EXPECT_EQ(name, std::filesystem::path(mail.Attachments[i].Path).filename().string());
        EXPECT_TRUE(bytes == contents[i]) << "attachment " << i << " of " << sizes[i] << " bytes";
        TMailHeader scratch;
        scratch.ReadFrom(part.Headers);
        EXPECT_EQ(scratch.FindExtra(HeaderId3), mail.Attachments[i].AttachGuid);
        EXPECT_EQ(DecodeBase64(scratch.FindExtra(HeaderAttachInfo)),
                  "ZM=1\r\nAS=" + std::to_string(i + 1) + "\r\nAZ=" + std::to_string(sizes[i]) +
                      "\r\nAA=" + std::to_string(0x5A8B1234) + "\r\n");
    }
}

TEST(MailParts, LayoutOfTheProgramMail) {
    test::TTempDir dir;
    test::WriteFile(dir / "attach.7z.001", test::RandomBytes(55, 1));
    TProgramMail mail = SampleMail();
    mail.Attachments.push_back({(dir / "attach.7z.001").string(), "{ATT}", TAttachInfo{1, 55, 7}});
    TMimeMessage m;
    BuildProgramMail(mail, m);
    const TLines& l = m.Lines;
    std::vector<std::string> names;
    std::size_t i = 0;
    for (; i < l.size() && !l[i].empty(); ++i)
        if (l[i][0] != ' ')
            names.push_back(l[i].substr(0, l[i].find(':')));
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "MIME-Version", "X-mailer",
                                               "Message-ID", "DIVADOVOVUZ", "VOSTRELID1", "VOSTRELID2",
                                               "Content-type", "Content-Description"}));
    const std::string& boundary = m.Root.Boundary;
    EXPECT_NE(std::find(l.begin(), l.end(), "Content-type: Multipart/mixed; boundary=\"" + boundary + "\""),
              l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "Content-Description: Multipart message"), l.end());
    // The text part.
    ASSERT_EQ(l[i + 1], "--" + boundary);
    EXPECT_EQ(l[i + 2], "Content-type: text/plain; charset=UTF-8");
    EXPECT_EQ(l[i + 3], "Content-Transfer-Encoding: Quoted-printable");
    EXPECT_EQ(l[i + 4], "Content-Disposition: inline");
    EXPECT_EQ(l[i + 5], "Content-Description: Message text");
    EXPECT_EQ(l[i + 6], "VOSTRELID2: " + mail.MailGuid);
    EXPECT_EQ(l[i + 7], "");
    EXPECT_TRUE(l[i + 8].starts_with("=EF=BB=BF=E7=AC=AC")) << l[i + 8];
    for (std::size_t k = i + 8; l[k] != "--" + boundary; ++k)
        EXPECT_LE(l[k].size(), 79u) << l[k];
    // The attachment part.
    auto att = std::find(l.begin() + static_cast<long>(i) + 2, l.end(), "--" + boundary);
    ASSERT_NE(att, l.end());
    EXPECT_EQ(att[1], "Content-type: application/octet-stream; name=\"attach.7z.001\"");
    EXPECT_EQ(att[2], "Content-Transfer-Encoding: Base64");
    EXPECT_EQ(att[3], "Content-Disposition: attachment; FileName=\"attach.7z.001\"");
    EXPECT_EQ(att[4], "Content-Description: Attached file: =?utf-8?B?YXR0YWNoLjd6LjAwMQ==?=");
    EXPECT_EQ(att[5], "VOSTRELID3: {ATT}");
    EXPECT_EQ(att[6], "VOSTRELAINFO: " + BuildAttachmentInfoText(TAttachInfo{1, 55, 7}, 1));
    // The checksum line is folded after its name (the value is too long for one line) and unfolds
    // back into one.
    EXPECT_EQ(att[7], "VOSTRELSHA256:");
    EXPECT_EQ(att[8], " " + Sha256Hex(test::ReadFile(dir / "attach.7z.001")));
    EXPECT_EQ(att[9], "");
    EXPECT_EQ(att[10].size(), 72u);
    EXPECT_EQ(att[11].size(), 4u);
    EXPECT_EQ(att[12], "--" + boundary + "--");
    EXPECT_EQ(att + 13, l.end());
    TMailHeader part;
    part.ReadFrom(TLines(att + 1, att + 10));
    EXPECT_EQ(part.FindExtra("VOSTRELSHA256"), Sha256Hex(test::ReadFile(dir / "attach.7z.001")));
}

// Every send of a mail carries one Message-ID, made from its mail GUID alone: a resend after a kill is
// the same mail to a provider that drops repeated ids, and another mail never shares it.
TEST(MailParts, MessageIdComesFromTheMailGuid) {
    TProgramMail mail = SampleMail();
    mail.Sender = "someone@elsewhere.example";
    const auto idOf = [](const TProgramMail& m) {
        TMimeMessage composed;
        BuildProgramMail(m, composed);
        TMimeMessage read;
        read.Lines = composed.Lines;
        read.Parse();
        EXPECT_EQ(std::count_if(composed.Lines.begin(), composed.Lines.end(),
                                [](const std::string& l) { return l.starts_with("Message-ID: <"); }),
                  1);
        return read.Header.MessageId;
    };
    const std::string first = idOf(mail);
    EXPECT_EQ(first, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE@vostrel.invalid");
    EXPECT_EQ(idOf(mail), first);
    // The wire text carries the same line.
    EXPECT_NE(ComposeProgramMail(mail).find("\r\nMessage-ID: <" + first + ">\r\n"), std::string::npos);
    mail.MailGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF}";
    EXPECT_NE(idOf(mail), first);

    // Only letters, digits and hyphens make an id: anything else would not be a valid msg-id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0@vostrel.invalid"},
        {"plain-1", "plain-1@vostrel.invalid"},
        {"{}", ""},
        {"", ""},
        {"{A B}", ""},
        {"{A>B}", ""},
        {"{A@B}", ""},
    };
    for (const auto& [guid, id] : cases)
        EXPECT_EQ(MessageIdOfMail(guid), id) << guid;
}

namespace {

// A mail's text with its boundary and date, which are new for every mail, replaced by fixed words.
std::string WithoutBoundaryAndDate(std::string text) {
    const std::size_t b = text.find("boundary=\"") + 10;
    const std::string boundary = text.substr(b, text.find('"', b) - b);
    for (std::size_t at = text.find(boundary); at != std::string::npos; at = text.find(boundary, at))
        text.replace(at, boundary.size(), "BOUNDARY");
    const std::size_t date = text.find("\r\nDate: ") + 8;
    return text.replace(date, text.find('\r', date) - date, "DATE");
}

} // namespace

// The bytes of a small mail, pinned: peers and stored mails rely on them. Both ways of composing give
// them.
TEST(MailParts, ProgramMailBytes) {
    test::TTempDir dir;
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes.push_back(static_cast<char>(i * 37 + 11));
    test::WriteFile(dir / "attach.7z.001", bytes);
    test::WriteFile(dir / "空.bin", "");
    TProgramMail mail;
    mail.Sender = "发送者 <s@example.com>";
    mail.Recipients = {"one@example.com", "二号 <two@example.com>"};
    mail.Subject = MakeSubjectPrefix(1, 2) + "备份: photos/2024";
    mail.BodyLines = {"第一行", ".a line with a leading dot", "", std::string(90, 'x') + " tail"};
    mail.BatchGuid = "{11111111-2222-3333-4444-555555555555}";
    mail.MailGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    mail.Info = {7, 1, 1, 2, 1, 6, 100, 4000, 200};
    mail.Encrypted = true;
    mail.Attachments.push_back({(dir / "attach.7z.001").string(), "{ATT-1}", TAttachInfo{1, 100, 1234}});
    mail.Attachments.push_back({(dir / "空.bin").string(), "{ATT-2}", TAttachInfo{1, 0, 5678}});
    const std::string expected = R"(From: "=?UTF-8?Q?=E5=8F=91=E9=80=81=E8=80=85?=" <s@example.com>
To: one@example.com, "=?UTF-8?Q?=E4=BA=8C=E5=8F=B7?=" <two@example.com>
Subject: =?UTF-8?Q?=5B1=2F2=5D_=E5=A4=87=E4=BB=BD=3A_?=
 =?UTF-8?Q?photos=2F2024?=
Date: DATE
MIME-Version: 1.0 (produced by the Vostrel mail library)
X-mailer: Vostrel Service 2009
Message-ID: <AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE@vostrel.invalid>
DIVADOVOVUZ:
 Qkk9Nw0KUFQ9MQ0KWk09MQ0KTUM9Mg0KTVM9MQ0KUEw9Ng0KTVo9MTAwDQpCU1o9NDAwMA0KQlo9MjAwDQo=
VOSTRELID1: {11111111-2222-3333-4444-555555555555}
VOSTRELID2: {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}
VOSTRELENCRYPTED: AES-256
Content-type: Multipart/mixed; boundary="BOUNDARY"
Content-Description: Multipart message

--BOUNDARY
Content-type: text/plain; charset=UTF-8
Content-Transfer-Encoding: Quoted-printable
Content-Disposition: inline
Content-Description: Message text
VOSTRELID2: {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}

=EF=BB=BF=E7=AC=AC=E4=B8=80=E8=A1=8C
.a line with a leading dot

xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=
xxxxxxxxxxxx tail
--BOUNDARY
Content-type: application/octet-stream; name="attach.7z.001"
Content-Transfer-Encoding: Base64
Content-Disposition: attachment; FileName="attach.7z.001"
Content-Description: Attached file: =?utf-8?B?YXR0YWNoLjd6LjAwMQ==?=
VOSTRELID3: {ATT-1}
VOSTRELAINFO: Wk09MQ0KQVM9MQ0KQVo9MTAwDQpBQT0xMjM0DQo=
VOSTRELSHA256:
 5fb5d4b7ace49f5eac37422b8e1db12bab83cdbc2b7123abb61457e19c050d4c

CzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+0
2f4jSG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wg==
--BOUNDARY
Content-type: application/octet-stream; name="=?UTF-8?Q?=E7=A9=BA.bin?="
Content-Transfer-Encoding: Base64
Content-Disposition: attachment; FileName="=?UTF-8?Q?=E7=A9=BA.bin?="
Content-Description: Attached file: =?utf-8?B?56m6LmJpbg==?=
VOSTRELID3: {ATT-2}
VOSTRELAINFO: Wk09MQ0KQVM9Mg0KQVo9MA0KQUE9NTY3OA0K
VOSTRELSHA256:
 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855

--BOUNDARY--
)";
    std::string withCrLf;
    for (char c : expected)
        withCrLf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    TMimeMessage m;
    BuildProgramMail(mail, m);
    EXPECT_EQ(WithoutBoundaryAndDate(LinesToText(m.Lines)), withCrLf);
    EXPECT_EQ(WithoutBoundaryAndDate(ComposeProgramMail(mail)), withCrLf);
}

// The composed text is the model's mail byte for byte, for attachments of every size around a Base64
// line and around the pieces in which the file is read.
TEST(MailParts, ComposedTextIsTheModelsMail) {
    test::TTempDir dir;
    constexpr std::size_t Piece = FilePieceBytes;
    TProgramMail mail = SampleMail();
    const std::size_t sizes[] = {0, 1, 53, 54, 55, 56, 57, 110, Piece - 1, Piece, Piece + 1, 2 * Piece + 55};
    for (std::size_t size : sizes) {
        const std::string name = std::to_string(size) + ".bin";
        test::WriteFile(dir / name, test::RandomBytes(size, static_cast<unsigned>(size)));
        mail.Attachments.push_back({(dir / name).string(), "{ATT}", TAttachInfo{1, 1, 1}});
    }
    TMimeMessage m;
    BuildProgramMail(mail, m);
    const std::string text = ComposeProgramMail(mail);
    EXPECT_TRUE(WithoutBoundaryAndDate(text) == WithoutBoundaryAndDate(LinesToText(m.Lines)));
    EXPECT_EQ(text.size(), LinesToText(m.Lines).size());
}

TEST(MailParts, ProgramMailFromStoredRows) {
    TMailMess row;
    row.sendfrom = "s@example.com";
    row.tolist = {"a@example.com", "b@example.com"};
    row.subject = "[2/3] files";
    row.body = "line one\r\n\r\nline three\r\n";
    row.batchid = 17;
    row.batchguid = "{B}";
    row.mailguid = "{M}";
    row.mailseq = 2;
    row.prelen = 6;
    row.attachsize = 1000;
    row.batch.packtype = 1;
    row.batch.ziptype = 1;
    row.batch.mailcount = 3;
    row.batch.srcsize = 5000;
    row.batch.attachsize = 3000;
    row.attachments.push_back(TMailAttach{7, "{A}", 1, 1, "/w/attach.7z.002", 1000, 99});
    TProgramMail mail = ProgramMailFromRows(row);
    EXPECT_EQ(mail.Recipients, row.tolist);
    EXPECT_EQ(mail.BodyLines, (TLines{"line one", "", "line three"}));
    EXPECT_EQ(mail.Subject, row.subject);
    EXPECT_EQ(BuildInfoText(mail.Info), row.BuildInfoText());
    ASSERT_EQ(mail.Attachments.size(), 1u);
    EXPECT_EQ(mail.Attachments[0].Path, "/w/attach.7z.002");
    EXPECT_EQ(mail.Attachments[0].AttachGuid, "{A}");
    EXPECT_EQ(BuildAttachmentInfoText(mail.Attachments[0].Info, 1),
              BuildAttachmentInfoText({1, 1000, 99}, 1));
}

TEST(MailParts, MissingAttachmentFileThrows) {
    TProgramMail mail = SampleMail();
    mail.Attachments.push_back({"/nonexistent/attach.7z.001", "{ATT}", {}});
    TMimeMessage m;
    EXPECT_THROW(BuildProgramMail(mail, m), std::system_error);
    EXPECT_THROW(ComposeProgramMail(mail), std::system_error);
}

TEST(MailParts, ExtractFilePartKeepsOnlySafeNames) {
    struct Case {
        std::string param;
        std::string name; // empty: refused
    };
    const std::string longStem(300, 'x');
    for (const Case& c :
         {Case{"plain.bin", "plain.bin"}, Case{"../../etc/passwd", "passwd"},
          Case{"C:\\\\Windows\\\\evil.dll", "evil.dll"}, Case{"dir/", ""}, Case{"..", ""}, Case{".", ""},
          Case{"", ""}, Case{"=?UTF-8?Q?..=2F..=2Fx?=", "x"},
          // What no file name should hold is replaced, never refused: the file is kept.
          Case{"=?UTF-8?Q?a=0Ab?=", "a_b"}, Case{"=?UTF-8?Q?a=00b=0D=0A=7F?=", "a_b___"},
          Case{"=?UTF-8?Q?c1=C2=85.txt?=", "c1_.txt"}, Case{"=?UTF-8?Q?bad=FF=C3.txt?=", "bad__.txt"},
          Case{longStem + ".tar.gz", std::string(252, 'x') + ".gz"}, Case{"=?UTF-8?B?Li4=?=", ""},
          Case{"a..b", "a..b"}, Case{"名字.7z", "名字.7z"}}) {
        TMimeMessage m;
        TextToLines("Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                    "Content-Type: application/octet-stream; name=\"" +
                        c.param +
                        "\"\r\nContent-Transfer-Encoding: base64\r\nVOSTRELID3: {X}\r\n\r\nAAEC\r\n--B--\r\n",
                    m.Lines);
        m.Parse();
        std::string bytes, name;
        bool ok = ExtractFilePart(*m.Root.SubPart(0), bytes, name);
        EXPECT_EQ(ok, !c.name.empty()) << c.param;
        if (ok) {
            EXPECT_EQ(name, c.name) << c.param;
            EXPECT_EQ(bytes, std::string("\x00\x01\x02", 3));
        }
    }
    // A cut never splits a character.
    std::string wide;
    for (int i = 0; i < 20; ++i)
        wide += "名字"; // 120 bytes
    EXPECT_EQ(SafeFileName(std::string(100, 'a') + std::string(60, '\0') + wide),
              std::string(100, 'a') + std::string(60, '_') + wide.substr(0, 93));
    // Without the private attachment header nothing is extracted.
    TMimeMessage m;
    TextToLines("Content-Type: application/octet-stream; name=a.bin\r\n\r\nAAEC\r\n", m.Lines);
    m.Parse();
    std::string bytes, name;
    EXPECT_FALSE(ExtractFilePart(m.Root, bytes, name));
}

TEST(MailParts, ScanSaysWhenAMailHoldsMorePartsThanItReads) {
    // The most files a mail may carry, with its text part, is read whole; one part more is told.
    for (const std::size_t children : {MimePartLimit, MimePartLimit + 1}) {
        std::string text = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
        for (std::size_t i = 0; i < children; ++i)
            text += "--B\r\nVOSTRELID3: {X}\r\nContent-Type: text/plain; name=f" + std::to_string(i) +
                    "\r\n\r\nx\r\n";
        text += "--B--\r\n";
        TMailHeader header;
        std::vector<TPartSpan> parts;
        EXPECT_EQ(ScanMailParts(text, header, parts), children == MimePartLimit) << children;
        EXPECT_EQ(parts.size(), MimePartLimit);
    }
    EXPECT_GT(MimePartLimit, static_cast<std::size_t>(MaxFilesPerMail));
}

TEST(MailParts, FileNamesTheReceivingSideWritesAsTheyAre) {
    struct Case {
        std::string name;
        TFileNameFault fault;
    };
    const Case cases[] = {
        {"plain.bin", TFileNameFault::None},
        {"名字 with spaces.7z", TFileNameFault::None},
        {std::string(255, 'n'), TFileNameFault::None},
        {std::string(256, 'n'), TFileNameFault::TooLong},
        {"", TFileNameFault::NoName},
        {"..", TFileNameFault::NoName},
        {"a\\b.txt", TFileNameFault::Separator},
        {"line\nbreak.txt", TFileNameFault::Control},
        {"tab\t.txt", TFileNameFault::Control},
        {"c1 \xC2\x9B.txt", TFileNameFault::Control},
        {"latin1 \xE9.txt", TFileNameFault::NotUtf8},
        {"overlong \xC0\xAF.txt", TFileNameFault::NotUtf8},
        {"surrogate \xED\xA0\x80.txt", TFileNameFault::NotUtf8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileNameFault(c.name), c.fault) << c.name;
        // Exactly the names without a fault come back from the receiving side's rule unchanged.
        if (c.fault != TFileNameFault::Separator && c.fault != TFileNameFault::NoName) {
            EXPECT_EQ(SafeFileName(c.name) == c.name, c.fault == TFileNameFault::None) << c.name;
        }
    }
}

namespace {

// What the fetch and the save take from a mail: the top GUID, the text part and every attachment
// (name and bytes, or refused), one line each.
TLines WhatIsTaken(TMailHeader& header, TLines& body, bool textFound, const std::vector<std::string>& parts) {
    TLines out = {header.FindExtra(HeaderId2), textFound ? LinesToText(body) : "(no text)"};
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
}

TLines TakenByFullParse(const std::string& text, std::string_view id) {
    TMimeMessage m;
    TextToLines(text, m.Lines);
    m.Parse();
    TLines body;
    const bool found = ReadTextPart(m, id, body);
    std::vector<std::string> parts;
    for (auto& part : m.Root.SubParts) {
        std::string bytes, name;
        parts.push_back(ExtractFilePart(*part, bytes, name) ? name + ":" + Sha256Hex(bytes) : "-");
    }
    return WhatIsTaken(m.Header, body, found, parts);
}

TLines TakenByScan(const std::string& text, std::string_view id) {
    TMailHeader header;
    std::vector<TPartSpan> spans;
    ScanMailParts(text, header, spans);
    TLines body;
    const bool found = ReadTextPart(spans, id, body);
    std::vector<std::string> parts;
    for (auto& span : spans) {
        std::string bytes, name;
        parts.push_back(ExtractFilePart(span, bytes, name) ? name + ":" + Sha256Hex(bytes) : "-");
    }
    return WhatIsTaken(header, body, found, parts);
}

} // namespace

TEST(MailParts, ScanTakesWhatTheFullParseTakes) {
    test::TTempDir dir;
    TProgramMail mail = SampleMail();
    for (std::size_t size : {0, 1, 54, 55, 300000}) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        test::WriteFile(dir / name, test::RandomBytes(size, static_cast<unsigned>(size)));
        mail.Attachments.push_back({(dir / name).string(), "{ATT}", TAttachInfo{1, 1, 1}});
    }
    TMimeMessage built;
    BuildProgramMail(mail, built);
    const std::string program = LinesToText(built.Lines);
    std::string lfOnly;
    for (char c : program)
        if (c != '\r')
            lfOnly += c;
    const std::string att = "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                            "Content-Transfer-Encoding: base64\r\nVOSTRELID3: {X}\r\n";
    const std::string text = "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                             "VOSTRELID2: {M}\r\n\r\nline=\r\n one\r\nline two\r\n";
    const std::string top = "VOSTRELID2: {M}\r\nContent-Type: multipart/mixed;\r\n boundary=\"B\"\r\n\r\n";
    struct Case {
        const char* what;
        std::string mail;
        std::string id;
    };
    for (const Case& c : {
             Case{"program mail", program, mail.MailGuid},
             Case{"line feeds only", lfOnly, mail.MailGuid},
             Case{"folded boundary, preamble, epilogue",
                  top + "pre --B\r\n--Bx\r\n--B\r\n" + text + "--B\r\n" + att +
                      "\r\nAAEC\r\nAAEC\r\n--B--\r\n--B\r\n" + att + "\r\nAAAA\r\n",
                  "{M}"},
             Case{"part without a blank line", top + "--B\r\n" + att + "--B\r\n" + att + "\r\nAAEC\r\n--B--",
                  "{M}"},
             Case{"no closing delimiter", top + "--B\r\n" + att + "\r\nAA\r\nEC", "{M}"},
             Case{"quoted-printable file",
                  top + "--B\r\nContent-Type: application/x; name=q.txt\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\nVOSTRELID3: {Q}\r\n"
                        "\r\na=3Db\r\nc\r\n--B--\r\n",
                  "{M}"},
             Case{"unsafe name",
                  top + "--B\r\nContent-Type: application/x; name=\"..\"\r\nVOSTRELID3: {Q}\r\n\r\nx\r\n",
                  "{M}"},
             Case{"no multipart", "VOSTRELID2: {M}\r\nContent-Type: text/plain\r\n\r\n--B\r\n", "{M}"},
             Case{"empty", "", "{M}"},
         }) {
        const TLines scanned = TakenByScan(c.mail, c.id);
        EXPECT_EQ(scanned, TakenByFullParse(c.mail, c.id)) << c.what;
        EXPECT_GT(scanned.size(), 0u);
    }
    // The program mail's parts come out whole.
    const TLines scanned = TakenByScan(program, mail.MailGuid);
    ASSERT_EQ(scanned.size(), 2 + 1 + mail.Attachments.size());
    EXPECT_EQ(scanned[1], LinesToText(kBody));
    EXPECT_EQ(scanned[3], "f0.bin:" + Sha256Hex(""));
    EXPECT_EQ(scanned.back(), "f300000.bin:" + Sha256Hex(test::ReadFile(dir / "f300000.bin")));
}

TEST(MailParts, SevenBitTextPartHasNoByteOrderMark) {
    TMimeMessage m;
    TMimePart& root = m.AddMultipart("mixed", nullptr);
    TMimePart& text = AddTextPart(m, &root, {"x"});
    EXPECT_EQ(text.Body.front(), "=EF=BB=BFx");
    text.Encoding = TransferEncoding::SevenBit;
    text.EncodeBody();
    EXPECT_EQ(text.Body, (TLines{"x"}));
    text.Encoding = TransferEncoding::Base64;
    text.EncodeBody();
    EXPECT_EQ(DecodeBase64(text.Body.front()), "\xEF\xBB\xBFx\r\n");
}

} // namespace vr
