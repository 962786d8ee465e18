/*
 * Checks how a send request becomes a stored batch: the input rules, the splitting and trimming of
 * the window's fields, and the preparation thread that packs or copies files and writes batch,
 * mail and attachment rows. Most tests go through the Preparation fixture, whose Prepare runs one
 * batch to its end and keeps the log lines and batch id for the checks that follow. Successful
 * batches are compared with the files on disk and often extracted again with the real archiver.
 * Refused, failed or stopped ones must leave neither rows nor a batch folder.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "../store/storefixture.h"
#include "base/worker.h"
#include "batch/erasurecode.h"
#include "batch/findnewfile.h"
#include "batch/maillayout.h"
#include "batch/newbatch.h"
#include "batch/packsources.h"
#include "batch/preparemail.h"
#include "batch/zunprocesstalk.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "mail/mimecoding.h"
#include "mail/parityinfo.h"
#include "store/mailcore.h"
#include "store/zuncipher.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;
using ::testing::PrintToString;

// A request that passes the input rules once it has a row. Several fields carry outer blanks so
// that trimming shows, and the second recipient has a comma inside quotes that must not split it.
TNewBatchInput Input(std::vector<TFileListRow> rows = {}, int mode = PackSevenZipVolumes,
                     std::int64_t volume = 460800) {
    TNewBatchInput in;
    in.recipientText = " a@b.com, \"Doe, J\" <c@d.org> ";
    in.subject = "  files ";
    in.body = "line 1\nline 2";
    in.userName = " me ";
    in.domain = "@example.org";
    in.password = " pw ";
    in.rows = std::move(rows);
    in.packMode = mode;
    in.volumeSize = volume;
    return in;
}

// The size is read from the disk when the row is made, so the file has to be written first if its
// size matters.
TFileListRow FileRow(const fs::path& p) {
    return {TFileListRow::File, p.string(), EntrySize(p.string())};
}
TFileListRow FolderRow(const fs::path& p) {
    return {TFileListRow::Folder, p.string(), EntrySize(p.string())};
}

// Every entry below `root` by its relative path, with its contents ("<dir>" for a folder).
std::map<std::string, std::string> Tree(const fs::path& root) {
    // Relative keys in a sorted map let two trees under different roots be compared, whatever
    // order the directories are read in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        files[fs::relative(e.path(), root).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
    return files;
}

// The stamp a stored attachment should carry, worked out from the modification time the file has
// on disk.
std::int32_t PackedStamp(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return PackedFileDate(st.st_mtime);
}

} // namespace

TEST(NewBatchInput, CheckInputRulesInOrder) {
    // `change` spoils one thing in an otherwise valid request, so the message can be put down to
    // that change.
    struct Case {
        const char* name;
        std::function<void(TNewBatchInput&)> change;
        std::string message; // empty: passes
    };
    const std::vector<Case> cases = {
        {"all given", [](TNewBatchInput&) {}, ""},
        {"no recipient", [](TNewBatchInput& i) { i.recipientText = "  "; }, " 请输入接收地址"},
        {"only commas", [](TNewBatchInput& i) { i.recipientText = " , ,"; }, " 请输入接收地址"},
        {"at-sign 2, full stop 4", [](TNewBatchInput& i) { i.recipientText = "a@b.c"; }, ""},
        {"begins with the at-sign", [](TNewBatchInput& i) { i.recipientText = "@bb.com"; },
         " 接收地址错误:   @bb.com"},
        {"full stop in the user part",
         [](TNewBatchInput& i) { i.recipientText = "ok@x.org, a.b@example.org"; },
         " 接收地址错误:   a.b@example.org"},
        {"no full stop", [](TNewBatchInput& i) { i.recipientText = "ab@localhost"; },
         " 接收地址错误:   ab@localhost"},
        {"positions in characters", [](TNewBatchInput& i) { i.recipientText = "张@.cn"; },
         " 接收地址错误:   张@.cn"},
        {"subject of blanks", [](TNewBatchInput& i) { i.subject = "   "; }, " 请输入邮件标题 "},
        {"empty list", [](TNewBatchInput& i) { i.rows.clear(); }, " 请选择需要发送的文件 "},
        {"no user name", [](TNewBatchInput& i) { i.userName = std::string(1, ' '); }, " 请输入发送地址 "},
        {"password of blanks", [](TNewBatchInput& i) { i.password = "   "; }, " 请输入发送密码 "},
        {"first failing rule wins", [](TNewBatchInput& i) { i.subject = "", i.password = ""; },
         " 请输入邮件标题 "},
        {"archive password with volumes", [](TNewBatchInput& i) { i.archivePassword = " 秘 密 "; }, ""},
        {"archive password with copies",
         [](TNewBatchInput& i) { i.archivePassword = "pw", i.packMode = PackOneMailPerFile; },
         " 加密只用于7zip分卷发送 "},
        {"archive password of two lines", [](TNewBatchInput& i) { i.archivePassword = "a\nb"; },
         " 压缩包密码不能包含换行 "},

        // Files sent as they are keep their names, which the receiving side must be able to write.
        {"one mail per file, folders only",
         [](TNewBatchInput& i) {
             i.packMode = PackOneMailPerFile, i.rows = {{TFileListRow::Folder, "/d", 1}};
         },
         " 这种发送方式只发送文件, 不发送目录: 请选择文件 "},
        {"all in one mail, folders only",
         [](TNewBatchInput& i) {
             i.packMode = PackAllFilesOneMail, i.rows = {{TFileListRow::Folder, "/d", 1}};
         },
         " 这种发送方式只发送文件, 不发送目录: 请选择文件 "},
        {"volumes of folders only",
         [](TNewBatchInput& i) {
             // Folders alone are accepted here because volumes pack them; the same row is refused
             // in the two modes that send files as they are.
             i.rows = {{TFileListRow::Folder, "/d", 1}};
         },
         ""},
        {"more files than one mail holds",
         [](TNewBatchInput& i) {
             i.packMode = PackAllFilesOneMail;
             i.rows.assign(12000, {TFileListRow::File, "/x", 1});
         },
         " 一个邮件最多包含 10000 个文件, 选择了 12000 个 "},
        {"as many files as one mail holds",
         [](TNewBatchInput& i) {
             // The limit of 10000 is itself allowed; the case before shows that the message gives
             // the number chosen.
             i.packMode = PackAllFilesOneMail;
             i.rows.assign(10000, {TFileListRow::File, "/x", 1});
         },
         ""},
        {"a newline in a name",
         [](TNewBatchInput& i) { i.packMode = PackOneMailPerFile, i.rows[0].path = "/in/a\nb.txt"; },
         "接收端不能保存的文件名: /in/a\\nb.txt (含有控制字符)"},
        {"a name that is not UTF-8",
         [](TNewBatchInput& i) { i.packMode = PackAllFilesOneMail, i.rows[0].path = "/in/caf\xE9.txt"; },
         "接收端不能保存的文件名: /in/caf\xE9.txt (不是有效的 UTF-8)"},
        {"a name of 256 bytes",
         [](TNewBatchInput& i) {
             // The name alone has 256 bytes, one above the limit; the folder part "/in/" is not
             // counted.
             i.packMode = PackOneMailPerFile, i.rows[0].path = std::string("/in/").append(256, 'n');
         },
         std::string("接收端不能保存的文件名: /in/").append(256, 'n').append(" (长于 255 字节)")},
        {"a backslash in a name",
         [](TNewBatchInput& i) { i.packMode = PackOneMailPerFile, i.rows[0].path = "/in/a\\b"; },
         "接收端不能保存的文件名: /in/a\\b (含有 \\)"},
        {"names inside an archive are the archiver's",
         [](TNewBatchInput& i) { i.rows[0].path = "/in/a\nb.txt"; }, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh request, so no change carries over. The test never creates
        // /x: passing cases do not depend on the file being there.
        TNewBatchInput in = Input({{TFileListRow::File, "/x", 1}});
        c.change(in);
        std::string message;
        // The result and the message have to agree: true goes with an empty message, false with
        // the text of the first rule broken.
        EXPECT_EQ(CheckInput(in, message), c.message.empty()) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST(NewBatchInput, FillFromWindowSplitsTrimsAndCuts) {
    TNewBatchInput in = Input({FileRow("/f1"), FolderRow("/d1"), {TFileListRow::File, "/f2", 7}});
    // 69 + 2 = 71 characters, one over the 70 kept. The cut falls between 题 and 目, so a cut by
    // bytes would show up as a different or broken ending.
    in.subject = std::string(69, 'x') + "题目";
    // 7999 + 2 = 8001 characters, of which 8000 are kept; again the last one kept takes several
    // bytes.
    in.body = std::string(7999, 'b') + "文字";
    TNewBatch b;
    FillFromWindow(in, b);
    EXPECT_EQ(b.recipientText, "a@b.com, \"Doe, J\" <c@d.org>");
    EXPECT_EQ(b.recipients, (std::vector<std::string>{"a@b.com", "\"Doe, J\" <c@d.org>"}));
    // Filling the same batch again must replace the recipients, not add to them, and the empty
    // piece after the trailing comma is dropped.
    in.recipientText = "a@b.com,  ";
    FillFromWindow(in, b);
    EXPECT_EQ(b.recipients, std::vector<std::string>{"a@b.com"});
    EXPECT_EQ(b.subject, std::string(69, 'x') + "题");
    ASSERT_EQ(b.body.size(), 1u);
    EXPECT_EQ(b.body[0], std::string(7999, 'b') + "文");
    EXPECT_EQ(b.sender, "me@example.org");
    EXPECT_EQ(b.password, "pw");
    EXPECT_EQ(b.files, (std::vector<std::string>{"/f1", "/f2"}));
    EXPECT_EQ(b.folders, std::vector<std::string>{"/d1"});
    // The 7 is the size written into the /f2 row. /f1 and /d1 are not created by the test, so
    // their sizes must come out as 0.
    EXPECT_EQ(b.sourceSize, 7);
}

TEST(NewBatchInput, PackedFileDate) {
    // The year is stored as 2024 - 1980 = 44 and the seconds halved, 9 / 2 = 4.
    TDateParts p{2024, 3, 5, 14, 7, 9};
    const std::int32_t packed = PackedFileDate(ToUnixTime(EncodeDateTime(p)));
    // The date fills the upper 16 bits (year, month, day) and the time the lower 16 (hour, minute,
    // half seconds).
    EXPECT_EQ(packed, (((44 << 9) | (3 << 5) | 5) << 16) | ((14 << 11) | (7 << 5) | 4));
    p.second = 8; // two-second steps
    EXPECT_DOUBLE_EQ(PackedFileDateToDateTime(packed), EncodeDateTime(p));
    // Outside 1980 to 2107 the stamp is held to the nearer end, never wrapped into the range.
    const auto packedOf = [](int year) {
        return PackedFileDate(ToUnixTime(EncodeDateTime({year, 6, 1, 12})));
    };
    EXPECT_DOUBLE_EQ(PackedFileDateToDateTime(packedOf(1975)), EncodeDateTime({1980, 1, 1}));
    // From 2044 on the year offset reaches 64 and sets the top bit, so the signed stamp is
    // negative; unpacking has to cope with that.
    EXPECT_DOUBLE_EQ(PackedFileDateToDateTime(packedOf(2110)), EncodeDateTime({2107, 12, 31, 23, 59, 58}));
    EXPECT_FALSE(FitsPackedFileDate(EncodeDateTime({1979, 12, 31, 23, 59, 59})));
    EXPECT_TRUE(FitsPackedFileDate(EncodeDateTime({1980, 1, 1})));
    // The last second of 2107 still counts as fitting, though the stamp can only hold it as :58.
    EXPECT_TRUE(FitsPackedFileDate(EncodeDateTime({2107, 12, 31, 23, 59, 59})));
    EXPECT_FALSE(FitsPackedFileDate(EncodeDateTime({2108, 1, 1})));
}

TEST(NewBatchInput, VolumeNamesInOrder) {
    // What follows the archive name has to be a dot and digits alone; three digits are usual, and
    // a fourth appears after volume 999.
    EXPECT_TRUE(IsVolumeName("attach.7z.001", "attach.7z"));
    EXPECT_TRUE(IsVolumeName("attach.7z.1000", "attach.7z"));
    EXPECT_FALSE(IsVolumeName("attach.7z.001.tmp", "attach.7z"));
    EXPECT_FALSE(IsVolumeName("attach.7z", "attach.7z"));

    TTempDir dir;
    // Sorted as text, "1000" would come before "999" and the mails would carry the volumes in the
    // wrong order. The name ending in "001x" must not be collected at all.
    for (const char* name :
         {"attach.7z.1000", "attach.7z.999", "attach.7z.002", "ATTACH.7Z.001x", "attach.7z.001"})
        WriteFile(dir / name, "");
    TNewBatch b;
    b.batchFolder = dir.Path().string();
    b.CollectVolumes();
    std::vector<std::string> names;
    for (const auto& v : b.volumes)
        names.push_back(fs::path(v).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"attach.7z.001", "attach.7z.002", "attach.7z.999",
                                               "attach.7z.1000"}));
}

// Runs whole preparations against the fixture's store. `batchId` and `lines` describe the latest
// run, and the query helpers read the rows it left. Source files live in `src`, apart from the
// store's own `dir`, so packing never meets the batch's output among its input.
class Preparation : public StoreTest {
protected:
    TTempDir src;
    // Log lines pile up over several Prepare calls; a test that looks at one run's log clears them
    // first.
    std::vector<std::string> lines;
    std::int64_t batchId = 0;
    // Called for each log line after it is stored, which lets a test look at the database or the
    // processes while the batch is still being made.
    std::function<void(const std::string&)> onLine;

    std::unique_ptr<TNewBatch> Batch(const TNewBatchInput& in) {
        auto b = std::make_unique<TNewBatch>();
        // The batch only points at the fixture's store, which therefore has to outlive the thread
        // that owns the batch.
        b->store = &app;
        FillFromWindow(in, *b);
        return b;
    }
    // Runs the batch on the preparation thread as the window does; true when it was prepared.
    bool Prepare(const TNewBatchInput& in) {
        TLoopDispatcher ui;
        TPrepareMailThread thread(ui, Batch(in));
        thread.Handlers.onLog = [&](const std::string& l) {
            lines.push_back(l);
            if (onLine)
                onLine(l);
        };
        // Stays empty if onDone is never called, and then the comparison with Result() below fails
        // instead of passing by chance.
        std::optional<bool> done;
        thread.Handlers.onDone = [&](bool r) { done = r; };
        EXPECT_TRUE(thread.Start());
        // The handlers are delivered through this loop, so it has to turn for as long as the
        // thread runs.
        ui.RunUntil([&] { return !thread.Running(); });
        thread.Wait();
        // Delivers what the thread posted just before it ended; without this the last log lines or
        // onDone could be missed.
        ui.RunPending();
        // Stays 0 when the request is refused before a batch row exists, which the refusal tests
        // rely on.
        batchId = thread.BatchId();
        EXPECT_EQ(done, thread.Result());
        return thread.Result();
    }
    fs::path BatchFolder() const { return fs::path(app.OutboxFolder()) / std::to_string(batchId); }
    TDbResult Rows(const std::string& sql) { return db->SelectOrThrow(sql); }
    TDbResult Mails() { return Rows("select * from mailmess order by mailseq"); }
    TDbResult Attachments(std::int64_t mailId) {
        return Rows("select * from mailattach where mailid = " + std::to_string(mailId) +
                    " order by attachseq");
    }
    TDbResult BatchRow() { return Rows("select * from mailbatch where id = " + std::to_string(batchId)); }
    // The archiver's command line in the log.
    std::string Command() const {
        // Found by its switches, not its position, since the number of lines before it can vary.
        // No match gives an empty string.
        const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(" a -bd -mx") != std::string::npos;
        });
        return it == lines.end() ? std::string() : *it;
    }
    bool Logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Counts whole tables, so it suits only tests in which no earlier batch was prepared
    // successfully. The folder check uses `batchId`, which must be set by then.
    void ExpectNothingLeft() {
        EXPECT_EQ(Count("mailbatch"), 0);
        EXPECT_EQ(Count("mailmess"), 0);
        EXPECT_EQ(Count("mailattach"), 0);
        EXPECT_FALSE(fs::exists(BatchFolder())) << BatchFolder();
    }
};

TEST_F(Preparation, PackedBatchOfThreeVolumesUnpacksToTheChosenTree) {
    const fs::path tree = src / "文件夹 with spaces";
    // 700000 + 400000 random bytes barely compress. Two volumes hold 921600 bytes and three hold
    // 1382400, so three are needed.
    WriteFile(tree / "数据 1.bin", RandomBytes(700000, 1));
    WriteFile(tree / "sub" / "empty file", "");
    fs::create_directories(tree / "empty folder");
    WriteFile(src / "单个 file.txt", RandomBytes(400000, 2));
    // A mail row must never be visible while the batch's mail count is still 0.
    onLine = [&](const std::string&) {
        EXPECT_EQ(Count("mailmess t2 join mailbatch t1 on t1.id = t2.batchid", "t1.mailcount = 0"), 0);
    };
    // The file is listed before the folder on purpose of the order check: the command line must
    // have them the other way round.
    ASSERT_TRUE(Prepare(Input({FileRow(src / "单个 file.txt"), FolderRow(tree)}))) << PrintToString(lines);

    // Folders before files on the command line, whatever the list order.
    const std::string command = Command();
    // If the command was not logged both searches give npos, and the comparison fails as it
    // should.
    EXPECT_LT(command.find(tree.string()), command.find("单个 file.txt")) << command;
    EXPECT_TRUE(Logged("7zip Exit code: 0"));
    auto mails = Mails();
    ASSERT_EQ(mails.Size(), 3u);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string prefix = MakeSubjectPrefix(static_cast<int>(i) + 1, 3);
        const std::string volume = "attach.7z.00" + std::to_string(i + 1);
        const fs::path path = BatchFolder() / volume;
        EXPECT_EQ(mails.AsText(i, "subject"), prefix + "files");
        // "[1/3] " has six characters, the blank included.
        EXPECT_EQ(mails.AsInt(i, "prelen"), 6);
        EXPECT_EQ(mails.AsInt(i, "folderid"), FolderOutboxQueue);
        EXPECT_EQ(mails.AsText(i, "filenames"), volume);
        EXPECT_EQ(mails.AsInt64(i, "attachsize"), static_cast<std::int64_t>(fs::file_size(path)));
        // Recipients are stored one to a line, each ended by CR LF, and the quoted comma is still
        // inside its address.
        EXPECT_EQ(mails.AsText(i, "tolist"), "a@b.com\r\n\"Doe, J\" <c@d.org>\r\n");
        EXPECT_EQ(mails.AsText(i, "body"), "line 1\r\nline 2\r\n");
        EXPECT_TRUE(Logged("准备发送邮件:   " + prefix + "files"));
        // The watcher announced the volume once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "/" + volume), 1) << volume;
        auto att = Attachments(mails.AsInt64(i, "id"));
        ASSERT_EQ(att.Size(), 1u);
        EXPECT_EQ(att.AsInt(0, "attachseq"), 1);
        EXPECT_EQ(att.AsText(0, "filename"), path.string());
        EXPECT_EQ(att.AsText(0, "filenamenp"), volume);
        EXPECT_EQ(att.AsInt(0, "ziptype"), ZipSevenZip);
        EXPECT_EQ(att.AsInt(0, "fileage"), PackedStamp(path));
        EXPECT_EQ(att.AsText(0, "mailguid"), mails.AsText(i, "mailguid"));
        // Summed from the files on disk, to be compared with the batch row's attachsize below.
        total += static_cast<std::int64_t>(fs::file_size(path));
    }
    auto batch = BatchRow();
    EXPECT_EQ(batch.AsInt(0, "mailcount"), 3);
    EXPECT_EQ(batch.AsInt64(0, "attachsize"), total);
    EXPECT_EQ(batch.AsInt(0, "volsize"), 460800);
    EXPECT_EQ(batch.AsInt(0, "packtype"), PackSevenZipVolumes);
    EXPECT_EQ(batch.AsInt(0, "batchtype"), BatchTypeSend);
    // The size of the chosen sources, 700000 + 400000 + 0, not that of the packed volumes.
    EXPECT_EQ(batch.AsInt64(0, "srcsize"), 1100000);
    EXPECT_EQ(batch.AsText(0, "sendfrom"), "me@example.org");
    // The stored password has to decrypt to the trimmed one, and the next check makes sure that
    // the column does not simply hold it in plain text.
    EXPECT_EQ(DecryptPassword(batch.AsText(0, "mactpwd"), app), "pw");
    EXPECT_NE(batch.AsText(0, "mactpwd"), "pw");

    TTempDir out;
    // Only the first volume is named; the archiver finds the following ones beside it by their
    // numbers.
    int status = RunArchiver(BuildExtractCommand(FindArchiver(app.ArchiverPath()), out.Path().string(),
                                                 BatchFolder().string(), "attach.7z.001"),
                             [](const std::string&) {});
    ASSERT_EQ(status, 0);
    auto expected = Tree(src.Path());
    // EXPECT_TRUE around the comparison keeps a mismatch from printing over a million bytes.
    EXPECT_TRUE(Tree(out.Path()) == expected);
    // Shows that the expected tree really lists the empty folder, so the equality above proves
    // that it came back too.
    EXPECT_EQ(expected.count((fs::path("文件夹 with spaces") / "empty folder").string()), 1u);
}

TEST_F(Preparation, EveryCompressionPacksVolumesThatExtractToTheSameTree) {
    std::string text;
    // Ends at the first line that brings the text to 600000 bytes or more; with the 500000 random
    // bytes below the tree exceeds 1100000.
    for (int i = 0; text.size() < 600000; ++i)
        text += "line " + std::to_string(i) + " of an ordinary text\n";
    WriteFile(src / "tree" / "notes.txt", text);
    WriteFile(src / "tree" / "sub" / "data.bin", RandomBytes(500000, 3));
    fs::create_directories(src / "tree" / "empty folder");
    const auto expected = Tree(src.Path());
    // The automatic choice tries a sample first. This tree's sample is compressible, so it picks
    // the fast level and logs the reason, and the command gets the same -mx1 as an explicit level
    // 1.
    struct Case {
        int level;
        const char* line;       // the log's compression line begins so
        const char* switchText; // in the archiver's command line
    } cases[] = {{CompressionAuto, "压缩: 快速 (样本可压缩 ", " -mx1 "},
                 {0, "压缩: 不压缩", " -mx0 "},
                 {1, "压缩: 快速", " -mx1 "},
                 {5, "压缩: 标准", " -mx5 "},
                 {9, "压缩: 最大", " -mx9 "}};
    std::map<int, std::int64_t> sizes;
    for (const Case& c : cases) {
        // lines[0] below must be this run's compression line, not that of the case before.
        lines.clear();
        TNewBatchInput in = Input({FolderRow(src / "tree")});
        in.compressionLevel = c.level;
        ASSERT_TRUE(Prepare(in)) << PrintToString(lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        EXPECT_NE(Command().find(c.switchText), std::string::npos) << Command();
        // Keyed by level so that the packed sizes can be compared once all cases have run.
        sizes[c.level] = BatchRow().AsInt64(0, "attachsize");
        TTempDir out;
        ASSERT_EQ(RunArchiver(BuildExtractCommand(FindArchiver(app.ArchiverPath()), out.Path().string(),
                                                  BatchFolder().string(), "attach.7z.001"),
                              [](const std::string&) {}),
                  0)
            << c.level;
        EXPECT_TRUE(Tree(out.Path()) == expected) << c.level;
    }
    // Storing keeps every byte; every other level shrinks the text.
    EXPECT_GT(sizes[0], 1100000);
    for (int level : {1, 5, 9})
        EXPECT_LT(sizes[level], 600000) << level;
}

TEST_F(Preparation, TwelveVolumesGivePrefixLengthsSevenThenEight) {
    // 5300000 bytes pass eleven volumes (5068800) and fit in twelve (5529600).
    WriteFile(src / "big.bin", RandomBytes(5300000, 3));
    ASSERT_TRUE(Prepare(Input({FileRow(src / "big.bin")}))) << PrintToString(lines);
    auto mails = Mails();
    ASSERT_EQ(mails.Size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        // "[9/12] " has seven characters and "[10/12] " eight, so the length changes at index 9,
        // the tenth mail.
        EXPECT_EQ(mails.AsInt(i, "prelen"), i < 9 ? 7 : 8) << i;
        EXPECT_EQ(mails.AsText(i, "subject"), MakeSubjectPrefix(static_cast<int>(i) + 1, 12) + "files");
    }
    EXPECT_EQ(BatchRow().AsInt(0, "mailcount"), 12);
}

TEST_F(Preparation, InformationTextOfMailTwoOfFiveOfBatchSeventeen) {
    db->ExecuteDirect("insert into mailbatch (id) values (16)"); // the next batch gets the id 17
    // Four volumes hold 1843200 bytes, so 2000000 random bytes need a fifth.
    WriteFile(src / "data.bin", RandomBytes(2000000, 6));
    ASSERT_TRUE(Prepare(Input({FileRow(src / "data.bin")}))) << PrintToString(lines);
    ASSERT_EQ(batchId, 17);
    TMailMess mail;
    // Row 1 is the second mail. Its volume is a full one, which is why the attachment size
    // expected below is exactly 460800.
    ASSERT_TRUE(mail.Load(app, Mails().AsInt64(1, "id")));
    // The packed total depends on the archiver's overhead and is read back, while BSZ is the known
    // source size of 2000000.
    const std::string total = std::to_string(BatchRow().AsInt64(0, "attachsize"));
    EXPECT_EQ(DecodeBase64(mail.BuildInfoText()),
              "BI=17\r\nPT=1\r\nZM=1\r\nMC=5\r\nMS=2\r\nPL=6\r\nMZ=460800\r\nBSZ=2000000\r\nBZ=" + total +
                  "\r\n");
    ASSERT_EQ(mail.attachments.size(), 1u);
    const TMailAttach& a = mail.attachments[0];
    EXPECT_EQ(DecodeBase64(BuildAttachmentInfoText(
                  TAttachInfo{a.ziptype, static_cast<std::int32_t>(a.filesize), a.fileage}, 1)),
              "ZM=1\r\nAS=1\r\nAZ=460800\r\nAA=" + std::to_string(PackedStamp(a.filename)) + "\r\n");
}

// The parity mails of a prepared batch: rows after the data mails, their fields, and files that give
// back any lost data mail's attachments byte for byte.
TEST_F(Preparation, ParityMailsFollowTheDataMailsAndRebuildWhatIsLost) {
    WriteFile(src / "a.bin", RandomBytes(1200000, 7));
    WriteFile(src / "b.txt", "beta");
    WriteFile(src / "c.txt", RandomBytes(5000, 8));
    // The expected mails come from the sources, 1205004 bytes in all: three volumes of 460800 with
    // a fixed 2 parity mails; three files at 10%, which is 0.3 and becomes 1; and one mail for all
    // files at 50%, which is 0.5 and becomes 1.
    struct TCase {
        int mode;
        TParityChoice parity;
        int data, parity_;
    } cases[] = {
        {PackSevenZipVolumes, {2, 0}, 3, 2},
        {PackOneMailPerFile, {-1, 10}, 3, 1},
        {PackAllFilesOneMail, {-1, 50}, 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // Mails() reads the whole table, so the mails of the case before have to go. Old batch
        // rows may stay, as BatchRow selects by id.
        db->ExecuteDirect("delete from mailmess");
        TNewBatchInput in =
            Input({FileRow(src / "a.bin"), FileRow(src / "b.txt"), FileRow(src / "c.txt")}, c.mode);
        in.parity = c.parity;
        ASSERT_TRUE(Prepare(in)) << PrintToString(lines);
        auto batch = BatchRow();
        const int k = c.data, m = c.parity_;
        EXPECT_EQ(batch.AsInt(0, "mailcount"), k + m);
        EXPECT_EQ(batch.AsInt(0, "paritycount"), m);
        auto mails = Mails();
        ASSERT_EQ(mails.Size(), static_cast<std::size_t>(k + m));
        std::int64_t dataBytes = 0;
        // A shard is a whole mail, not a file: in the one-mail mode all three files together form
        // shard 0.
        std::vector<std::string> shards; // the data mails' attachments, one after the other
        for (int i = 0; i < k; ++i) {
            TMailMess mail;
            ASSERT_TRUE(mail.Load(app, mails.AsInt64(i, "id")));
            // An empty parityhead is what tells a data mail from a parity mail here.
            EXPECT_TRUE(mail.parityhead.empty());
            // A data mail's fields are those of a batch of k mails.
            EXPECT_EQ(mail.subject, MakeSubjectPrefix(i + 1, k) + "files");
            TMailInfo info;
            ASSERT_TRUE(ParseInfoText(mail.BuildInfoText(), info));
            EXPECT_EQ(info.MailCount, k);
            std::string bytes;
            for (const auto& a : mail.attachments)
                bytes += ReadFile(a.filename);
            dataBytes += static_cast<std::int64_t>(bytes.size());
            shards.push_back(bytes);
        }
        // The batch size counts the data mails only; the parity files are left out although
        // mailcount includes their mails.
        EXPECT_EQ(batch.AsInt64(0, "attachsize"), dataBytes);
        std::vector<std::string> parity;
        // Declared outside the loop because the rebuild further down uses the header read last for
        // the shard table and the length.
        TParityInfo info;
        for (int p = 0; p < m; ++p) {
            TMailMess mail;
            ASSERT_TRUE(mail.Load(app, mails.AsInt64(k + p, "id")));
            // Mail numbers count from 1 and run on after the data mails: with k = 3 the first
            // parity mail is number 4.
            EXPECT_EQ(mail.mailseq, k + p + 1);
            EXPECT_EQ(mail.subject, MakeParitySubjectPrefix(p + 1, m) + "files");
            TLines head;
            TextToLines(mail.parityhead, head);
            ASSERT_TRUE(ParseParityHeader(head, info)) << mail.parityhead;
            EXPECT_EQ(info.batchGuid, batch.AsText(0, "batchguid"));
            EXPECT_EQ(info.dataShards, k);
            EXPECT_EQ(info.shard, k + p + 1);
            // The header's shard number counts from 1 but its table is indexed from 0, so shard k
            // + p + 1 is entry k + p.
            EXPECT_EQ(info.shards[static_cast<std::size_t>(k + p)].mailGuid, mail.mailguid);
            ASSERT_EQ(mail.attachments.size(), 1u);
            parity.push_back(ReadFile(mail.attachments[0].filename));
            // Each parity file has the full shard length, also when data shards are shorter.
            EXPECT_EQ(static_cast<std::int64_t>(parity.back().size()), info.length);
            // The composed mail has none of the data mails' batch fields.
            const std::string text = ComposeProgramMail(ProgramMailFromRows(mail));
            for (const char* field :
                 {"DIVADOVOVUZ", "VOSTRELID1", "VOSTRELID2", "VOSTRELID3", "VOSTRELAINFO"})
                EXPECT_EQ(text.find(field), std::string::npos) << field;
            EXPECT_NE(text.find("VOSTRELPARITY: " + info.batchGuid), std::string::npos);
        }
        for (int i = 0; i < k; ++i) {
            // The hash covers the attachments as sent, without the padding added for the code.
            EXPECT_EQ(info.shards[static_cast<std::size_t>(i)].sha256,
                      Sha256Hex(shards[static_cast<std::size_t>(i)]));
            EXPECT_EQ(info.shards[static_cast<std::size_t>(i)].mailGuid, mails.AsText(i, "mailguid"));
        }
        // The first min(m, k) data mails lost: the rest and the parity give them back.
        const int lost = std::min(m, k);
        std::vector<std::string> padded;
        std::vector<int> present, wanted;
        for (int i = lost; i < k; ++i) {
            present.push_back(i);
            padded.push_back(shards[static_cast<std::size_t>(i)]);
        }
        // Fills up with parity shards until there are k, the number a rebuild takes. `present` and
        // `padded` must stay in step.
        for (int p = 0; static_cast<int>(present.size()) < k; ++p) {
            present.push_back(k + p);
            padded.push_back(parity[static_cast<std::size_t>(p)]);
        }
        for (int i = 0; i < lost; ++i)
            wanted.push_back(i);
        const auto length = static_cast<std::size_t>(info.length);
        // Sized before any pointer is taken, so the buffers in `inp` and `outp` do not move
        // afterwards.
        std::vector<std::vector<std::uint8_t>> in_(padded.size()),
            out(wanted.size(), std::vector<std::uint8_t>(length));
        std::vector<const std::uint8_t*> inp;
        std::vector<std::uint8_t*> outp;
        for (std::size_t i = 0; i < padded.size(); ++i) {
            in_[i].assign(padded[i].begin(), padded[i].end());
            // The code works on shards of equal length, so shorter ones are filled with zeros at
            // the end, as they count in the parity.
            in_[i].resize(length);
            inp.push_back(in_[i].data());
        }
        for (auto& o : out)
            outp.push_back(o.data());
        TShardRebuild(TErasureCode(k, m), present, wanted).Rebuild(length, inp.data(), outp.data());
        // The rebuilt shards include the padding; only the first bytes, up to the original size,
        // are compared.
        for (int i = 0; i < lost; ++i)
            EXPECT_EQ(
                std::string(out[static_cast<std::size_t>(i)].begin(),
                            out[static_cast<std::size_t>(i)].begin() +
                                static_cast<std::ptrdiff_t>(shards[static_cast<std::size_t>(i)].size())),
                shards[static_cast<std::size_t>(i)]);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) {
                                   return l.starts_with("冗余邮件:   " + std::to_string(m));
                               }),
                  lines.end());
        // Otherwise a parity line logged by this case could satisfy the check of the next one.
        lines.clear();
    }
}

TEST_F(Preparation, OneMailPerFileCopiesKeepTheirDateStamps) {
    WriteFile(src / "a.txt", "alpha");
    WriteFile(src / "sub" / "b 文件.bin", RandomBytes(3000, 4));
    // 400 days back, far enough that a copy stamped with the time of copying could not pass.
    const auto old = fs::last_write_time(src / "a.txt") - std::chrono::hours(24 * 400);
    fs::last_write_time(src / "a.txt", old);
    // The list has a folder between the files. In this mode it gives no mail, and the numbering
    // runs over the two files without a gap.
    ASSERT_TRUE(
        Prepare(Input({FileRow(src / "a.txt"), FolderRow(src / "sub"), FileRow(src / "sub" / "b 文件.bin")},
                      PackOneMailPerFile)))
        << PrintToString(lines);
    auto mails = Mails();
    ASSERT_EQ(mails.Size(), 2u);
    const char* names[] = {"a.txt", "b 文件.bin"};
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path copy = BatchFolder() / names[i];
        EXPECT_EQ(mails.AsText(i, "subject"), MakeSubjectPrefix(static_cast<int>(i) + 1, 2) + "files");
        EXPECT_EQ(mails.AsText(i, "filenames"), names[i]);
        auto att = Attachments(mails.AsInt64(i, "id"));
        ASSERT_EQ(att.Size(), 1u);
        EXPECT_EQ(att.AsInt(0, "attachseq"), 1);
        EXPECT_EQ(att.AsInt(0, "ziptype"), ZipNone);
        EXPECT_EQ(att.AsText(0, "filename"), copy.string());
        EXPECT_EQ(att.AsInt(0, "fileage"), PackedStamp(copy));
    }
    EXPECT_EQ(ReadFile(BatchFolder() / "a.txt"), "alpha");
    // The packed stamp has steps of two seconds; this compares the full file time.
    EXPECT_EQ(fs::last_write_time(BatchFolder() / "a.txt"), old);
    auto batch = BatchRow();
    EXPECT_EQ(batch.AsInt(0, "mailcount"), 2);
    // 5 bytes of "alpha" and 3000 random ones.
    EXPECT_EQ(batch.AsInt64(0, "attachsize"), 3005);
    // Without volumes the column is null, not 0.
    EXPECT_TRUE(batch.IsNull(0, "volsize"));
    EXPECT_EQ(batch.AsInt(0, "ziptype"), ZipNone);
}

TEST_F(Preparation, OneMailPerFileWithFoldersOnlyIsRefused) {
    WriteFile(src / "d" / "x.txt", "x");
    // Refused before anything is written: such a batch would have nothing to send.
    EXPECT_FALSE(Prepare(Input({FolderRow(src / "d")}, PackOneMailPerFile)));
    // The one line is the same message CheckInput gives for this mode, so the thread applies the
    // input rules itself before it starts any work.
    EXPECT_EQ(lines, std::vector<std::string>{" 这种发送方式只发送文件, 不发送目录: 请选择文件 "});
    ExpectNothingLeft();
}

TEST_F(Preparation, AllFilesInOneMail) {
    WriteFile(src / "a.txt", "alpha");
    WriteFile(src / "b.txt", "beta!");
    ASSERT_TRUE(Prepare(Input({FileRow(src / "a.txt"), FileRow(src / "b.txt")}, PackAllFilesOneMail)));
    auto mails = Mails();
    ASSERT_EQ(mails.Size(), 1u);
    EXPECT_EQ(mails.AsText(0, "subject"), "[1/1] files");
    EXPECT_EQ(mails.AsInt(0, "prelen"), 6);
    // The names are separated by CR LF, with none after the last.
    EXPECT_EQ(mails.AsText(0, "filenames"), "a.txt\r\nb.txt");
    EXPECT_EQ(mails.AsInt64(0, "attachsize"), 10);
    auto att = Attachments(mails.AsInt64(0, "id"));
    ASSERT_EQ(att.Size(), 2u);
    EXPECT_EQ(att.AsInt(0, "attachseq"), 1);
    // Attachments are numbered within their mail, in list order and from 1.
    EXPECT_EQ(att.AsInt(1, "attachseq"), 2);
    EXPECT_EQ(att.AsText(1, "filenamenp"), "b.txt");
    EXPECT_EQ(BatchRow().AsInt64(0, "attachsize"), 10);
}

TEST_F(Preparation, AMissingOrCollidingFileFailsBeforeAnythingIsWritten) {
    WriteFile(src / "b.txt", "b");
    WriteFile(src / "c.txt", "c");
    WriteFile(src / "other" / "b.txt", "other b");
    struct Case {
        int mode;
        std::vector<std::string> files;
        std::string line;
    };
    const std::string missing = (src / "gone.txt").string();
    // A second b.txt from another folder: the copies go into one batch folder under their own
    // names, so the later one would overwrite the first.
    const std::string twice = (src / "other" / "b.txt").string();
    const std::string pipe = (src / "pipe").string(); // opening it to read would wait for a writer
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The missing file stands first in one case and last in others, so files that could be read
    // must not have been copied or recorded before it is found.
    const std::vector<Case> cases = {
        {PackAllFilesOneMail,
         {missing, (src / "b.txt").string(), (src / "c.txt").string()},
         "没有找到文件: " + missing},
        {PackOneMailPerFile, {(src / "b.txt").string(), missing}, "没有找到文件: " + missing},
        {PackSevenZipVolumes, {(src / "b.txt").string(), missing}, "没有找到文件: " + missing},
        {PackOneMailPerFile, {(src / "b.txt").string(), twice}, "文件名重复: " + twice},
        // Anything there that cannot be read is named with its true reason.
        {PackAllFilesOneMail, {pipe}, "无法读取: " + pipe + " (命名管道, 不是文件)"},
        {PackSevenZipVolumes, {"/dev/null"}, "无法读取: /dev/null (设备, 不是文件)"},
        {PackOneMailPerFile, {src.Path().string()}, "无法读取: " + src.Path().string() + " (不是文件)"},
    };
    for (const Case& c : cases) {
        lines.clear();
        std::vector<TFileListRow> rows;
        for (const auto& f : c.files)
            rows.push_back({TFileListRow::File, f, 1});
        EXPECT_FALSE(Prepare(Input(rows, c.mode))) << c.line;
        // Exactly one line: no compression line, archiver command or mail line may come before the
        // refusal.
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_EQ(batchId, 0);
        ExpectNothingLeft();
    }
    EXPECT_FALSE(fs::exists(app.OutboxFolder() + "1"));
}

// Inside chosen folders (7z volumes) every entry is looked at before anything is written: what the
// receiving side could not get back as it was is refused by name.
TEST_F(Preparation, FolderEntriesThatWouldNotComeBackAreRefusedByName) {
    // Each case puts one faulty entry into a folder of its own; the expected log line is built
    // from that entry's path and the reason.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make; // fills the chosen folder
        std::string entry;                         // the entry named, relative to the folder
        std::string line;                          // the refusal after the path
    };
    const std::string link = "不能发送的链接: ", unreadable = "无法读取: ", noBatch = "), 没有生成批次";
    // The target is stored as given and counts from the folder that holds the link. So ".." in
    // sub/up leads to the chosen folder itself, a loop, while ".." directly in the chosen folder
    // leads out of it.
    const auto symlink = [](const std::string& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::vector<Case> cases = {
        {"a link to itself", [&](const fs::path& f) { symlink("x", f / "x"); }, "x", " (链接形成循环"},
        {"a link to the folder above", [&](const fs::path& f) { symlink("..", f / "sub" / "up"); }, "sub/up",
         " (链接形成循环"},
        {"a link to its own folder", [&](const fs::path& f) { symlink(".", f / "here"); }, "here",
         " (链接形成循环"},
        {"a link out of the tree", [&](const fs::path& f) { symlink("../../elsewhere", f / "sub" / "out"); },
         "sub/out", " (链接指向所选目录之外"},
        {"a link to the chosen folder's parent", [&](const fs::path& f) { symlink("..", f / "parent"); },
         "parent", " (链接指向所选目录之外"},
        {"an absolute link out", [&](const fs::path& f) { symlink("/etc/hostname", f / "abs"); }, "abs",
         " (链接指向所选目录之外"},
        {"an absolute link inside",
         [&](const fs::path& f) {
             WriteFile(f / "a.txt", "a");
             // The target lies inside the chosen folder, but the absolute path would not exist
             // where the folder is unpacked.
             symlink((f / "a.txt").string(), f / "abs");
         },
         "abs", " (链接使用绝对路径, 接收端不能还原"},
        {"a link through another link",
         [&](const fs::path& f) {
             WriteFile(f / "sub" / "f", "f");
             symlink("sub", f / "dl");
             // The target dl/f exists, yet it is reached through the link dl, which is enough for
             // a refusal.
             symlink("dl/f", f / "via");
         },
         "via", " (链接经过另一个链接, 接收端不能还原"},
        {"a link with .. inside its path",
         [&](const fs::path& f) {
             WriteFile(f / "sub" / "f", "f");
             symlink("sub/../sub/f", f / "odd");
         },
         "odd", " (链接路径中间有 .., 接收端不能还原"},
        {"a named pipe",
         [&](const fs::path& f) {
             fs::create_directories(f / "sub");
             // An ASSERT that fails here returns from the lambda only; the case then goes on
             // without its pipe.
             ASSERT_EQ(::mkfifo((f / "sub" / "pipe").c_str(), 0600), 0);
         },
         "sub/pipe", " (命名管道, 不是文件"},
        {"a socket",
         [&](const fs::path& f) {
             fs::create_directories(f);
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (f / "sock").string();
             // A socket address has room for a short path only, and the strict comparison keeps
             // one byte for the ending zero.
             ASSERT_LT(path.size(), sizeof(address.sun_path));
             std::copy(path.begin(), path.end(), address.sun_path);
             // Binding creates the socket's entry in the folder. It stays there after the close,
             // so the walk finds it.
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::close(s);
         },
         "sock", " (套接字, 不是文件"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new numbered folder for each case keeps the faults of earlier cases out of the walk.
        const fs::path folder = src.Path() / "case" / std::to_string(++n);
        c.make(folder);
        // A good file beside the fault: the whole batch is refused, not just the entry.
        WriteFile(folder / "ok.txt", "fine");
        lines.clear();
        EXPECT_FALSE(Prepare(Input({FolderRow(folder)})));
        // Reasons that speak of a link (链接) begin with the link message, pipes and sockets with
        // the unreadable one.
        const std::string head = c.line.find("链接") != std::string::npos ? link : unreadable;
        EXPECT_EQ(lines, std::vector<std::string>{head + (folder / c.entry).string() + c.line + noBatch});
        EXPECT_EQ(batchId, 0);
        ExpectNothingLeft();
    }
    // A chosen file or folder that is a link: the archiver would store the link, not what it names.
    WriteFile(src / "real" / "a.txt", "a");
    fs::create_symlink(src / "real" / "a.txt", src / "file link");
    fs::create_symlink(src / "real", src / "folder link");
    // One row is of the file kind and one of the folder kind; both must be refused although what
    // they point to could be sent.
    for (const auto& row : {FileRow(src / "file link"), FolderRow(src / "folder link")}) {
        lines.clear();
        EXPECT_FALSE(Prepare(Input({row})));
        EXPECT_EQ(lines,
                  std::vector<std::string>{link + row.path + " (是符号链接, 请选择它指向的文件或目录)"});
        ExpectNothingLeft();
    }
}

// Links that stay inside the chosen folder come back as the same links, dangling ones too.
TEST_F(Preparation, LinksInsideAChosenFolderComeBackAsTheSameLinks) {
    const fs::path tree = src / "tree";
    WriteFile(tree / "a.txt", "alpha");
    WriteFile(tree / "sub" / "f.bin", RandomBytes(3000, 4));
    fs::create_directories(tree / "sub2" / "deeper");
    fs::create_symlink("a.txt", tree / "rel");
    fs::create_symlink("../a.txt", tree / "sub" / "up");
    // Climbs two levels and goes down again, but never above the chosen folder, which is what
    // makes it acceptable.
    fs::create_symlink("../../sub/f.bin", tree / "sub2" / "deeper" / "far");
    fs::create_symlink("sub", tree / "dl");
    // The target need not exist; it only has to lie inside the folder.
    fs::create_symlink("missing", tree / "dangling");
    const auto entries = [](const fs::path& root) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const std::string rel = fs::relative(e.path(), root).string();
            // The link test has to come first, because is_regular_file follows a link and would
            // give the target's contents.
            out[rel] = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
                       : e.is_regular_file() ? ReadFile(e.path())
                                             : "<dir>";
        }
        return out;
    };
    ASSERT_TRUE(Prepare(Input({FolderRow(tree)}))) << PrintToString(lines);
    // -snl makes the archiver store links as links, and the two dashes end the switches, so a path
    // beginning with a dash is not taken for one.
    EXPECT_NE(Command().find(" -snl -- "), std::string::npos) << Command();
    TTempDir out;
    std::vector<std::string> extracted;
    const int status = RunArchiver(BuildExtractCommand(FindArchiver(app.ArchiverPath()), out.Path().string(),
                                                       BatchFolder().string(), "attach.7z.001"),
                                   [&](const std::string& l) { extracted.push_back(l); });
    EXPECT_EQ(status, 0) << PrintToString(extracted);
    EXPECT_EQ(entries(out / "tree"), entries(tree));
    EXPECT_EQ(fs::read_symlink(out / "tree" / "sub" / "up"), "../a.txt");
}

// A file the archiver cannot open is named before anything is packed (root reads every file, so the
// walk runs as another user there).
TEST(PackSources, AnUnreadableFileOrFolderIsNamed) {
    TTempDir dir;
    const fs::path root = dir / "chosen";
    WriteFile(root / "ok.txt", "fine");
    WriteFile(root / "sub" / "secret.txt", "no");
    fs::create_directories(root / "closed");
    // The child may run as another user, who has to be able to pass through the temporary folder
    // to reach the tree.
    fs::permissions(dir.Path(), fs::perms::all);
    // Each pair is the entry to close and the entry that must be named: once a file deep in the
    // tree, once a folder that cannot be listed.
    for (const auto& [path, expected] : std::vector<std::pair<fs::path, fs::path>>{
             {root / "sub" / "secret.txt", root / "sub" / "secret.txt"},
             {root / "closed", root / "closed"}}) {
        SCOPED_TRACE(path);
        fs::permissions(path, fs::perms::none);
        std::string found;
        // The child has its own copy of the memory, so its finding comes back through this pipe.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Giving up root cannot be undone in the test process itself, so the walk runs in a child.
        // The child leaves by _exit and so never goes on into the rest of the test or its
        // destructors.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // Groups go first and the user last: once the user id has changed, the process may no
            // longer change its groups. A step that fails ends the child with 3, which the parent
            // reports.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                     ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(3);
            bool links = false;
            const auto fault = FolderPackFault(root.string(), links);
            const std::string text = fault ? fault->path + "|" + fault->reason : "none";
            [[maybe_unused]] const auto written = ::write(fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        char buffer[512];
        // Reading ends when no write end is open any more. The parent has just closed its own, and
        // the child's goes when it exits; with the parent's still open this loop would wait for
        // ever.
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            found.append(buffer, static_cast<std::size_t>(got));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that failed to change user or crashed is told apart here from a walk that found
        // nothing, which would send "none".
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(found, expected.string() + "|Permission denied");
        // Opens the entry again, so the next round meets only its own fault and the folder can be
        // removed.
        fs::permissions(path, fs::perms::all);
    }
}

TEST_F(Preparation, AFailedArchiverLeavesNothingBehind) {
    WriteFile(dir / "bin" / "7za", "#!/bin/sh\nexit 2\n");
    fs::permissions(dir / "bin" / "7za", fs::perms::owner_all);
    WriteFile(src / "a.txt", "alpha");
    TNewBatchInput in = Input({FileRow(src / "a.txt")});
    // A fixed level keeps the first log line predictable; the automatic choice would add what it
    // found in the sample.
    in.compressionLevel = CompressionNormal;
    EXPECT_FALSE(Prepare(in));
    ASSERT_EQ(lines.size(), 5u) << PrintToString(lines);
    EXPECT_EQ(lines[0], "压缩: 标准");
    EXPECT_EQ(lines[1].rfind("\"" + (dir / "bin" / "7za").string() + "\" a -bd -mx5 -v460800 -- ", 0), 0u);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "7zip Exit code: 2");
    EXPECT_EQ(lines[4], "打包失败, 没有生成批次");
    // An id was given, so the batch had been started; the empty tables below show that it was
    // taken back.
    EXPECT_GT(batchId, 0);
    ExpectNothingLeft();
}

TEST_F(Preparation, AStoreThatRefusesTheMailRowsLeavesNothingBehind) {
    WriteFile(src / "a.txt", "alpha");
    // Makes each insert into mailattach fail inside SQLite. The refusal comes late, when the batch
    // has its id and the file has been chosen for copying, so both rows and folder have to be
    // cleared away.
    db->ExecuteDirect(
        "create trigger refuse before insert on mailattach begin select raise(abort, 'disk full'); end");
    EXPECT_FALSE(Prepare(Input({FileRow(src / "a.txt")}, PackOneMailPerFile)));
    EXPECT_GT(batchId, 0);
    EXPECT_EQ(Count("mailbatch"), 0);
    EXPECT_EQ(Count("mailmess"), 0);
    EXPECT_FALSE(fs::exists(BatchFolder()));
    EXPECT_FALSE(lines.empty());
}

TEST_F(Preparation, AStopDuringALongPackEndsTheArchiverAndLeavesNothing) {
    WriteFile(src / "big.bin", RandomBytes(32u << 20, 5));
    TLoopDispatcher ui;
    // Random data at level 5: a pack that lasts.
    TNewBatchInput in = Input({FileRow(src / "big.bin")});
    in.compressionLevel = CompressionNormal;
    TPrepareMailThread thread(ui, Batch(in));
    // The clock's zero point stands for "not stopped yet".
    std::chrono::steady_clock::time_point stopAt{};
    // The archiver of this test's batch, found by its archive path (the bracket keeps pgrep's own
    // shell from matching).
    const std::string archive = (fs::path(app.OutboxFolder()) / "1" / "attach.7z").string();
    const std::string archiverRuns = "pgrep -f '[" + archive.substr(0, 1) + "]" + archive.substr(1) + "'";
    ASSERT_TRUE(thread.Start());
    ui.RunUntil(
        [&] {
            // The process list is asked only until the archiver is seen; after that the first
            // condition is false and the stop is requested just once.
            if (stopAt == std::chrono::steady_clock::time_point{} && RunCommand(archiverRuns).status == 0) {
                stopAt = std::chrono::steady_clock::now();
                thread.RequestStop();
            }
            return !thread.Running();
        },
        10);
    thread.Wait();
    // Without this, a pack that ended before the archiver was seen would pass the checks below
    // without any stop.
    ASSERT_NE(stopAt, std::chrono::steady_clock::time_point{}) << "the archiver never began";
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
    EXPECT_FALSE(thread.Result());
    // Prepare is not used here, so the id has to be taken over by hand for BatchFolder and the
    // check that nothing is left.
    batchId = thread.BatchId();
    ExpectNothingLeft();
    // pgrep gives a status other than 0 when no process matches.
    EXPECT_NE(RunCommand(archiverRuns).status, 0) << "the archiver still runs";
}

TEST_F(Preparation, AnEncryptedBatchKeepsItsPasswordOffTheCommandLineTheStoreAndTheLog) {
    // Has non-ASCII characters and a blank, and a random number so that a match in the process
    // list can only come from this run.
    const std::string password = "秘密 pass-" + std::to_string(std::random_device{}());
    WriteFile(src / "data.bin", RandomBytes(3000000, 5));
    TNewBatchInput in = Input({FileRow(src / "data.bin")}, PackSevenZipVolumes, 1048576);
    in.archivePassword = password;
    in.compressionLevel =
        CompressionNormal; // random data at level 5: the archiver runs long enough to be seen
    // What every local user sees of the running archiver.
    std::string processes;
    // The archiver's banner shows that it has started. The list is taken once, at that moment,
    // with the full arguments of all processes.
    onLine = [&](const std::string& line) {
        if (processes.empty() && line.rfind("7-Zip", 0) == 0)
            processes = RunCommand("ps -eo args").output;
    };
    ASSERT_TRUE(Prepare(in)) << PrintToString(lines);
    // Proves that the archiver was in the list; otherwise the password's absence from it would
    // mean nothing.
    EXPECT_NE(processes.find("-mhe=on"), std::string::npos) << "the archiver ran while listed: " << processes;
    EXPECT_EQ(processes.find(password), std::string::npos);
    // -p stands without a value, so the archiver asks for the password, and -mhe=on encrypts the
    // file names in the archive as well.
    EXPECT_NE(Command().find(" -p -mhe=on -- "), std::string::npos) << Command();
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    auto batch = BatchRow();
    EXPECT_EQ(batch.AsInt(0, "encrypted"), 1);
    // Goes through all columns by name, so a column added later is covered too.
    for (const std::string& column : batch.columns)
        EXPECT_EQ(batch.AsText(0, column).find(password), std::string::npos) << column;

    // The volumes open with the password only; with a wrong one the archiver says so.
    const std::string archiver = FindArchiver(app.ArchiverPath());
    // A wrong password must be reported as wrong; an empty one fails as well but must not be
    // reported so.
    struct Case {
        std::string password;
        bool opens;
        bool saysWrong;
    } cases[] = {{password, true, false}, {password + "x", false, true}, {"", false, false}};
    for (const Case& c : cases) {
        TTempDir out;
        bool wrong = false;
        const int status =
            RunArchiver(BuildExtractCommand(archiver, out.Path().string(), BatchFolder().string(),
                                            "attach.7z.001", c.password),
                        [&](const std::string& line) { wrong = wrong || IsWrongPasswordLine(line); });
        EXPECT_EQ(status == 0, c.opens) << c.password;
        EXPECT_EQ(wrong, c.saysWrong) << c.password;
        if (c.opens) {
            EXPECT_TRUE(ReadFile(out / "data.bin") == ReadFile(src / "data.bin"));
        }
    }

    // Its mails carry one more private line after VOSTRELID2; a batch without encryption does not.
    TMailMess mail;
    ASSERT_TRUE(mail.Load(app, Mails().AsInt64(0, "id")));
    // The same loaded mail is composed twice with only this flag changed, so the extra line can
    // come from nothing else.
    for (const bool encrypted : {true, false}) {
        mail.batch.encrypted = encrypted ? 1 : 0;
        TMimeMessage message;
        BuildProgramMail(ProgramMailFromRows(mail), message);
        const auto id2 = std::find_if(message.Lines.begin(), message.Lines.end(),
                                      [](const std::string& l) { return l.rfind("VOSTRELID2: ", 0) == 0; });
        // The iterator is read further down, so a missing VOSTRELID2 line has to end the test
        // here.
        ASSERT_NE(id2, message.Lines.end());
        const bool marked = std::find(message.Lines.begin(), message.Lines.end(),
                                      "VOSTRELENCRYPTED: AES-256") != message.Lines.end();
        EXPECT_EQ(marked, encrypted);
        if (encrypted) {
            EXPECT_EQ(*(id2 + 1), "VOSTRELENCRYPTED: AES-256");
        }
    }
}

} // namespace vr::test
