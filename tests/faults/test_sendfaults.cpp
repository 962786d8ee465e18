// The sending side under faults: vostrel-cli new and send killed at chosen points and run again, the
// link to Postfix cut and stalled. Afterwards the store is sound, every batch is whole or still queued,
// and the mailbox holds every mail of a batch once (twice at most for a kill between the server's
// acceptance and our own record of it), each with the volume's exact bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/filelock.h"
#include "faultharness.h"
#include "faultproxy.h"
#include "store/dbaccess.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// Mail bytes of a batch: 700 kB in two volumes.
constexpr std::size_t BatchBytes = 700000;

// Bytes the session carries up for a batch of `size` bytes: the Base64 of the volumes and some lines.
std::int64_t SessionBytes(std::size_t size) {
    return static_cast<std::int64_t>(size) * 137 / 100 + 8000;
}

// Processes whose command line mentions `text` (an archiver left running by a killed command).
std::vector<std::string> ProcessesMentioning(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline;
        try {
            cmdline = ReadFile(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos)
            found.push_back(name + ": " + cmdline);
    }
    return found;
}

class SendFaults : public testing::Test {
protected:
    TTempDir dir;
    std::unique_ptr<TProgramFolder> program;
    int kills = 0; // points where the kill came before the command ended by itself

    void SetUp() override {
        if (ServerSetting("VOSTREL_SMTP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        program = std::make_unique<TProgramFolder>(dir / "program");
    }

    std::string PasswordEnv() const {
        return "VOSTREL_TEST_PASSWORD1='" + ServerSetting("VOSTREL_TEST_PASSWORD1") + "' ";
    }

    // A batch of `size` random bytes in 450K volumes, from user 1 to user 2; its id.
    std::int64_t NewBatch(const std::string& token, std::size_t size, unsigned seed) {
        const fs::path source = dir / ("source-" + token + ".bin");
        WriteFile(source, RandomBytes(size, seed));
        const TRun r =
            program->Run("new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                             ServerSetting("VOSTREL_TEST_USER2") + " --subject 'faults " + token +
                             "' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 " + source.string(),
                         PasswordEnv());
        EXPECT_EQ(r.status, 0) << r.output;
        const auto at = r.output.rfind("batch ");
        return at == std::string::npos ? 0 : std::atoll(r.output.c_str() + at + 6);
    }

    // What a dead preparation could have left behind: a send batch without mails, or an entry of the
    // outbox folder (a folder, a lock file) that belongs to no batch. Empty when there is none.
    std::string LeftOvers() const {
        TDbConnection db((program->Dir() / "db" / "vostrel.db").string());
        const auto empty =
            db.Select("select id from mailbatch where batchtype = 101 and coalesce(mailcount, 0) = 0");
        if (!empty || !empty->Empty())
            return "a batch without mails is left";
        const auto ids = program->Batches(101);
        for (const auto& entry : fs::directory_iterator(program->Dir() / "working" / "outbox")) {
            const std::string name = entry.path().filename().string();
            if (std::none_of(ids.begin(), ids.end(),
                             [&](std::int64_t id) { return std::to_string(id) == name; }))
                return "left in the outbox folder: " + name;
        }
        return "";
    }

    // Waits until no process works in the program's folders any more: the archiver of a killed `new`
    // finishes its volume by itself. A kill while the archiver is being started leaves a child that
    // holds the batch's lock until it runs the archiver, and whose command line does not show yet.
    void AwaitKilledArchiver() const {
        for (int i = 0; i < 1200 && (!ProcessesMentioning((program->Dir() / "working").string()).empty() ||
                                     AHeldLock(program->Dir() / "working" / "outbox"));
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Whether a lock file in `folder` is held.
    static bool AHeldLock(const fs::path& folder) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".lock" && FileLockHeld(it->path().string()))
                return true;
        return false;
    }

    std::string Log(const fs::path& path) {
        std::error_code ec;
        return fs::exists(path, ec) ? ReadFile(path) : std::string();
    }

    // After the faults: one plain `send` empties the queue, the store is sound and the mailbox holds
    // every mail of the batch once (`extraAllowed` mails may have a second copy) with the volume's
    // bytes. Returns what was wrong, empty when all is well; `extra` counts the second copies.
    std::string CheckDelivered(std::int64_t batchId, const std::string& token, int extraAllowed, int& extra) {
        const TRun again = program->Run("send");
        if (again.status != 0)
            return "the second send failed: " + again.output;
        for (const std::string& p : program->StoreProblems())
            return "store: " + p;
        const auto expected = OutboxAttachments(*program, batchId);
        for (int folder : program->MailFolders(batchId))
            if (folder != 11)
                return "a mail is still in folder " + std::to_string(folder);
        std::map<std::string, std::string> bytes;
        const auto copies = MailboxCopies(2, token, expected.size(), &bytes);
        extra = 0;
        for (const auto& [guid, file] : expected) {
            const auto it = copies.find(guid);
            if (it == copies.end())
                return "mail " + guid + " is not in the mailbox";
            if (it->second > 2)
                return "mail " + guid + " is there " + std::to_string(it->second) + " times";
            extra += it->second - 1;
            if (bytes[guid] != file)
                return "mail " + guid + " carries other bytes than its volume";
        }
        if (copies.size() != expected.size())
            return "the mailbox holds mails that are not of the batch";
        if (extra > extraAllowed)
            return std::to_string(extra) + " mails were delivered twice";
        return "";
    }

    // One `vostrel-cli send` through a relay that treats each connection as `faultFor` says: the
    // queue must come through to an empty outbox by itself. Empty when it did.
    std::string SendThrough(const std::function<TLinkFault(int)>& faultFor, int& faults,
                            std::vector<std::int64_t>* accepted = nullptr) {
        TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_SMTP_PORT").c_str()), faultFor);
        const TRun r = program->Run("send", "VOSTREL_SMTP_PORT=" + std::to_string(proxy.Port()));
        faults += proxy.Faults();
        if (accepted)
            *accepted = proxy.AcceptTimes();
        return r.status == 0 ? "" : "send ended with " + std::to_string(r.status) + ": " + r.output;
    }

    // A scenario of cuts: each point a new batch, its first connection cut as `cut` says.
    void CutScenario(const std::string& name, int points,
                     const std::function<TLinkFault(std::mt19937&)>& cut) {
        const unsigned seed = FaultSeed(name);
        std::mt19937 random(seed);
        int good = 0, faults = 0, extras = 0;
        for (int i = 0; i < points; ++i) {
            const std::string token = Token(random);
            const std::int64_t batchId = NewBatch(token, BatchBytes, random());
            ASSERT_GT(batchId, 0);
            const TLinkFault fault = cut(random);
            std::printf("%s point %d: cut up %lld, down %lld, stall %lld\n", name.c_str(), i,
                        static_cast<long long>(fault.cutUpAfter), static_cast<long long>(fault.cutDownAfter),
                        static_cast<long long>(fault.stallUpAfter));
            std::string problem =
                SendThrough([&](int connection) { return connection == 0 ? fault : TLinkFault{}; }, faults);
            int extra = 0;
            // A cut right after the end of the data may take the server's acceptance with it.
            if (problem.empty())
                problem = CheckDelivered(batchId, token, 1, extra);
            EXPECT_EQ(problem, "") << name << " point " << i;
            good += problem.empty();
            extras += extra;
        }
        PrintFigure(name, good, points,
                    std::to_string(faults) + " links broken, " + std::to_string(extras) + " extra copies");
    }

    // kill -9 of `vostrel-cli <command>` when `killNow` says so of the first connection, then the checks
    // above.
    using TKillRule = std::function<bool(bool up, std::int64_t upTotal, std::int64_t downTotal)>;
    std::string KillSendAt(std::int64_t batchId, const std::string& token, const TKillRule& killNow,
                           int extraAllowed, int& extra, const std::string& command = "send") {
        std::atomic<pid_t> pid{0};
        std::atomic<bool> killed{false};
        {
            TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_SMTP_PORT").c_str()), nullptr,
                              [&](int connection, bool up, std::int64_t upTotal, std::int64_t downTotal) {
                                  if (connection == 0 && !killed && pid > 0 &&
                                      killNow(up, upTotal, downTotal)) {
                                      killed = true; // before the kill: the wait may end at once
                                      ::kill(pid, SIGKILL);
                                  }
                              });
            const fs::path log = dir / ("send-" + token + ".log");
            pid = program->Start(command, log, "VOSTREL_SMTP_PORT=" + std::to_string(proxy.Port()));
            const int status = TProgramFolder::Wait(pid);
            if (!killed && status != 0)
                return "the send before the kill failed: " + Log(log);
            kills += killed;
        }
        return CheckDelivered(batchId, token, extraAllowed, extra);
    }
};

} // namespace

