// The fetch queue and the saving of a batch against the local Dovecot: mails in the program's layout are
// put into the mailbox, listed and queued through the server mailbox's jobs, fetched and saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <csignal>
#include <sys/types.h>

#include "app/vrapp.h"
#include "base/tdatetime.h"
#include "base/textutil.h"
#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "batch/zunprocesstalk.h"
#include "filetree.h"
#include "linkemu.h"
#include "mail/mailinfo.h"
#include "mailboxprobe.h"
#include "receive/mailfetchthread.h"
#include "receive/saveattachthread.h"
#include "server/imapjobs.h"
#include "signin/desktopkeyring.h"
#include "store/dbaccess.h"
#include "store/mailcache.h"
#include "store/mailcore.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

// One sent batch: its mails in the program's layout, as the sender's send queue composes them.
struct TSentBatch {
    std::int32_t id = 0;
    std::string guid = NewGuid();
    std::vector<std::string> mails; // whole mails, CR LF
};

TSentBatch ComposeBatch(int pack, const std::vector<std::vector<fs::path>>& mailFiles,
                        const std::string& subject) {
    TSentBatch batch;
    batch.id = static_cast<std::int32_t>(std::random_device{}() % 1000000) + 1;
    std::int64_t total = 0;
    for (const auto& files : mailFiles)
        for (const auto& f : files)
            total += static_cast<std::int64_t>(fs::file_size(f));
    const int count = static_cast<int>(mailFiles.size());
    for (int seq = 1; seq <= count; ++seq) {
        TProgramMail mail;
        mail.Sender = test::ServerSetting("VOSTREL_TEST_USER1");
        mail.Recipients = {test::ServerSetting("VOSTREL_TEST_USER2")};
        const std::string prefix = MakeSubjectPrefix(seq, count);
        mail.Subject = prefix + subject;
        mail.BodyLines = {"正文 of " + subject};
        mail.BatchGuid = batch.guid;
        mail.MailGuid = NewGuid();
        std::int64_t size = 0;
        for (const auto& f : mailFiles[static_cast<std::size_t>(seq - 1)]) {
            const auto n = static_cast<std::int32_t>(fs::file_size(f));
            size += n;
            mail.Attachments.push_back({f.string(), NewGuid(),
                                        TAttachInfo{pack == PackSevenZipVolumes ? ZipSevenZip : ZipNone, n,
                                                    PackedFileDate(test::FileTime(f))}});
        }
        mail.Info = {batch.id,
                     pack,
                     pack == PackSevenZipVolumes ? ZipSevenZip : ZipNone,
                     count,
                     seq,
                     static_cast<std::int32_t>(prefix.size()),
                     static_cast<std::int32_t>(size),
                     total,
                     total};
        TMimeMessage message;
        BuildProgramMail(mail, message);
        batch.mails.push_back(LinesToText(message.Lines));
    }
    return batch;
}

// Runs the worker to its end; a fault that would keep it running fails the test after `seconds` instead
// of hanging it.
bool RunToEnd(TLoopDispatcher& ui, TWorker& worker, int seconds) {
    const std::int64_t deadline = TickCountMs() + seconds * 1000LL;
    EXPECT_TRUE(worker.Start());
    ui.RunUntil([&] { return !worker.Running() || TickCountMs() > deadline; });
    const bool ended = !worker.Running();
    if (!ended) {
        ADD_FAILURE() << "still running after " << seconds << " s";
        worker.RequestStop();
        ui.RunUntil([&] { return !worker.Running(); });
    }
    worker.Wait();
    ui.RunPending();
    return ended && worker.Result();
}

