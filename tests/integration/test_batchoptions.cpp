// Volume sizes that fit the server, as a user runs vostrel-cli against the local Postfix and Dovecot:
// new, send, server batches/queue, fetch and save, and the files back as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "store/dbaccess.h"
#include "store/sendrate.h"
#include "testsupport.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// Each test works in a program folder of its own but shares the mailboxes with other runs. `token`
// ends up in every subject and is what Receive recognises the batch by, so a test that makes
// several batches changes `token` before each New and Receive.
class BatchOptions : public testing::Test {
protected:
    TTempDir dir;
    std::string token;

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_SMTP_SMALL_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        test::UseServerSettings();
        // The db folder has to exist before the store file is made in it.
        fs::create_directories(dir / "db");
        MakeStoreFile(dir / "db" / "vostrel.db");
        fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        token = "bo" + std::to_string(std::random_device{}());
    }

    // vostrel-cli in the test's program folder, standard error with standard output.
    TRun Cli(const std::string& args, const std::string& env = "") {
        // `env` stands directly before the command, so NAME=value pairs apply to this run alone.
        // Text ending in "&&" is run as a command of its own first. Nothing is quoted here, so
        // callers quote values with spaces themselves.
        return RunCommand("cd " + dir.Path().string() + " && " + env + " ./vostrel-cli " + args + " 2>&1");
    }
    std::string SmallPort() { return "VOSTREL_SMTP_PORT=" + test::ServerSetting("VOSTREL_SMTP_SMALL_PORT"); }

    TRun New(const std::string& options, const std::string& env = "") {
        // Standard input is /dev/null, so a command that asks for something meets the end of input
        // instead of hanging the test.
        return Cli("new --parity none --from " + test::ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                       test::ServerSetting("VOSTREL_TEST_USER2") + " --subject 'files " + token +
                       "' --password-env VOSTREL_TEST_PASSWORD1 " + options + " src/files </dev/null",
                   env);
    }

    // Waits until the batch of this test is complete in user 2's INBOX, queues it and fetches it;
    // the local id of the received batch, or "" on failure.
    std::string Receive(std::size_t mails) {
        const std::string server = "server --user " + test::ServerSetting("VOSTREL_TEST_USER2") +
                                   " --password-env VOSTREL_TEST_PASSWORD2 ";
        const std::string n = std::to_string(mails);
        // For three mails this looks like " 3/3 complete 完整 files bo123". A batch still on its way
        // shows other numbers and does not match.
        const std::string complete = std::string(" ") + n + "/" + n + " complete 完整 files " + token;
        std::string guid;
        // 300 passes with 200 ms between them give delivery at least a minute, plus the time the
        // listings take.
        for (int i = 0; i < 300 && guid.empty(); ++i) {
            const TRun r = Cli(server + "batches INBOX");
            const auto at = r.output.find(complete);
            if (at != std::string::npos)
                guid = r.output.substr(r.output.rfind('\n', at) + 1, 38);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The message is evaluated only when the check fails, so the extra listing costs nothing
        // on success.
        EXPECT_EQ(guid.size(), 38u) << Cli(server + "batches INBOX").output;
        if (guid.size() != 38)
            return "";
        const TRun queued = Cli(server + "queue INBOX " + guid);
        EXPECT_EQ(queued.status, 0) << queued.output;
        const auto at = queued.output.rfind("batch ");
        if (at == std::string::npos)
            return "";
        std::string id = queued.output.substr(at + 6);
        // "batch 12" with its line end becomes "12". The id goes into later command lines, where a
        // line break would split the command.
        id.erase(id.find_last_not_of("\n") + 1);
        const TRun fetched = Cli("fetch");
        EXPECT_EQ(fetched.status, 0) << fetched.output;
        return id;
    }
};

} // namespace

