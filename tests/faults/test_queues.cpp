// Several queues on one program folder, and queues that meet failures which do not pass by themselves:
// two `vostrel-cli send` beside the desktop program's send queue, two `vostrel-cli fetch` at once, and
// `send` against a wrong password, a closed port, a name that does not resolve and a server without TLS.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/vrapp.h"
#include "base/worker.h"
#include "fakeserver.h"
#include "faultharness.h"
#include "send/mailsendthread.h"
#include "store/dbaccess.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

class Queues : public testing::Test {
protected:
    TTempDir dir;

    void SetUp() override {
        if (ServerSetting("VOSTREL_SMTP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
    }

    static std::string Password(int user, const std::string& value = "") {
        return "VOSTREL_TEST_PASSWORD" + std::to_string(user) + "='" +
               (value.empty() ? ServerSetting("VOSTREL_TEST_PASSWORD" + std::to_string(user)) : value) + "' ";
    }

    // A batch of `bytes` random bytes in 450K volumes from user 1 to user 2, made by `new` in `program`.
    static void NewBatch(const TProgramFolder& program, const fs::path& source, const std::string& token,
                         std::size_t bytes, unsigned seed, const std::string& password = "") {
        WriteFile(source, RandomBytes(bytes, seed));
        const TRun r =
            program.Run("new --parity none --from " + ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                            ServerSetting("VOSTREL_TEST_USER2") + " --subject 'queues " + token +
                            "' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 " + source.string(),
                        Password(1, password));
        ASSERT_EQ(r.status, 0) << r.output;
    }

    static int MailCount(const TProgramFolder& program, const std::string& where) {
        TDbConnection db((program.Dir() / "db" / "vostrel.db").string());
        std::int32_t n = -1;
        GetValueInt(db, "select count(*) from mailmess where " + where, n);
        return n;
    }
};

} // namespace

TEST_F(Queues, TwoSendCommandsAndTheDesktopQueueSendEachMailOnce) {
    std::mt19937 random(FaultSeed("two-sends"));
    const std::string token = Token(random);
    TProgramFolder program(dir / "program");
    for (int b = 0; b < 4; ++b)
        ASSERT_NO_FATAL_FAILURE(
            NewBatch(program, dir / ("source" + std::to_string(b) + ".bin"), token, 500000, random()));
    const int mails = MailCount(program, "folderid = 10");
    ASSERT_EQ(mails, 8);
    {
        // What a queue killed in the middle of a mail leaves: a claim nobody holds any more.
        TDbConnection db((program.Dir() / "db" / "vostrel.db").string());
        db.ExecuteDirect(
            "insert into mailclaim (mailid, owner) select min(id), 'send:999999999:1' from mailmess");
    }
    // The desktop program's queue in this process, both commands in others, all started at once; who
    // does not get the queue says so and ends. Rounds until the outbox is empty.
    UseServerSettings();
    TVRAPP app;
    auto& ui = dynamic_cast<TLoopDispatcher&>(app.Dispatcher());
    app.SetProgramPath((program.Dir() / "vostrel").string());
    app.SetConnection(std::make_unique<TDbConnection>((program.Dir() / "db" / "vostrel.db").string()));
    std::string desktopLog;
    std::string statusBar;
    app.onStatusText = [&](const std::string& text) { statusBar = text; };
    int othersTold = 0;
    for (int round = 0; round < 5 && MailCount(program, "folderid = 10") > 0; ++round) {
        const std::string suffix = std::to_string(round) + ".log";
        const fs::path logA = dir / ("a-" + suffix);
        const fs::path logB = dir / ("b-" + suffix);
        const pid_t a = program.Start("send", logA);
        const pid_t b = program.Start("send", logB);
        TMailSendThread desktop(app, ui);
        desktop.Handlers.onLog = [&](const std::string& line) { desktopLog += line + "\n"; };
        ASSERT_TRUE(desktop.Start());
        ui.RunUntil([&] { return !desktop.Running(); });
        desktop.Wait();
        ui.RunPending();
        const int statusA = TProgramFolder::Wait(a);
        const int statusB = TProgramFolder::Wait(b);
        const std::string outA = ReadFile(logA);
        const std::string outB = ReadFile(logB);
        // Every queue either ran (and emptied the outbox) or found another one and said which.
        for (const auto& [status, out] : {std::pair{statusA, outA}, std::pair{statusB, outB}}) {
            EXPECT_TRUE(status == 0 || status == 3) << out;
            if (status == 3) {
                EXPECT_NE(out.find("另一个发送队列正在运行 (进程 "), std::string::npos) << out;
                ++othersTold;
            }
        }
        if (desktop.OtherQueueRan()) {
            EXPECT_NE(desktopLog.find("另一个发送队列正在运行"), std::string::npos);
            EXPECT_EQ(statusBar.rfind("另一个发送队列正在运行", 0), 0u) << statusBar;
            ++othersTold;
        }
        std::printf("two-sends round %d: send %d, send %d, desktop %s\n", round, statusA, statusB,
                    desktop.OtherQueueRan() ? "refused" : "ran");
    }
    EXPECT_EQ(MailCount(program, "folderid = 11"), mails);
    EXPECT_GE(othersTold, 1);
    EXPECT_EQ(MailCount(program, "id in (select mailid from mailclaim)"), 0);
    const auto copies = MailboxCopies(2, token, static_cast<std::size_t>(mails));
    int extra = 0;
    for (const auto& [guid, n] : copies)
        extra += n - 1;
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(mails));
    EXPECT_EQ(extra, 0);
    PrintFigure("two-sends", extra == 0 && copies.size() == static_cast<std::size_t>(mails), 1,
                std::to_string(copies.size()) + " mails, " + std::to_string(extra) + " extra copies");
}