class FetchQueue : public testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;
    TLoopDispatcher ui;
    std::vector<std::string> log;
    std::string user = test::ServerSetting("VOSTREL_TEST_USER2");
    std::string password = test::ServerSetting("VOSTREL_TEST_PASSWORD2");
    std::string token = test::Token();

    void SetUp() override {
        if (user.empty())
            GTEST_FAIL() << "no server settings (run the test through ctest)";
        test::UseServerSettings();
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
    }

    // Lists the mailbox's INBOX into the cache and queues the batch; the local batch id.
    std::int64_t ListAndQueue(const TSentBatch& batch) {
        test::TMailbox box(2);
        TGetFolders folders(ui, app, nullptr);
        folders.SetImap(box.imap);
        folders.Execute();
        StoreFolders(*app.Connection(), user, folders);
        TMailFolderCacheData inbox;
        for (const auto& f : folders.Folders) {
            if (f.foldertype == FolderTypeInbox) {
                EXPECT_TRUE(inbox.Find(*app.Connection(), user, ServerTypeGmail, f.foldernameimap));
            }
        }
        TFolderList list(ui, app, nullptr, inbox);
        list.SetImap(box.imap);
        list.Execute();
        EXPECT_TRUE(list.Listed);
        // Dovecot offers COMPRESS=DEFLATE: the headers the batch is queued from came compressed.
        EXPECT_TRUE(box.imap.Sock.Deflating());
        QueueServerBatch(app, inbox.id, batch.guid, batch.id, user, password);
        std::vector<TCacheMailInfo> cached;
        LoadCachedBatchMails(*app.Connection(), inbox.id, batch.guid, batch.id, cached);
        std::int64_t localId = 0;
        std::string localGuid;
        EXPECT_FALSE(cached.empty());
        if (cached.empty() || !FindLocalBatch(*app.Connection(), cached.front(), localId, localGuid)) {
            ADD_FAILURE() << "batch not queued";
        }
        return localId;
    }

    void Attach(TWorker& worker) {
        worker.Handlers.onLog = [this](const std::string& line) { log.push_back(line); };
    }
    bool Fetch() {
        TMailFetchThread fetcher(app, ui);
        Attach(fetcher);
        return RunToEnd(ui, fetcher, 120);
    }
    bool Save(std::int64_t batchId, const fs::path& target) {
        fs::create_directories(target);
        TSaveAttachThread saver(app, ui, batchId, target.string());
        saver.ClosingPauseMs = 0;
        Attach(saver);
        return RunToEnd(ui, saver, 120);
    }
    std::int32_t Int(const std::string& sql) {
        std::int32_t v = -1;
        GetValueInt(*app.Connection(), sql, v);
        return v;
    }
    std::string LogText() const {
        std::string all;
        for (const auto& l : log)
            all += l + "\n";
        return all;
    }
    bool Logged(const std::string& text) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
};

// The files of a round trip: a nested tree for the archiver, flat files for the modes without it.
// Names with Chinese and spaces, an empty file, a file of exactly one volume, a 12 MiB file, binary
// and text files; times on even seconds, as the packed date stamp holds them, but for two dates it
// cannot hold (before 1980, after 2107), which come back as they were.
constexpr std::int64_t VolumeSize = 1048576;
constexpr std::time_t Stamp = 1700000000;

std::vector<test::TTreeFile> TreeFor(int pack) {
    const std::string folder = pack == PackSevenZipVolumes ? "树 tree/子 目录/" : "";
    const std::time_t before1980 = ToUnixTime(EncodeDateTime({1975, 6, 1, 12, 0, 1, 0}));
    const std::time_t after2107 = ToUnixTime(EncodeDateTime({2110, 1, 1, 12, 0, 1, 0}));
    return {{folder + "文件 名.bin", 70000, "", after2107},
            {folder + "empty", 0, "", before1980},
            {folder + "one volume.bin", static_cast<std::size_t>(VolumeSize), "", Stamp - 7200},
            {(pack == PackSevenZipVolumes ? "树 tree/" : "") + std::string("big.bin"), 12 << 20, "", Stamp},
            {"text.txt", 0, "line one\nline two\n", Stamp + 2}};
}

