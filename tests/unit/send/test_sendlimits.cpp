// Sending within the provider's limits: quota refusals pause the queue, and a sender's mails per day
// are paced, against a scripted SMTP server that starts refusing after some mails.
#include "send/sendlimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/vrapp.h"
#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "fakeserver.h"
#include "mail/mimecoding.h"
#include "send/mailsendthread.h"
#include "sendqueuetest.h"
#include "sendrows.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// Submission with STARTTLS and LOGIN; DATA number `refuseFrom` and the `refusals` after it are refused
// with `refusal`, every other one accepted, counted over all connections. It keeps when each MAIL FROM
// came and when the first refusal went out.
struct TQuotaFake {
    int refuseFrom = 1000;
    int refusals = 1000;
    std::string refusal = "550-5.4.5 Daily user sending limit exceeded. For more information\r\n"
                          "550 5.4.5 visit the provider's help pages.";
    int replyDelayMs = 0; // how long the server takes to answer the end of a mail's data
    std::atomic<int> accepted{0};
    std::atomic<int> data{0};
    std::mutex mutex;
    std::vector<std::int64_t> mailFromAt; // ticks, under mutex
    std::int64_t refusedAt = 0;           // under mutex

    void operator()(TFakeConnection& c) {
        c.Send("220 fake ESMTP\r\n");
        bool tls = false;
        for (;;) {
            const std::string line = c.ReadLine();
            if (c.Closed())
                return;
            const std::string cmd = line.substr(0, line.find(' '));
            if (cmd == "EHLO")
                c.Send(tls ? "250-fake\r\n250-AUTH LOGIN\r\n250 SIZE 35882577\r\n"
                           : "250-fake\r\n250 STARTTLS\r\n");
            else if (cmd == "STARTTLS") {
                c.Send("220 2.0.0 Ready\r\n");
                tls = c.StartTls();
            } else if (line == "AUTH LOGIN") {
                c.Send("334 VXNlcm5hbWU6\r\n");
                c.ReadLine();
                c.Send("334 UGFzc3dvcmQ6\r\n");
                c.ReadLine();
                c.Send("235 2.7.0 ok\r\n");
            } else if (cmd == "MAIL" || cmd == "RCPT" || cmd == "NOOP" || cmd == "RSET") {
                if (cmd == "MAIL") {
                    std::lock_guard lock(mutex);
                    mailFromAt.push_back(TickCountMs());
                }
                c.Send("250 2.1.0 Ok\r\n");
            } else if (cmd == "DATA") {
                c.Send("354 go on\r\n");
                c.ReadUntil(".");
                std::this_thread::sleep_for(std::chrono::milliseconds(replyDelayMs));
                const int number = ++data;
                if (number >= refuseFrom && number < refuseFrom + refusals) {
                    {
                        std::lock_guard lock(mutex);
                        refusedAt = refusedAt > 0 ? refusedAt : TickCountMs();
                    }
                    c.Send(refusal + "\r\n");
                } else {
                    ++accepted;
                    c.Send("250 2.0.0 Ok: queued\r\n");
                }
            } else if (cmd == "QUIT") {
                c.Send("221 2.0.0 Bye\r\n");
                return;
            } else
                c.Send("502 5.5.2 unknown\r\n");
        }
    }
};

class SendLimits : public TSendQueueTest {
protected:
    std::vector<std::string> pauses;
    const std::string account = "a@example.org";

