// The send queue's decisions that need no server: what it takes from the queue and when it stops
// before a login. Sessions, transfers and stops run against the real servers (tests/integration).
#include "send/mailsendthread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/retrypause.h"
#include "base/vr_const.h"
#include "fakeserver.h"
#include "sendqueuetest.h"
#include "sendrows.h"

namespace vr::test {

namespace {

using SendQueue = TSendQueueTest;

} // namespace

TEST_F(SendQueue, AnEmptyQueueEndsWithOneLine) {
    EXPECT_TRUE(RunQueue());
    EXPECT_EQ(statuses, (std::vector<std::string>{"R", "T"}));
    EXPECT_EQ(logs, std::vector<std::string>{"没有需要发送的邮件"});
}

TEST_F(SendQueue, MailsOfABatchStillBeingPreparedAreNotTaken) {
    // Mail count 0: the preparation has not written its totals yet.
    WriteFile(dir / "attach.7z.001", "volume");
    const auto ids = AddSendBatch(app, {.account = "a@example.org",
                                        .password = "pw",
                                        .recipients = "b@example.org",
                                        .files = {dir / "attach.7z.001"},
                                        .mailcount = 0});
    EXPECT_TRUE(RunQueue());
    EXPECT_EQ(logs, std::vector<std::string>{"没有需要发送的邮件"});
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
}

TEST_F(SendQueue, AnUnreadableAttachmentStopsTheQueueBeforeAnyLogin) {
    WriteFile(dir / "attach.7z.001", "volume one");
    WriteFile(dir / "attach.7z.002", "volume two");
    const auto ids = AddSendBatch(app, {.account = "a@example.org",
                                        .password = "pw",
                                        .recipients = "b@example.org",
                                        .files = {dir / "attach.7z.001", dir / "attach.7z.002"}});
    std::filesystem::remove(dir / "attach.7z.001");
    EXPECT_FALSE(RunQueue());
    EXPECT_EQ(statuses, (std::vector<std::string>{"R", "T"}));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "无法读取附件:   cannot open " + (dir / "attach.7z.001").string() +
                           ": No such file or directory");
    // Nothing is skipped: both mails wait, the first still first.
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
    EXPECT_EQ(Folder(ids.mailIds[1]), FolderOutboxQueue);
}

// The batch refers to the desktop keyring for its password, and the keyring cannot give it: the queue
// says why and what to do, and stops without logging in with no password, which would only be refused.
TEST_F(SendQueue, APasswordTheKeyringCannotGiveStopsTheQueueBeforeAnyLogin) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // Should the queue call the server after all, it is stopped rather than left trying again.
    std::atomic<bool> called{false};
    std::atomic<TMailSendThread*> running{nullptr};
    const TFakeServer server([&](TFakeConnection&) {
        called = true;
        if (TMailSendThread* sender = running)
            sender->Cancel();
    });
    setenv("VOSTREL_SMTP_HOST", "127.0.0.1", 1);
    setenv("VOSTREL_SMTP_PORT", server.PortText().c_str(), 1);
    WriteFile(dir / "attach.7z.001", "volume");
    const auto ids = AddSendBatch(app, {.account = "a@example.org",
                                        .password = "pw",
                                        .recipients = "b@example.org",
                                        .files = {dir / "attach.7z.001"}});
    app.Connection()->ExecuteDirect("update mailbatch set mactpwd = 'keyring:a@example.org'");
    EXPECT_FALSE(RunQueue([&](TMailSendThread& sender) { running = &sender; }));
    running = nullptr;
    EXPECT_FALSE(called);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(
        logs[0].rfind(
            "登录失败:   a@example.org:   The password of a@example.org is kept in the desktop keyring, but ",
            0),
        0u)
        << logs[0];
    EXPECT_NE(logs[0].find("is queued with the password again"), std::string::npos) << logs[0];
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
}

// A run killed between a batch's last record and the release of its password: the next start releases
// it, with the passwords earlier versions kept on finished batches. Batches not finished keep theirs.
TEST_F(SendQueue, AStartReleasesThePasswordsOfFinishedBatches) {
    struct Case {
        int type, folder, mailcount;
        bool released;
    } cases[] = {
        {BatchTypeSend, FolderSent, -1, true},
        {BatchTypeReceive, FolderDownloaded, -1, true},
        {BatchTypeSend, FolderTrash, -1, false},      // in the trash, not finished
        {BatchTypeSend, FolderOutboxQueue, 0, false}, // still being prepared: the queue leaves it
    };
    WriteFile(dir / "attach.7z.001", "volume");
    std::vector<std::int64_t> batches;
    for (const Case& c : cases) {
        const auto ids = AddSendBatch(app, {.account = "a@example.org",
                                            .password = "pw",
                                            .recipients = "b@example.org",
                                            .files = {dir / "attach.7z.001"},
                                            .mailcount = c.mailcount});
        app.Connection()->ExecuteDirect("update mailbatch set batchtype = ? where id = ?",
                                        {std::int64_t{c.type}, ids.batchId});
        app.Connection()->ExecuteDirect("update mailmess set folderid = ? where batchid = ?",
                                        {std::int64_t{c.folder}, ids.batchId});
        batches.push_back(ids.batchId);
    }
    EXPECT_TRUE(RunQueue());
    for (std::size_t i = 0; i < batches.size(); ++i) {
        std::string stored = "?";
        GetValueText(*app.Connection(),
                     "select mactpwd from mailbatch where id = " + std::to_string(batches[i]), stored);
        EXPECT_EQ(stored.empty(), cases[i].released) << "case " << i;
    }
}

TEST(RetryPause, DoublesUpToAMinuteAndStartsOverAfterASuccess) {
    TRetryPause pause;
    EXPECT_FALSE(pause.Failing());
    std::vector<std::int64_t> seen;
    for (int i = 0; i < 8; ++i)
        seen.push_back(pause.Next());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1400, 2800, 5600, 11200, 22400, 44800, 60000, 60000}));
    EXPECT_TRUE(pause.Failing());
    pause.Reset();
    EXPECT_EQ(pause.Next(), 1400);
}

} // namespace vr::test