// A program folder of its own: the command, its store, its working folders.
class TProgramFolder {
public:
    explicit TProgramFolder(fs::path path) : path_(std::move(path)) {
        test::MakeStore(path_);
        fs::copy_file(test::ProgramHome() / "vostrel-cli", path_ / "vostrel-cli");
    }
    // Runs the command with `args` in the program folder; a command that hangs is interrupted (as by
    // Ctrl-C) after `seconds`.
    test::TRun Run(const std::string& args, int seconds = 240) const {
        return test::RunCommand("cd '" + path_.string() + "' && timeout -s INT " + std::to_string(seconds) +
                                " ./vostrel-cli " + args + " </dev/null 2>&1");
    }
    // Starts the command with `args` in the background, its output into `log`; its process id.
    pid_t Start(const std::string& args, const fs::path& log) const {
        const test::TRun r = test::RunCommand("cd '" + path_.string() + "' && (./vostrel-cli " + args +
                                              " >'" + log.string() + "' 2>&1 </dev/null & echo $!)");
        return static_cast<pid_t>(std::stol(r.output));
    }
    test::TRun Server(int user, const std::string& args) const {
        const auto n = std::to_string(user);
        return Run("server --user " + test::ServerSetting("VOSTREL_TEST_USER" + n) +
                   " --password-env VOSTREL_TEST_PASSWORD" + n + " " + args);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The guid of the batch whose subject holds `subject` once all its mails are in user 2's INBOX; delivery
// runs behind the SMTP session, so the list is asked again until then.
std::string WaitForCompleteBatch(const TProgramFolder& receiver, const std::string& subject) {
    const std::int64_t deadline = TickCountMs() + 120000;
    std::string output;
    while (TickCountMs() < deadline) {
        output = receiver.Server(2, "batches INBOX").output;
        for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = output.substr(at, end - at);
            if (line.find(" complete ") != std::string::npos && line.find(subject) != std::string::npos)
                return line.substr(0, line.find(' '));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "the batch never came whole: " << output;
    return {};
}

// The batch rows of the program folder that still hold a password (a cipher text or a reference).
int StoredPasswords(const TProgramFolder& folder) {
    TDbConnection db((folder.Path() / "db" / "vostrel.db").string());
    std::int32_t count = -1;
    GetValueInt(db, "select count(*) from mailbatch where coalesce(mactpwd, '') <> ''", count);
    return count;
}

// Every byte of the program folder's store files.
std::string StoreBytes(const TProgramFolder& folder) {
    std::string all;
    for (const auto& e : fs::directory_iterator(folder.Path() / "db"))
        all += test::ReadFile(e.path());
    return all;
}

// The mails of `subject` in user 2's INBOX, once every one of `count` has arrived (or two minutes went by);
// a little longer is waited for any extra copy still on its way.
std::size_t MailsInInbox(const std::string& subject, std::size_t count) {
    const std::int64_t deadline = TickCountMs() + 120000;
    std::size_t found = 0;
    while ((found = test::TMailbox(2).Find("INBOX", subject).size()) < count && TickCountMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return test::TMailbox(2).Find("INBOX", subject).size();
}

std::int64_t CountLines(const std::string& text, const std::string& prefix) {
    std::int64_t n = 0;
    for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size())
        n += at == 0 || text[at - 1] == '\n';
    return n;
}

std::int64_t StoreCount(const TProgramFolder& program, const std::string& sql) {
    TDbConnection db((program.Path() / "db" / "vostrel.db").string());
    std::int32_t n = -1;
    GetValueInt(db, sql, n);
    return n;
}

// Starts `args` in `program` through `link`, waits until `open` connections are up and `bytes` went
// over the link (from the program when `up`), then sends Ctrl-C: the milliseconds until the link had
// no connection open. The command has ended by then or the test fails.
std::int64_t StopMidway(const TProgramFolder& program, const std::string& args,
                        const bench::TLinkEmulator& link, int open, std::int64_t bytes, bool up,
                        const fs::path& log) {
    const pid_t pid = program.Start(args, log);
    const std::int64_t deadline = TickCountMs() + 60000;
    while ((link.Open() < open || (up ? link.BytesUp() : link.BytesDown()) < bytes) &&
           TickCountMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    const std::int64_t start = TickCountMs();
    while (link.Open() > 0 && TickCountMs() - start < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::int64_t ended = TickCountMs() - start;
    while (::kill(pid, 0) == 0 && TickCountMs() - start < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(pid, 0), 0) << "the command still runs";
    return ended;
}

// Twelve volumes of a batch made by the command line, ready to send: the sender's and the receiver's
// program folders and the subject.
struct TTwelveVolumes {
    explicit TTwelveVolumes(const fs::path& dir)
        : in(dir / "in"), sender(dir / "sender"), receiver(dir / "receiver"),
          subject("lanes " + test::Token()) {
        // Random bytes do not shrink: 11.5 volumes of 450K make twelve.
        test::MakeTree(in, {{"data.bin", 460800 * 23 / 2}});
        const test::TRun r = sender.Run("new --from " + test::ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                                        test::ServerSetting("VOSTREL_TEST_USER2") + " --subject '" + subject +
                                        "' --mode 7z --volume 450K --password-env VOSTREL_TEST_PASSWORD1 '" +
                                        (in / "data.bin").string() + "'");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(StoreCount(sender, "select count(*) from mailmess where folderid = 10"), 12);
    }
    // Queues the batch on the receiving side once it is whole in the mailbox; its local id.
    std::string Queue() const {
        const std::string guid = WaitForCompleteBatch(receiver, subject);
        const test::TRun r = receiver.Server(2, "queue INBOX " + guid);
        EXPECT_EQ(r.status, 0) << r.output;
        const auto at = r.output.rfind("batch ");
        return at == std::string::npos ? std::string()
                                       : r.output.substr(at + 6, r.output.find('\n', at) - at - 6);
    }
    // Saves the fetched batch and compares it with what was sent.
    void SaveAndCompare(const std::string& batch, const fs::path& out) const {
        const test::TRun r = receiver.Run("save " + batch + " '" + out.string() + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(test::CompareTrees(in, out, true), std::vector<std::string>{}) << r.output;
    }
    fs::path in;
    TProgramFolder sender, receiver;
    std::string subject;
};

// A link to `setting`'s server that cuts the connections `cut` after `bytes` (up for SMTP, down for IMAP).
std::unique_ptr<bench::TLinkEmulator> CuttingLink(const std::string& setting, std::vector<int> cut,
                                                  std::int64_t bytes, bench::TLinkShape shape = {}) {
    const bool up = setting == "SMTP";
    auto link = std::make_unique<bench::TLinkEmulator>(
        test::ServerSetting("VOSTREL_" + setting + "_HOST"),
        std::stoi(test::ServerSetting("VOSTREL_" + setting + "_PORT")), shape, [=](int connection) {
            if (std::find(cut.begin(), cut.end(), connection) == cut.end())
                return bench::TLinkCut{};
            return up ? bench::TLinkCut{.upAfter = bytes} : bench::TLinkCut{.downAfter = bytes};
        });
    setenv(("VOSTREL_" + setting + "_PORT").c_str(), std::to_string(link->Port()).c_str(), 1);
    return link;
}

class Lanes : public testing::Test {
protected:
    void SetUp() override {
        if (test::ServerSetting("VOSTREL_TEST_USER1").empty())
            GTEST_FAIL() << "no server settings (run the test through ctest)";
        test::UseServerSettings();
    }
    void TearDown() override { test::UseServerSettings(); }
    test::TTempDir dir;
};

// Twelve volumes sent over three sessions and fetched over four connections through a link that cuts
// two of each in the middle of a mail: every mail reaches the mailbox once, is fetched once, and the
// file comes back as it was.
TEST_F(Lanes, TwelveVolumesGoOutAndComeBackOverSeveralCutConnections) {
    const TTwelveVolumes batch(dir.Path());
    {
        const auto smtp = CuttingLink("SMTP", {0, 2}, 200000);
        const test::TRun r = batch.sender.Run("send --connections 3");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(smtp->Cuts(), 2) << r.output;
        EXPECT_GE(CountLines(r.output, "已登录:   "), 3) << r.output;
        EXPECT_EQ(CountLines(r.output, "已发送邮件:   "), 12) << r.output;
    }
    test::UseServerSettings();
    EXPECT_EQ(MailsInInbox(batch.subject, 12), 12u);
    const std::string id = batch.Queue();
    ASSERT_FALSE(id.empty());
    {
        const auto imap = CuttingLink("IMAP", {0, 2}, 250000);
        const test::TRun r = batch.receiver.Run("fetch --connections 4");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(imap->Cuts(), 2) << r.output;
        EXPECT_GE(CountLines(r.output, "已登录:   "), 4) << r.output;
        EXPECT_EQ(CountLines(r.output, "已下载邮件:   "), 12) << r.output;
        EXPECT_NE(r.output.find("没有需要接收的邮件\n"), std::string::npos) << r.output;
    }
    test::UseServerSettings();
    EXPECT_EQ(
        StoreCount(batch.receiver, "select count(*) from mailmess where folderid = 31 and batchid = " + id),
        12);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(batch.receiver.Path() / "working" / "inbox" / id)) {
        EXPECT_EQ(e.path().extension(), MailFileExt) << e.path();
        ++files;
    }
    EXPECT_EQ(files, 12u);
    batch.SaveAndCompare(id, dir / "out");
}

// Ctrl-C in the middle of a send over three sessions and of a fetch over four connections on a slow
// link: every connection ends within a second, what was not done stays queued, and the next run
// finishes it without a second copy.
TEST_F(Lanes, AStopEndsEveryConnectionAtOnceAndTheNextRunFinishes) {
    const TTwelveVolumes batch(dir.Path());
    // About three seconds a volume on each connection.
    const bench::TLinkShape slow{.delayMs = 20, .connectionBytesPerSecond = 200000, .totalBytesPerSecond = 0};
    {
        const auto smtp = CuttingLink("SMTP", {}, 0, slow);
        EXPECT_LT(StopMidway(batch.sender, "send --connections 3", *smtp, 3, 600000, true, dir / "send.log"),
                  1000)
            << test::ReadFile(dir / "send.log");
    }
    test::UseServerSettings();
    const std::int64_t left = StoreCount(batch.sender, "select count(*) from mailmess where folderid = 10");
    EXPECT_GT(left, 0);
    test::TRun r = batch.sender.Run("send");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(MailsInInbox(batch.subject, 12), 12u);

    const std::string id = batch.Queue();
    ASSERT_FALSE(id.empty());
    {
        const auto imap = CuttingLink("IMAP", {}, 0, slow);
        EXPECT_LT(
            StopMidway(batch.receiver, "fetch --connections 4", *imap, 4, 800000, false, dir / "fetch.log"),
            1000)
            << test::ReadFile(dir / "fetch.log");
    }
    test::UseServerSettings();
    const std::string where = " from mailmess where batchid = " + id;
    EXPECT_GT(StoreCount(batch.receiver, "select count(*)" + where + " and folderid = 30"), 0);
    // No half mail under a whole mail's name: every .eml file there is one the store counts as fetched.
    std::int64_t whole = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(batch.receiver.Path() / "working" / "inbox" / id, ec))
        whole += e.path().extension() == MailFileExt;
    EXPECT_EQ(whole, StoreCount(batch.receiver, "select count(*)" + where + " and folderid = 31"));
    r = batch.receiver.Run("fetch");
    ASSERT_EQ(r.status, 0) << r.output;
    batch.SaveAndCompare(id, dir / "out");
}

// The daily number counts the mails of every session: three sessions at a limit of two send two mails,
// not one each, and the command ends with the status of a paused queue.
TEST_F(Lanes, TheDailyNumberCountsEverySession) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"a.bin", 3000}, {"b.bin", 3000}, {"c.bin", 3000}, {"d.bin", 3000}, {"e.bin", 3000}});
    const TProgramFolder sender(dir / "sender");
    {
        TDbConnection db((sender.Path() / "db" / "vostrel.db").string());
        ASSERT_TRUE(SetSettingInt(db, CfgDailySendLimit, 2));
    }
    std::string paths;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"})
        paths += " '" + (in / name).string() + "'";
    test::TRun r =
        sender.Run("new --from " + test::ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                   test::ServerSetting("VOSTREL_TEST_USER2") + " --subject 'daily " + test::Token() +
                   "' --mode per-file --password-env VOSTREL_TEST_PASSWORD1" + paths);
    ASSERT_EQ(r.status, 0) << r.output;
    r = sender.Run("send --connections 3");
    EXPECT_EQ(r.status, 75) << r.output;
    EXPECT_EQ(CountLines(r.output, "已发送邮件:   "), 2) << r.output;
    EXPECT_EQ(StoreCount(sender, "select count(*) from mailmess where folderid = 11"), 2);
    EXPECT_EQ(StoreCount(sender, "select count(*) from mailmess where folderid = 10"), 3);
}

