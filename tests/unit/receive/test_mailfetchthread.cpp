// The fetch queue against a scripted IMAP server, for what a real server never shows: a fetch without
// the message, a folder whose UIDVALIDITY changed, a message that is not the one listed, a literal over
// the listed size, and a stop in the middle of a literal. Whole round trips run against the real servers
// (tests/integration).
#include "receive/cutdownload.h"
#include "receive/mailfetchthread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "../store/storefixture.h"
#include "base/tdatetime.h"
#include "fakeserver.h"
#include "net/socketworker.h"
#include "store/zuncipher.h"

namespace vr {

namespace {

namespace fs = std::filesystem;
using test::TFakeConnection;
using test::TFakeServer;

constexpr std::int64_t ListedUidValidity = 1700000001;

std::string TagOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// A mail of the listed batch: its VOSTRELID2 and a body of `bodyBytes` bytes.
std::string ServerMail(const std::string& mailGuid, std::size_t bodyBytes) {
    return "Subject: [1/1]files\r\nVOSTRELID2: " + mailGuid + "\r\n\r\n" + std::string(bodyBytes, 'x') +
           "\r\n";
}

// Implicit TLS, a greeting, CAPABILITY, LOGIN, SELECT with `uidValidity`; the UID FETCH is answered by
// `onFetch` with the command's tag, everything else with OK, until the client closes.
TFakeServer::TScript FetchScript(std::int64_t uidValidity,
                                 std::function<void(TFakeConnection&, const std::string& tag)> onFetch) {
    return [uidValidity, onFetch](TFakeConnection& c) {
        if (!c.StartTls())
            return;
        c.Send("* OK ready\r\n");
        for (;;) {
            const std::string line = c.ReadLine();
            if (line.empty())
                return;
            const std::string tag = TagOf(line);
            if (line.find(" CAPABILITY") != std::string::npos)
                c.Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
            else if (line.find(" SELECT ") != std::string::npos)
                c.Send("* 1 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidValidity) + "] UIDs valid\r\n" +
                       tag + " OK [READ-WRITE] done\r\n");
            else if (line.find(" UID FETCH ") != std::string::npos)
                onFetch(c, tag);
            else
                c.Send(tag + " OK done\r\n");
        }
    };
}

class FetchThread : public test::StoreTest {
protected:
    TLoopDispatcher ui;
    std::vector<std::string> log;
    std::int64_t mailId = 0;
    std::int64_t batchId = 0;
    std::string mailGuid = NewGuid();

    // One queued mail of a received batch on the fake server, listed with `messsize` bytes.
    void QueueMail(const TFakeServer& server, std::int64_t messsize) {
        TDbConnection& d = *db;
        SetSettingText(d, CfgImapHost, "127.0.0.1");
        SetSettingInt(d, CfgImapPort, server.Port());
        SetSettingText(d, CfgExtraCaFile, test::TestCaFile());
        batchId = AddBatch(BatchTypeReceive, 1, 1000);
        d.EditRow("mailbatch", batchId,
                  TDbRow()
                      .SetText("maccount", "me@example.org")
                      .SetText("mactuser", "me@example.org")
                      .SetText("mactpwd", EncryptPassword("secret", app)));
        mailId = d.InsertRow("mailmess", TDbRow()
                                             .SetInt("batchid", batchId)
                                             .SetText("batchguid", BatchGuid(batchId))
                                             .SetInt("batchtype", BatchTypeReceive)
                                             .SetInt("folderid", FolderInboxQueue)
                                             .SetInt("mailseq", 1)
                                             .SetInt("attachsize", 1000)
                                             .SetText("mailguid", mailGuid)
                                             .SetText("subject", "[1/1]files")
                                             .SetInt("prelen", 5)
                                             .SetInt("uid", 7)
                                             .SetInt("uidvalidity", ListedUidValidity)
                                             .SetText("foldernameselect", "INBOX")
                                             .SetText("foldernameutf8", "INBOX")
                                             .SetInt("messsize", messsize));
    }

