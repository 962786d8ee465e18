// Saving a downloaded batch from .eml files made by the program's own mail layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../store/storefixture.h"
#include "base/tdatetime.h"
#include "batch/maillayout.h"
#include "batch/zunprocesstalk.h"
#include "filetree.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "receive/saveattachthread.h"
#include "store/mailcore.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

class SaveAttach : public test::StoreTest {
protected:
    std::vector<std::string> log;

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
        mail.BatchGuid = NewGuid();
        mail.MailGuid = NewGuid();
        for (const auto& f : files)
            mail.Attachments.push_back({f.string(), NewGuid(),
                                        TAttachInfo{ZipNone, static_cast<std::int32_t>(fs::file_size(f)),
                                                    PackedFileDate(test::FileTime(f))}});
        TMimeMessage message;
        BuildProgramMail(mail, message);
        if (edit)
            edit(message.Lines);
        const std::string name =
            std::to_string(batchId) + "-" + std::to_string(seq) + "-" + mail.MailGuid + ".eml";
        fs::create_directories(BatchFolder(batchId));
        SaveLinesToFile((BatchFolder(batchId) / name).string(), message.Lines);
        db->InsertRow("mailmess", TDbRow()
                                      .SetInt("batchid", batchId)
                                      .SetText("batchguid", BatchGuid(batchId))
                                      .SetInt("batchtype", BatchTypeReceive)
                                      .SetInt("folderid", FolderDownloaded)
                                      .SetInt("mailseq", seq)
                                      .SetText("mailguid", mail.MailGuid)
                                      .SetText("messfilename", name));
        return BatchFolder(batchId) / name;
    }

    bool Save(std::int64_t batchId, const fs::path& target) {
        TLoopDispatcher ui;
        TSaveAttachThread saver(app, ui, batchId, target.string());
        saver.ClosingPauseMs = 0;
        saver.Handlers.onLog = [this](const std::string& line) { log.push_back(line); };
        EXPECT_TRUE(saver.Start());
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

void ReplaceAll(TLines& lines, const std::string& from, const std::string& to) {
    for (auto& l : lines)
        for (std::size_t at = l.find(from); at != std::string::npos; at = l.find(from, at + to.size()))
            l.replace(at, from.size(), to);
}

} // namespace

TEST_F(SaveAttach, VolumesOfThreeMailsAreExtractedOnceAndTheWorkFolderGoes) {
    const fs::path in = dir / "in";
    test::MakeTree(
        in, {{"tree/a/b/深 层 file.bin", 70000}, {"tree/空.txt", 0, ""}, {"tree/top.txt", 0, "top\n"}});
    const fs::path volumes = dir / "volumes";
    fs::create_directories(volumes);
    const int status = RunArchiver(BuildPackCommand(FindArchiver(""), 30000, volumes.string(),
                                                    ArchiveBaseName, {(in / "tree").string()}, {}),
                                   [](const std::string&) {});
    ASSERT_EQ(status, 0);
    std::vector<fs::path> parts;
    for (const auto& e : fs::directory_iterator(volumes))
        parts.push_back(e.path());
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
    EXPECT_TRUE(Logged("解压缩附件:   attach.7z.001"));
    EXPECT_TRUE(Logged("7zip Exit code: 0"));
    EXPECT_FALSE(fs::exists(BatchFolder(batch) / "detach"));
    for (const auto& eml : emls)
        EXPECT_TRUE(fs::exists(eml));
}

TEST_F(SaveAttach, FilesSentAsTheyAreGoStraightToTheFolderWithTheirTimes) {
    const std::time_t stamp = ToUnixTime(EncodeDateTime({2021, 3, 4, 5, 6, 8, 0}));
    const fs::path in = dir / "in";
    test::MakeTree(
        in, {{"文件 one.bin", 4000, "", stamp}, {"empty", 0, "", stamp - 3600}, {"b c.txt", 0, "x", stamp}});
    const std::vector<fs::path> files = {in / "文件 one.bin", in / "empty", in / "b c.txt"};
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
            EXPECT_FALSE(Logged("7zip"));
        }
    }
}

