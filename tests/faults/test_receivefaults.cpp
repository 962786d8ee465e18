// The receiving side under faults: vostrel-cli fetch and save killed at chosen points and run again,
// the link to Dovecot cut, a mailbox that holds one mail of a batch twice. Afterwards the store is
// sound, every downloaded mail is whole, and the saved files are byte for byte the files sent.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/vr_const.h"
#include "faultharness.h"
#include "faultproxy.h"
#include "store/dbaccess.h"
#include "store/zuncipher.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// Three volumes of 450K.
constexpr std::size_t SourceBytes = 1100000;

class ReceiveFaults : public testing::Test {
protected:
    TTempDir dir;
    std::string token;
    std::string batchGuid;
    fs::path source;
    std::unique_ptr<TProgramFolder> sender;

    void SetUp() override {
        if (ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
    }

    static std::string Password(int user) {
        return "VOSTREL_TEST_PASSWORD" + std::to_string(user) + "='" +
               ServerSetting("VOSTREL_TEST_PASSWORD" + std::to_string(user)) + "' ";
    }

    // Sends a batch of `files` random files from user 1 to user 2 and waits until it is in the mailbox.
    void SendBatch(std::mt19937& random, int files = 2, std::size_t bytes = SourceBytes,
                   const std::string& packing = "--volume 450K") {
        token = Token(random);
        source = dir / ("source-" + token);
        for (int f = 0; f < files; ++f) {
            std::string name = "f";
            name += std::to_string(f);
            name += ".bin";
            WriteFile(source / name, RandomBytes(bytes / files, random()));
        }
        // Volumes pack the folder; one mail per file takes the files themselves.
        std::string paths = source.string();
        if (packing.find("per-file") != std::string::npos) {
            paths.clear();
            for (const auto& e : fs::directory_iterator(source))
                paths += "'" + e.path().string() + "' ";
        }
        sender = std::make_unique<TProgramFolder>(dir / ("sender-" + token));
        TRun r = sender->Run("new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                                 ServerSetting("VOSTREL_TEST_USER2") + " --subject 'faults " + token + "' " +
                                 packing + " --password-env VOSTREL_TEST_PASSWORD1 " + paths,
                             Password(1));
        ASSERT_EQ(r.status, 0) << r.output;
        r = sender->Run("send");
        ASSERT_EQ(r.status, 0) << r.output;
        TDbConnection db((sender->Dir() / "db" / "vostrel.db").string());
        auto rows = db.Select("select batchguid, mailcount from mailbatch");
        ASSERT_TRUE(rows && rows->Size() == 1);
        batchGuid = rows->AsText(0, "batchguid");
        // Delivery is asynchronous: the receiving side starts once all mails are in the mailbox.
        ASSERT_GE(MailboxCopies(2, token, static_cast<std::size_t>(rows->AsInt(0, "mailcount"))).size(),
                  static_cast<std::size_t>(rows->AsInt(0, "mailcount")));
    }

    // A fresh receiving program with the batch queued; its local batch id.
    std::int64_t Queue(TProgramFolder& program) {
        const TRun r = program.Run("server --user " + ServerSetting("VOSTREL_TEST_USER2") +
                                       " --password-env VOSTREL_TEST_PASSWORD2 queue INBOX " + batchGuid,
                                   Password(2));
        EXPECT_EQ(r.status, 0) << r.output;
        const auto at = r.output.rfind("batch ");
        return at == std::string::npos ? 0 : std::atoll(r.output.c_str() + at + 6);
    }

    // After the faults: a plain fetch and save end well, the store is sound and the files are the sent
    // ones. Empty when all is well.
    std::string CheckSaved(TProgramFolder& program, std::int64_t batchId, const fs::path& out) {
        TRun r = program.Run("fetch");
        if (r.status != 0)
            return "the fetch after the fault failed: " + r.output;
        for (const std::string& p : program.StoreProblems())
            return "store: " + p;
        for (int folder : program.MailFolders(batchId))
            if (folder != 31)
                return "a mail is still in folder " + std::to_string(folder);
        r = program.Run("save " + std::to_string(batchId) + " '" + out.string() + "'");
        if (r.status != 0)
            return "the save failed: " + r.output;
        return SameFiles(out);
    }

    // The saved folder holds exactly the source files, byte for byte.
    std::string SameFiles(const fs::path& out) {
        const fs::path saved = out / source.filename();
        for (const auto& e : fs::directory_iterator(source)) {
            const fs::path copy = saved / e.path().filename();
            std::error_code ec;
            if (!fs::exists(copy, ec))
                return copy.string() + " was not saved";
            if (ReadFile(copy) != ReadFile(e.path()))
                return copy.string() + " differs from the file sent";
        }
        return "";
    }
};

std::int64_t FetchBytes() {
    return static_cast<std::int64_t>(SourceBytes) * 137 / 100 + 20000;
}

} // namespace