TEST_F(BatchOptions, AutoVolumesFitTheServersLimitAndComeBackIdentical) {
    // Random bytes do not compress, so the number of volumes follows from the size alone.
    const std::string big = RandomBytes(5 * 1000 * 1000, std::random_device{}());
    WriteFile(dir / "src" / "files" / "big.bin", big);
    WriteFile(dir / "src" / "files" / "note.txt", "alpha");
    const std::string limit = test::ServerSetting("VOSTREL_SMTP_SMALL_LIMIT");

    // A size the server would refuse at DATA is refused at the check, before anything is made.
    TRun r = New("--volume 5M --verify", SmallPort());
    // 5M is 5 * 1024 * 1024 = 5242880 bytes, the number the message has to show beside the
    // server's limit.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("分卷大小超过服务器的邮件大小限制:   5242880 Bytes > " + limit + " Bytes"),
              std::string::npos)
        << r.output;
    // A listing that failed would not name the batch either.
    const TRun outbox = Cli("batches list outbox");
    EXPECT_EQ(outbox.status, 0) << outbox.output;
    EXPECT_EQ(outbox.output.find(token), std::string::npos) << outbox.output;

    r = New("--volume 自动", SmallPort());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto at = r.output.find("自动分卷大小:   ");
    ASSERT_NE(at, std::string::npos) << r.output;
    // The label is measured in bytes, as `at` is, so its Chinese characters do not shift the
    // place. atoll then stops at the first character that is no digit.
    const long long chosen = std::atoll(r.output.c_str() + at + std::string("自动分卷大小:   ").size());
    // The choice must be under the limit yet not needlessly small: with a limit of 1000000 it
    // would have to lie between 700000 and 1000000.
    EXPECT_GT(chosen, std::atoll(limit.c_str()) * 70 / 100) << r.output;
    EXPECT_LT(chosen, std::atoll(limit.c_str())) << r.output;

    r = Cli("send", SmallPort());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("发送邮件失败"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("已发送邮件:   [3/3] files " + token), std::string::npos) << r.output;

    const std::string id = Receive(3);
    ASSERT_FALSE(id.empty());
    r = Cli("save " + id + " out");
    EXPECT_EQ(r.status, 0) << r.output;
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadFile(dir / "out" / "files" / "big.bin") == big);
    EXPECT_EQ(ReadFile(dir / "out" / "files" / "note.txt"), "alpha");
}

TEST_F(BatchOptions, EncryptedVolumesComeBackWithTheRightPasswordOnly) {
    // 1500000 bytes are more than one volume of 1M (1048576) and less than two, hence the two
    // mails awaited below.
    const std::string big = RandomBytes(1500 * 1000, std::random_device{}());
    WriteFile(dir / "src" / "files" / "big.bin", big);
    WriteFile(dir / "src" / "files" / "名字.txt", "alpha");
    const std::string password = "pw " + token;
    // Both values contain a space and are quoted for the shell. The wrong one is the right one
    // with an "x" in front.
    const std::string env = "ARCHIVE_PW='" + password + "' WRONG_PW='x" + password + "'";

    TRun r = New("--volume 1M --encrypt --archive-password-env ARCHIVE_PW", env);
    ASSERT_EQ(r.status, 0) << r.output;
    // The logged archiver command has a bare -p followed by the next switch, so the password is
    // not part of it.
    EXPECT_NE(r.output.find(" -p -mhe=on -- "), std::string::npos) << r.output;
    r = Cli("send");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string id = Receive(2);
    ASSERT_FALSE(id.empty());

    // A wrong password and no password fail clearly; the downloaded mails stay for the next try.
    r = Cli("save --archive-password-env WRONG_PW " + id + " out", env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("压缩包密码错误"), std::string::npos) << r.output;
    // A failed attempt must not leave a file under the real name that could be taken for the saved
    // one.
    EXPECT_FALSE(fs::exists(dir / "out" / "files" / "big.bin"));
    // No password option and no input to ask on, so the command has to fail with a message of its
    // own.
    r = Cli("save " + id + " out </dev/null");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("此批次的分卷已加密, 需要压缩包密码"), std::string::npos) << r.output;

    // Here the `env` place holds a whole command that writes pw.txt into the program folder before
    // vostrel-cli starts there and reads it.
    r = Cli("save " + id + " out --archive-password-file pw.txt",
            "printf '%s\\n' '" + password + "' >pw.txt &&");
    EXPECT_EQ(r.status, 0) << r.output;
    // The search is for the whole "pw bo123"; the token alone does appear in the subject and would
    // prove nothing.
    EXPECT_EQ(r.output.find(password), std::string::npos) << r.output;
    EXPECT_TRUE(ReadFile(dir / "out" / "files" / "big.bin") == big);
    EXPECT_EQ(ReadFile(dir / "out" / "files" / "名字.txt"), "alpha");
}