    SendLimits() {
        setenv("VOSTREL_SMTP_HOST", "127.0.0.1", 1);
        setenv("VOSTREL_CA_FILE", TestCaFile().c_str(), 1);
    }
    TSendBatchIds Queue(int mails) {
        TSendBatchRows rows{.account = account, .password = "pw", .recipients = "b@example.org"};
        for (int i = 0; i < mails; ++i) {
            rows.files.push_back(dir / ("attach.7z.00" + std::to_string(i + 1)));
            WriteFile(rows.files.back(), "volume " + std::to_string(i));
        }
        return AddSendBatch(app, rows);
    }
    // Runs the queue against `fake` over `connections` sessions; `onPause` runs at each pause, with the
    // sender.
    bool Run(TQuotaFake& fake, const std::function<void(TMailSendThread&)>& onPause = {},
             int connections = 1) {
        TFakeServer server(std::ref(fake), connections * 4, connections > 1);
        setenv("VOSTREL_SMTP_PORT", server.PortText().c_str(), 1);
        return RunQueue([&](TMailSendThread& sender) {
            sender.Connections = connections;
            sender.onPaused = [&](const std::string& l) {
                pauses.push_back(l);
                if (onPause)
                    onPause(sender);
            };
        });
    }
    // A mail of `sender` sent `daysAgo` before now.
    void SentBefore(const std::string& sender, double daysAgo, int batchType = BatchTypeSend) {
        app.Connection()->InsertRow("mailmess", TDbRow()
                                                    .SetInt("batchtype", batchType)
                                                    .SetInt("folderid", FolderSent)
                                                    .SetText("sendfrom", sender)
                                                    .SetDateTime("donetime", Now() - daysAgo));
    }
};

} // namespace

TEST(SendLimitRules, QuotaRepliesAreTheProvidersDailyAndStorageRefusalsAndAFullMailboxIsTheRecipients) {
    struct Case {
        int code, e1, e2, e3;
        bool quota, mailboxFull;
    } cases[] = {
        {550, 5, 4, 5, true, false},  {452, 4, 5, 3, true, false},  {452, 4, 3, 1, true, false},
        {552, 5, 2, 2, false, true},  {452, 4, 2, 2, false, true},  {550, 5, 1, 1, false, false},
        {552, 5, 3, 4, false, false}, {451, 4, 3, 0, false, false}, {421, 4, 7, 0, false, false},
        {550, 0, 0, 0, false, false}, {250, 2, 2, 2, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsQuotaRefusal(c.code, c.e1, c.e2, c.e3), c.quota) << c.code << " " << c.e1 << c.e2 << c.e3;
        EXPECT_EQ(IsMailboxFull(c.code, c.e1, c.e2, c.e3), c.mailboxFull)
            << c.code << " " << c.e1 << c.e2 << c.e3;
    }
}

TEST_F(SendLimits, TheDailyNumberCountsTheSendersMailsOfTheLastDayAndDefaultsForGmailOnly) {
    SentBefore(account, 2.0);  // too old
    SentBefore(account, 0.75); // ages out first
    SentBefore(account, 0.25);
    SentBefore("other@example.org", 0.1);       // another sender
    SentBefore(account, 0.1, BatchTypeReceive); // a download, not a sent mail
    std::int64_t sent = 0;
    TDateTime resume = 0;
    const TDateTime now = Now();
    EXPECT_FALSE(DailyLimitReached(*app.Connection(), account, 3, now, sent, resume));
    EXPECT_EQ(sent, 2);
    EXPECT_FALSE(DailyLimitReached(*app.Connection(), account, 0, now, sent, resume));
    ASSERT_TRUE(DailyLimitReached(*app.Connection(), account, 2, now, sent, resume));
    EXPECT_NEAR(resume, now + 0.25, 0.01); // the mail of 18 hours ago turns a day old in 6 hours
    ASSERT_TRUE(DailyLimitReached(*app.Connection(), account, 1, now, sent, resume));
    EXPECT_NEAR(resume, now + 0.75, 0.01); // both must age out: the newer one decides

    setenv("VOSTREL_SMTP_HOST", "smtp.gmail.com", 1);
    EXPECT_EQ(ReadSendLimits(app).dailyLimit, 450); // Gmail's 500 less a tenth
    EXPECT_EQ(ReadSendLimits(app).quotaPauseSeconds, 3600);
    setenv("VOSTREL_SMTP_HOST", "127.0.0.1", 1);
    EXPECT_EQ(ReadSendLimits(app).dailyLimit, 0);
    ASSERT_TRUE(SetSettingInt(*app.Connection(), CfgDailySendLimit, 20));
    ASSERT_TRUE(SetSettingInt(*app.Connection(), CfgQuotaPauseSeconds, 60));
    EXPECT_EQ(ReadSendLimits(app).dailyLimit, 20);
    EXPECT_EQ(ReadSendLimits(app).quotaPauseSeconds, 60);
}