TEST_F(SendFaults, Kill9DuringTheSessionLosesNothingAndSendsNothingTwice) {
    const unsigned seed = FaultSeed("kill9-send");
    std::mt19937 random(seed);
    const int points = FaultPoints(3);
    int good = 0, extras = 0;
    for (int i = 0; i < points; ++i) {
        const std::string token = Token(random);
        const std::size_t size = 700000;
        const std::int64_t batchId = NewBatch(token, size, random());
        ASSERT_GT(batchId, 0);
        // Anywhere in the session's upward bytes: the login, the envelope, the DATA of either mail.
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, SessionBytes(size))(random);
        std::printf("kill9-send point %d: kill after %lld bytes up\n", i, static_cast<long long>(at));
        int extra = 0;
        // A kill right at the end of the data may fall after the server accepted the mail.
        const std::string problem = KillSendAt(
            batchId, token, [&](bool up, std::int64_t upTotal, std::int64_t) { return up && upTotal >= at; },
            1, extra);
        EXPECT_EQ(problem, "") << "point " << i << " (kill after " << at << " bytes)";
        good += problem.empty();
        extras += extra;
    }
    PrintFigure("kill9-send", good, points,
                std::to_string(kills) + " killed before the end, " + std::to_string(extras) +
                    " extra copies");
}

