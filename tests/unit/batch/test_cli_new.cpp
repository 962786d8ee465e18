/*
 * Runs a copy of vostrel-cli with its `new` command and checks both sides of it: exit status and
 * output streams, then the database rows and volume files left behind. The fixture keeps program
 * and store in dir and the files to send in src. New runs one shell command and replaces errors
 * with that run's standard error, so a test must look at errors before the next call. The queries
 * read whole tables, so a test that makes several batches deletes the earlier rows before it
 * checks the next one.
 */
#include <sys/stat.h>

#include <filesystem>

#include "../store/storefixture.h"
#include "store/zuncipher.h"

namespace vr::test {

namespace fs = std::filesystem;

class CliNew : public StoreTest {
protected:
    TTempDir src;
    std::string cli;
    std::string errors; // standard error of the last run

    CliNew() {
        // The program works in the folder it lies in: its volumes appear under dir/working and its
        // rows in the database behind db. A copy therefore keeps the built program's own folder
        // out of the test.
        fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        cli = (dir / "vostrel-cli").string();
        WriteFile(src / "docs" / "a.txt", "alpha");
        WriteFile(src / "b.bin", RandomBytes(2000, 1));
        // The second line must not become part of the password: StoredPassword is later expected
        // to give just "file secret".
        WriteFile(src / "pw.txt", "file secret\nnext line\n");
    }
    // Runs `new` in the source folder; `input` (printf text) becomes standard input, else none.
    TRun New(const std::string& args, const std::string& input = "") {
        // The arguments reach the shell as they are, so callers quote values with spaces and may
        // use wildcards. PW is set for each run, right before the program and after any pipe, so
        // it applies to the program itself. Without input, standard input is /dev/null, so a run
        // that asks for a password meets the end of input instead of waiting.
        const fs::path err = dir / "stderr.txt";
        const TRun r =
            RunCommand("cd " + src.Path().string() + " && " +
                       (input.empty() ? "" : "printf '" + input + "' | ") + "PW='env secret' " + cli +
                       " new " + args + " 2>" + err.string() + (input.empty() ? " </dev/null" : ""));
        errors = ReadFile(err);
        return r;
    }
    // There is no where clause, so this means something only while mailbatch holds a single row.
    std::string StoredPassword() {
        std::string stored;
        GetValueText(*db, "select mactpwd from mailbatch", stored);
        return DecryptPassword(stored, app);
    }
};

TEST_F(CliNew, MakesABatchThatTheOutboxListShows) {
    const TRun r = New("--from me@example.org --to 'a@b.com, c@d.org' --subject 'my files' --body hi "
                       "--password-env PW docs b.bin");
    ASSERT_EQ(r.status, 0) << errors;
    // Standard output carries the batch number alone; progress goes to standard error, which the
    // next checks read.
    EXPECT_EQ(r.output, "batch 1\n");
    EXPECT_EQ(errors.rfind("正在准备邮件...\n", 0), 0u) << errors;
    EXPECT_NE(errors.find("\n7zip Exit code: 0\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("\n准备发送邮件:   [1/1] my files\n"), std::string::npos) << errors;
    EXPECT_EQ(StoredPassword(), "env secret");
    // No --volume was given, so this is the default: 2 * 1024 * 1024 bytes.
    EXPECT_EQ(Int("select volsize from mailbatch"), 2097152);
    EXPECT_TRUE(fs::exists(dir / "working" / "outbox" / "1" / "attach.7z.001"));

    const TRun list = RunCommand(cli + " batches list outbox");
    EXPECT_NE(list.output.find("\nmy files\ta@b.com, c@d.org\t0.0M / 0.0M\t"), std::string::npos)
        << list.output;
}

TEST_F(CliNew, PasswordFromAFileOrStandardInputAndTheChosenMode) {
    ASSERT_EQ(
        New("--from me --to a@b.com --subject s --mode per-file --password-file pw.txt b.bin docs/a.txt")
            .status,
        0)
        << errors;
    EXPECT_EQ(StoredPassword(), "file secret");
    EXPECT_EQ(Int("select sendfrom = 'me@gmail.com' from mailbatch"), 1); // the service's domain
    // Two data mails and, by default, 10 % parity rounded up: one parity mail after them.
    EXPECT_EQ(Count("mailmess"), 3);
    // Data mails have an empty or null parityhead, which leaves 2 of the 3 rows.
    EXPECT_EQ(Count("mailmess", "coalesce(parityhead, '') = ''"), 2);
    EXPECT_EQ(Int("select paritycount from mailbatch"), 1);
    // Both tables are emptied, since the counts below cover whole tables and would otherwise
    // include the first batch.
    db->ExecuteDirect("delete from mailbatch");
    db->ExecuteDirect("delete from mailmess");
    // none makes the batch as it always was.
    ASSERT_EQ(
        New("--from me --to a@b.com --subject s --mode per-file --parity none --password-file pw.txt b.bin "
            "docs/a.txt")
            .status,
        0)
        << errors;
    EXPECT_EQ(Count("mailmess"), 2);
    EXPECT_EQ(Int("select coalesce(paritycount, 0) from mailbatch"), 0);
    db->ExecuteDirect("delete from mailbatch");

    ASSERT_EQ(
        New("--from me@example.org --to a@b.com --subject s --mode one-mail --volume 5M b.bin", "typed\\n")
            .status,
        0)
        << errors;
    // With neither --password-env nor --password-file the password comes from standard input.
    // printf turns the \n into a line break, which is not stored.
    EXPECT_EQ(StoredPassword(), "typed");
    EXPECT_EQ(Int("select packtype from mailbatch"), PackAllFilesOneMail);
}

TEST_F(CliNew, CompressionFromTheCommandLineElseTheStoredDefaultElseAuto) {
    // The trailing blank lets each case append its option directly.
    const std::string args = "--from me@example.org --to a@b.com --subject s --password-env PW docs ";
    // The stored index is not the 7z level: a stored 3 gives -mx5. An option on the command line
    // beats it, as with fast over a stored 4, which gives -mx1.
    struct Case {
        std::string option;
        int storedIndex; // -1: none stored
        std::string line;
        std::string level;
    } cases[] = {
        {"", -1, "\n压缩: 不压缩 (样本可压缩 ", " -mx0 "}, // a 5-byte file does not pay packing
        {"--compression max", -1, "\n压缩: 最大\n", " -mx9 "},
        {"--compression fast", 4, "\n压缩: 快速\n", " -mx1 "},
        {"", 3, "\n压缩: 标准\n", " -mx5 "},
        {"--compression store", 3, "\n压缩: 不压缩\n", " -mx0 "},
    };
    for (const Case& c : cases) {
        // Each case starts with no stored setting, so that -1 really means none and no index
        // carries over from the case before.
        db->ExecuteDirect("delete from vrconfig");
        if (c.storedIndex >= 0) {
            ASSERT_TRUE(SetSettingInt(*db, CfgCompressionIndex, c.storedIndex));
        }
        ASSERT_EQ(New(args + c.option).status, 0) << c.option << "\n" << errors;
        EXPECT_NE(errors.find(c.line), std::string::npos) << c.option << "\n" << errors;
        EXPECT_NE(errors.find(c.level), std::string::npos) << c.option << "\n" << errors;
    }
    const TRun bad = New(args + "--compression ultra");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(errors.find("vostrel-cli new: unknown compression: ultra\n"), std::string::npos) << errors;
}

TEST_F(CliNew, BadInputGetsItsMessageAndNothingIsStored) {
    // Status 2 goes with a command line that is wrong in itself, such as an unknown mode or a
    // missing option; status 1 with values or files that are refused once it has been understood.
    struct Case {
        std::string args;
        int status;
        std::string error; // a line of standard error
    };
    const std::string from = "--from me@example.org --password-env PW ";
    const std::vector<Case> cases = {
        {from + "--to nobody --subject s b.bin", 1, " 接收地址错误:   nobody"},
        {from + "--to a@b.com --subject ' ' b.bin", 1, " 请输入邮件标题 "},
        {from + "--to a@b.com --subject s", 2, "vostrel-cli new: no PATH given"},
        {from + "--to a@b.com --subject s --mode per-file b.bin gone.txt", 1,
         "没有找到文件: " + (src / "gone.txt").string()},
        {from + "--to a@b.com --subject s --mode zip b.bin", 2, "vostrel-cli new: unknown mode: zip"},
        {from + "--to a@b.com --subject s --volume 4M b.bin", 2, "vostrel-cli new: unknown volume size: 4M"},
        {from + "--to a@b.com --subject s --parity 0% b.bin", 2,
         "vostrel-cli new: unknown parity: 0% (none, a count of parity mails, or a share like 10%)"},
        {from + "--subject s b.bin", 2, "vostrel-cli new: --to is missing"},
        {from + "--to a@b.com --subject s --body x --body-file y b.bin", 2,
         "vostrel-cli new: give either --body or --body-file"},
        {"--from me@example.org --password-env NOPE --to a@b.com --subject s b.bin", 1,
         "environment variable NOPE is not set"},
        {from + "--to a@b.com --subject s --mode per-file docs", 1,
         " 这种发送方式只发送文件, 不发送目录: 请选择文件 "},
        {from + "--to a@b.com --subject s --mode per-file b.bin pipe", 1,
         "无法读取: " + (src / "pipe").string() + " (命名管道, 不是文件)"},
        // The shell's ? stands for the line break in the name.
        {from + "--to a@b.com --subject s --mode per-file b.bin line?break.txt", 1,
         "接收端不能保存的文件名: " + (src / "line").string() + "\\nbreak.txt (含有控制字符)"},
        {from + "--to a@b.com --subject s --mode one-mail many/*", 1,
         " 一个邮件最多包含 10000 个文件, 选择了 12000 个 "},
    };
    // These entries must exist before the loop. The pipe has no writer, so a plain blocking open
    // for reading would hang the run instead of giving the message.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    WriteFile(src / "line\nbreak.txt", "x");
    fs::create_directories(src / "many");
    for (int i = 0; i < 12000; ++i)
        WriteFile(src / "many" / std::to_string(i), "");
    for (const Case& c : cases) {
        const TRun r = New(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << errors;
        EXPECT_EQ(r.output, "") << c.args;
        // The line break put in front lets the expected text match the first line too, while still
        // requiring a whole line.
        EXPECT_NE(("\n" + errors).find("\n" + c.error + "\n"), std::string::npos) << c.args << "\n" << errors;
        // Checked after each case, so a row left by one of them is reported with the arguments
        // that caused it.
        EXPECT_EQ(Count("mailbatch"), 0) << c.args;
    }
    EXPECT_FALSE(fs::exists(dir / "working" / "outbox" / "1"));
}

// Ctrl-C takes the path of closing the program: the running worker is stopped and joined, its archiver
// ends with it, and nothing of the batch is kept.
TEST_F(CliNew, CtrlCStopsTheWorkerAndItsArchiver) {
    const fs::path pidFile = dir / "archiver.pid";
    // This script takes the archiver's place. It notes its pid, prints a line that shows up in the
    // program's standard error, and then turns into a long sleep. Because of exec the sleep keeps
    // the noted pid, so the check at the end looks at the right process.
    WriteFile(dir / "bin" / "7za",
              "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\necho started\nexec sleep 120\n");
    fs::permissions(dir / "bin" / "7za", fs::perms::owner_all);
    const fs::path err = dir / "stderr.txt";
    // The shell runs the program in the background and waits up to 600 * 0.1 s = 60 s for
    // "started", so the interrupt arrives while the archiver is running. The last echo prints the
    // program's status: 130 is 128 + 2, the number of SIGINT.
    const TRun r =
        RunCommand("cd " + src.Path().string() + " && PW=x " + cli +
                   " new --from me@example.org --to a@b.com --subject s --password-env PW b.bin 2>" +
                   err.string() + " </dev/null & pid=$!; for i in $(seq 1 600); do grep -q started " +
                   err.string() + " && break; sleep 0.1; done; kill -INT $pid; wait $pid; echo $?");
    EXPECT_EQ(r.output, "130\n") << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("stopped: nothing of the batch was kept"), std::string::npos)
        << ReadFile(err);
    // The line break after the pid must go, or it would split the kill command below in two.
    std::string archiverPid = ReadFile(pidFile);
    archiverPid = archiverPid.substr(0, archiverPid.find('\n'));
    ASSERT_FALSE(archiverPid.empty());
    // Signal 0 only asks whether the process exists, so a non-zero status means that it is gone.
    EXPECT_NE(RunCommand("kill -0 " + archiverPid + " 2>/dev/null").status, 0) << "the archiver still runs";
    EXPECT_EQ(Count("mailbatch"), 0);
}

} // namespace vr::test
