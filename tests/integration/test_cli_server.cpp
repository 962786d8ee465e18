// vostrel-cli server against the local Dovecot, as a user runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "mail/imapclient.h"
#include "mail/mailinfo.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "store/dbaccess.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

// Server runs the command as user 1 and splits what it prints: standard output is returned and
// standard error goes into `errors`. Each call overwrites `errors`, so it has to be read before
// the next one.
class CliServer : public testing::Test {
protected:
    test::TTempDir dir;
    std::string cli;
    std::string errors;

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        for (const char* key : {"VOSTREL_IMAP_HOST", "VOSTREL_IMAP_PORT", "VOSTREL_CA_FILE"})
            setenv(key, test::ServerSetting(key).c_str(), 1);
        // The command line names only this variable, so the password itself is not among the
        // arguments.
        setenv("VOSTREL_TEST_PW", test::ServerSetting("VOSTREL_TEST_PASSWORD1").c_str(), 1);
        test::MakeStore(dir.Path());
        fs::copy_file(test::ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        cli = (dir / "vostrel-cli").string();
    }
    test::TRun Server(const std::string& args,
                      const std::string& password = "--password-env VOSTREL_TEST_PW") {
        const fs::path err = dir / "stderr.txt";
        // Keeping the streams apart lets tests compare the output exactly. Input is /dev/null, so
        // a prompt cannot hang the test.
        const auto r = test::RunCommand(cli + " server --user " + test::ServerSetting("VOSTREL_TEST_USER1") +
                                        " " + password + " " + args + " 2>" + err.string() + " </dev/null");
        errors = test::ReadFile(err);
        return r;
    }
};

} // namespace

