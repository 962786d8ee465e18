// The send queue's decisions that need no server: what it takes from the queue and when it stops
// before a login. Sessions, transfers and stops run against the real servers (tests/integration).
#include "send/mailsendthread.h"

#include <gtest/gtest.h>

#include "app/vrapp.h"
#include "base/retrypause.h"
#include "base/vr_const.h"
#include "sendrows.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr::test {

namespace {

class SendQueue : public ::testing::Test {
protected:
    TTempDir dir;
    TVRAPP app;
    TLoopDispatcher ui;
    std::vector<std::string> statuses, logs;

    SendQueue() {
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(MakeStore(dir.Path()));
    }

    bool Run() {
        TMailSendThread sender(app, ui);
        sender.Handlers.onStatus = [&](const std::string& s) { statuses.push_back(s); };
        sender.Handlers.onLog = [&](const std::string& l) { logs.push_back(l); };
        EXPECT_TRUE(sender.Start());
        ui.RunUntil([&] { return !sender.Running(); });
        sender.Wait();
        ui.RunPending();
        return sender.Result();
    }

    int Folder(std::int64_t mailId) {
        std::int32_t folder = -1;
        GetValueInt(*app.Connection(), "select folderid from mailmess where id = " + std::to_string(mailId),
                    folder);
        return folder;
    }
};

} // namespace

TEST_F(SendQueue, AnEmptyQueueEndsWithOneLine) {
    EXPECT_TRUE(Run());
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
    EXPECT_TRUE(Run());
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
    EXPECT_FALSE(Run());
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