struct TRoundTripCase {
    int pack;
    const char* mode; // as `vostrel-cli new --mode` takes it
};

class RoundTrip : public testing::TestWithParam<TRoundTripCase> {};

} // namespace

// Sent by one account with its own program folder, fetched and saved by the other with another: what
// comes back rests on nothing but the mails on the server.
TEST_P(RoundTrip, EveryFileComesBackByteForByteThroughTheCommandLine) {
    if (test::ServerSetting("VOSTREL_TEST_USER1").empty())
        GTEST_FAIL() << "no server settings (run the test through ctest)";
    test::UseServerSettings();
    const int pack = GetParam().pack;
    test::TTempDir dir;
    const fs::path in = dir / "in";
    test::MakeTree(in, TreeFor(pack));
    std::string paths;
    if (pack == PackSevenZipVolumes)
        paths = "'" + (in / "树 tree").string() + "' '" + (in / "text.txt").string() + "'";
    else
        for (const auto& f : TreeFor(pack))
            paths += " '" + (in / f.path).string() + "'";
    const std::string subject = "round trip " + test::Token();
    const TProgramFolder sender(dir / "sender");
    const TProgramFolder receiver(dir / "receiver");

    auto r = sender.Run("new --from " + test::ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                        test::ServerSetting("VOSTREL_TEST_USER2") + " --subject '" + subject + "' --mode " +
                        GetParam().mode + " --volume 1M --password-env VOSTREL_TEST_PASSWORD1 " + paths);
    ASSERT_EQ(r.status, 0) << r.output;
    r = sender.Run("send");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(StoredPasswords(sender), 0) << "the password stayed after the last mail was sent";

    r = receiver.Server(2, "list INBOX");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string guid = WaitForCompleteBatch(receiver, subject);
    ASSERT_FALSE(guid.empty());
    r = receiver.Server(2, "queue INBOX " + guid);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto at = r.output.rfind("batch ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string batch = r.output.substr(at + 6, r.output.find('\n', at) - at - 6);

    r = receiver.Run("fetch");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("已下载邮件:   [1/"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("没有需要接收的邮件\n"), std::string::npos) << r.output;
    {
        // Shown as downloaded with its done time, every mail in the downloaded folder.
        TDbConnection db((receiver.Path() / "db" / "vostrel.db").string());
        std::int32_t done = -1, left = -1;
        GetValueInt(db, "select count(*) from mailbatch where donetime > 0 and id = " + batch, done);
        GetValueInt(db, "select count(*) from mailmess where folderid <> 31 and batchid = " + batch, left);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(left, 0);
    }
    EXPECT_EQ(StoredPasswords(receiver), 0) << "the password stayed after the last mail was fetched";

    r = receiver.Run("save " + batch + " '" + (dir / "out").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::CompareTrees(in, dir / "out", true), std::vector<std::string>{}) << r.output;
    EXPECT_FALSE(fs::exists(receiver.Path() / "working" / "inbox" / batch / "detach"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip,
                         testing::Values(TRoundTripCase{PackSevenZipVolumes, "7z"},
                                         TRoundTripCase{PackOneMailPerFile, "per-file"},
                                         TRoundTripCase{PackAllFilesOneMail, "one-mail"}),
                         [](const auto& param) { return std::to_string(param.param.pack); });

// Both program folders keep passwords in the desktop keyring (tests/support/inkeyring.sh gives the test
// one of its own): each password is there, and not in the store, from new and queue until the last mail
// of its batch is sent or fetched.
TEST(KeyringRoundTrip, EachPasswordStaysInTheKeyringUntilItsBatchsLastMail) {
    if (!std::getenv("VOSTREL_TEST_KEYRING"))
        GTEST_SKIP() << "needs tests/support/inkeyring.sh";
    if (test::ServerSetting("VOSTREL_TEST_USER1").empty())
        GTEST_FAIL() << "no server settings (run the test through ctest)";
    test::UseServerSettings();
    test::TTempDir dir;
    test::WriteFile(dir / "in" / "random.bin", test::RandomBytes(300000, 7));
    const std::string subject = "keyring round trip " + test::Token();
    const TProgramFolder sender(dir / "sender");
    const TProgramFolder receiver(dir / "receiver");
    for (const TProgramFolder* folder : {&sender, &receiver})
        ASSERT_EQ(folder->Run("account passwords keyring").status, 0);
    TDesktopKeyring keyring;
    const auto kept = [&](int user) {
        std::string error;
        return keyring.Find(LowerAscii(test::ServerSetting("VOSTREL_TEST_USER" + std::to_string(user))),
                            SecretPassword, error);
    };
    const std::string password1 = test::ServerSetting("VOSTREL_TEST_PASSWORD1");
    const std::string password2 = test::ServerSetting("VOSTREL_TEST_PASSWORD2");

    auto r = sender.Run("new --from " + test::ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                        test::ServerSetting("VOSTREL_TEST_USER2") + " --subject '" + subject +
                        "' --mode one-mail --password-env VOSTREL_TEST_PASSWORD1 '" +
                        (dir / "in" / "random.bin").string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kept(1).value_or(""), password1);
    EXPECT_EQ(StoreBytes(sender).find(password1), std::string::npos);
    r = sender.Run("send");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(kept(1).has_value());
    EXPECT_EQ(StoredPasswords(sender), 0);

    const std::string guid = WaitForCompleteBatch(receiver, subject);
    ASSERT_FALSE(guid.empty());
    r = receiver.Server(2, "queue INBOX " + guid);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kept(2).value_or(""), password2);
    EXPECT_EQ(StoreBytes(receiver).find(password2), std::string::npos);

    // The keyring lost the secret: fetch stops at once with why and what to do, the mail still queued,
    // and the batch queued again with the password goes on.
    ASSERT_TRUE(keyring.Remove(LowerAscii(test::ServerSetting("VOSTREL_TEST_USER2")), SecretPassword));
    r = receiver.Run("fetch");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("is kept in the desktop keyring, but the keyring holds it no more"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("已下载邮件:   [1/1]"), std::string::npos) << r.output;
    r = receiver.Server(2, "queue INBOX " + guid);
    ASSERT_EQ(r.status, 0) << r.output;
    r = receiver.Run("fetch");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("已下载邮件:   [1/1]"), std::string::npos) << r.output;
    EXPECT_FALSE(kept(2).has_value());
    EXPECT_EQ(StoredPasswords(receiver), 0);
}

TEST_F(FetchQueue, AStopDuringALargeMailLeavesItQueuedAndTheNextRunCompletesIt) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"large.bin", 12 << 20}});
    const TSentBatch sent = ComposeBatch(PackAllFilesOneMail, {{in / "large.bin"}}, "stop " + token);
    test::TMailbox(2).Append("INBOX", sent.mails);
    const std::int64_t batch = ListAndQueue(sent);
    ASSERT_GT(batch, 0);
    const fs::path folder = fs::path(app.InboxFolder()) / std::to_string(batch);

    std::int64_t cancelledAt = 0;
    {
        TMailFetchThread fetcher(app, ui);
        Attach(fetcher);
        fetcher.Handlers.onProgress = [&](const TTransferProgress& p) {
            if (p.doneBytes > 0 && cancelledAt == 0) {
                cancelledAt = TickCountMs();
                fetcher.Cancel();
            }
        };
        EXPECT_FALSE(RunToEnd(ui, fetcher, 120));
        ASSERT_GT(cancelledAt, 0);
        EXPECT_LT(TickCountMs() - cancelledAt, 3000);
    }
    EXPECT_TRUE(Logged("取消接收邮件")) << LogText();
    EXPECT_EQ(Int("select count(*) from mailmess where folderid = 30 and batchid = " + std::to_string(batch)),
              1);
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder))
            ADD_FAILURE() << "left behind: " << e.path();

    ASSERT_TRUE(Fetch()) << LogText();
    EXPECT_EQ(Int("select count(*) from mailmess where folderid = 31 and batchid = " + std::to_string(batch)),
              1);
    ASSERT_TRUE(Save(batch, dir / "out"));
    EXPECT_EQ(test::CompareTrees(in, dir / "out", true), std::vector<std::string>{});
}