TEST_F(ReceiveFaults, Kill9DuringFetchAndSaveLosesNothing) {
    const unsigned seed = FaultSeed("kill9-fetch");
    std::mt19937 random(seed);
    ASSERT_NO_FATAL_FAILURE(SendBatch(random));
    const int points = FaultPoints(3);
    int good = 0, kills = 0;
    for (int i = 0; i < points; ++i) {
        TProgramFolder program(dir / ("fetch" + std::to_string(i)));
        const std::int64_t batchId = Queue(program);
        ASSERT_GT(batchId, 0);
        // Anywhere in what the server sends: the greeting, the lists, the mails; the last mail's end is
        // where the .eml file is written.
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, FetchBytes())(random);
        std::printf("kill9-fetch point %d: kill after %lld bytes down\n", i, static_cast<long long>(at));
        std::atomic<pid_t> pid{0};
        std::atomic<bool> killed{false};
        {
            TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_IMAP_PORT").c_str()), nullptr,
                              [&](int, bool up, std::int64_t, std::int64_t down) {
                                  if (!up && !killed && pid > 0 && down >= at) {
                                      killed = true;
                                      ::kill(pid, SIGKILL);
                                  }
                              });
            pid = program.Start("fetch", dir / "fetch.log",
                                "VOSTREL_IMAP_PORT=" + std::to_string(proxy.Port()));
            TProgramFolder::Wait(pid);
        }
        kills += killed;
        const std::string problem = CheckSaved(program, batchId, dir / ("out" + std::to_string(i)));
        EXPECT_EQ(problem, "") << "point " << i << " (kill after " << at << " bytes)";
        good += problem.empty();
    }
    PrintFigure("kill9-fetch", good, points, std::to_string(kills) + " killed before the end");

    // The same batch saved while the save is killed at a chosen moment, then saved again.
    const unsigned saveSeed = FaultSeed("kill9-save");
    std::mt19937 saveRandom(saveSeed);
    TProgramFolder program(dir / "save");
    const std::int64_t batchId = Queue(program);
    ASSERT_EQ(program.Run("fetch").status, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(program.Run("save " + std::to_string(batchId) + " '" + (dir / "whole").string() + "'").status,
              0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    good = kills = 0;
    for (int i = 0; i < points; ++i) {
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(0, whole)(saveRandom);
        std::printf("kill9-save point %d: kill after %lld ms of %lld\n", i, static_cast<long long>(at),
                    static_cast<long long>(whole));
        const fs::path out = dir / ("saved" + std::to_string(i));
        const pid_t pid =
            program.Start("save " + std::to_string(batchId) + " '" + out.string() + "'", dir / "save.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(at));
        ::kill(pid, SIGKILL);
        kills += TProgramFolder::Wait(pid) == 128 + SIGKILL;
        std::string problem;
        for (const std::string& p : program.StoreProblems())
            problem = "store: " + p;
        const TRun r = program.Run("save " + std::to_string(batchId) + " '" + out.string() + "'");
        if (problem.empty() && r.status != 0)
            problem = "the save after the kill failed: " + r.output;
        if (problem.empty())
            problem = SameFiles(out);
        EXPECT_EQ(problem, "") << "point " << i << " (kill after " << at << " ms)";
        good += problem.empty();
    }
    PrintFigure("kill9-save", good, points, std::to_string(kills) + " killed before the end");
}

// Files under `folder` whose name ends in `suffix`.
int CountFiles(const fs::path& folder, const std::string& suffix) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        n += name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
}

namespace {

// The moments of a mail file's writing a kill can be aimed at, as the folder tells them: the temporary
// file made, the temporary file written and closed (before its rename), the file under its final name
// (before the store records it).
struct TWriteMoment {
    const char* name;
    std::uint32_t event;
    bool partial; // the event names the temporary file
};
constexpr TWriteMoment WriteMoments[] = {
    {"made", IN_CREATE, true}, {"written", IN_CLOSE_WRITE, true}, {"renamed", IN_MOVED_TO, false}};

// Kills `pid` at the first event of `moment` in `folder` for a file whose name begins with `prefix`;
// true when it did.
bool KillAtMoment(pid_t pid, const fs::path& folder, const std::string& prefix, const TWriteMoment& moment) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), moment.event) < 0)
        return false;
    bool killed = false;
    alignas(inotify_event) char buffer[4096];
    // Until the event, or until the command ended (it is left to be waited for).
    const auto running = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    };
    while (!killed && running()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n && !killed;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = e->len ? e->name : "";
            if (name.rfind(prefix, 0) == 0 && name.ends_with(".part") == moment.partial) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(fd);
    return killed;
}

} // namespace

