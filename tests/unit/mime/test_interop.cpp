// Mails made by Python's email package and by GMime parse correctly here, and what we compose reads
// back in both with the same bytes, names, subject and private header values. The peers are
// tests/unit/mime/interop/mime_peer.py and gmime_peer.c (compiled here when GMime is installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "base/vr_const.h"
#include "mail/mailinfo.h"
#include "batch/maillayout.h"
#include "mail/mailparts.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

fs::path PeerDir() {
    return test::SourceDir() / "tests" / "unit" / "mime" / "interop";
}

std::string Quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Runs a shell command, returning its standard output; `status` gets the exit status.
std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    status = pclose(pipe);
    return out;
}

std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    TLines lines;
    TextToLines(text, lines);
    for (const auto& l : lines) {
        std::size_t eq = l.find('=');
        if (eq != std::string::npos && !out.count(l.substr(0, eq)))
            out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return out;
}

class MimeInterop : public testing::Test {
protected:
    void SetUp() override {
        int status = 0;
        RunCommand("python3 -c 'import email.policy' 2>/dev/null", status);
        havePython_ = status == 0;
        RunCommand("pkg-config --exists gmime-3.0", status);
        if (status == 0) {
            gmimePeer_ = dir_ / "gmime_peer";
            RunCommand("cc -O1 -o " + Quote(gmimePeer_) + " " + Quote(PeerDir() / "gmime_peer.c") +
                           " $(pkg-config --cflags --libs gmime-3.0) 2>&1",
                       status);
            if (status != 0)
                gmimePeer_.clear();
        }
    }

    std::string Python(const std::string& args) {
        int status = 0;
        std::string out = RunCommand("python3 " + Quote(PeerDir() / "mime_peer.py") + " " + args, status);
        EXPECT_EQ(status, 0) << args;
        return out;
    }

    std::string Gmime(const std::string& args) {
        int status = 0;
        std::string out = RunCommand(Quote(gmimePeer_) + " " + args, status);
        EXPECT_EQ(status, 0) << args;
        return out;
    }

    static void Load(const fs::path& eml, TMimeMessage& m) {
        LoadLinesFromFile(eml.string(), m.Lines);
        m.Parse();
    }

    static std::string Decoded(TMimePart& part) {
        part.TargetCharset = CharsetId::UTF8;
        part.DecodeBody();
        return part.Content;
    }

    static std::string Unix(std::string s) {
        std::string out;
        for (char c : s)
            if (c != '\r')
                out.push_back(c);
        return out;
    }

    test::TTempDir dir_;
    bool havePython_ = false;
    fs::path gmimePeer_;
};

} // namespace

TEST_F(MimeInterop, MailsMadeByPythonParse) {
    if (!havePython_)
        GTEST_SKIP() << "python3 is not installed";
    Python("make " + Quote(dir_.Path()));

    TMimeMessage m;
    Load(dir_ / "python_mixed.eml", m);
    EXPECT_EQ(m.Header.Subject,
              "[3/7] 备份 of the photo folder with a rather long subject that must be folded: 第三部分");
    EXPECT_EQ(m.Header.Sender, "张三 <zhang@example.com>");
    EXPECT_EQ(m.Header.Recipients, (TLines{"Li Si <li@example.com>", "wang@example.com"}));
    EXPECT_EQ(m.Header.FindExtra(HeaderId1), "{11111111-2222-3333-4444-555555555555}");
    TMimePart& root = m.Root;
    ASSERT_EQ(root.Kind, PartKind::Multipart);
    ASSERT_EQ(root.SubPartCount(), 5u);
    TMimePart& alt = *root.SubPart(0);
    EXPECT_EQ(alt.SubType, "ALTERNATIVE");
    ASSERT_EQ(alt.SubPartCount(), 2u);
    EXPECT_EQ(Unix(Decoded(*alt.SubPart(0))),
              "第一行：你好\n\nsecond line = with equals\n" + std::string(120, 'x') + "\n");
    EXPECT_EQ(Unix(Decoded(*alt.SubPart(1))), "<p>第一行</p>\n");
    const std::vector<std::string> names = {"照片 一.jpg", "attach.7z.001", "报告.pdf", "empty.bin"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        TMimePart& part = *root.SubPart(i + 1);
        EXPECT_EQ(part.FileName, names[i]);
        EXPECT_EQ(Decoded(part), test::ReadFile(dir_ / ("python_mixed." + std::to_string(i) + ".bin")))
            << names[i];
    }
    // The first attachment also carries the private attachment line, so the program would save it.
    TMimeMessage again;
    Load(dir_ / "python_mixed.eml", again);
    std::string bytes, name;
    ASSERT_TRUE(ExtractFilePart(*again.Root.SubPart(1), bytes, name));
    EXPECT_EQ(name, names[0]);
    EXPECT_EQ(bytes, test::ReadFile(dir_ / "python_mixed.0.bin"));
    EXPECT_FALSE(ExtractFilePart(*again.Root.SubPart(2), bytes, name));

    TMimeMessage latin;
    Load(dir_ / "python_latin1.eml", latin);
    EXPECT_EQ(latin.Header.Subject, "Café");
    EXPECT_EQ(latin.Root.SourceCharset, CharsetId::ISO_8859_1);
    EXPECT_EQ(Unix(Decoded(latin.Root)), "Grüße aus Köln\n");
}