TEST_F(Queues, TwoFetchCommandsAtOnceDownloadEachMailOnce) {
    std::mt19937 random(FaultSeed("two-fetches"));
    const std::string token = Token(random);
    TProgramFolder sender(dir / "sender");
    ASSERT_NO_FATAL_FAILURE(NewBatch(sender, dir / "source.bin", token, 1100000, random()));
    ASSERT_EQ(sender.Run("send").status, 0);
    TDbConnection sent((sender.Dir() / "db" / "vostrel.db").string());
    std::string batchGuid;
    ASSERT_TRUE(GetValueText(sent, "select batchguid from mailbatch", batchGuid));
    ASSERT_GE(MailboxCopies(2, token, 3).size(), 3u);

    TProgramFolder program(dir / "receive");
    const TRun queued = program.Run("server --user " + ServerSetting("VOSTREL_TEST_USER2") +
                                        " --password-env VOSTREL_TEST_PASSWORD2 queue INBOX " + batchGuid,
                                    Password(2));
    ASSERT_EQ(queued.status, 0) << queued.output;
    const pid_t a = program.Start("fetch", dir / "a.log");
    const pid_t b = program.Start("fetch", dir / "b.log");
    const int statusA = TProgramFolder::Wait(a);
    const int statusB = TProgramFolder::Wait(b);
    const std::string outA = ReadFile(dir / "a.log");
    const std::string outB = ReadFile(dir / "b.log");
    // One fetched; the other found it running (or, started late, found nothing left).
    EXPECT_TRUE((statusA == 0 && (statusB == 0 || statusB == 3)) || (statusB == 0 && statusA == 3))
        << outA << "\n---\n"
        << outB;
    EXPECT_EQ(Count(outA + outB, "已下载邮件"), 3) << outA << "\n---\n" << outB;
    for (const std::string& out : {outA, outB})
        EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
    EXPECT_TRUE(program.StoreProblems().empty());
    EXPECT_EQ(MailCount(program, "folderid = 31"), 3);
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(program.Dir() / "working" / "inbox")) {
        EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
        files += e.path().extension() == ".eml";
    }
    EXPECT_EQ(files, 3);
}

// A failure that does not pass by itself ends `send` with status 1, the reason and a hint, within a
// minute; --keep-trying keeps trying with growing pauses.
TEST_F(Queues, SendGivesUpOnFailuresThatDoNotPassAndKeepsTryingWhenAsked) {
    std::mt19937 random(FaultSeed("send-gives-up"));
    // A port nothing listens on: a listening socket's port, closed again.
    int closedPort = 0;
    {
        TFakeServer gone([](TFakeConnection&) {}, 0);
        closedPort = gone.Port();
    }
    // A server that offers no STARTTLS: the password must not go out in the clear. It accepts for 10 s
    // only, so its case comes first.
    TFakeServer plain(
        [](TFakeConnection& c) {
            c.Send("220 plain.example ESMTP\r\n");
            c.ReadLine();
            c.Send("250-plain.example\r\n250 AUTH PLAIN LOGIN\r\n");
            c.ReadLine();
        },
        1);
    struct Case {
        const char* name;
        std::string password; // empty: the right one
        std::string env;
        const char* reason;
    } cases[] = {
        {"no STARTTLS", "", "VOSTREL_SMTP_HOST=127.0.0.1 VOSTREL_SMTP_PORT=" + plain.PortText(),
         "服务器不提供 TLS"},
        {"wrong password", "wrong-password", "", "登录连续三次被拒绝"},
        {"refused port", "", "VOSTREL_SMTP_PORT=" + std::to_string(closedPort), "连接连续三次被拒绝"},
        {"unknown host", "", "VOSTREL_SMTP_HOST=no-such-host.invalid", "连续三次无法解析服务器名称"},
    };
    for (const Case& c : cases) {
        TProgramFolder program(dir / c.name);
        ASSERT_NO_FATAL_FAILURE(
            NewBatch(program, dir / "source.bin", Token(random), 1000, random(), c.password));
        const auto start = std::chrono::steady_clock::now();
        const TRun r = program.Run("send", c.env);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count();
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
        EXPECT_LT(seconds, 60) << c.name;
        EXPECT_NE(r.output.find(std::string("已放弃:   ") + c.reason), std::string::npos)
            << c.name << ": " << r.output;
        EXPECT_NE(r.output.find("请检查"), std::string::npos) << c.name << ": " << r.output;
        EXPECT_EQ(MailCount(program, "folderid = 10"), 1) << c.name;
        std::printf("send-gives-up %s: status %d after %lld s\n", c.name, r.status,
                    static_cast<long long>(seconds));
        if (std::string(c.name) != "refused port")
            continue;
        // Kept trying: after 8 s three or four tries (the pauses 1.4, 2.8, 5.6 s), not one every 1.4 s.
        const fs::path log = dir / "keep-trying.log";
        const pid_t pid = program.Start("send --keep-trying", log, c.env);
        std::this_thread::sleep_for(std::chrono::seconds(8));
        ::kill(pid, SIGINT);
        EXPECT_EQ(TProgramFolder::Wait(pid), 130);
        const std::string out = ReadFile(log);
        EXPECT_EQ(out.find("已放弃"), std::string::npos) << out;
        const int tries = Count(out, "解析:   ");
        EXPECT_GE(tries, 3) << out;
        EXPECT_LE(tries, 4) << out;
    }
}

} // namespace vr::test