TEST_F(ReceiveFaults, Kill9AtTheWritingOfAMailFileLeavesNoFileThatLooksWhole) {
    const unsigned seed = FaultSeed("kill9-eml");
    std::mt19937 random(seed);
    ASSERT_NO_FATAL_FAILURE(SendBatch(random));
    // The mail files as a fetch without faults writes them, by their file name past the batch id.
    std::map<std::string, std::string> whole;
    {
        TProgramFolder reference(dir / "reference");
        const std::int64_t batchId = Queue(reference);
        ASSERT_EQ(reference.Run("fetch").status, 0);
        for (const auto& e :
             fs::directory_iterator(reference.Dir() / "working" / "inbox" / std::to_string(batchId)))
            whole[e.path().filename().string().substr(std::to_string(batchId).size())] = ReadFile(e.path());
        ASSERT_EQ(whole.size(), 3u);
    }
    const int points = FaultPoints(3);
    int good = 0, kills = 0, halfWritten = 0, unrecorded = 0;
    for (int i = 0; i < points; ++i) {
        TProgramFolder program(dir / ("eml" + std::to_string(i)));
        const std::int64_t batchId = Queue(program);
        ASSERT_GT(batchId, 0);
        const TWriteMoment& moment = WriteMoments[i % std::size(WriteMoments)];
        const int seq = std::uniform_int_distribution<int>(1, 3)(random);
        std::printf("kill9-eml point %d: kill when the file of mail %d is %s\n", i, seq, moment.name);
        // The batch's folder is there before the fetch, so that its first file is seen.
        const fs::path folder = program.Dir() / "working" / "inbox" / std::to_string(batchId);
        fs::create_directories(folder);
        const pid_t pid = program.Start("fetch", dir / "eml.log");
        const bool killed =
            KillAtMoment(pid, folder, std::to_string(batchId) + "-" + std::to_string(seq) + "-", moment);
        TProgramFolder::Wait(pid);
        kills += killed;
        // What the kill left: every file under a mail file's name is whole, and a mail recorded as
        // downloaded has its file.
        std::string problem = killed ? "" : "the fetch ended before the moment came";
        const auto folders = program.MailFolders(batchId);
        const int partial = CountFiles(folder, ".part"), files = CountFiles(folder, ".eml"),
                  recorded = static_cast<int>(std::count(folders.begin(), folders.end(), 31));
        std::printf("kill9-eml point %d left %d temporary and %d mail files, %d mails recorded\n", i, partial,
                    files, recorded);
        halfWritten += partial > 0;
        unrecorded += partial == 0 && files > recorded;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".eml") &&
                ReadFile(e.path()) != whole[name.substr(std::to_string(batchId).size())])
                problem = name + " looks whole but is not";
        }
        for (const std::string& p : program.StoreProblems())
            problem = "store: " + p;
        // The next fetch takes up what is still queued, leaves no temporary file, and the save gives
        // the files sent.
        if (problem.empty())
            problem = CheckSaved(program, batchId, dir / ("eml-out" + std::to_string(i)));
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".part")
                problem = e.path().string() + " was left after the fetch that completed the batch";
        EXPECT_EQ(problem, "") << "point " << i << " (mail " << seq << ", " << moment.name << ")";
        good += problem.empty();
    }
    PrintFigure("kill9-eml", good, points,
                std::to_string(kills) + " killed at the writing: " + std::to_string(halfWritten) +
                    " with a file half-written, " + std::to_string(unrecorded) + " renamed but not recorded");
}

