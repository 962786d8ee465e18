// A batch with parity mails against the local Postfix and Dovecot, as a user runs it: sent once with two
// parity mails (6 + 2), then put into folders of its own with mails left out or altered, and fetched and
// saved from there by fresh program folders. Every pair of lost mails is rebuilt over the same mail
// files in tests/unit/receive/test_rebuildmails.cpp; here a pair of each kind goes through the servers.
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

// What one run of the suite sent: the batch's mails as the server holds them.
struct TSentBatch {
    std::string token;
    std::string guid;
    std::map<int, std::string> mails; // data mails by sequence, then the parity mails (7, 8)
    std::map<std::string, std::string> files;
    std::string failure; // why the batch could not be sent
};

class Parity : public testing::Test {
protected:
    static inline std::unique_ptr<test::TTempDir> home;
    static inline TSentBatch sent;
    int folders = 0;

    static test::TRun Cli(const std::string& cli, const std::string& args) {
        return test::RunCommand(cli + " " + args + " </dev/null 2>&1");
    }
    static test::TRun Server(const std::string& cli, const std::string& args) {
        return Cli(cli, "server --user " + test::ServerSetting("VOSTREL_TEST_USER1") +
                            " --password-env VOSTREL_TEST_PW " + args);
    }
    // A fresh program folder; its vostrel-cli.
    static std::string Program(const std::string& name) {
        const fs::path dir = home->Path() / name;
        test::MakeStore(dir);
        fs::copy_file(test::ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        return (dir / "vostrel-cli").string();
    }
    static std::string QueuedBatch(const std::string& output) {
        const auto at = output.rfind("batch ");
        return at == std::string::npos ? "" : output.substr(at + 6, output.find('\n', at) - at - 6);
    }

    static void SetUpTestSuite() {
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            return;
        test::UseServerSettings();
        setenv("VOSTREL_TEST_PW", test::ServerSetting("VOSTREL_TEST_PASSWORD1").c_str(), 1);
        home = std::make_unique<test::TTempDir>();
        sent.token = "parity" + test::Token();
        const fs::path in = home->Path() / "in";
        test::WriteFile(in / "src" / "data.bin", test::RandomBytes(2500000, 38));
        test::WriteFile(in / "src" / "note.txt", "a small file beside it");
        sent.files = Tree(in); // the folder is packed with its name
        const std::string sender = Program("sender");
        auto r = Cli(sender, "new --from " + test::ServerSetting("VOSTREL_TEST_USER2") + " --to " +
                                 test::ServerSetting("VOSTREL_TEST_USER1") + " --subject " + sent.token +
                                 " --volume 450K --compression store --parity 2 --password-env "
                                 "VOSTREL_TEST_PASSWORD2 " +
                                 (in / "src").string());
        if (r.status != 0 || r.output.find("冗余邮件:   2 (2), ") == std::string::npos) {
            sent.failure = r.output;
            return;
        }
        if (r = Cli(sender, "send"); r.status != 0) {
            sent.failure = r.output;
            return;
        }
        test::TMailbox box(1);
        box.imap.SelectFolder("INBOX");
        for (const auto n : test::WaitForSubject(box.imap, sent.token, 8)) {
            std::string text;
            box.imap.FetchMessage(n, text);
            TMailHeader header;
            std::vector<TPartSpan> parts;
            ScanMailParts(text, header, parts);
            TMailInfo info;
            TParityInfo parity;
            if (ParseInfoText(header.FindExtra("DIVADOVOVUZ"), info)) {
                sent.mails[info.MailSeq] = text;
                sent.guid = header.FindExtra("VOSTRELID1");
            } else if (ParseParityHeader(header.ExtraHeaders, parity)) {
                sent.mails[parity.shard] = text;
            }
        }
        if (sent.mails.size() != 8)
            sent.failure = std::to_string(sent.mails.size()) + " of the 8 mails arrived";
    }
    static void TearDownTestSuite() { home.reset(); }

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        ASSERT_TRUE(sent.failure.empty()) << sent.failure;
    }

    // A folder holding the batch's mails but those left out, and `altered` in place of its own.
    std::string FolderWith(test::TMailbox& box, const std::vector<int>& gone,
                           std::map<int, std::string> altered = {}) {
        const std::string folder = sent.token + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                   std::to_string(++folders);
        box.imap.Command("CREATE " + QuoteImapString(folder));
        std::vector<std::string> texts;
        for (const auto& [index, text] : sent.mails)
            if (std::find(gone.begin(), gone.end(), index) == gone.end())
                texts.push_back(altered.count(index) ? altered[index] : text);
        box.Append(folder, texts);
        return folder;
    }
};

} // namespace