TEST_F(SaveAttach, APartWithoutThePrivateHeaderIsLeftOut) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"ours.txt", 0, "ours"}, {"foreign.txt", 0, "foreign"}});
    const auto batch = AddReceiveBatch(PackAllFilesOneMail, ZipNone, 1);
    AddFetchedMail(batch, 1, {in / "ours.txt", in / "foreign.txt"}, [](TLines& lines) {
        // The second attachment's own headers lose their private lines, as in a mail of another program.
        int seen = 0;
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
    test::MakeTree(in, {{"HOSTILE", 0, "payload"}});
    struct TCase {
        std::string name;
        bool saved;
        std::string as;
    };
    const std::vector<TCase> cases = {
        {"../../escape.txt", true, "escape.txt"},
        {"..\\\\..\\\\back.txt", true, "back.txt"},
        {"/etc/abs.txt", true, "abs.txt"},
        {"..", false, ""},
        {".", false, ""},
        {"a\x01"
         "b",
         false, ""},
        {"sub/..", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const auto batch = AddReceiveBatch(PackAllFilesOneMail, ZipNone, 1);
        AddFetchedMail(batch, 1, {in / "HOSTILE"},
                       [&](TLines& lines) { ReplaceAll(lines, "HOSTILE", c.name); });
        const fs::path out = dir / ("out" + std::to_string(batch)) / "inner";
        fs::create_directories(out);
        EXPECT_EQ(Save(batch, out), c.saved) << LogText();
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(out.parent_path()))
            found.push_back(fs::relative(e.path(), out.parent_path()).generic_string());
        if (c.saved)
            EXPECT_EQ(found, (std::vector<std::string>{"inner", "inner/" + c.as}));
        else {
            EXPECT_EQ(found, std::vector<std::string>{"inner"});
            EXPECT_TRUE(Logged("拒绝不安全的附件名")) << LogText();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

TEST_F(SaveAttach, AFailedSaveSaysSoAndKeepsTheMails) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"data.bin", 5000}});
    const fs::path volumes = dir / "volumes";
    fs::create_directories(volumes);
    ASSERT_EQ(RunArchiver(BuildPackCommand(FindArchiver(""), 1048576, volumes.string(), ArchiveBaseName, {},
                                           {(in / "data.bin").string()}),
                          [](const std::string&) {}),
              0);
    const fs::path volume = volumes / "attach.7z.001";
    std::string bytes = test::ReadFile(volume);
    bytes[bytes.size() / 2] ^= 0x55;
    const fs::path broken = dir / "broken" / "attach.7z.001";
    fs::create_directories(broken.parent_path());
    test::WriteFile(broken, bytes);

    struct TCase {
        const char* what;
        std::function<std::int64_t()> make;
        std::string expected;
    };
    const std::vector<TCase> cases = {
        {"a mail still missing",
         [&] {
             const auto b = AddReceiveBatch(PackOneMailPerFile, ZipNone, 2);
             AddFetchedMail(b, 1, {in / "data.bin"});
             return b;
         },
         "还有 1 个邮件未下载"},
        {"the .eml gone",
         [&] {
             const auto b = AddReceiveBatch(PackOneMailPerFile, ZipNone, 1);
             fs::remove(AddFetchedMail(b, 1, {in / "data.bin"}));
             return b;
         },
         "找不到邮件文件"},
        {"bytes changed on the way",
         [&] {
             const auto b = AddReceiveBatch(PackSevenZipVolumes, ZipSevenZip, 1);
             AddFetchedMail(b, 1, {volume}, [&](TLines& lines) {
                 ReplaceAll(lines, Sha256Hex(test::ReadFile(volume)), std::string(64, '0'));
             });
             return b;
         },
         "附件校验失败:   attach.7z.001"},
        {"an older sender's broken volume: the archiver's CRC",
         [&] {
             const auto b = AddReceiveBatch(PackSevenZipVolumes, ZipSevenZip, 1);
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
        EXPECT_TRUE(Logged("保存附件失败:   " + std::to_string(batch))) << LogText();
        EXPECT_FALSE(fs::exists(BatchFolder(batch) / "detach"));
    }
    // The mails stay where they were, so the save can be repeated.
    EXPECT_EQ(Count("mailmess", "folderid = 31"), 4);
}

} // namespace vr
