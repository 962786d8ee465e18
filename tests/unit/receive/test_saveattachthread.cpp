// Saving a downloaded batch from .eml files made by the program's own mail layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../store/storefixture.h"
#include "base/tdatetime.h"
#include "base/textutil.h"
#include "batch/maillayout.h"
#include "batch/newbatch.h"
#include "batch/zunprocesstalk.h"
#include "filetree.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "receive/saveattachthread.h"
#include "store/mailcore.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

// Tests build a received batch in the store with AddReceiveBatch, put mails into it with
// AddFetchedMail or AddMailFile, and run the saver over it with Save. They then judge the target
// folder, the log lines and what is left in the batch's inbox folder.
class SaveAttach : public test::StoreTest {
protected:
    // Filled by Save through the saver's log handler and not cleared there; a test with several
    // cases clears it, or Logged could be satisfied by a line of an earlier case.
    std::vector<std::string> log;

    // `mailcount` is what the batch claims to hold, independent of how many mails are added
    // afterwards; a test makes an incomplete batch by adding fewer.
    std::int64_t AddReceiveBatch(int pack, int zip, int mailcount) {
        const std::int64_t id = AddBatch(BatchTypeReceive, mailcount);
        db->EditRow("mailbatch", id, TDbRow().SetInt("packtype", pack).SetInt("ziptype", zip));
        return id;
    }
    fs::path BatchFolder(std::int64_t batchId) {
        return fs::path(app.InboxFolder()) / std::to_string(batchId);
    }

    // A downloaded mail of the batch carrying `files`; `edit` may change the mail's lines before they
    // are written. Returns the .eml path.
    fs::path AddFetchedMail(std::int64_t batchId, int seq, const std::vector<fs::path>& files,
                            const std::function<void(TLines&)>& edit = {}) {
        TProgramMail mail;
        mail.Sender = "from@example.org";
        mail.Recipients = {"to@example.org"};
        mail.Subject = MakeSubjectPrefix(seq, 1) + "files";
        // A new GUID goes into the mail's text, while the row written by AddMailFile takes its
        // batch GUID from the batch itself.
        mail.BatchGuid = NewGuid();
        mail.MailGuid = NewGuid();
        for (const auto& f : files) {
            const auto size = static_cast<std::int32_t>(fs::file_size(f));
            // No exact time is given here, only the packed date, so files saved from these mails
            // get their time from that date alone. The sizes are summed into the mail's
            // information, which the saver compares with what it finds.
            mail.Attachments.push_back(
                {f.string(), NewGuid(), TAttachInfo{ZipNone, size, PackedFileDate(test::FileTime(f)), {}}});
            mail.Info.MailAttachSize += size;
        }
        TMimeMessage message;
        BuildProgramMail(mail, message);
        // The edit comes after sizes and digests have been written into the lines, so a change
        // made here leaves the mail disagreeing with its own headers, as damage on the way would.
        if (edit)
            edit(message.Lines);
        std::string text;
        for (const auto& line : message.Lines)
            text += line + "\r\n";
        return AddMailFile(batchId, seq, mail.MailGuid, text);
    }
    // A downloaded mail of the batch as the fetch queue leaves it: its file and its row.
    fs::path AddMailFile(std::int64_t batchId, int seq, const std::string& mailGuid,
                         const std::string& text) {
        // For batch 7 and sequence 2 the name is 7-2-, the mail GUID and .eml. The row stores this
        // name without the folder, which follows from the batch id.
        const std::string name =
            std::to_string(batchId) + "-" + std::to_string(seq) + "-" + mailGuid + ".eml";
        fs::create_directories(BatchFolder(batchId));
        SaveTextToFile((BatchFolder(batchId) / name).string(), text);
        db->InsertRow("mailmess", TDbRow()
                                      .SetInt("batchid", batchId)
                                      .SetText("batchguid", BatchGuid(batchId))
                                      .SetInt("batchtype", BatchTypeReceive)
                                      .SetInt("folderid", FolderDownloaded)
                                      .SetInt("mailseq", seq)
                                      .SetText("mailguid", mailGuid)
                                      .SetText("messfilename", name));
        return BatchFolder(batchId) / name;
    }