    // Runs the queue until a log line holds `stopAt` (then asks it to stop) or it ends; a queue still
    // running after a minute fails the test.
    void RunUntilLogged(const std::string& stopAt, const std::function<void(TMailFetchThread&)>& setUp = {},
                        bool* result = nullptr) {
        TMailFetchThread fetcher(app, ui);
        // The fake server answers one connection at a time.
        fetcher.Connections = 1;
        fetcher.Handlers.onLog = [&](const std::string& line) {
            log.push_back(line);
            if (!stopAt.empty() && line.find(stopAt) != std::string::npos)
                fetcher.Cancel();
        };
        if (setUp)
            setUp(fetcher);
        ASSERT_TRUE(fetcher.Start());
        const std::int64_t deadline = TickCountMs() + 60000;
        ui.RunUntil([&] { return !fetcher.Running() || TickCountMs() > deadline; });
        EXPECT_FALSE(fetcher.Running()) << LogText();
        fetcher.Cancel();
        ui.RunUntil([&] { return !fetcher.Running(); });
        fetcher.Wait();
        ui.RunPending();
        if (result)
            *result = fetcher.Result();
    }

    std::string LogText() const {
        std::string all;
        for (const auto& l : log)
            all += l + "\n";
        return all;
    }
    // The mail is still queued and no file of it was left in the batch's folder.
    void ExpectStillQueued() {
        EXPECT_EQ(Folders(mailId).first, FolderInboxQueue);
        const fs::path folder = fs::path(app.InboxFolder()) / std::to_string(batchId);
        if (fs::exists(folder))
            for (const auto& e : fs::directory_iterator(folder))
                ADD_FAILURE() << "left behind: " << e.path();
    }
};

} // namespace