TEST_F(MimeInterop, MailsMadeByGmimeParse) {
    if (gmimePeer_.empty())
        GTEST_SKIP() << "GMime is not installed";
    std::string payload(100000, '\0');
    std::mt19937 gen(5);
    for (auto& c : payload)
        c = static_cast<char>(gen());
    test::WriteFile(dir_ / "in.bin", payload);
    Gmime("make " + Quote(dir_ / "gmime.eml") + " " + Quote(dir_ / "in.bin") + " '照片 二.jpg'");

    TMimeMessage m;
    Load(dir_ / "gmime.eml", m);
    EXPECT_EQ(m.Header.Subject, "[1/2] 备份 made by GMime with a subject long enough to be folded: 第二部分");
    EXPECT_EQ(m.Header.Sender, "王五 <wang@example.com>");
    EXPECT_EQ(m.Header.FindExtra(HeaderId1), "{GMIME-BATCH}");
    ASSERT_EQ(m.Root.SubPartCount(), 2u);
    TMimePart& alt = *m.Root.SubPart(0);
    ASSERT_EQ(alt.SubPartCount(), 2u);
    EXPECT_EQ(Unix(Decoded(*alt.SubPart(0))), "第一行：你好\nsecond line = with equals\n");
    EXPECT_EQ(Unix(Decoded(*alt.SubPart(1))), "<p>第一行</p>\n");
    std::string bytes, name;
    ASSERT_TRUE(ExtractFilePart(*m.Root.SubPart(1), bytes, name));
    EXPECT_EQ(name, "照片 二.jpg");
    EXPECT_TRUE(bytes == payload);
}

namespace {

struct TOurMail {
    TProgramMail mail;
    std::vector<std::string> names, contents;
};

TOurMail WriteOurMail(const test::TTempDir& dir, const fs::path& eml) {
    TOurMail o;
    TProgramMail& mail = o.mail;
    mail.Sender = "发件人 <sender@example.com>";
    mail.Recipients = {"receiver@example.com"};
    mail.Subject = MakeSubjectPrefix(3, 12) +
                   "备份: 2024 年的照片 (photos) with a subject long enough to fold twice over";
    mail.BodyLines = {"正文第一行", "", "a=b and trailing space ", std::string(150, 'y')};
    mail.BatchGuid = "{0D3F7E1A-1111-2222-3333-444455556666}";
    mail.MailGuid = "{9A8B7C6D-1111-2222-3333-444455556666}";
    mail.Info = {42, 1, 1, 12, 3, 7, 55, 9999999999LL, 123456789LL};
    o.names = {"attach.7z.003", "报告 第一部分 with a long name to fold the parameters.pdf", "空.bin"};
    for (std::size_t i = 0; i < o.names.size(); ++i) {
        std::string bytes(i == 0 ? 55 : i == 1 ? 300000 : 0, '\0');
        std::mt19937 gen(static_cast<unsigned>(i));
        for (auto& c : bytes)
            c = static_cast<char>(gen());
        test::WriteFile(dir / o.names[i], bytes);
        o.contents.push_back(bytes);
        mail.Attachments.push_back({(dir / o.names[i]).string(), "{ATT-" + std::to_string(i) + "}",
                                    TAttachInfo{1, static_cast<std::int32_t>(bytes.size()), 1234}});
    }
    TMimeMessage m;
    BuildProgramMail(mail, m);
    SaveLinesToFile(eml.string(), m.Lines);
    return o;
}

void CheckPeerView(const std::string& output, const TOurMail& o, const fs::path& outDir) {
    auto kv = KeyValues(output);
    const TProgramMail& mail = o.mail;
    EXPECT_EQ(kv["subject"], mail.Subject);
    // Python keeps the blank that starts a folded value; the value itself is the same.
    EXPECT_EQ(TrimBlanks(kv["DIVADOVOVUZ"]), BuildInfoText(mail.Info));
    EXPECT_EQ(kv["VOSTRELID1"], mail.BatchGuid);
    EXPECT_EQ(kv["VOSTRELID2"], mail.MailGuid);
    // Peers see the byte order mark our text part starts with.
    EXPECT_EQ(kv["text"], "\xEF\xBB\xBF正文第一行||a=b and trailing space |" + std::string(150, 'y'));
    EXPECT_EQ(kv["text.VOSTRELID2"], mail.MailGuid);
    ASSERT_EQ(kv["attachments"], std::to_string(o.names.size()));
    for (std::size_t i = 0; i < o.names.size(); ++i) {
        std::string key = "attachment." + std::to_string(i) + ".";
        EXPECT_EQ(kv[key + "filename"], o.names[i]);
        EXPECT_EQ(kv[key + "VOSTRELID3"], mail.Attachments[i].AttachGuid);
        EXPECT_EQ(kv[key + "VOSTRELAINFO"],
                  BuildAttachmentInfoText(mail.Attachments[i].Info, static_cast<int>(i) + 1));
        EXPECT_TRUE(test::ReadFile(outDir / (std::to_string(i) + ".bin")) == o.contents[i]) << o.names[i];
    }
}

} // namespace

TEST_F(MimeInterop, OurMailReadsInPython) {
    if (!havePython_)
        GTEST_SKIP() << "python3 is not installed";
    TOurMail o = WriteOurMail(dir_, dir_ / "ours.eml");
    fs::create_directories(dir_ / "py");
    std::string out = Python("read " + Quote(dir_ / "ours.eml") + " " + Quote(dir_ / "py"));
    CheckPeerView(out, o, dir_ / "py");
    EXPECT_EQ(KeyValues(out)["defects"], "0") << out;
}

TEST_F(MimeInterop, OurMailReadsInGmime) {
    if (gmimePeer_.empty())
        GTEST_SKIP() << "GMime is not installed";
    TOurMail o = WriteOurMail(dir_, dir_ / "ours.eml");
    fs::create_directories(dir_ / "gm");
    CheckPeerView(Gmime("read " + Quote(dir_ / "ours.eml") + " " + Quote(dir_ / "gm")), o, dir_ / "gm");
}

} // namespace vr