    // `logged` false: no log handler, so that a save of thousands of files makes no trip to the
    // user-interface thread per file.
    bool Save(std::int64_t batchId, const fs::path& target, bool logged = true) {
        // Declared before the saver, which keeps using it while running, so that it is destroyed
        // after it.
        TLoopDispatcher ui;
        TSaveAttachThread saver(app, ui, batchId, target.string());
        saver.ClosingPauseMs = 0;
        if (logged)
            saver.Handlers.onLog = [this](const std::string& line) { log.push_back(line); };
        // EXPECT and not ASSERT, because a fatal assertion can stand only in a function returning
        // void.
        EXPECT_TRUE(saver.Start());
        // The saver works on its own thread while this one serves the dispatcher. The loop may end
        // with calls still queued, so after joining the thread RunPending delivers them; without
        // it the last log lines could be missing when a test looks for them.
        ui.RunUntil([&] { return !saver.Running(); });
        saver.Wait();
        ui.RunPending();
        return saver.Result();
    }
    bool Logged(const std::string& text) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    std::string LogText() const {
        std::string all;
        for (const auto& l : log)
            all += l + "\n";
        return all;
    }
};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again without end. Lines are searched one by one: a value folded over two lines would
// not be found, and nothing would report that.
void ReplaceAll(TLines& lines, const std::string& from, const std::string& to) {
    for (auto& l : lines)
        for (std::size_t at = l.find(from); at != std::string::npos; at = l.find(from, at + to.size()))
            l.replace(at, from.size(), to);
}

// Takes the last part out of a mail's lines, as if it had been lost on its way.
void DropLastPart(TLines& lines) {
    // Searching backwards finds the closing delimiter of the outermost multipart. base() of a
    // reverse iterator points one past the element found, hence the - 1 here and below.
    const auto closing =
        std::find_if(lines.rbegin(), lines.rend(),
                     [](const std::string& l) { return l.starts_with("--") && l.ends_with("--"); })
            .base() -
        1;
    // A closing line "--b--" gives the delimiter "--b" that opens each part.
    const std::string delimiter = closing->substr(0, closing->size() - 2);
    const auto opening = std::find(std::make_reverse_iterator(closing), lines.rend(), delimiter).base() - 1;
    // The closing delimiter itself is kept, so the mail stays well-formed and only its content is
    // short.
    lines.erase(opening, closing);
}

} // namespace

TEST_F(SaveAttach, VolumesOfThreeMailsAreExtractedOnceAndTheWorkFolderGoes) {
    const fs::path in = dir / "in";
    test::MakeTree(
        in, {{"tree/a/b/深 层 file.bin", 70000}, {"tree/空.txt", 0, ""}, {"tree/top.txt", 0, "top\n"}});
    const fs::path volumes = dir / "volumes";
    fs::create_directories(volumes);
    // Volumes of 30000 bytes: two hold 60000, too few for the 70000-byte file as long as it does
    // not compress, so a third is needed. The count is asserted below because the mails depend on
    // it.
    const int status = RunArchiver(BuildPackCommand(FindArchiver(""), 30000, volumes.string(),
                                                    ArchiveBaseName, {(in / "tree").string()}, {}),
                                   [](const std::string&) {});
    ASSERT_EQ(status, 0);
    std::vector<fs::path> parts;
    for (const auto& e : fs::directory_iterator(volumes))
        parts.push_back(e.path());
    // Directory iteration has no fixed order; sorted by name, volume .001 goes into mail 1, .002
    // into mail 2 and .003 into mail 3.
    std::sort(parts.begin(), parts.end());
    ASSERT_EQ(parts.size(), 3u);

    const auto batch = AddReceiveBatch(PackSevenZipVolumes, ZipSevenZip, 3);
    std::vector<fs::path> emls;
    for (int i = 0; i < 3; ++i)
        emls.push_back(AddFetchedMail(batch, i + 1, {parts[static_cast<std::size_t>(i)]}));
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ASSERT_TRUE(Save(batch, out)) << LogText();
    EXPECT_EQ(test::CompareTrees(in, out, false), std::vector<std::string>{});
    EXPECT_TRUE(Logged("分离附件:   attach.7z.003"));
    // Extraction is logged under the first volume, from which 7-Zip finds the following ones by
    // name in the same folder.
    EXPECT_TRUE(Logged("解压缩附件:   attach.7z.001"));
    EXPECT_TRUE(Logged("7zip Exit code: 0"));
    EXPECT_FALSE(fs::exists(BatchFolder(batch) / "detach"));
    // A successful save removes its work folder but leaves the downloaded mails alone.
    for (const auto& eml : emls)
        EXPECT_TRUE(fs::exists(eml));
}