TEST_F(Parity, TwoLostMailsOfEachKindAreRebuiltAndTheSaveIsWhole) {
    test::TMailbox box(1);
    // Two data mails (the first volume among them), a data and a parity mail, both parity mails.
    for (const auto& [a, b] : std::vector<std::pair<int, int>>{{1, 4}, {6, 8}, {7, 8}}) {
        SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
        const std::string folder = FolderWith(box, {a, b});
        const std::string cli = Program("p" + std::to_string(a) + std::to_string(b));
        auto r = Server(cli, "batches " + folder);
        ASSERT_EQ(r.status, 0) << r.output;
        const int present = 6 - (a <= 6) - (b <= 6);
        const std::string state = present == 6 ? " complete 完整 " : " incomplete 可修复 ";
        EXPECT_NE(r.output.find(sent.guid + " " + std::to_string(present) + "/6" + state), std::string::npos)
            << r.output;
        r = Server(cli, "queue " + folder + " " + sent.guid);
        ASSERT_EQ(r.status, 0) << r.output;
        // Just enough parity mails: one per lost data mail.
        EXPECT_NE(r.output.find("\n6 mails queued\n"), std::string::npos) << r.output;
        const std::string batch = QueuedBatch(r.output);
        r = Cli(cli, "fetch");
        ASSERT_EQ(r.status, 0) << r.output;
        const fs::path out = home->Path() / ("out" + std::to_string(a) + std::to_string(b));
        r = Cli(cli, "save " + batch + " " + out.string());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Tree(out), sent.files);
        for (int lost : {a, b}) {
            if (lost <= 6) {
                EXPECT_NE(r.output.find("用冗余邮件重建:   [" + std::to_string(lost) + "/6] attach.7z.00" +
                                        std::to_string(lost)),
                          std::string::npos)
                    << r.output;
            }
        }
        box.imap.Command("DELETE " + QuoteImapString(folder));
    }
}

TEST_F(Parity, ThreeLostMailsAreIncompleteAndTheSaveRefuses) {
    test::TMailbox box(1);
    const std::string folder = FolderWith(box, {1, 2, 3});
    const std::string cli = Program("three");
    auto r = Server(cli, "batches " + folder + " --json");
    EXPECT_NE(r.output.find("\"state\": \"不完整\""), std::string::npos) << r.output;
    r = Server(cli, "queue " + folder + " " + sent.guid);
    EXPECT_NE(r.output.find("不完整 (缺 3 封, 冗余 2 封)\n这个批次在服务器上不完整"), std::string::npos)
        << r.output;
    // The fetch would wait for the missing mails; the save refuses what there is, and writes nothing.
    const fs::path out = home->Path() / "out-three";
    r = Cli(cli, "save " + QueuedBatch(r.output) + " " + out.string());
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << r.output;
    box.imap.Command("DELETE " + QuoteImapString(folder));
}

TEST_F(Parity, AnAlteredMailIsFoundBySha256AndRebuilt) {
    test::TMailbox box(1);
    // Mail 3 with one Base64 character of its attachment changed, in place of the original.
    std::string altered = sent.mails[3];
    const std::size_t body = altered.find("\r\n\r\n", altered.find("VOSTRELSHA256")) + 4;
    altered[body + 100] = altered[body + 100] == 'A' ? 'B' : 'A';
    const std::string folder = FolderWith(box, {}, {{3, altered}});
    const std::string cli = Program("altered");
    // A listing cannot see the damage.
    auto r = Server(cli, "batches " + folder);
    EXPECT_NE(r.output.find(sent.guid + " 6/6 complete 完整 "), std::string::npos) << r.output;
    r = Server(cli, "queue " + folder + " " + sent.guid);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string batch = QueuedBatch(r.output);
    r = Cli(cli, "fetch");
    ASSERT_EQ(r.status, 0) << r.output;
    // The first save finds the damage and queues one parity mail; queued again with the login, the next
    // fetch brings it.
    const fs::path out = home->Path() / "out-altered";
    r = Cli(cli, "save " + batch + " " + out.string());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("冗余邮件已加入接收队列: 再次下载这个批次, 然后再保存:   1"), std::string::npos)
        << r.output;
    r = Server(cli, "queue " + folder + " " + sent.guid);
    ASSERT_EQ(r.status, 0) << r.output;
    r = Cli(cli, "fetch");
    ASSERT_EQ(r.status, 0) << r.output;
    r = Cli(cli, "save " + batch + " " + out.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("邮件损坏 (SHA-256 不符), 用冗余邮件重建:   [3/6]"), std::string::npos)
        << r.output;
    EXPECT_EQ(Tree(out), sent.files);
    box.imap.Command("DELETE " + QuoteImapString(folder));
}

} // namespace vr