TEST_F(FetchThread, AMailThatCannotBeTakenStaysQueuedWithTheReasonInTheLog) {
    struct Case {
        const char* name;
        std::int64_t uidValidity;
        std::int64_t listedSize;
        // The answer to UID FETCH; empty: the command is never sent.
        std::function<std::string(const std::string& guid, const std::string& tag)> answer;
        const char* logged;
        // A refusal no retry can mend: the mail is passed over and the run ends by itself, as failed.
        bool refused = false;
        std::string queuedGuid = ""; // the mail GUID as listed, when not the one the server sends
    };
    const std::string otherGuid = NewGuid();
    const Case cases[] = {
        {"no message data with a tagged OK", ListedUidValidity, 500,
         [](const std::string&, const std::string& tag) { return tag + " OK Fetch completed\r\n"; },
         "The server sent no RFC822 data for message 7"},
        // The UID FETCH goes in one flight with the SELECT: what comes for the UID under another
        // UIDVALIDITY is dropped, even a mail that would pass every other check.
        {"another UIDVALIDITY: the UID names another mail", ListedUidValidity + 1, 500,
         [](const std::string& guid, const std::string& tag) {
             const std::string mail = ServerMail(guid, 100);
             return "* 1 FETCH (UID 7 RFC822 {" + std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n" +
                    tag + " OK done\r\n";
         },
         "服务器上的邮件与记录不符:   [1/1]files", true},
        {"a mail GUID that would leave the batch folder", ListedUidValidity, 500, nullptr,
         "拒绝不安全的邮件文件名:   [1/1]files", true, "../../x"},
        {"another VOSTRELID2", ListedUidValidity, 500,
         [&](const std::string&, const std::string& tag) {
             const std::string mail = ServerMail(otherGuid, 100);
             return "* 1 FETCH (UID 7 RFC822 {" + std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n" +
                    tag + " OK done\r\n";
         },
         "服务器上的邮件与记录不符:   [1/1]files", true},
        {"more than the listed size", ListedUidValidity, 500,
         [](const std::string& guid, const std::string& tag) {
             const std::string mail = ServerMail(guid, 200000);
             return "* 1 FETCH (UID 7 RFC822 {" + std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n" +
                    tag + " OK done\r\n";
         },
         "bytes this command accepts"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        bool fetchSent = false;
        TFakeServer server(FetchScript(k.uidValidity, [&](TFakeConnection& c, const std::string& tag) {
            fetchSent = true;
            c.Send(k.answer(mailGuid, tag));
        }));
        QueueMail(server, k.listedSize);
        if (!k.queuedGuid.empty())
            db->EditRow("mailmess", mailId, TDbRow().SetText("mailguid", k.queuedGuid));
        bool result = true;
        RunUntilLogged(k.refused ? "" : k.logged, {}, &result);
        EXPECT_NE(LogText().find(k.logged), std::string::npos) << LogText();
        EXPECT_EQ(fetchSent, k.answer != nullptr);
        if (k.refused) {
            // Tried once, not again and again, and the run says that it ended with the mail queued.
            EXPECT_EQ(std::count(log.begin(), log.end(), k.logged), 1) << LogText();
            EXPECT_EQ(log.back(), rs_fetch_halted);
            EXPECT_FALSE(result);
        }
        EXPECT_EQ(LogText().find("已下载邮件"), std::string::npos);
        ExpectStillQueued();
        db->ExecuteDirect("delete from mailmess");
    }
}

TEST_F(FetchThread, AStopInTheMiddleOfALiteralEndsAtOnceAndLeavesTheMailQueued) {
    const std::string mail = ServerMail(mailGuid, 400000);
    TFakeServer server(FetchScript(ListedUidValidity, [&](TFakeConnection& c, const std::string&) {
        // Half of the message, then silence: only the stop can end the wait. The half comes in pieces
        // a little apart, as over a real link, so that the client reads several times and reports
        // progress (one read takes all that has arrived).
        c.Send("* 1 FETCH (UID 7 RFC822 {" + std::to_string(mail.size()) + "}\r\n");
        const std::size_t piece = mail.size() / 8;
        for (std::size_t at = 0; at < 4 * piece; at += piece) {
            c.Send(mail.substr(at, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        c.ReadLine();
    }));
    QueueMail(server, static_cast<std::int64_t>(mail.size()));
    std::int64_t stoppedAt = 0;
    RunUntilLogged("", [&](TMailFetchThread& fetcher) {
        fetcher.Handlers.onProgress = [&](const TTransferProgress& p) {
            if (p.doneBytes > 0 && stoppedAt == 0) {
                stoppedAt = TickCountMs();
                fetcher.Cancel();
            }
        };
    });
    ASSERT_GT(stoppedAt, 0) << LogText();
    // One heartbeat is 200 ms; a loaded machine gets a generous bound.
    EXPECT_LT(TickCountMs() - stoppedAt, 3000);
    EXPECT_EQ(std::count(log.begin(), log.end(), "取消接收邮件"), 1) << LogText();
    ExpectStillQueued();
}

// A lane with nothing to fetch sleeps until there is news, while another connection downloads: it
// must not wake itself (or the other idle lanes) in a loop, which took a core from the download.
TEST_F(FetchThread, AnIdleLaneSleepsWhileTheOtherConnectionDownloads) {
    const std::string mail = ServerMail(mailGuid, 200000);
    TFakeServer server(FetchScript(ListedUidValidity, [&](TFakeConnection& c, const std::string& tag) {
        c.Send("* 1 FETCH (UID 7 RFC822 {" + std::to_string(mail.size()) + "}\r\n");
        const std::size_t piece = mail.size() / 10 + 1;
        for (std::size_t at = 0; at < mail.size(); at += piece) {
            c.Send(mail.substr(at, piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        c.Send(")\r\n" + tag + " OK done\r\n");
    }));
    QueueMail(server, static_cast<std::int64_t>(mail.size()));
    const auto cpu = [] {
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 +
               (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
    };
    const std::int64_t wallStart = TickCountMs();
    const auto cpuStart = cpu();
    RunUntilLogged("", [](TMailFetchThread& fetcher) { fetcher.Connections = 2; });
    const std::int64_t wall = TickCountMs() - wallStart;
    const auto used = cpu() - cpuStart;
    EXPECT_NE(LogText().find("已下载邮件"), std::string::npos) << LogText();
    ASSERT_GT(wall, 1000);
    // The download itself needs a few per cent of a core; a lane that keeps waking takes all of one.
    EXPECT_LT(used, wall / 3) << "cpu " << used << " ms in " << wall << " ms";
}

// The lanes make their connections while the queue logs in, but send no credentials before its login
// has worked: a refused password meets one login, not one for each connection.
TEST_F(FetchThread, ARefusedPasswordMeetsOneLoginThoughEveryConnectionIsUp) {
    constexpr int Connections = 4;
    std::mutex m;
    std::condition_variable arrived;
    int connected = 0;
    TFakeServer server(
        [&](TFakeConnection& c) {
            if (!c.StartTls())
                return;
            {
                std::lock_guard lock(m);
                ++connected;
            }
            arrived.notify_all();
            c.Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
            for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
                const std::string tag = TagOf(line);
                if (line.find(" LOGIN ") != std::string::npos) {
                    // Refused only once every connection is up, so that all of them meet the refusal.
                    std::unique_lock lock(m);
                    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return connected == Connections; });
                    c.Send(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
                } else {
                    c.Send(tag + " BAD Not logged in\r\n");
                }
            }
        },
        Connections, true);
    QueueMail(server, 500);
    for (int k = 1; k < Connections; ++k)
        db->ExecuteDirect(
            "insert into mailmess (batchid, batchguid, batchtype, folderid, mailseq, attachsize,"
            " mailguid, subject, prelen, uid, uidvalidity, foldernameselect, foldernameutf8,"
            " messsize) select batchid, batchguid, batchtype, folderid, mailseq + ?, attachsize, ?,"
            " subject, prelen, uid + ?, uidvalidity, foldernameselect, foldernameutf8, messsize"
            " from mailmess where id = ?",
            {std::int64_t{k}, NewGuid(), std::int64_t{k}, mailId});
    RunUntilLogged(rs_fetch_login_failed,
                   [&](TMailFetchThread& fetcher) { fetcher.Connections = Connections; });
    const auto lines = server.Received();
    EXPECT_EQ(connected, Connections);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" LOGIN ") != std::string::npos; }),
              1);
    const std::string text = LogText();
    EXPECT_NE(text.find("Authentication failed."), std::string::npos) << text;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind(rs_fetch_login_failed, 0) == 0; }),
              1)
        << text;
    const auto queued = db->SelectOrThrow("select count(*) as n from mailmess where folderid = " +
                                          std::to_string(FolderInboxQueue) + " and id" + ClaimFreeMail);
    EXPECT_EQ(queued.AsInt64(0, "n"), Connections);
}