TEST_F(SaveAttach, FilesSentAsTheyAreGoStraightToTheFolderWithTheirTimes) {
    // The packed date counts in steps of two seconds, so an even second is chosen that it can hold
    // exactly.
    const std::time_t stamp = ToUnixTime(EncodeDateTime({2021, 3, 4, 5, 6, 8, 0}));
    const fs::path in = dir / "in";
    test::MakeTree(
        in, {{"文件 one.bin", 4000, "", stamp}, {"empty", 0, "", stamp - 3600}, {"b c.txt", 0, "x", stamp}});
    const std::vector<fs::path> files = {in / "文件 one.bin", in / "empty", in / "b c.txt"};
    // Each inner list holds the files of one mail: the same three files travel once as three mails
    // and once as a single one.
    struct TCase {
        int pack;
        std::vector<std::vector<fs::path>> mails;
    };
    for (const TCase& c : {TCase{PackOneMailPerFile, {{files[0]}, {files[1]}, {files[2]}}},
                           TCase{PackAllFilesOneMail, {files}}}) {
        SCOPED_TRACE(c.pack);
        const auto batch = AddReceiveBatch(c.pack, ZipNone, static_cast<int>(c.mails.size()));
        for (std::size_t i = 0; i < c.mails.size(); ++i)
            AddFetchedMail(batch, static_cast<int>(i + 1), c.mails[i]);
        const fs::path out = dir / ("out" + std::to_string(c.pack));
        fs::create_directories(out);
        // Twice into the same folder: the second save replaces the files of the first.
        for (int round = 0; round < 2; ++round) {
            log.clear();
            ASSERT_TRUE(Save(batch, out)) << LogText();
            EXPECT_EQ(test::CompareTrees(in, out, true, 1), std::vector<std::string>{});
            // Nothing was packed, so the archiver must not be run at all.
            EXPECT_FALSE(Logged("7zip"));
        }
    }
}

TEST_F(SaveAttach, APartWithoutThePrivateHeaderIsLeftOut) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"ours.txt", 0, "ours"}, {"foreign.txt", 0, "foreign"}});
    const auto batch = AddReceiveBatch(PackAllFilesOneMail, ZipNone, 1);
    // The attachments hold 4 and 7 bytes. If the information text still said 11, leaving out the
    // foreign part would make the mail look incomplete and the save would fail.
    AddFetchedMail(batch, 1, {in / "ours.txt", in / "foreign.txt"}, [](TLines& lines) {
        // The second attachment's own headers lose their private lines, as in a mail of another program;
        // the mail's information text counts only the first.
        TMailInfo both, ours;
        both.MailAttachSize = 4 + 7;
        ours.MailAttachSize = 4;
        ReplaceAll(lines, BuildInfoText(both), BuildInfoText(ours));
        int seen = 0;
        // `seen` advances only on lines that start with the header name, so the first attachment
        // keeps its line and the second loses it. It is captured by reference, which keeps the
        // count right even if the algorithm copies the predicate.
        lines.erase(std::remove_if(
                        lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with("VOSTRELID3: ") && ++seen == 2; }),
                    lines.end());
    });
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ASSERT_TRUE(Save(batch, out)) << LogText();
    EXPECT_TRUE(fs::exists(out / "ours.txt"));
    EXPECT_FALSE(fs::exists(out / "foreign.txt"));
}

