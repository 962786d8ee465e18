// A batch with parity mails against the local Postfix and Dovecot, as a user runs it: sent with two
// parity mails, then any two of its eight mails gone, three gone, or one altered on the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "mail/imapcommands.h"
#include "mail/mailheader.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "mail/parityinfo.h"
#include "mailboxprobe.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        files[fs::relative(e.path(), root).string()] =
            e.is_regular_file() ? test::ReadFile(e.path()) : "<dir>";
    return files;
}

class Parity : public testing::Test {
protected:
    test::TTempDir dir;

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        test::UseServerSettings();
        setenv("VOSTREL_TEST_PW", test::ServerSetting("VOSTREL_TEST_PASSWORD1").c_str(), 1);
    }
    // A fresh program folder; its vostrel-cli.
    std::string Program(const std::string& name) {
        const fs::path home = dir / name;
        test::MakeStore(home);
        fs::copy_file(test::ProgramHome() / "vostrel-cli", home / "vostrel-cli");
        return (home / "vostrel-cli").string();
    }
    test::TRun Cli(const std::string& cli, const std::string& args) {
        return test::RunCommand(cli + " " + args + " </dev/null 2>&1");
    }
    test::TRun Server(const std::string& cli, const std::string& args) {
        return Cli(cli, "server --user " + test::ServerSetting("VOSTREL_TEST_USER1") +
                            " --password-env VOSTREL_TEST_PW " + args);
    }
    // The local batch id `server queue` names on its last line.
    static std::string QueuedBatch(const std::string& output) {
        const auto at = output.rfind("batch ");
        return at == std::string::npos ? "" : output.substr(at + 6, output.find('\n', at) - at - 6);
    }
};

} // namespace