TEST_F(BatchOptions, TheArchiverFindsNeitherPasswordInItsEnvironment) {
    WriteFile(dir / "src" / "files" / "note.txt", "alpha");
    // An archiver beside the program that notes its environment and hands over to the real one.
    const fs::path archiver = dir / "bin" / "7za";
    // The script writes its environment to archiver.env in the program folder, one level above
    // bin. exec then passes on the arguments and hands back the real archiver's exit status, so
    // `new` works as usual. The real path is canonical because the script runs from another
    // folder.
    WriteFile(archiver, "#!/bin/sh\nenv >\"$(dirname \"$0\")/../archiver.env\"\nexec '" +
                            fs::canonical(ProgramHome() / "bin" / "7za").string() + "' \"$@\"\n");
    // A freshly written file is not executable, so the script could not be started without this.
    fs::permissions(archiver, fs::perms::owner_all);

    const TRun r =
        New("--volume 1M --encrypt --archive-password-env ARCHIVE_PW", "ARCHIVE_PW='pw " + token + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string seen = ReadFile(dir / "archiver.env");
    // PATH being there proves that the environment was really recorded; without it the two
    // absences below would also hold for an empty file.
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("VOSTREL_TEST_PASSWORD1="), std::string::npos);
    EXPECT_EQ(seen.find("ARCHIVE_PW="), std::string::npos);
}

TEST_F(BatchOptions, EveryCompressionComesBackIdenticalAndTheSendsLeaveARate) {
    std::string text;
    for (int i = 0; text.size() < 400000; ++i)
        text += "line " + std::to_string(i) + " of an ordinary text\n";
    const std::string data = RandomBytes(300000, std::random_device{}());
    WriteFile(dir / "src" / "files" / "notes.txt", text);
    WriteFile(dir / "src" / "files" / "sub" / "data.bin", data);
    // New and Receive read the member `token`, so the common part is kept here and each case
    // appends its word to get a subject of its own.
    const std::string base = token;
    struct Case {
        const char* word;
        const char* level; // in the archiver's command line
        // Counted from the output of `new`, because the number of volumes depends on how far the
        // level shrinks the text.
        std::size_t mails = 0;
    } cases[] = {
        {"auto", " -mx"}, {"store", " -mx0 "}, {"fast", " -mx1 "}, {"normal", " -mx5 "}, {"max", " -mx9 "}};
    for (Case& c : cases) {
        token = base + c.word;
        const TRun r = New("--volume 450K --compression " + std::string(c.word));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("压缩: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.level), std::string::npos) << r.output;
        for (auto at = r.output.find("准备发送邮件:   "); at != std::string::npos;
             at = r.output.find("准备发送邮件:   ", at + 1))
            ++c.mails;
    }
    // One send works off the queued mails of all five batches.
    const TRun sent = Cli("send");
    ASSERT_EQ(sent.status, 0) << sent.output;
    {
        // The block closes this connection before the commands below open the same store.
        TDbConnection db((dir / "db" / "vostrel.db").string());
        // The rate is optional: the first check is that the sends left one at all, the second that
        // it is above zero.
        const auto rate = RecentSendRate(db);
        ASSERT_TRUE(rate);
        EXPECT_GT(*rate, 0);
    }
    for (const Case& c : cases) {
        token = base + c.word;
        const std::string id = Receive(c.mails);
        ASSERT_FALSE(id.empty()) << c.word;
        const std::string out = std::string("out-") + c.word;
        const TRun r = Cli("save " + id + " " + out);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(ReadFile(dir / out / "files" / "notes.txt"), text) << c.word;
        EXPECT_TRUE(ReadFile(dir / out / "files" / "sub" / "data.bin") == data) << c.word;
    }
}

} // namespace vr::test