TEST_F(SaveAttach, HostileNamesNeverLeaveTheChosenFolder) {
    const fs::path in = dir / "in";
    // The name is a placeholder. A file on disk cannot be called ".." or hold a slash in its name,
    // so the mail is built with this one and the edit below swaps the real case into its headers.
    test::MakeTree(in, {{"HOSTILE", 0, "payload"}});
    struct TCase {
        std::string name; // as the mail's header writes it
        bool saved;
        std::string as;
        std::string renamed = {}; // the decoded name, when it is saved under a replacement
    };
    // In a quoted header value two backslashes stand for one, so the second name decodes to
    // ..\..\back.txt. The last is an encoded word whose =0A becomes a line feed. The literals with
    // \x01 are split because a following b would be read as another hex digit.
    const std::vector<TCase> cases = {
        {"../../escape.txt", true, "escape.txt"},
        {"..\\\\..\\\\back.txt", true, "back.txt"},
        {"/etc/abs.txt", true, "abs.txt"},
        {"..", false, ""},
        {".", false, ""},
        {"sub/..", false, ""},
        // Names no file should carry are saved under a replacement, not refused.
        {"a\x01"
         "b",
         true, "a_b",
         "a\x01"
         "b"},
        {"=?UTF-8?Q?line=0Abreak.txt?=", true, "line_break.txt", "line\nbreak.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const auto batch = AddReceiveBatch(PackAllFilesOneMail, ZipNone, 1);
        AddFetchedMail(batch, 1, {in / "HOSTILE"},
                       [&](TLines& lines) { ReplaceAll(lines, "HOSTILE", c.name); });
        // The target lies one level deeper than needed, and the search below starts at its parent,
        // so a file that climbed one level up would be listed too.
        const fs::path out = dir / ("out" + std::to_string(batch)) / "inner";
        fs::create_directories(out);
        EXPECT_EQ(Save(batch, out), c.saved) << LogText();
        std::vector<std::string> found;
        // Folders are listed as well as files, and a folder comes before its content, which is why
        // "inner" stands first in the expected lists.
        for (const auto& e : fs::recursive_directory_iterator(out.parent_path()))
            found.push_back(fs::relative(e.path(), out.parent_path()).generic_string());
        if (c.saved) {
            EXPECT_EQ(found, (std::vector<std::string>{"inner", "inner/" + c.as}));
            // Both names in one log line; the given one shown escaped.
            if (!c.renamed.empty()) {
                EXPECT_TRUE(
                    Logged("附件名不能用作文件名, 已改为:   " + LogLineText(c.renamed) + " -> " + c.as))
                    << LogText();
            }
        } else {
            EXPECT_EQ(found, std::vector<std::string>{"inner"});
            EXPECT_TRUE(Logged("拒绝不安全的附件名")) << LogText();
        }
    }
    // Two levels up from the target is `dir` itself, above the part searched in the loop, so the
    // first case needs this check of its own.
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

TEST_F(SaveAttach, AFailedSaveSaysSoAndKeepsTheMails) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"data.bin", 5000}});
    const fs::path volumes = dir / "volumes";
    fs::create_directories(volumes);
    // The volume limit of 1 MiB is far above the 5000 bytes packed, so the archive is a single
    // volume.
    ASSERT_EQ(RunArchiver(BuildPackCommand(FindArchiver(""), 1048576, volumes.string(), ArchiveBaseName, {},
                                           {(in / "data.bin").string()}),
                          [](const std::string&) {}),
              0);
    const fs::path volume = volumes / "attach.7z.001";
    std::string bytes = test::ReadFile(volume);
    // XOR with a nonzero value always changes the byte. The middle of the file lies in the packed
    // data, away from the archive's headers at its start and end, so the archive still opens and
    // fails on its CRC.
    bytes[bytes.size() / 2] ^= 0x55;
    // The broken copy keeps the volume's name in a folder of its own, since the mail carries the
    // file name.
    const fs::path broken = dir / "broken" / "attach.7z.001";
    fs::create_directories(broken.parent_path());
    test::WriteFile(broken, bytes);

    // The batch is made by a function so that its rows appear only when the case runs.
    struct TCase {
        const char* what;
        std::function<std::int64_t()> make;
        std::string expected;
    };
    const std::vector<TCase> cases = {
        {"a mail still missing",
         [&] {
             // The batch claims two mails and gets one.
             const auto b = AddReceiveBatch(PackOneMailPerFile, ZipNone, 2);
             AddFetchedMail(b, 1, {in / "data.bin"});
             return b;
         },
         "还有 1 个邮件未下载"},
        {"the .eml gone",
         [&] {
             const auto b = AddReceiveBatch(PackOneMailPerFile, ZipNone, 1);
             // The file goes but its row stays, so the batch looks complete until the saver opens
             // the mail.
             fs::remove(AddFetchedMail(b, 1, {in / "data.bin"}));
             return b;
         },
         "找不到邮件文件"},
        {"bytes changed on the way",
         [&] {
             const auto b = AddReceiveBatch(PackSevenZipVolumes, ZipSevenZip, 1);
             // The bytes are left intact and the digest is replaced by another of the same 64
             // characters, which has the same effect as altered content: the two no longer agree.
             AddFetchedMail(b, 1, {volume}, [&](TLines& lines) {
                 ReplaceAll(lines, Sha256Hex(test::ReadFile(volume)), std::string(64, '0'));
             });
             return b;
         },
         "附件校验失败:   attach.7z.001"},
        {"an older sender's broken volume: the archiver's CRC",
         [&] {
             const auto b = AddReceiveBatch(PackSevenZipVolumes, ZipSevenZip, 1);
             // Without its digest line the broken volume gets past the hash comparison and reaches
             // the archiver, which ends with 7-Zip's code for a fatal error.
             AddFetchedMail(b, 1, {broken}, [](TLines& lines) {
                 lines.erase(
                     std::remove_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("VOSTRELSHA256"); }),
                     lines.end());
             });
             return b;
         },
         "7zip Exit code: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const auto batch = c.make();
        const fs::path out = dir / ("out" + std::to_string(batch));
        fs::create_directories(out);
        EXPECT_FALSE(Save(batch, out));
        EXPECT_TRUE(Logged(c.expected)) << LogText();
        EXPECT_TRUE(Logged("保存附件失败:   第 " + std::to_string(batch) + " 批次")) << LogText();
        // The work folder must go after a failure too, whether the save stopped before or during
        // extraction.
        EXPECT_FALSE(fs::exists(BatchFolder(batch) / "detach"));
    }
    // The mails stay where they were, so the save can be repeated.
    EXPECT_EQ(Count("mailmess", "folderid = 31"), 4);
}