TEST_F(Parity, ASixPlusTwoBatchSurvivesAnyTwoLostMailsAndOneAltered) {
    const std::string token = "parity" + test::Token();
    test::WriteFile(dir / "in" / "src" / "data.bin", test::RandomBytes(2500000, 38));
    test::WriteFile(dir / "in" / "src" / "note.txt", "a small file beside it");
    const auto expected = Tree(dir / "in"); // the folder is packed with its name

    const std::string sender = Program("sender");
    auto r = Cli(sender,
                 "new --from " + test::ServerSetting("VOSTREL_TEST_USER2") + " --to " +
                     test::ServerSetting("VOSTREL_TEST_USER1") + " --subject " + token +
                     " --volume 450K --compression store --parity 2 --password-env VOSTREL_TEST_PASSWORD2 " +
                     (dir / "in" / "src").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("冗余邮件:   2 (2), "), std::string::npos) << r.output;
    r = Cli(sender, "send");
    ASSERT_EQ(r.status, 0) << r.output;

    // The eight mails as the server holds them, data mails by sequence, then the parity mails.
    test::TMailbox box(1);
    ASSERT_TRUE(box.imap.SelectFolder("INBOX"));
    const auto numbers = test::WaitForSubject(box.imap, token, 8);
    ASSERT_EQ(numbers.size(), 8u);
    std::map<int, std::string> mails;
    std::string guid;
    for (const auto n : numbers) {
        std::string text;
        ASSERT_TRUE(box.imap.FetchMessage(n, text)) << box.imap.ResultString;
        TMailHeader header;
        std::vector<TPartSpan> parts;
        ScanMailParts(text, header, parts);
        TMailInfo info;
        TParityInfo parity;
        if (ParseInfoText(header.FindExtra("DIVADOVOVUZ"), info)) {
            mails[info.MailSeq] = text;
            guid = header.FindExtra("VOSTRELID1");
        } else if (ParseParityHeader(header.ExtraHeaders, parity))
            mails[parity.shard] = text;
    }
    ASSERT_EQ(mails.size(), 8u);

    // A folder holding the batch's mails but those left out (and `altered` in place of its own).
    int folders = 0;
    auto folderWith = [&](std::vector<int> gone, std::map<int, std::string> altered = {}) {
        const std::string folder = token + "-" + std::to_string(++folders);
        box.imap.Command("CREATE " + QuoteImapString(folder));
        std::vector<std::string> texts;
        for (const auto& [index, text] : mails)
            if (std::find(gone.begin(), gone.end(), index) == gone.end())
                texts.push_back(altered.count(index) ? altered[index] : text);
        box.Append(folder, texts);
        return folder;
    };
    for (int a = 1; a <= 8; ++a)
        for (int b = a + 1; b <= 8; ++b) {
            SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
            const std::string folder = folderWith({a, b});
            const std::string cli = Program("p" + std::to_string(a) + std::to_string(b));
            r = Server(cli, "batches " + folder);
            ASSERT_EQ(r.status, 0) << r.output;
            const char* state = a > 6 && b > 6 ? " 完整 " : " 可修复 ";
            const int present = 6 - (a <= 6) - (b <= 6);
            EXPECT_NE(r.output.find(guid + " " + std::to_string(present) + "/6 " +
                                    (present == 6 ? "complete" : "incomplete") + state),
                      std::string::npos)
                << r.output;
            r = Server(cli, "queue " + folder + " " + guid);
            ASSERT_EQ(r.status, 0) << r.output;
            const std::string batch = QueuedBatch(r.output);
            r = Cli(cli, "fetch");
            ASSERT_EQ(r.status, 0) << r.output;
            const fs::path out = dir / ("out" + std::to_string(a) + std::to_string(b));
            r = Cli(cli, "save " + batch + " " + out.string());
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(Tree(out), expected);
            if (b <= 6) {
                EXPECT_NE(r.output.find("用冗余邮件重建:   [" + std::to_string(b) + "/6] attach.7z.00" +
                                        std::to_string(b)),
                          std::string::npos)
                    << r.output;
            }
            box.imap.Command("DELETE " + QuoteImapString(folder));
        }

    {
        // Three gone: 不完整, and the save refuses with nothing saved.
        const std::string folder = folderWith({1, 2, 3});
        const std::string cli = Program("three");
        r = Server(cli, "batches " + folder + " --json");
        EXPECT_NE(r.output.find("\"state\":\"不完整\""), std::string::npos) << r.output;
        r = Server(cli, "queue " + folder + " " + guid);
        const std::string batch = QueuedBatch(r.output);
        Cli(cli, "fetch");
        const fs::path out = dir / "out-three";
        r = Cli(cli, "save " + batch + " " + out.string());
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << r.output;
        box.imap.Command("DELETE " + QuoteImapString(folder));
    }
    {
        // Mail 3 with one Base64 character of its attachment changed: found by its digest, rebuilt.
        std::string altered = mails[3];
        const std::size_t body = altered.find("\r\n\r\n", altered.find("VOSTRELSHA256")) + 4;
        altered[body + 100] = altered[body + 100] == 'A' ? 'B' : 'A';
        const std::string folder = folderWith({}, {{3, altered}});
        const std::string cli = Program("altered");
        r = Server(cli, "queue " + folder + " " + guid);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string batch = QueuedBatch(r.output);
        ASSERT_EQ(Cli(cli, "fetch").status, 0);
        const fs::path out = dir / "out-altered";
        // The first save finds the damage and queues a parity mail; the next fetch brings it.
        r = Cli(cli, "save " + batch + " " + out.string());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find("冗余邮件已加入接收队列, 下载后再保存:   1"), std::string::npos) << r.output;
        ASSERT_EQ(Cli(cli, "fetch").status, 0);
        r = Cli(cli, "save " + batch + " " + out.string());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("邮件损坏 (SHA-256 不符), 用冗余邮件重建"), std::string::npos) << r.output;
        EXPECT_EQ(Tree(out), expected);
        box.imap.Command("DELETE " + QuoteImapString(folder));
    }
}

} // namespace vr