TEST_F(SendFaults, Kill9RightAfterTheServerAcceptedSendsAtMostOneExtraCopy) {
    const unsigned seed = FaultSeed("kill9-after-250");
    std::mt19937 random(seed);
    const int points = FaultPoints(2);
    int good = 0, extras = 0;
    for (int i = 0; i < points; ++i) {
        const std::string token = Token(random);
        const std::int64_t batchId = NewBatch(token, 700000, random());
        ASSERT_GT(batchId, 0);
        // The reply to the end of a mail's data is the first thing the server says after a long upload.
        const int mail = static_cast<int>(random() % 2);
        std::printf("kill9-after-250 point %d: kill after the acceptance of mail %d\n", i, mail + 1);
        int accepted = 0;
        std::int64_t upAtLastReply = 0;
        int extra = 0;
        const std::string problem = KillSendAt(
            batchId, token,
            [&](bool up, std::int64_t upTotal, std::int64_t) {
                if (up)
                    return false;
                const bool afterData = upTotal - upAtLastReply > 100000;
                upAtLastReply = upTotal;
                return afterData && accepted++ == mail;
            },
            // Both mails on the one session the rule watches.
            1, extra, "send --connections 1");
        EXPECT_EQ(problem, "") << "point " << i;
        good += problem.empty();
        extras += extra;
    }
    EXPECT_EQ(kills, points);
    PrintFigure("kill9-after-250", good, points, std::to_string(extras) + " extra copies");
}

TEST_F(SendFaults, Kill9DuringPreparationLeavesNoHalfBatchAndTheNextRunPacksAll) {
    const unsigned seed = FaultSeed("kill9-prepare");
    std::mt19937 random(seed);
    const int points = FaultPoints(3);
    // A folder of a few files, about 3 MB in 450K volumes.
    const fs::path source = dir / "source";
    for (int f = 0; f < 4; ++f)
        WriteFile(source / ("part" + std::to_string(f) + ".bin"), RandomBytes(700000 + 10000 * f, random()));
    const std::string args =
        "new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " + ServerSetting("VOSTREL_TEST_USER2") +
        " --subject 'faults prepare' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 " + source.string();
    // How long a whole preparation takes here: the kills fall anywhere within it.
    const auto started = std::chrono::steady_clock::now();
    TRun r = program->Run(args, PasswordEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    const auto whole =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    int good = 0;
    for (int i = 0; i < points; ++i) {
        const auto at =
            std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, whole.count())(random));
        std::printf("kill9-prepare point %d: kill after %lld ms of %lld\n", i,
                    static_cast<long long>(at.count()), static_cast<long long>(whole.count()));
        const fs::path log = dir / ("new-" + std::to_string(i) + ".log");
        const pid_t pid = program->Start(args, log, PasswordEnv());
        std::this_thread::sleep_for(at);
        ::kill(pid, SIGKILL);
        kills += TProgramFolder::Wait(pid) == 128 + SIGKILL;
        AwaitKilledArchiver();
        // The same command again makes a whole batch.
        r = program->Run(args, PasswordEnv());
        std::string problem = r.status == 0 ? "" : "the second run failed: " + r.output;
        for (const std::string& p : program->StoreProblems())
            problem = "store: " + p;
        // What the killed one left is gone.
        if (problem.empty())
            problem = LeftOvers();
        // Its volumes give back the files.
        const std::int64_t batchId = program->Batches(101).back();
        const fs::path out = dir / ("out" + std::to_string(i));
        const TRun x =
            RunCommand("cd '" + (program->Dir() / "working" / "outbox" / std::to_string(batchId)).string() +
                       "' && 7za x -y -o'" + out.string() + "' attach.7z.001 2>&1");
        if (problem.empty() && x.status != 0)
            problem = "the volumes do not extract: " + x.output;
        for (int f = 0; problem.empty() && f < 4; ++f) {
            const std::string name = "part" + std::to_string(f) + ".bin";
            if (ReadFile(out / "source" / name) != ReadFile(source / name))
                problem = name + " came back changed";
        }
        // Nothing of the killed command works on.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const std::string& p : ProcessesMentioning((program->Dir() / "working").string()))
            problem = "still running: " + p;
        EXPECT_EQ(problem, "") << "point " << i << " (kill after " << at.count() << " ms)";
        good += problem.empty();
    }
    PrintFigure("kill9-prepare", good, points, std::to_string(kills) + " killed before the end");
}

