// The send queue's decisions that need no server: what it takes from the queue and when it stops
// before a login. Sessions, transfers and stops run against the real servers (tests/integration).
#include "send/mailsendthread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/retrypause.h"
#include "base/vr_const.h"
#include "sendqueuetest.h"
#include "sendrows.h"

namespace vr::test {

namespace {

using SendQueue = TSendQueueTest;

// A port on loopback that takes connections and never answers: it only tells whether one came.
class TSilentPort {
public:
    TSilentPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TSilentPort() { close(fd_); }
    TSilentPort(const TSilentPort&) = delete;
    TSilentPort& operator=(const TSilentPort&) = delete;
    std::string PortText() const { return std::to_string(port_); }
    bool Called() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int port_ = 0;
};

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
    const TSilentPort server;
    setenv("VOSTREL_SMTP_HOST", "127.0.0.1", 1);
    setenv("VOSTREL_SMTP_PORT", server.PortText().c_str(), 1);
    WriteFile(dir / "attach.7z.001", "volume");
    const auto ids = AddSendBatch(app, {.account = "a@example.org",
                                        .password = "pw",
                                        .recipients = "b@example.org",
                                        .files = {dir / "attach.7z.001"}});
    app.Connection()->ExecuteDirect("update mailbatch set mactpwd = 'keyring:a@example.org'");
    // Should the queue call the server after all, it is stopped rather than left waiting for a greeting.
    std::atomic<bool> ended{false};
    std::atomic<TMailSendThread*> running{nullptr};
    std::thread watch([&] {
        while (!ended && !(server.Called() && running))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ended)
            running.load()->Cancel();
    });
    EXPECT_FALSE(RunQueue([&](TMailSendThread& sender) { running = &sender; }));
    ended = true;
    watch.join();
    EXPECT_FALSE(server.Called());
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
// it, with the passwords earlier versions kept on finished batches; a waiting batch keeps its own.
TEST_F(SendQueue, AStartReleasesThePasswordsOfFinishedBatches) {
    WriteFile(dir / "attach.7z.001", "volume");
    const auto done = AddSendBatch(app, {.account = "a@example.org",
                                         .password = "pw1",
                                         .recipients = "b@example.org",
                                         .files = {dir / "attach.7z.001"}});
    app.Connection()->ExecuteDirect("update mailmess set folderid = ? where batchid = ?",
                                    {std::int64_t{FolderSent}, done.batchId});
    const auto waiting = AddSendBatch(app, {.account = "a@example.org",
                                            .password = "pw2",
                                            .recipients = "b@example.org",
                                            .files = {dir / "attach.7z.001"},
                                            .mailcount = 0});
    EXPECT_TRUE(RunQueue());
    const auto stored = [&](std::int64_t batchId) {
        std::string text = "?";
        GetValueText(*app.Connection(), "select mactpwd from mailbatch where id = " + std::to_string(batchId),
                     text);
        return text;
    };
    EXPECT_EQ(stored(done.batchId), "");
    EXPECT_NE(stored(waiting.batchId), "");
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
