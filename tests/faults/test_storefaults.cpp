// Two commands on one store: while vostrel-cli send works through the queue, other commands read and
// write the same store file. Neither sees "database is locked"; they wait for each other.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "faultharness.h"
#include "faultproxy.h"

namespace vr::test {

namespace fs = std::filesystem;

TEST(StoreFaults, CommandsBesideARunningSendWaitForEachOther) {
    if (ServerSetting("VOSTREL_SMTP_PORT").empty())
        GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
    const unsigned seed = FaultSeed("two-commands");
    std::mt19937 random(seed);
    const int rounds = FaultPoints(3);
    TTempDir dir;
    TProgramFolder program(dir / "program");
    const std::string password = "VOSTREL_TEST_PASSWORD1='" + ServerSetting("VOSTREL_TEST_PASSWORD1") + "' ";
    const std::string token = Token(random);
    auto newBatch = [&](int n, std::size_t size) {
        const fs::path file = dir / ("file" + std::to_string(n) + ".bin");
        WriteFile(file, RandomBytes(size, random()));
        return program.Run("new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                               ServerSetting("VOSTREL_TEST_USER2") + " --subject 'faults " + token +
                               "' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 " + file.string(),
                           password);
    };
    ASSERT_EQ(newBatch(0, 900000).status, 0);
    // A slow link keeps the send at work while the others run.
    TFaultProxy proxy(std::atoi(ServerSetting("VOSTREL_SMTP_PORT").c_str()),
                      [](int) { return TLinkFault{.bytesPerSecond = 256 * 1024}; });
    const pid_t sender =
        program.Start("send", dir / "send.log", "VOSTREL_SMTP_PORT=" + std::to_string(proxy.Port()));
    int good = 0;
    for (int i = 0; i < rounds; ++i) {
        std::vector<TRun> runs = {newBatch(i + 1, 50000 + random() % 500000), program.Run("status"),
                                  program.Run("batches list outbox"), program.Run("batches list sent")};
        bool ok = true;
        for (const TRun& r : runs) {
            EXPECT_EQ(r.status, 0) << "round " << i << ": " << r.output;
            EXPECT_EQ(r.output.find("locked"), std::string::npos) << "round " << i << ": " << r.output;
            ok = ok && r.status == 0 && r.output.find("locked") == std::string::npos;
        }
        good += ok;
    }
    const int sendStatus = TProgramFolder::Wait(sender);
    const std::string sendLog = ReadFile(dir / "send.log");
    EXPECT_EQ(sendStatus, 0) << sendLog;
    EXPECT_EQ(sendLog.find("locked"), std::string::npos) << sendLog;
    // What the first send did not take, a second one sends; then every mail is there once.
    ASSERT_EQ(program.Run("send").status, 0);
    EXPECT_EQ(program.StoreProblems(), std::vector<std::string>{});
    std::size_t mails = 0;
    for (const std::int64_t batch : program.Batches(101))
        for (const int folder : program.MailFolders(batch)) {
            EXPECT_EQ(folder, 11);
            ++mails;
        }
    const auto copies = MailboxCopies(2, token, mails);
    EXPECT_EQ(copies.size(), mails);
    for (const auto& [guid, n] : copies)
        EXPECT_EQ(n, 1) << guid;
    PrintFigure("two-commands", good == rounds && sendStatus == 0 ? good : 0, rounds);
}

} // namespace vr::test