TEST_F(SendFaults, ABatchLeftByAKilledPreparationGoesOnlyOnceNothingPreparesItAnyMore) {
    const fs::path source = dir / "big.bin";
    WriteFile(source, RandomBytes(6000000, 7));
    const std::string args =
        "new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " + ServerSetting("VOSTREL_TEST_USER2") +
        " --subject 'faults left-over' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 ";
    const fs::path outbox = program->Dir() / "working" / "outbox";
    // Killed while it packs: its row shows once its folder is there.
    const pid_t pid = program->Start(args + source.string(), dir / "killed.log", PasswordEnv());
    std::int64_t leftId = 0;
    for (int i = 0; i < 6000 && leftId == 0; ++i) {
        const auto ids = program->Batches(101);
        if (!ids.empty() && fs::exists(outbox / std::to_string(ids.back())))
            leftId = ids.back();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(TProgramFolder::Wait(pid), 128 + SIGKILL) << ReadFile(dir / "killed.log");
    ASSERT_GT(leftId, 0);
    const fs::path leftFolder = outbox / std::to_string(leftId);

    // Another program still preparing it: a process that holds its lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string lockPath = (outbox / (std::to_string(leftId) + ".lock")).string();
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const fs::path small = dir / "small.bin";
    WriteFile(small, RandomBytes(1000, 8));
    TRun r = program->Run(args + small.string(), PasswordEnv());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(leftFolder));
    const auto ids = program->Batches(101);
    EXPECT_NE(std::find(ids.begin(), ids.end(), leftId), ids.end()) << "the row of a held batch went";

    // Once that process is gone, the next preparation takes the remains away.
    ::kill(holder, SIGKILL);
    TProgramFolder::Wait(holder);
    AwaitKilledArchiver();
    r = program->Run(args + small.string(), PasswordEnv());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("removed batch " + std::to_string(leftId)), std::string::npos) << r.output;
    EXPECT_EQ(LeftOvers(), "");
    EXPECT_EQ(program->StoreProblems(), std::vector<std::string>{});
    PrintFigure("left-over", HasFailure() ? 0 : 1, 1);
}

TEST_F(SendFaults, ACutLinkIsTakenUpAgainUntilTheQueueIsEmpty) {
    CutScenario("cut-send-up", FaultPoints(3), [](std::mt19937& random) {
        return TLinkFault{
            .cutUpAfter = std::uniform_int_distribution<std::int64_t>(1, SessionBytes(BatchBytes))(random)};
    });
    // The server's side of a session is about 3 kB: greeting, certificate, replies.
    CutScenario("cut-send-down", FaultPoints(3), [](std::mt19937& random) {
        return TLinkFault{.cutDownAfter = std::uniform_int_distribution<std::int64_t>(1, 3000)(random)};
    });
}