// A link that breaks at 90 % of a mail: the next attempt asks only for the rest, counted at the link,
// and the saved file is the one that was sent.
TEST_F(FetchQueue, ADownloadCutAt90PercentGoesOnWithTheRestOnly) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"large.bin", 2 << 20}});
    const TSentBatch sent = ComposeBatch(PackAllFilesOneMail, {{in / "large.bin"}}, "resume " + token);
    test::TMailbox(2).Append("INBOX", sent.mails);
    const std::int64_t batch = ListAndQueue(sent);
    ASSERT_GT(batch, 0);
    const std::int64_t size = Int("select messsize from mailmess where batchid = " + std::to_string(batch));
    ASSERT_GT(size, 2 << 20);
    const std::int64_t cutAt = size * 9 / 10;
    bench::TLinkEmulator link(test::ServerSetting("VOSTREL_IMAP_HOST"),
                              std::stoi(test::ServerSetting("VOSTREL_IMAP_PORT")), {}, [&](int connection) {
                                  return connection == 0 ? bench::TLinkCut{.downAfter = cutAt}
                                                         : bench::TLinkCut{};
                              });
    setenv("VOSTREL_IMAP_PORT", std::to_string(link.Port()).c_str(), 1);
    const bool fetched = Fetch();
    test::UseServerSettings();
    ASSERT_TRUE(fetched) << LogText();
    EXPECT_EQ(link.Cuts(), 1);
    EXPECT_EQ(link.Connections(), 2);
    EXPECT_TRUE(Logged(rs_fetch_resumed)) << LogText();
    // The second connection: its login and the last tenth of the mail, not the mail again.
    EXPECT_LT(link.BytesDown() - cutAt, size / 10 + 64 * 1024);
    const fs::path folder = fs::path(app.InboxFolder()) / std::to_string(batch);
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().extension(), MailFileExt) << e.path();
    ASSERT_TRUE(Save(batch, dir / "out"));
    EXPECT_EQ(test::CompareTrees(in, dir / "out", true), std::vector<std::string>{});
}