TEST_F(ReceiveFaults, ACutLinkToTheMailboxIsTakenUpAgain) {
    const unsigned seed = FaultSeed("cut-fetch");
    std::mt19937 random(seed);
    ASSERT_NO_FATAL_FAILURE(SendBatch(random));
    const int points = FaultPoints(3);
    int good = 0, faults = 0;
    for (int i = 0; i < points; ++i) {
        TProgramFolder program(dir / ("cut" + std::to_string(i)));
        const std::int64_t batchId = Queue(program);
        ASSERT_GT(batchId, 0);
        const bool down = i % 2 == 0;
        const std::int64_t at =
            std::uniform_int_distribution<std::int64_t>(1, down ? FetchBytes() : 1500)(random);
        std::printf("cut-fetch point %d: cut after %lld bytes %s\n", i, static_cast<long long>(at),
                    down ? "down" : "up");
        std::string problem;
        {
            TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_IMAP_PORT").c_str()), [&](int connection) {
                if (connection != 0)
                    return TLinkFault{};
                return down ? TLinkFault{.cutDownAfter = at} : TLinkFault{.cutUpAfter = at};
            });
            // One fetch comes through by itself.
            const TRun r = program.Run("fetch", "VOSTREL_IMAP_PORT=" + std::to_string(proxy.Port()));
            faults += proxy.Faults();
            if (r.status != 0)
                problem = "the fetch did not come through: " + r.output;
        }
        if (problem.empty())
            problem = CheckSaved(program, batchId, dir / ("out" + std::to_string(i)));
        EXPECT_EQ(problem, "") << "point " << i;
        good += problem.empty();
    }
    PrintFigure("cut-fetch", good, points, std::to_string(faults) + " links broken");
}

TEST_F(ReceiveFaults, AMailThatIsInTheMailboxTwiceIsSavedOnce) {
    std::mt19937 random(FaultSeed("twice-in-mailbox"));
    ASSERT_NO_FATAL_FAILURE(SendBatch(random));
    // A second copy of the first mail, as a kill between the server's acceptance and our record of it
    // leaves one: the same mail sent again by a second send. The record never happened, so the batch
    // still holds its password.
    {
        TDbConnection db((sender->Dir() / "db" / "vostrel.db").string());
        db.ExecuteDirect("update mailmess set folderid = 10 where mailseq = 1");
        db.ExecuteDirect("update mailbatch set donetime = null, mactpwd = ?",
                         {EncryptPassword(ServerSetting("VOSTREL_TEST_PASSWORD1"), DefaultCipherKey)});
    }
    ASSERT_EQ(sender->Run("send").status, 0);
    // Three mails, the first of them twice.
    const auto copies = MailboxCopies(2, token, 4);
    ASSERT_EQ(copies.size(), 3u);
    int twice = 0;
    for (const auto& [guid, n] : copies)
        twice += n == 2;
    ASSERT_EQ(twice, 1);
    TProgramFolder program(dir / "receive");
    const std::int64_t batchId = Queue(program);
    ASSERT_GT(batchId, 0);
    std::string problem = CheckSaved(program, batchId, dir / "out");
    EXPECT_EQ(problem, "");
    // Deleting the batch on the server takes every copy out of the folder.
    const TRun deleted = program.Run("server --user " + ServerSetting("VOSTREL_TEST_USER2") +
                                         " --password-env VOSTREL_TEST_PASSWORD2 delete INBOX " + batchGuid,
                                     Password(2));
    EXPECT_EQ(deleted.status, 0) << deleted.output;
    const std::size_t left = MailboxCopies(2, token, 0).size();
    EXPECT_EQ(left, 0u);
    if (problem.empty() && (deleted.status != 0 || left != 0))
        problem = "the delete left copies";
    PrintFigure("twice-in-mailbox", problem.empty(), 1,
                "4 copies of 3 mails listed, fetched and saved as 3; delete left " + std::to_string(left));
}