TEST_F(SaveAttach, AMailHoldingMoreFilesThanTheLimitFailsByNameAndOneAtTheLimitSavesWhole) {
    const fs::path in = dir / "in";
    // Named by number (appended: GCC 12 warns wrongly about "f" + text here).
    const auto name = [](int i) { return std::string("f").append(std::to_string(i)); };
    std::vector<test::TTreeFile> tree;
    // The bound is inclusive, so this makes one file more than the limit: f0 up to f followed by
    // MaxFilesPerMail. Each holds its own number as text and can be told from the others.
    for (int i = 0; i <= MaxFilesPerMail; ++i)
        tree.push_back({name(i), 0, std::to_string(i)});
    test::MakeTree(in, tree);
    std::vector<fs::path> files;
    for (const auto& f : tree)
        files.push_back(in / f.path);

    // One file more than a mail may hold: nothing is saved, and the log names the mail.
    auto batch = AddReceiveBatch(PackAllFilesOneMail, ZipNone, 1);
    const fs::path eml = AddFetchedMail(batch, 1, files);
    fs::path out = dir / "over";
    fs::create_directories(out);
    EXPECT_FALSE(Save(batch, out));
    EXPECT_TRUE(Logged("邮件的附件超过上限 (" + std::to_string(MaxFilesPerMail) +
                       " 个), 不能完整保存:   " + eml.string()))
        << LogText();
    // Not even the files within the limit may be written, or a partial result could pass for a
    // whole one.
    EXPECT_TRUE(fs::is_empty(out));

    // With the last file gone the list holds exactly MaxFilesPerMail entries, which must all be
    // saved.
    files.pop_back();
    log.clear();
    batch = AddReceiveBatch(PackAllFilesOneMail, ZipNone, 1);
    AddFetchedMail(batch, 1, files);
    out = dir / "at";
    fs::create_directories(out);
    ASSERT_TRUE(Save(batch, out, false));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), MaxFilesPerMail);
    // The last file is the one a limit off by one would lose, so its content is checked besides
    // the count.
    EXPECT_EQ(test::ReadFile(out / name(MaxFilesPerMail - 1)), std::to_string(MaxFilesPerMail - 1));
}

