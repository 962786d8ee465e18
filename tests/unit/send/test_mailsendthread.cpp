// The send queue's decisions that need no server: what it takes from the queue and when it stops
// before a login. Sessions, transfers and stops run against the real servers (tests/integration).
#include "send/mailsendthread.h"

#include <gtest/gtest.h>

#include "base/retrypause.h"
#include "base/vr_const.h"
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