TEST_F(ReceiveFaults, ASlowOrStalledLinkToTheMailboxStillFetchesAll) {
    // A stall costs the reply's time limit of a minute: the normal run tries one, with a slow link of a
    // few seconds; the larger runs of scripts/faultfigures.sh a 5 MB mail and more stalls.
    const bool larger = std::getenv("VOSTREL_FAULT_POINTS") != nullptr;
    const std::size_t bytes = larger ? 5 * 1000 * 1000 : 600 * 1000;
    const unsigned seed = FaultSeed("slow-fetch");
    std::mt19937 random(seed);
    // One file as one mail.
    ASSERT_NO_FATAL_FAILURE(SendBatch(random, 1, bytes, "--mode per-file"));
    const fs::path file = *fs::directory_iterator(source);
    auto fetchThrough = [&](const std::string& name, const std::function<TLinkFault(int)>& fault,
                            bool stalls) {
        TProgramFolder program(dir / name);
        const std::int64_t batchId = Queue(program);
        std::string problem;
        {
            TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_IMAP_PORT").c_str()), fault);
            const auto started = std::chrono::steady_clock::now();
            const TRun r = program.Run("fetch", "VOSTREL_IMAP_PORT=" + std::to_string(proxy.Port()));
            const auto took = std::chrono::steady_clock::now() - started;
            if (r.status != 0)
                problem = "the fetch did not come through: " + r.output;
            // A stall point past everything the session sent would test nothing.
            else if (stalls && proxy.Faults() == 0)
                problem = "the link never stalled";
            // A stall costs the one reply's time limit of a minute, not one more for every command
            // asked of the broken connection afterwards.
            else if (stalls && took > std::chrono::seconds(110))
                problem = "the stalled link took " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) +
                          " s:\n" + r.output;
        }
        const fs::path out = dir / (name + "-out");
        if (problem.empty() &&
            program.Run("save " + std::to_string(batchId) + " '" + out.string() + "'").status != 0)
            problem = "the save failed";
        if (problem.empty() && ReadFile(out / file.filename()) != ReadFile(file))
            problem = "the saved file differs from the file sent";
        return problem;
    };
    const std::string slow = fetchThrough(
        "slow", [](int) { return TLinkFault{.bytesPerSecond = 100 * 1024}; }, false);
    EXPECT_EQ(slow, "");
    PrintFigure("slow-fetch", slow.empty(), 1, std::to_string(bytes / 1000) + " kB at 100 KiB/s");

    std::mt19937 stallRandom(FaultSeed("stall-fetch"));
    const int points = std::max(1, FaultPoints(1) / 5);
    int good = 0;
    for (int i = 0; i < points; ++i) {
        // The program's side of a session is a few hundred bytes of commands.
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, 600)(stallRandom);
        std::printf("stall-fetch point %d: stall after %lld bytes up\n", i, static_cast<long long>(at));
        const std::string problem = fetchThrough(
            "stall" + std::to_string(i),
            [&](int connection) { return connection == 0 ? TLinkFault{.stallUpAfter = at} : TLinkFault{}; },
            true);
        EXPECT_EQ(problem, "") << "point " << i;
        good += problem.empty();
    }
    PrintFigure("stall-fetch", good, points);
}