TEST_F(FetchQueue, AMailThatArrivesLaterIsPickedUpByTheWatcher) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"first.bin", 3000, "", Stamp}, {"last.bin", 5000, "", Stamp}});
    const TSentBatch sent =
        ComposeBatch(PackOneMailPerFile, {{in / "first.bin"}, {in / "last.bin"}}, "late " + token);
    test::TMailbox box(2);
    box.Append("INBOX", {sent.mails[0]});
    const std::int64_t batch = ListAndQueue(sent);
    ASSERT_GT(batch, 0);

    TMailFetchThread fetcher(app, ui);
    fetcher.CheckIntervalSeconds = 1;
    bool lateSent = false;
    fetcher.Handlers.onLog = [&](const std::string& line) {
        log.push_back(line);
        // The first fruitless look at the server: now the last volume arrives.
        if (line.find(rs_fetch_check_later) != std::string::npos && !lateSent) {
            lateSent = true;
            box.Append("INBOX", {sent.mails[1]});
        }
    };
    EXPECT_TRUE(RunToEnd(ui, fetcher, 120)) << LogText();
    EXPECT_TRUE(lateSent);
    EXPECT_TRUE(Logged("准备下载邮件:   [2/2] late")) << LogText();
    EXPECT_EQ(Int("select count(*) from mailmess where folderid = 31 and batchid = " + std::to_string(batch)),
              2);
    ASSERT_TRUE(Save(batch, dir / "out")) << LogText();
    EXPECT_EQ(test::CompareTrees(in, dir / "out", true), std::vector<std::string>{});
}