TEST_F(SendLimits, AQuotaRefusalPausesTheQueueOnceAndItResumesByItself) {
    ASSERT_TRUE(SetSettingInt(*app.Connection(), CfgQuotaPauseSeconds, 1));
    const auto ids = Queue(3);
    TQuotaFake fake;
    fake.refuseFrom = 2;
    fake.refusals = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Run(fake));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(fake.accepted, 3);
    for (const auto id : ids.mailIds)
        EXPECT_EQ(Folder(id), FolderSent);
    ASSERT_EQ(pauses.size(), 1u) << ::testing::PrintToString(logs);
    EXPECT_EQ(
        pauses[0].rfind("超出发送限额, 暂停发送:   a@example.org:   550-5.4.5 Daily user sending limit "
                        "exceeded. For more information | 550 5.4.5 visit the provider's help pages.:   "
                        "再试时间 ",
                        0),
        0u)
        << pauses[0];
    EXPECT_EQ(std::count(logs.begin(), logs.end(), pauses[0]), 1);
    // Not the growing retries of other refusals: the server's words appear in the pause line only.
    for (const std::string& line : logs)
        EXPECT_NE(line.rfind("服务器回复", 0), 0u) << line;
}

// A quota refusal on one of three sessions pauses all of them: after it no session starts a mail
// until the pause is over, the pause is told once, and every mail goes out afterwards.
TEST_F(SendLimits, AQuotaRefusalOnOneSessionPausesThemAll) {
    ASSERT_TRUE(SetSettingInt(*app.Connection(), CfgQuotaPauseSeconds, 1));
    const auto ids = Queue(12);
    TQuotaFake fake;
    fake.refuseFrom = 2;
    fake.refusals = 1;
    // Slow enough that the other sessions would still be sending during the pause.
    fake.replyDelayMs = 100;
    EXPECT_TRUE(Run(fake, {}, 3));
    EXPECT_EQ(fake.accepted, 12);
    for (const auto id : ids.mailIds)
        EXPECT_EQ(Folder(id), FolderSent);
    EXPECT_EQ(pauses.size(), 1u) << ::testing::PrintToString(logs);
    ASSERT_GT(fake.refusedAt, 0);
    // A session that had passed its look at the quota just before the refusal may still start its
    // mail within a moment; none starts one later in the pause.
    for (const std::int64_t at : fake.mailFromAt)
        EXPECT_FALSE(at > fake.refusedAt + 200 && at < fake.refusedAt + 900) << at - fake.refusedAt;
}

TEST_F(SendLimits, ASenderAtItsDailyNumberWaitsForTheOldestMailToAgeOut) {
    ASSERT_TRUE(SetSettingInt(*app.Connection(), CfgDailySendLimit, 2));
    SentBefore(account, 1.0 / 24);
    const auto ids = Queue(2);
    TQuotaFake fake;
    EXPECT_FALSE(Run(fake, [](TMailSendThread& s) { s.Cancel(); }));
    EXPECT_EQ(fake.accepted, 1);
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderSent);
    EXPECT_EQ(Folder(ids.mailIds[1]), FolderOutboxQueue);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].rfind("已达到每日发送上限, 暂停发送:   a@example.org 2/2:   再试时间 ", 0), 0u)
        << pauses[0];
}

TEST_F(SendLimits, TheCommandLineExitsWithItsOwnStatusWhenTheQueuePauses) {
    fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
    Queue(2);
    TQuotaFake fake;
    fake.refuseFrom = 1;
    fake.refusal = "452 4.5.3 Daily user sending limit exceeded.";
    TFakeServer server(std::ref(fake));
    const TRun r = RunCommand("cd " + dir.Path().string() + " && VOSTREL_SMTP_PORT=" + server.PortText() +
                              " ./vostrel-cli send --connections 1 2>&1");
    EXPECT_EQ(r.status, 75) << r.output;
    EXPECT_NE(r.output.find("超出发送限额, 暂停发送:   a@example.org:   452 4.5.3 Daily user sending limit "
                            "exceeded.:   再试时间 "),
              std::string::npos)
        << r.output;
    EXPECT_EQ(fake.accepted, 0);
}

} // namespace vr::test