// The link breaks after the server took a mail's data, before its answer came back: the mail is sent
// again, the one extra copy a lost answer costs, and the log names the broken link.
TEST_F(SendFaults, ALinkCutAfterTheServerTookTheDataSendsOneExtraCopy) {
    const unsigned seed = FaultSeed("cut-after-data");
    std::mt19937 random(seed);
    const int points = FaultPoints(1);
    int good = 0, faults = 0, extras = 0;
    for (int i = 0; i < points; ++i) {
        const std::string token = Token(random);
        const std::int64_t batchId = NewBatch(token, BatchBytes, random());
        ASSERT_GT(batchId, 0);
        // Anywhere in the data of the first mail (a volume of 450K is about 620 kB in the mail): the
        // server's next words are its answer to that data.
        const TLinkFault fault{.cutAnswerAfterUp =
                                   std::uniform_int_distribution<std::int64_t>(20000, 600000)(random)};
        std::printf("cut-after-data point %d: answer cut after %lld bytes up\n", i,
                    static_cast<long long>(fault.cutAnswerAfterUp));
        TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_SMTP_PORT").c_str()),
                          [&](int connection) { return connection == 0 ? fault : TLinkFault{}; });
        const TRun r = program->Run("send", "VOSTREL_SMTP_PORT=" + std::to_string(proxy.Port()));
        faults += proxy.Faults();
        std::string problem =
            r.status == 0 ? "" : "send ended with " + std::to_string(r.status) + ": " + r.output;
        if (problem.empty() && r.output.find("发送邮件失败:   连接中断 (") == std::string::npos)
            problem = "the broken link is not named: " + r.output;
        int extra = 0;
        if (problem.empty())
            problem = CheckDelivered(batchId, token, 1, extra);
        EXPECT_EQ(problem, "") << "point " << i;
        good += problem.empty();
        extras += extra;
    }
    PrintFigure("cut-after-data", good, points,
                std::to_string(faults) + " links cut, " + std::to_string(extras) + " extra copies");
}

TEST_F(SendFaults, AStalledLinkEndsInItsTimeLimitAndIsTakenUpAgain) {
    // Each stall costs the time limit of a reply (a minute): a fifth of the points.
    CutScenario("stall-send", std::max(1, FaultPoints(1) / 5), [](std::mt19937& random) {
        return TLinkFault{
            .stallUpAfter = std::uniform_int_distribution<std::int64_t>(1, SessionBytes(BatchBytes))(random)};
    });
}

TEST_F(SendFaults, LoginsThatKeepBreakingAreTriedWithGrowingPauses) {
    const std::string token = Token(*std::make_unique<std::mt19937>(1).get());
    const std::int64_t batchId = NewBatch(token, 1000, 1);
    ASSERT_GT(batchId, 0);
    // The first three connections break in the greeting; the fourth stands.
    int faults = 0;
    std::vector<std::int64_t> accepted;
    ASSERT_EQ(
        SendThrough(
            [](int connection) { return connection < 3 ? TLinkFault{.cutDownAfter = 10} : TLinkFault{}; },
            faults, &accepted),
        "");
    ASSERT_EQ(accepted.size(), 4u);
    for (std::size_t i = 2; i < accepted.size(); ++i)
        EXPECT_GT(accepted[i] - accepted[i - 1], accepted[i - 1] - accepted[i - 2] + 500) << "pause " << i;
    int extra = 0;
    EXPECT_EQ(CheckDelivered(batchId, token, 0, extra), "");
}

TEST_F(SendFaults, ASlowLinkStillCarriesAFiveMegabyteVolume) {
    const std::string token = Token(*std::make_unique<std::mt19937>(2).get());
    const fs::path source = dir / "big.bin";
    WriteFile(source, RandomBytes(5 * 1000 * 1000, 5));
    const TRun r =
        program->Run("new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                         ServerSetting("VOSTREL_TEST_USER2") + " --subject 'faults " + token +
                         "' --mode per-file --password-env VOSTREL_TEST_PASSWORD1 " + source.string(),
                     PasswordEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::int64_t batchId = program->Batches(101).back();
    int faults = 0;
    const std::string problem =
        SendThrough([](int) { return TLinkFault{.bytesPerSecond = 100 * 1024}; }, faults);
    EXPECT_EQ(problem, "");
    int extra = 0;
    const std::string delivered = problem.empty() ? CheckDelivered(batchId, token, 0, extra) : problem;
    EXPECT_EQ(delivered, "");
    PrintFigure("slow-send", delivered.empty(), 1, "5 MB at 100 KiB/s");
}

} // namespace vr::test