// Ctrl-C while the server cannot be reached (the login is tried again on every pass): the command
// stops and fails, the mail stays queued, and a later run with the server back fetches it.
TEST_F(FetchQueue, CtrlCStopsTheCommandAndTheNextRunFetchesTheMail) {
    const fs::path in = dir / "in";
    test::MakeTree(in, {{"note.txt", 0, "a note", Stamp}});
    const TSentBatch sent = ComposeBatch(PackAllFilesOneMail, {{in / "note.txt"}}, "ctrl-c " + token);
    test::TMailbox(2).Append("INBOX", sent.mails);
    const TProgramFolder receiver(dir / "receiver");
    auto r = receiver.Server(2, "queue INBOX " + sent.guid);
    ASSERT_EQ(r.status, 0) << r.output;
    const auto at = r.output.rfind("batch ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string batch = r.output.substr(at + 6, r.output.find('\n', at) - at - 6);

    const fs::path out = dir / "out.txt";
    r = test::RunCommand("cd '" + receiver.Path().string() +
                         "' && VOSTREL_IMAP_PORT=1 ./vostrel-cli fetch >'" + out.string() +
                         "' 2>&1 </dev/null & pid=$!; for i in $(seq 300); do grep -q '错误' '" +
                         out.string() + "' && break; sleep 0.1; done; kill -INT $pid; wait $pid; echo $?");
    EXPECT_EQ(r.output, "1\n") << test::ReadFile(out);
    EXPECT_NE(test::ReadFile(out).find("错误:   "), std::string::npos) << test::ReadFile(out);
    const auto folderOfTheMail = [&] {
        TDbConnection db((receiver.Path() / "db" / "vostrel.db").string());
        std::int32_t folder = -1;
        GetValueInt(db, "select folderid from mailmess where batchid = " + batch, folder);
        return folder;
    };
    EXPECT_EQ(folderOfTheMail(), FolderInboxQueue);

    r = receiver.Run("fetch");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("已下载邮件:   [1/1] ctrl-c " + token), std::string::npos) << r.output;
    EXPECT_EQ(folderOfTheMail(), FolderDownloaded);
}

} // namespace vr