TEST_F(SaveAttach, AFileMissingFromTheMailOrReplacedByAnotherOfItsNameFailsTheSave) {
    const fs::path in = dir / "in";
    // The first three files hold 5, 4 and 5 bytes, 14 together. The copies of a.txt lie in
    // subfolders because the mail carries the bare file name, which makes them collide when saved.
    test::MakeTree(in, {{"a.txt", 0, "alpha"},
                        {"b.txt", 0, "beta"},
                        {"c.txt", 0, "gamma"},
                        {"other/a.txt", 0, "another alpha"},
                        {"same/a.txt", 0, "alpha"}});
    struct TCase {
        const char* what;
        int pack;
        std::vector<std::vector<fs::path>> mails;
        std::function<void(TLines&)> edit;
        std::string expected; // empty: saved
    };
    const std::vector<TCase> cases = {
        // Named by its mail, with what the mail holds and what it should hold.
        {"a part lost on the way",
         PackAllFilesOneMail,
         {{in / "a.txt", in / "b.txt", in / "c.txt"}},
         DropLastPart,
         "附件不完整:   @/@-1-{"},
        {"two files of one name",
         PackOneMailPerFile,
         {{in / "a.txt"}, {in / "other" / "a.txt"}},
         {},
         "两个不同的附件同名:   a.txt"},
        {"the same file twice", PackOneMailPerFile, {{in / "a.txt"}, {in / "same" / "a.txt"}}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const auto batch = AddReceiveBatch(c.pack, ZipNone, static_cast<int>(c.mails.size()));
        for (std::size_t i = 0; i < c.mails.size(); ++i)
            AddFetchedMail(batch, static_cast<int>(i + 1), c.mails[i], c.edit);
        const fs::path out = dir / ("out" + std::to_string(batch));
        fs::create_directories(out);
        // Equal names fail the save only when the contents differ; the third case sends identical
        // bytes twice and is saved.
        EXPECT_EQ(Save(batch, out), c.expected.empty()) << LogText();
        std::string expected = c.expected;
        // The batch id is not known when the table is written, so "@/@" stands for it. For batch 5
        // the text becomes the batch folder followed by 5-1-{, and it stops at the brace because
        // the GUID is random.
        if (const auto at = expected.find("@/@"); at != std::string::npos)
            expected.replace(at, 3, (BatchFolder(batch) / std::to_string(batch)).string());
        if (!expected.empty()) {
            EXPECT_TRUE(Logged(expected)) << LogText();
        }
        // Of the cases above, only the lost part has an edit. Dropping c.txt leaves 5 + 4 = 9
        // bytes in two files, while the information text still says 14.
        if (c.edit) {
            EXPECT_TRUE(Logged(".eml (2 个文件, 9 Bytes; 邮件信息为 14 Bytes)")) << LogText();
        }
    }
}

TEST_F(SaveAttach, DatesOutsideThePackedStampComeBackInEveryMode) {
    // A packed date of this kind starts at 1980 and ends with 2107, so 1975 and 2110 cannot be
    // held in it. Both times also have an odd second, which its two-second steps could not give
    // back.
    const std::time_t old = ToUnixTime(EncodeDateTime({1975, 6, 1, 12, 0, 1, 0}));
    const std::time_t late = ToUnixTime(EncodeDateTime({2110, 1, 1, 12, 0, 1, 0}));
    const std::time_t now = ToUnixTime(EncodeDateTime({2021, 3, 4, 5, 6, 8, 0}));
    const fs::path in = dir / "in";
    test::MakeTree(in,
                   {{"old.txt", 0, "1975", old}, {"late.bin", 3000, "", late}, {"now.txt", 0, "now", now}});
    const std::vector<std::string> names = {"old.txt", "late.bin", "now.txt"};
    for (const int pack : {PackSevenZipVolumes, PackOneMailPerFile, PackAllFilesOneMail}) {
        SCOPED_TRACE(pack);
        log.clear();
        // Prepared into the store as the new-batch window does.
        TNewBatchInput input;
        input.recipientText = "to@example.org";
        input.subject = "dates";
        input.userName = "from";
        input.domain = "@example.org";
        input.password = "pw";
        input.packMode = pack;
        input.volumeSize = 460800;
        for (const auto& name : names)
            input.rows.push_back({TFileListRow::File, (in / name).string(), 1});
        std::string problem;
        ASSERT_TRUE(CheckInput(input, problem)) << problem;
        TNewBatch sent;
        sent.store = &app;
        FillFromWindow(input, sent);
        // Run writes the batch and its mails into the store; the batch id used below is read after
        // it.
        ASSERT_TRUE(sent.Run([&](const std::string& line) { log.push_back(line); })) << LogText();
        // Each mail as the send queue composes it from its rows, downloaded into a received batch.
        const auto mails = db->SelectOrThrow(
            "select id from mailmess where batchid = " + std::to_string(sent.batchId) + " order by mailseq");
        // The archive type is taken from the prepared batch, because it differs with the packing
        // mode.
        const auto batch = AddReceiveBatch(pack, sent.zipType, static_cast<int>(mails.Size()));
        for (std::size_t i = 0; i < mails.Size(); ++i) {
            TMailMess mail;
            ASSERT_TRUE(mail.Load(app, mails.AsInt64(i, "id")));
            // The text comes from the sender's rows through the real composing code, so whatever
            // the sender adds for such dates is in it; AddFetchedMail would leave that out.
            AddMailFile(batch, mail.mailseq, mail.mailguid, ComposeProgramMail(ProgramMailFromRows(mail)));
        }
        const fs::path out = dir / ("out" + std::to_string(pack));
        fs::create_directories(out);
        ASSERT_TRUE(Save(batch, out)) << LogText();
        const fs::path& saved = out;
        EXPECT_EQ(test::FileTime(saved / "old.txt"), old);
        EXPECT_EQ(test::FileTime(saved / "late.bin"), late);
        // One second of tolerance is for a time rounded to the packed date's steps; the two dates
        // outside its range must be exact.
        EXPECT_LE(std::abs(test::FileTime(saved / "now.txt") - now), 1);
        EXPECT_EQ(test::ReadFile(saved / "late.bin"), test::ReadFile(in / "late.bin"));
    }
}

namespace {

// Sets TZ for the test and gives the old value back.
class TTimeZone {
public:
    // The constructor only remembers; the zone changes with Set. The value is copied because the
    // pointer from getenv may not survive a later setenv.
    TTimeZone() {
        if (const char* tz = std::getenv("TZ"))
            old_ = tz;
    }
    // TZ belongs to the whole process, so it is restored even when an assertion leaves the test
    // early. A variable that was unset is removed and not set to empty text, which would mean UTC.
    ~TTimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    void Set(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> old_;
};

// Reads the time with nanoseconds, where test::FileTime gives whole seconds. If stat fails, the
// failure is recorded and the zeroed time is returned.
timespec ModifiedOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

} // namespace

// Files sent as they are come back with their modification time to the nanosecond, however far apart
// the time zones of sender and receiver: the packed date alone is local time in steps of two seconds.
TEST_F(SaveAttach, FilesSentAsTheyAreKeepTheirExactTimeAcrossTimeZones) {
    TTimeZone zone;
    const fs::path in = dir / "in";
    // Seconds may be negative while nanoseconds count forward from them: {-1, 500000000} is half a
    // second before 1970 began.
    const std::vector<std::pair<std::string, timespec>> files = {
        {"odd.txt", {1614834367, 123456789}},  // 2021-03-04 05:06:07.123456789 UTC
        {"even.bin", {1614834368, 999999999}}, // the last nanosecond before an odd second
        {"old.txt", {-1, 500000000}},          // before 1980: AT travels beside it too
    };
    for (const auto& [name, time] : files) {
        // The content is the name itself, so odd.txt is 7 bytes long; the expected attachment
        // information below relies on that size.
        test::WriteFile(in / name, name);
        // The first entry is the access time, left as it is; the second is the modification time.
        const timespec times[2] = {{0, UTIME_OMIT}, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, (in / name).c_str(), times, 0), 0);
    }
    for (const int pack : {PackOneMailPerFile, PackAllFilesOneMail}) {
        SCOPED_TRACE(pack);
        // POSIX writes the offset with its sign reversed: CST-8 is ahead of UTC and EST5 behind.
        // For odd.txt the sender's clock shows 13:06:07; read as local time by the receiver, that
        // would be 18:06 UTC, 13 hours late.
        zone.Set("CST-8"); // the sender, eight hours east of UTC
        log.clear();
        TNewBatchInput input;
        input.recipientText = "to@example.org";
        input.subject = "times";
        input.userName = "from";
        input.domain = "@example.org";
        input.password = "pw";
        input.packMode = pack;
        for (const auto& [name, time] : files)
            input.rows.push_back({TFileListRow::File, (in / name).string(), 1});
        std::string problem;
        ASSERT_TRUE(CheckInput(input, problem)) << problem;
        TNewBatch sent;
        sent.store = &app;
        FillFromWindow(input, sent);
        ASSERT_TRUE(sent.Run([&](const std::string& line) { log.push_back(line); })) << LogText();
        const auto mails = db->SelectOrThrow(
            "select id from mailmess where batchid = " + std::to_string(sent.batchId) + " order by mailseq");
        const auto batch = AddReceiveBatch(pack, sent.zipType, static_cast<int>(mails.Size()));
        std::string all;
        for (std::size_t i = 0; i < mails.Size(); ++i) {
            TMailMess mail;
            ASSERT_TRUE(mail.Load(app, mails.AsInt64(i, "id")));
            const std::string text = ComposeProgramMail(ProgramMailFromRows(mail));
            // The texts are joined so that the header checks below work the same for three mails
            // and for one.
            all += text;
            AddMailFile(batch, mail.mailseq, mail.mailguid, text);
        }
        // The line breaks on both sides make sure this is a whole header line. The time is in UTC,
        // so it reads the same in any zone.
        EXPECT_NE(all.find("\r\nVOSTRELMTIME: 2021-03-04T05:06:07.123456789Z\r\n"), std::string::npos);
        // The packed date stays what readers that know only it expect: the sender's local time. odd.txt
        // is the first file of its mail in both modes.
        const std::string odd =
            BuildAttachmentInfoText(TAttachInfo{ZipNone, 7, PackedFileDate(1614834367), std::nullopt}, 1);
        EXPECT_NE(all.find("VOSTRELAINFO: " + odd), std::string::npos) << all.substr(0, 2000);

        // The zone may change only now: PackedFileDate above works in local time and had to run in
        // the sender's zone.
        zone.Set("EST5"); // the receiver, five hours west
        const fs::path out = dir / ("out" + std::to_string(pack));
        fs::create_directories(out);
        ASSERT_TRUE(Save(batch, out)) << LogText();
        for (const auto& [name, time] : files) {
            const timespec saved = ModifiedOf(out / name);
            // Seconds and nanoseconds are compared separately and without tolerance, so a time
            // taken from the packed date would fail.
            EXPECT_EQ(saved.tv_sec, time.tv_sec) << name;
            EXPECT_EQ(saved.tv_nsec, time.tv_nsec) << name;
        }
    }
}

} // namespace vr
