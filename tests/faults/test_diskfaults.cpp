// A full disk under the program folder: the command fails with a clear message, nothing stored before
// is lost, nothing half-made is left looking whole, and the same command succeeds once there is room.
#include <gtest/gtest.h>

#include <atomic>

#include "faultharness.h"
#include "faultproxy.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t DiskBytes = 16 * 1024 * 1024;

class DiskFaults : public testing::Test {
protected:
    TTempDir dir;

    std::string NewArgs(const fs::path& source, const std::string& subject) const {
        return "new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " +
               ServerSetting("VOSTREL_TEST_USER2") + " --subject '" + subject +
               "' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 " + source.string();
    }
    std::string PasswordEnv() const {
        return "VOSTREL_TEST_PASSWORD1='" + ServerSetting("VOSTREL_TEST_PASSWORD1") + "' ";
    }
};

// The batch folders under working/outbox.
std::vector<std::string> OutboxFolders(const TProgramFolder& program) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program.Dir() / "working" / "outbox"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(DiskFaults, AFullDiskDuringPreparationFailsClearlyAndKeepsWhatWasStored) {
    const unsigned seed = FaultSeed("full-disk-prepare");
    std::mt19937 random(seed);
    const int points = FaultPoints(3);
    const fs::path source = dir / "source";
    for (int f = 0; f < 4; ++f)
        WriteFile(source / ("part" + std::to_string(f) + ".bin"), RandomBytes(700000, random()));
    WriteFile(dir / "small" / "note.bin", RandomBytes(100000, random()));
    int good = 0;
    for (int i = 0; i < points; ++i) {
        TSmallDisk disk(dir / ("disk" + std::to_string(i)), DiskBytes);
        TProgramFolder program(disk.Dir() / "program");
        // Stored before the disk fills: it must come through whole.
        TRun r = program.Run(NewArgs(dir / "small" / "note.bin", "kept"), PasswordEnv());
        ASSERT_EQ(r.status, 0) << r.output;
        const auto kept = OutboxFolders(program);
        // Room for anything from nothing to most of the volumes; every fourth point so little that the
        // store's own writes fail.
        const std::int64_t room =
            std::uniform_int_distribution<std::int64_t>(0, i % 4 == 0 ? 8192 : 2500000)(random);
        std::printf("full-disk-prepare point %d: %lld bytes free%s\n", i, static_cast<long long>(room),
                    disk.Mounted() ? "" : " (as a file size limit)");
        if (disk.Mounted())
            disk.LeaveFree(room);
        else
            program.shellPrefix = "trap '' XFSZ; ulimit -f " + std::to_string(room / 512 + 1) + ";";
        r = program.Run(NewArgs(source, "too big"), PasswordEnv());
        std::string problem;
        if (r.status == 0)
            problem = "the command reported success on a full disk: " + r.output;
        // The log says why, whether the archiver or the store met the full disk.
        if (problem.empty() && disk.Mounted() && !SaysDiskFull(r.output))
            problem = "the failure does not say that the disk is full: " + r.output;
        if (const auto left = OutboxFolders(program); problem.empty() && left != kept)
            problem = "a batch folder of the failed preparation was left: " + ::testing::PrintToString(left);
        // Read with room again: opening a store in WAL mode writes beside it.
        disk.Free();
        program.shellPrefix.clear();
        for (const std::string& p : program.StoreProblems())
            problem = "store: " + p;
        // With room again the same command goes through.
        const TRun again = program.Run(NewArgs(source, "again"), PasswordEnv());
        if (problem.empty() && again.status != 0)
            problem = "the command failed with room again: " + again.output;
        for (const std::string& p : program.StoreProblems())
            problem = "store afterwards: " + p;
        if (problem.empty() && program.MailFolders(program.Batches(101).front()) != std::vector<int>{10})
            problem = "the batch stored before was changed";
        EXPECT_EQ(problem, "") << "point " << i << "; the failing run said:\n" << r.output;
        if (i == 0 || room < 8192)
            std::printf("what the failing run said:\n%s\n", r.output.c_str());
        good += problem.empty();
    }
    PrintFigure("full-disk-prepare", good, points);
}

TEST_F(DiskFaults, AFullDiskDuringSendFailsClearlyAndSendsNothingTwice) {
    const unsigned seed = FaultSeed("full-disk-send");
    std::mt19937 random(seed);
    const int points = FaultPoints(2);
    int good = 0;
    for (int i = 0; i < points; ++i) {
        TSmallDisk disk(dir / ("senddisk" + std::to_string(i)), DiskBytes);
        if (!disk.Mounted())
            GTEST_SKIP() << "no small file system can be mounted here";
        TProgramFolder program(disk.Dir() / "program");
        program.shellPrefix = "timeout 120";
        const std::string token = Token(random);
        WriteFile(dir / ("send" + std::to_string(i)) / "a.bin", RandomBytes(700000, random()));
        ASSERT_EQ(
            program
                .Run(NewArgs(dir / ("send" + std::to_string(i)) / "a.bin", "faults " + token), PasswordEnv())
                .status,
            0);
        // The disk fills while the data of a mail goes out: the server accepts it, our record of it fails.
        const std::int64_t at = std::uniform_int_distribution<std::int64_t>(1, 1000000)(random);
        std::printf("full-disk-send point %d: the disk fills after %lld bytes up\n", i,
                    static_cast<long long>(at));
        TRun full;
        {
            std::atomic<bool> filled{false};
            TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_SMTP_PORT").c_str()), nullptr,
                              [&](int, bool up, std::int64_t upTotal, std::int64_t) {
                                  if (up && upTotal >= at && !filled.exchange(true))
                                      disk.LeaveFree(0);
                              });
            full = program.Run("send", "VOSTREL_SMTP_PORT=" + std::to_string(proxy.Port()));
        }
        disk.Free();
        std::string problem;
        if (full.status == 124)
            problem = "the send did not end";
        else if (full.status != 0 && !SaysDiskFull(full.output))
            problem = "the failure does not say that the disk is full";
        for (const std::string& p : program.StoreProblems())
            problem = "store: " + p;
        const TRun again = program.Run("send");
        if (problem.empty() && again.status != 0)
            problem = "the send with room failed: " + again.output;
        // Two mails; a mail accepted but not recorded goes out once more at most. The two go over two
        // sessions at once, and each session may have its mail accepted when the disk fills.
        const auto copies = MailboxCopies(2, token, 2);
        int extra = 0;
        for (const auto& [guid, n] : copies)
            extra += n - 1;
        if (problem.empty() && (copies.size() != 2 || extra > 2))
            problem = std::to_string(copies.size()) + " mails, " + std::to_string(extra) + " extra copies";
        EXPECT_EQ(problem, "") << "point " << i << "; the send on the full disk said:\n" << full.output;
        std::printf("full-disk-send point %d: exit %d, %d extra copies\n", i, full.status, extra);
        good += problem.empty();
    }
    PrintFigure("full-disk-send", good, points);
}

} // namespace vr::test