TEST_F(CliServer, BatchesQueueAndDeleteAsAUserRunsThem) {
    const std::string guid = NewGuid();
    // Double quotes and Chinese characters check that the subject passes unharmed through the mail
    // header, the store, the plain listing and the JSON.
    const std::string subject = "cli \"引号\" " + std::to_string(std::random_device{}());
    // The probe is a temporary, gone at the end of the statement and before the command logs in.
    test::TMailbox(1).Append(
        "INBOX", {test::ListedMailText({subject, guid, 1, 2}), test::ListedMailText({subject, guid, 2, 2})});

    auto r = Server("folders");
    ASSERT_EQ(r.status, 0) << errors;
    EXPECT_NE(r.output.find(" INBOX\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("302 "), std::string::npos) << r.output;

    r = Server("batches INBOX");
    ASSERT_EQ(r.status, 0) << errors;
    // The line end right after the subject shows that it is printed whole and comes last.
    EXPECT_NE(r.output.find(guid + " 2/2 complete 完整 " + subject + "\n"), std::string::npos) << r.output;
    r = Server("batches INBOX --json");
    ASSERT_EQ(r.status, 0) << errors;
    // The query picks the entries with this guid. Exactly one tuple is expected, so a batch listed
    // once per mail would fail.
    const auto json =
        test::JsonQuery(r.output, "[(b['present'], b['mailcount'], b['complete'], b['subject']) for b in d "
                                  "if b['batchguid'] == '" +
                                      guid + "']");
    EXPECT_EQ(json.output, "[(2, 2, True, '" + subject + "')]\n") << r.output;

    r = Server("queue INBOX " + guid);
    ASSERT_EQ(r.status, 0) << errors;
    // The line break put in front lets the very first line match too, and the one in the pattern
    // keeps "12 mails queued" from passing for "2 mails queued".
    EXPECT_NE(("\n" + errors).find("\n2 mails queued\n"), std::string::npos) << errors;
    const auto lastLine = r.output;
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with "batch ".
    EXPECT_EQ(lastLine.rfind("batch ", 0), 0u) << r.output;
    // Without `server` the command lists the local store, where the queued batch must now be.
    const auto list = test::RunCommand(cli + " batches list inbox");
    EXPECT_NE(list.output.find(subject), std::string::npos) << list.output;
    r = Server("queue INBOX " + guid); // a second time queues nothing and names the same batch
    // Equal output means the same local batch id, so no second batch was made.
    EXPECT_EQ(r.output, lastLine);
    EXPECT_NE(("\n" + errors).find("\n0 mails queued\n"), std::string::npos) << errors;

    r = Server("delete INBOX " + guid);
    ASSERT_EQ(r.status, 0) << errors;
    r = Server("batches INBOX");
    ASSERT_EQ(r.status, 0) << errors; // a listing that failed would not name the batch either
    EXPECT_EQ(r.output.find(guid), std::string::npos) << r.output;
    r = Server("batches Trash");
    // Both mails must have reached Trash, still recognised as a complete batch.
    EXPECT_NE(r.output.find(guid + " 2/2 complete"), std::string::npos) << r.output << errors;
}

// A new user's first round: a batch made with `new` and sent with `send` is found complete in the
// recipient's INBOX, queued for download, and deleted on the server into its Trash.
TEST_F(CliServer, ABatchMadeAndSentByTheProgramIsListedQueuedAndDeleted) {
    test::UseServerSettings(); // the SMTP endpoint too, as a user's script sets it
    const std::string subject = "accept " + std::to_string(std::random_device{}());
    // 700000 random bytes do not shrink and exceed one volume of 450K (460800 bytes), so the batch
    // takes two mails.
    test::WriteFile(dir / "src" / "files" / "big.bin", test::RandomBytes(700 * 1000, 13));
    const std::string here = "cd " + dir.Path().string() + " && ";
    // User 2 sends to user 1, because Server looks into user 1's mailbox.
    auto r =
        test::RunCommand(here + cli + " new --from " + test::ServerSetting("VOSTREL_TEST_USER2") + " --to " +
                         test::ServerSetting("VOSTREL_TEST_USER1") + " --subject '" + subject +
                         "' --volume 450K --password-env VOSTREL_TEST_PASSWORD2 src/files </dev/null 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    r = test::RunCommand(here + cli + " send 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;

    // Delivery takes a moment.
    const std::string complete = " 2/2 complete 完整 " + subject + "\n";
    std::string guid;
    // 150 passes with 200 ms between them allow at least 30 seconds. A listing that fails ends the
    // test at once instead of being retried.
    for (int i = 0; i < 150 && guid.empty(); ++i) {
        r = Server("batches INBOX");
        ASSERT_EQ(r.status, 0) << errors;
        if (const auto at = r.output.find(complete); at != std::string::npos)
            guid = r.output.substr(r.output.rfind('\n', at) + 1, 38);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(guid.size(), 38u) << r.output;

    r = Server("queue INBOX " + guid);
    ASSERT_EQ(r.status, 0) << errors;
    EXPECT_EQ(r.output.rfind("batch ", 0), 0u) << r.output;
    r = test::RunCommand(cli + " batches list inbox");
    EXPECT_NE(r.output.find(subject), std::string::npos) << r.output;

    r = Server("delete INBOX " + guid);
    ASSERT_EQ(r.status, 0) << errors;
    // What the server holds now, asked by the batch's header field.
    TImapClient imap;
    std::string error;
    ASSERT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), 1, &error)) << error;
    // None left in INBOX and two in Trash: the deletion moved both mails and copied none.
    for (const auto& [folder, count] : {std::pair{"INBOX", 0u}, std::pair{"Trash", 2u}}) {
        ASSERT_TRUE(imap.SelectFolder(folder));
        TLines uids;
        ASSERT_TRUE(imap.Search("HEADER VOSTRELID1 " + QuoteImapString(guid), uids)) << imap.ResultString;
        EXPECT_EQ(uids.size(), count) << folder;
    }
    imap.Logout();
}

TEST_F(CliServer, BadUsageRefusedLoginsAndUnknownNames) {
    // Status 2 stands for a command line that is not understood; the failures further down, where
    // the server has been asked, give 1.
    EXPECT_EQ(Server("").status, 2);
    EXPECT_EQ(Server("list").status, 2);
    EXPECT_EQ(Server("folders extra").status, 2);
    // Run without Server, which would add the user and password options that are left out here.
    EXPECT_EQ(test::RunCommand(cli + " server folders 2>/dev/null").status, 2);
    // Two sources for one password are refused rather than one being preferred.
    EXPECT_EQ(Server("folders", "--password-env A --password-file B").status, 2);

    setenv("VOSTREL_WRONG_PW", "wrong-password", 1);
    auto r = Server("folders", "--password-env VOSTREL_WRONG_PW");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(errors.find("登录失败，用户名/密码错误?"), std::string::npos) << errors;
    // The message explains the refusal without repeating the password that was tried.
    EXPECT_EQ(errors.find("wrong-password"), std::string::npos);

    r = Server("list No-Such-Folder");
    EXPECT_EQ(r.status, 1);
    // The folder is named in the message, so a mistyped name can be told from a failed login,
    // which also ends with 1.
    EXPECT_NE(errors.find("no folder named No-Such-Folder"), std::string::npos) << errors;
    EXPECT_EQ(Server("delete INBOX {00000000-0000-0000-0000-000000000000}").status, 1);
}

} // namespace vr