// A password refused three times in a row ends a run of the command line, with the server's words and
// a hint; the mail stays queued for a run with the right one.
TEST_F(FetchThread, ThreeRefusedLoginsInARowEndTheRunWithTheServersWords) {
    TFakeServer server(
        [](TFakeConnection& c) {
            if (!c.StartTls())
                return;
            c.Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
            for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine())
                c.Send(TagOf(line) + (line.find(" LOGIN ") != std::string::npos
                                          ? " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"
                                          : " BAD Not logged in\r\n"));
        },
        3);
    QueueMail(server, 500);
    bool result = true;
    // As the command line runs it; the desktop program keeps trying.
    RunUntilLogged(
        "", [](TMailFetchThread& fetcher) { fetcher.KeepTrying = false; }, &result);
    EXPECT_FALSE(result);
    const auto lines = server.Received();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" LOGIN ") != std::string::npos; }),
              3);
    const std::string text = LogText();
    const std::size_t gaveUp =
        text.find(std::string(rs_queue_gave_up) + ":   " + rs_login_refused_thrice + " (");
    ASSERT_NE(gaveUp, std::string::npos) << text;
    EXPECT_NE(text.find("Authentication failed.", gaveUp), std::string::npos) << text;
    ExpectStillQueued();
}

// The bytes a cut download left are used only when the server gives the rest and the pieces make the
// listed mail; a server without partial fetches, or a rest that does not add up, gets the whole fetch.
TEST_F(FetchThread, KeptBytesThatCannotBeGoneOnFromLeadToAWholeFetch) {
    const std::string mail = ServerMail(mailGuid, 4000);
    const std::size_t half = mail.size() / 2;
    struct Case {
        const char* name;
        std::function<std::string(const std::string& tag)> rest; // the answer to the partial fetch
    };
    const Case cases[] = {
        {"refused", [](const std::string& tag) { return tag + " BAD partial fetches not supported\r\n"; }},
        {"short",
         [&](const std::string& tag) {
             return "* 1 FETCH (UID 7 BODY[]<" + std::to_string(half) + "> {10}\r\n" + mail.substr(half, 10) +
                    ")\r\n" + tag + " OK done\r\n";
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        std::vector<std::string> fetches;
        TFakeServer server(FetchScript(ListedUidValidity, [&](TFakeConnection& c, const std::string& tag) {
            fetches.push_back(c.lines.back().substr(tag.size() + 1));
            if (c.lines.back().find("BODY.PEEK[]<") != std::string::npos)
                c.Send(k.rest(tag));
            else
                c.Send("* 1 FETCH (UID 7 RFC822 {" + std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n" +
                       tag + " OK done\r\n");
        }));
        QueueMail(server, static_cast<std::int64_t>(mail.size()));
        const fs::path folder = fs::path(app.InboxFolder()) / std::to_string(batchId);
        const TCutDownload cut(folder, ListedUidValidity, 7);
        ASSERT_TRUE(cut.Save(mail.substr(0, half)));
        RunUntilLogged("");
        EXPECT_EQ(fetches, (std::vector<std::string>{"UID FETCH 7 (BODY.PEEK[]<" + std::to_string(half) +
                                                         "." + std::to_string(mail.size() - half) + ">)",
                                                     "UID FETCH 7 (RFC822)"}));
        EXPECT_EQ(Folders(mailId).first, FolderDownloaded) << LogText();
        EXPECT_FALSE(fs::exists(cut.Path()));
        EXPECT_EQ(LogText().find(rs_fetch_resumed), std::string::npos);
        db->ExecuteDirect("delete from mailmess");
    }
}

// A server of the queued mails whose connections are served side by side; `habit` may answer a command
// first and tell whether it did (Answered) and whether the server hangs up after it (HungUp).
enum class THabitAnswer { Normal, Answered, HungUp };
struct THabitServer {
    using THabit = std::function<THabitAnswer(TFakeConnection&, int connection, const std::string& tag,
                                              const std::string& line)>;
    std::mutex m;
    std::map<std::int64_t, std::string> mails;                  // by UID
    std::vector<std::pair<std::int64_t, std::string>> commands; // tick and line, tag dropped
    int connections = 0;
    int loggedIn = 0;
    THabit habit;

    int Count(const std::string& part) {
        std::lock_guard lock(m);
        return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const auto& c) {
            return c.second.find(part) != std::string::npos;
        }));
    }
    // Ticks of the commands holding `part`.
    std::vector<std::int64_t> Ticks(const std::string& part) {
        std::lock_guard lock(m);
        std::vector<std::int64_t> out;
        for (const auto& c : commands)
            if (c.second.find(part) != std::string::npos)
                out.push_back(c.first);
        return out;
    }

    TFakeServer::TScript Script() {
        return [this](TFakeConnection& c) {
            if (!c.StartTls())
                return;
            int number = 0;
            {
                std::lock_guard lock(m);
                number = ++connections;
            }
            bool logged = false;
            c.Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
            for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
                const std::string tag = TagOf(line);
                {
                    std::lock_guard lock(m);
                    commands.emplace_back(TickCountMs(), line.substr(tag.size() + 1));
                }
                const THabitAnswer a = habit ? habit(c, number, tag, line) : THabitAnswer::Normal;
                if (a == THabitAnswer::HungUp)
                    break;
                if (a == THabitAnswer::Answered)
                    continue;
                if (line.find(" LOGIN ") != std::string::npos) {
                    std::lock_guard lock(m);
                    logged = true;
                    ++loggedIn;
                    c.Send(tag + " OK logged in\r\n");
                } else if (line.find(" SELECT ") != std::string::npos) {
                    c.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(ListedUidValidity) +
                           "] ok\r\n" + tag + " OK [READ-WRITE] done\r\n");
                } else if (line.find(" UID FETCH ") != std::string::npos) {
                    const std::int64_t uid = std::stoll(line.substr(line.find(" UID FETCH ") + 11));
                    std::string mail;
                    {
                        std::lock_guard lock(m);
                        mail = mails[uid];
                    }
                    c.Send("* 1 FETCH (UID " + std::to_string(uid) + " RFC822 {" +
                           std::to_string(mail.size()) + "}\r\n" + mail + ")\r\n" + tag + " OK done\r\n");
                } else if (line.find(" LOGOUT") != std::string::npos) {
                    c.Send("* BYE bye\r\n" + tag + " OK done\r\n");
                    break;
                } else {
                    c.Send(tag + " OK done\r\n");
                }
            }
            std::lock_guard lock(m);
            if (logged)
                --loggedIn;
        };
    }
};