TEST_F(ReceiveFaults, AFullDiskDuringFetchAndSaveFailsClearlyAndGoesOnWithRoom) {
    const unsigned seed = FaultSeed("full-disk-fetch");
    std::mt19937 random(seed);
    ASSERT_NO_FATAL_FAILURE(SendBatch(random));
    const int points = FaultPoints(3);
    int good = 0;
    for (int i = 0; i < points; ++i) {
        TSmallDisk disk(dir / ("disk" + std::to_string(i)), 16 * 1024 * 1024);
        if (!disk.Mounted())
            GTEST_SKIP() << "no small file system can be mounted here";
        TProgramFolder program(disk.Dir() / "program");
        // A command that keeps trying on a full disk would hang the test: it gets two minutes.
        program.shellPrefix = "timeout 120";
        const std::int64_t batchId = Queue(program);
        ASSERT_GT(batchId, 0);
        // From no room at all to most of the three mails.
        const std::int64_t room =
            std::uniform_int_distribution<std::int64_t>(0, i % 4 == 0 ? 8192 : 1500000)(random);
        std::printf("full-disk-fetch point %d: %lld bytes free\n", i, static_cast<long long>(room));
        disk.LeaveFree(room);
        const TRun full = program.Run("fetch");
        disk.Free();
        std::string problem;
        if (full.status == 0 || full.status == 124)
            problem =
                full.status == 0 ? "the fetch reported success on a full disk" : "the fetch did not end";
        else if (!SaysDiskFull(full.output))
            problem = "the failure does not say that the disk is full";
        else if (CountFiles(program.Dir() / "working" / "inbox", ".part") != 0)
            problem = "a half-written mail file was left";
        for (const std::string& p : program.StoreProblems())
            problem = "store: " + p;
        if (problem.empty())
            problem = CheckSaved(program, batchId, disk.Dir() / "out");
        EXPECT_EQ(problem, "") << "point " << i << "; the fetch on the full disk said:\n" << full.output;
        good += problem.empty();
    }
    PrintFigure("full-disk-fetch", good, points);

    const unsigned saveSeed = FaultSeed("full-disk-save");
    std::mt19937 saveRandom(saveSeed);
    good = 0;
    for (int i = 0; i < points; ++i) {
        TSmallDisk disk(dir / ("savedisk" + std::to_string(i)), 16 * 1024 * 1024);
        TProgramFolder program(disk.Dir() / "program");
        program.shellPrefix = "timeout 120";
        const std::int64_t batchId = Queue(program);
        ASSERT_EQ(program.Run("fetch").status, 0);
        // The volumes and the files they hold take about twice the batch.
        const std::int64_t room = std::uniform_int_distribution<std::int64_t>(0, 2 * SourceBytes)(saveRandom);
        std::printf("full-disk-save point %d: %lld bytes free\n", i, static_cast<long long>(room));
        disk.LeaveFree(room);
        const fs::path out = disk.Dir() / "out";
        const TRun full = program.Run("save " + std::to_string(batchId) + " '" + out.string() + "'");
        disk.Free();
        std::string problem;
        if (full.status == 0)
            problem = "the save reported success on a full disk";
        // A file the failed save left in the folder must not look whole while it is not.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(out, ec);
             problem.empty() && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path sent = source / it->path().filename();
            if (it->is_regular_file() && fs::exists(sent) &&
                fs::file_size(it->path()) == fs::file_size(sent) && ReadFile(it->path()) != ReadFile(sent))
                problem = it->path().string() + " was left with other bytes at its full size";
        }
        for (const std::string& p : program.StoreProblems())
            problem = "store: " + p;
        // The downloaded mails are still there, and a save with room brings every file back.
        if (problem.empty()) {
            const TRun again = program.Run("save " + std::to_string(batchId) + " '" + out.string() + "'");
            problem = again.status == 0 ? SameFiles(out) : "the save with room failed: " + again.output;
        }
        EXPECT_EQ(problem, "") << "point " << i << "; the save on the full disk said:\n" << full.output;
        if (i == 0)
            std::printf("what the save on the full disk said:\n%s\n", full.output.c_str());
        std::printf("full-disk-save point %d left %d files in the folder\n", i, CountFiles(out, ".bin"));
        good += problem.empty();
    }
    PrintFigure("full-disk-save", good, points);
}

} // namespace vr::test