class FetchRefusals : public FetchThread {
protected:
    // `count` queued mails of one batch with UIDs from 7 on, each with its own GUID, served by `server`.
    void QueueMails(const TFakeServer& fake, THabitServer& server, int count) {
        QueueMail(fake, 500);
        for (int k = 1; k < count; ++k)
            db->ExecuteDirect(
                "insert into mailmess (batchid, batchguid, batchtype, folderid, mailseq, attachsize,"
                " mailguid, subject, prelen, uid, uidvalidity, foldernameselect, foldernameutf8,"
                " messsize) select batchid, batchguid, batchtype, folderid, mailseq + ?, attachsize, ?,"
                " subject, prelen, uid + ?, uidvalidity, foldernameselect, foldernameutf8, messsize"
                " from mailmess where id = ?",
                {std::int64_t{k}, NewGuid(), std::int64_t{k}, mailId});
        const auto rows = db->SelectOrThrow("select uid, mailguid from mailmess");
        std::lock_guard lock(server.m);
        for (std::size_t i = 0; i < rows.Size(); ++i)
            server.mails[rows.AsInt64(i, "uid")] = ServerMail(rows.AsText(i, "mailguid"), 100);
    }
    int Queued() {
        return static_cast<int>(db->SelectOrThrow("select count(*) as n from mailmess where folderid = " +
                                                  std::to_string(FolderInboxQueue))
                                    .AsInt64(0, "n"));
    }
    int Logged(const std::string& part) const {
        return static_cast<int>(std::count_if(
            log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

// A folder the server refuses for good (163 Mail's "NO SELECT Unsafe Login" to a client without ID) is
// counted as a refused login: every connection stops asking for it, the run pauses with growing waits
// and the command line gives up after three refusals in a row with the server's words; the desktop
// program keeps trying, but never in a loop without a pause.
TEST_F(FetchRefusals, AFolderRefusedForGoodEndsInWordsWithoutAFlood) {
    for (const bool keepTrying : {false, true}) {
        SCOPED_TRACE(keepTrying ? "desktop" : "command line");
        log.clear();
        db->ExecuteDirect("delete from mailmess");
        THabitServer server;
        server.habit = [](TFakeConnection& c, int, const std::string& tag, const std::string& line) {
            if (line.find(" SELECT ") == std::string::npos)
                return THabitAnswer::Normal;
            c.Send(tag + " NO SELECT Unsafe Login. Please contact kefu@188.com for help\r\n");
            return THabitAnswer::Answered;
        };
        TFakeServer fake(server.Script(), 8, true);
        QueueMails(fake, server, 3);
        bool result = true;
        const std::int64_t start = TickCountMs();
        RunUntilLogged(
            "",
            [&](TMailFetchThread& fetcher) {
                fetcher.Connections = 3;
                fetcher.KeepTrying = keepTrying;
                if (keepTrying)
                    fetcher.Handlers.onLog = [&](const std::string& line) {
                        log.push_back(line);
                        if (TickCountMs() - start > 5000)
                            fetcher.Cancel();
                    };
            },
            &result);
        const std::string text = LogText();
        EXPECT_FALSE(result);
        EXPECT_LT(server.Count(""), 100) << text;
        EXPECT_GE(Logged(std::string(rs_folder_refused) + ":   NO SELECT Unsafe Login"), 1) << text;
        EXPECT_EQ(Logged(rs_fetch_login_failed), 0) << text;
        EXPECT_EQ(Logged("已下载邮件"), 0) << text;
        if (!keepTrying) {
            EXPECT_EQ(Logged(std::string(rs_queue_gave_up) + ":   " + rs_folder_refused_thrice +
                             " (NO SELECT Unsafe Login. Please contact kefu@188.com for help)"),
                      1)
                << text;
            // Three refusals with two growing pauses between them: 1.4 s and 2.8 s.
            EXPECT_GE(TickCountMs() - start, 4000);
        } else {
            // Five seconds hold three waves of refusals at most.
            EXPECT_LE(server.Count("SELECT"), 9) << text;
        }
        EXPECT_EQ(Queued(), 3);
    }
}

// The server's own words about waiting are waited out as they say, and shown with the pause's end:
// a named backoff, and a session the server ends with BYE in the middle of a fetch.
TEST_F(FetchRefusals, AServerThatAsksForAPauseGetsItAndTheMailComesAfter) {
    struct Case {
        const char* name;
        const char* answer; // to the first UID FETCH; %TAG% is its tag
        bool hangUp;
        std::string logged;
        const char* retried; // the command whose repetition is timed
        std::int64_t minGapMs;
    };
    const Case cases[] = {
        {"a suggested backoff",
         "%TAG% NO Request is throttled. Suggested Backoff Time: 1500 milliseconds\r\n", false,
         std::string(rs_server_throttled) +
             ":   NO Request is throttled. Suggested Backoff Time: 1500 milliseconds:   " + rs_paused_until +
             " ",
         "UID FETCH", 1400},
        {"a BYE in the middle of the session", "* BYE Account exceeded command or bandwidth limits\r\n", true,
         std::string(rs_session_ended) +
             ":   Account exceeded command or bandwidth limits:   " + rs_paused_until + " ",
         "LOGIN", 1300},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        db->ExecuteDirect("delete from mailmess");
        THabitServer server;
        bool answered = false;
        server.habit = [&](TFakeConnection& c, int, const std::string& tag, const std::string& line) {
            if (answered || line.find(" UID FETCH ") == std::string::npos)
                return THabitAnswer::Normal;
            answered = true;
            std::string text = k.answer;
            if (const auto at = text.find("%TAG%"); at != std::string::npos)
                text.replace(at, 5, tag);
            c.Send(text);
            return k.hangUp ? THabitAnswer::HungUp : THabitAnswer::Answered;
        };
        TFakeServer fake(server.Script(), 2, true);
        QueueMails(fake, server, 1);
        bool result = false;
        RunUntilLogged(
            "", [](TMailFetchThread& fetcher) { fetcher.KeepTrying = false; }, &result);
        const std::string text = LogText();
        EXPECT_TRUE(result) << text;
        EXPECT_EQ(Logged(k.logged), 1) << text;
        EXPECT_EQ(Logged(rs_fetch_login_failed), 0) << text;
        const auto ticks = server.Ticks(k.retried);
        ASSERT_EQ(ticks.size(), 2u) << text;
        EXPECT_GE(ticks[1] - ticks[0], k.minGapMs) << text;
        EXPECT_EQ(Queued(), 0);
    }
}

// A server that allows two logged-in connections refuses the third and fourth with [LIMIT]: each of
// those lanes is told once in words of its own, never as a refused password, and never tried again in
// the run; the two connections fetch every mail.
TEST_F(FetchRefusals, ALimitOfTwoConnectionsLeavesTwoLanesAndNoPasswordRetry) {
    THabitServer server;
    server.habit = [&](TFakeConnection& c, int, const std::string& tag, const std::string& line) {
        if (line.find(" LOGIN ") == std::string::npos)
            return THabitAnswer::Normal;
        std::lock_guard lock(server.m);
        if (server.loggedIn < 2)
            return THabitAnswer::Normal;
        c.Send(tag + " NO [LIMIT] Too many open connections\r\n");
        return THabitAnswer::Answered;
    };
    TFakeServer fake(server.Script(), 4, true);
    QueueMails(fake, server, 6);
    bool result = false;
    RunUntilLogged(
        "",
        [](TMailFetchThread& fetcher) {
            fetcher.Connections = 4;
            fetcher.KeepTrying = false;
        },
        &result);
    const std::string text = LogText();
    EXPECT_TRUE(result) << text;
    EXPECT_EQ(Queued(), 0);
    EXPECT_EQ(server.Count("LOGIN"), 4) << text;
    EXPECT_EQ(Logged(std::string(rs_lane_refused) + ":   NO [LIMIT] Too many open connections"), 2) << text;
    EXPECT_EQ(Logged(rs_fetch_login_failed), 0) << text;
    EXPECT_EQ(Logged(rs_hint_account), 0) << text;
}

} // namespace vr
