// The send queue against the local Postfix and Dovecot: real store, real volumes, real sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "app/vrapp.h"
#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "mail/imapclient.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "mail/mimemessage.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "send/mailsendthread.h"
#include "sendrows.h"
#include "store/dbaccess.h"
#include "store/foldermoves.h"
#include "testsupport.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// Matches whole lines only, so a line with one more character does not count. The result is
// signed, which lets the tests compare it with plain integer literals.
std::int64_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return std::count(lines.begin(), lines.end(), text);
}

// Text after the last newline is dropped: "a\nb" gives just "a", and an empty text gives an empty
// list.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// rfind with position 0 can match only at the start of the line, so this is a starts-with test
// that does not search the rest of it.
std::int64_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
}

class SendQueueServers : public testing::Test {
protected:
    // The folder comes before app so that it is destroyed after it: members go in reverse order,
    // and the store that app has open lies in this folder.
    TTempDir dir;
    TVRAPP app;
    TLoopDispatcher ui;
    // Refilled by each Run, so after a second Run they tell of that run alone.
    std::vector<std::string> statuses, logs;
    // Runs parallel to logs: logTicks[i] is the time at which logs[i] arrived. Both must be filled
    // and cleared together.
    std::vector<std::int64_t> logTicks;
    std::vector<TTransferProgress> progress;
    // Not reset by Run, unlike the lists above: it adds up over the runs of one test.
    int changes = 0;
    // Called on the user-interface thread with each log line and progress report.
    std::function<void(TMailSendThread&, const std::string&)> onLine;
    // Like onLine, this stays set from one Run to the next. A test that runs the queue a second
    // time has to clear the hook itself if it must not fire again.
    std::function<void(TMailSendThread&, const TTransferProgress&)> onProgress;
    // Tick of the latest "T" status, from the same clock as logTicks, so the two can be
    // subtracted.
    std::int64_t endedAt = 0;
    // Read once, when Run sets up its sender, so a test has to change it before the call.
    int connections = 1;

    // A failure reported by GTEST_FAIL is fatal: it leaves SetUp at once, and gtest then skips the
    // test's body. Without server settings no store is made and no mail is queued.
    void SetUp() override {
        if (test::ServerSetting("VOSTREL_SMTP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        // The program takes its endpoints from these, as a user's scripts would set them.
        test::UseServerSettings();
        app.SetProgramPath((dir.Path() / "vostrel-cli").string());
        app.SetConnection(MakeStore(dir.Path()));
    }

    // Runs the queue once, from start to end, and returns the sender's result: true when it worked
    // through the queue, false when a hook cancelled it. Each call makes a new sender on the same
    // store, so whatever an earlier run left queued is taken up by the next.
    bool Run() {
        statuses.clear();
        logs.clear();
        logTicks.clear();
        progress.clear();
        TMailSendThread sender(app, ui);
        // Most cases are about one session: its reuse, its order of logins, its pauses.
        sender.Connections = connections;
        sender.Handlers.onStatus = [&](const std::string& s) {
            statuses.push_back(s);
            if (s == "T")
                endedAt = TickCountMs();
        };
        // The line is stored before the hook is called, so a hook that counts in logs already
        // finds the line it was called for. The retry test relies on this to stop at exactly the
        // third failure.
        sender.Handlers.onLog = [&](const std::string& l) {
            logs.push_back(l);
            logTicks.push_back(TickCountMs());
            if (onLine)
                onLine(sender, l);
        };
        sender.Handlers.onProgress = [&](const TTransferProgress& p) {
            progress.push_back(p);
            if (onProgress)
                onProgress(sender, p);
        };
        sender.Handlers.onChanged = [&] { ++changes; };
        EXPECT_TRUE(sender.Start());
        // The handlers run from this dispatcher, so the test's thread has to keep it going while
        // the sender works. Waiting for the thread straight away would leave the hooks, and any
        // Cancel in them, without a chance to run.
        ui.RunUntil([&] { return !sender.Running(); });
        sender.Wait();
        // Calls posted just before the thread ended may still be queued. They are run here, while
        // the sender and the handlers that refer to it still exist, so that the last lines reach
        // the lists.
        ui.RunPending();
        return sender.Result();
    }

    // The seed starts at random and goes up by one with each call, so two files of one test get
    // different seeds even when they have the same size.
    fs::path RandomFile(const std::string& name, std::size_t size) {
        static unsigned seed = std::random_device{}();
        const auto path = dir / name;
        WriteFile(path, RandomBytes(size, ++seed));
        return path;
    }

    // The numbers choose the test accounts: Batch(1, 2, ...) logs in with user 1's name and
    // password and addresses user 2. The token in the subject is what Fetch later searches for.
    // The body holds a line with a single dot on purpose, because in SMTP such a line ends the
    // data unless the sender doubles the dot.
    TSendBatchRows Batch(int from, int to, const std::string& token, std::vector<fs::path> files) {
        const auto n = std::to_string(from);
        return {.account = test::ServerSetting("VOSTREL_TEST_USER" + n),
                .password = test::ServerSetting("VOSTREL_TEST_PASSWORD" + n),
                .recipients =
                    "Test User <" + test::ServerSetting("VOSTREL_TEST_USER" + std::to_string(to)) + ">",
                .subject = "files " + token,
                .body = "files from vostrel\n.\nsecond line",
                .files = std::move(files)};
    }

    int Folder(std::int64_t mailId) {
        std::int32_t folder = -1;
        GetValueInt(*app.Connection(), "select folderid from mailmess where id = " + std::to_string(mailId),
                    folder);
        return folder;
    }
    // Both a null and a zero donetime count as not done: for null the first half of the condition
    // is already false, so the query gives 0 and not null.
    bool HasDoneTime(const std::string& table, std::int64_t id) {
        std::int32_t set = 0;
        GetValueInt(*app.Connection(),
                    "select donetime is not null and donetime > 0 from " + table +
                        " where id = " + std::to_string(id),
                    set);
        return set == 1;
    }
};

// The mails of `user` whose subject holds the token, fetched whole.
std::vector<TLines> Fetch(int user, const std::string& token, std::size_t count) {
    TImapClient imap;
    std::string error;
    // The function returns a value, and gtest's ASSERT macros work only in functions that return
    // void. A failure here is therefore recorded and the work goes on, so callers check the number
    // of mails before they use them.
    EXPECT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), user, &error)) << error;
    EXPECT_TRUE(imap.SelectFolder("INBOX"));
    std::vector<TLines> mails;
    // The SMTP server's acceptance of a mail and its arrival in the mailbox are two steps, so the
    // search is told how many mails to expect instead of looking just once.
    for (auto uid : WaitForSubject(imap, token, count)) {
        TLines lines;
        EXPECT_TRUE(imap.FetchMessage(uid, lines));
        mails.push_back(std::move(lines));
    }
    imap.Logout();
    return mails;
}

// Gives lines.size() when nothing matches, one past the last index. In a check such as IndexOf(a)
// < IndexOf(b) a missing first line therefore fails, but before the result is used as an index the
// line has to be known to exist.
std::size_t IndexOf(const TLines& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return lines.size();
}

} // namespace

// Follows a batch the whole way: archive volumes on disk, rows in the store, one SMTP session, and
// the mails read back over IMAP. Each received mail is matched to its volume through the number in
// its subject, so the order in which the mailbox returns them does not matter.
TEST_F(SendQueueServers, ThreeVolumesGoOutOnOneSessionInTheProgramsLayout) {
    const std::string token = test::Token();
    // Real archiver volumes of incompressible data: three of them.
    const auto source = RandomFile("source.bin", 250 * 1024);
    const auto run =
        RunCommand("cd " + dir.Path().string() + " && 7za a -v100k -mx0 attach.7z source.bin 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<fs::path> volumes = {dir / "attach.7z.001", dir / "attach.7z.002",
                                           dir / "attach.7z.003"};
    ASSERT_TRUE(fs::exists(volumes[2]) && !fs::exists(dir / "attach.7z.004"));
    const auto ids = AddSendBatch(app, Batch(1, 2, token, volumes));

    EXPECT_TRUE(Run());
    EXPECT_EQ(statuses, (std::vector<std::string>{"R", "T"}));
    // One login for three mails shows that the session was used again. The single resolve and
    // connect lines checked below say the same of the connection.
    EXPECT_EQ(Count(logs, "已登录:   " + test::ServerSetting("VOSTREL_TEST_USER1")), 1);
    EXPECT_EQ(Count(logs, "接收地址:   Test User <" + test::ServerSetting("VOSTREL_TEST_USER2") + ">"), 3);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(Count(logs, "已发送邮件:   [" + std::to_string(i) + "/3] files " + token), 1);
    EXPECT_EQ(logs.back(), "没有需要发送的邮件");
    EXPECT_EQ(CountPrefix(logs, "解析:   "), 1);
    EXPECT_EQ(CountPrefix(logs, "已连接:   " + test::ServerSetting("VOSTREL_SMTP_HOST") + "(127.0.0.1:"), 1);
    EXPECT_EQ(changes, 3);
    for (auto id : ids.mailIds) {
        EXPECT_EQ(Folder(id), FolderSent);
        EXPECT_TRUE(HasDoneTime("mailmess", id));
    }
    EXPECT_TRUE(HasDoneTime("mailbatch", ids.batchId));

    const auto mails = Fetch(2, token, 3);
    ASSERT_EQ(mails.size(), 3u);
    for (const auto& lines : mails) {
        TMimeMessage m;
        m.Lines = lines;
        m.Parse();
        const std::string subject = m.Header.Subject;
        ASSERT_EQ(subject.rfind("["), 0u) << subject;
        // Takes the digit after the bracket: for "[2/3] files ..." it is '2' - '0' = 2, so k is 1
        // and points to the second volume and its guids. One digit is enough for three mails, and
        // the range check guards the indexing that follows.
        const int seq = subject[1] - '0';
        ASSERT_TRUE(seq >= 1 && seq <= 3) << subject;
        const std::size_t k = seq - 1;
        EXPECT_EQ(subject, "[" + std::to_string(seq) + "/3] files " + token);
        EXPECT_EQ(m.Header.Mailer, "Vostrel Service 2009");
        // The three private lines, in order, with their values.
        const auto info = IndexOf(lines, "DIVADOVOVUZ:"), id1 = IndexOf(lines, "VOSTRELID1: "),
                   id2 = IndexOf(lines, "VOSTRELID2: ");
        EXPECT_TRUE(info < id1 && id1 + 1 == id2) << info << " " << id1 << " " << id2;
        EXPECT_EQ(m.Header.FindExtra("VOSTRELID1"), ids.batchGuid);
        EXPECT_EQ(m.Header.FindExtra("VOSTRELID2"), ids.mailGuids[k]);
        // The server keeps the Message-ID the mail was sent with.
        EXPECT_EQ(m.Header.MessageId, MessageIdOfMail(ids.mailGuids[k]));
        TMailInfo parsed;
        ASSERT_TRUE(ParseInfoText(m.Header.FindExtra("DIVADOVOVUZ"), parsed));
        EXPECT_EQ(parsed.BatchId, ids.batchId);
        EXPECT_EQ(parsed.MailCount, 3);
        EXPECT_EQ(parsed.MailSeq, seq);
        EXPECT_EQ(parsed.PreLen, 6);
        EXPECT_EQ(parsed.MailAttachSize, static_cast<std::int32_t>(fs::file_size(volumes[k])));

        ASSERT_EQ(m.Root.SubParts.size(), 2u);
        TLines body;
        // The lone dot has to come back as a line of its own: neither cut off there as the end of
        // the data nor doubled.
        ASSERT_TRUE(ReadTextPart(m, ids.mailGuids[k], body));
        EXPECT_EQ(body, (TLines{"files from vostrel", ".", "second line"}));
        const TMimePart& attachment = *m.Root.SubParts[1];
        const auto& h = attachment.Headers;
        const auto id3 = std::find(h.begin(), h.end(), "VOSTRELID3: " + ids.attachGuids[k]);
        ASSERT_NE(id3, h.end());
        // The next header is read just below, so the one found must not be the last: looking
        // through the end iterator would be undefined.
        ASSERT_NE(id3 + 1, h.end());
        EXPECT_EQ((id3 + 1)->rfind("VOSTRELAINFO: ", 0), 0u);
        std::string bytes, name;
        ASSERT_TRUE(ExtractFilePart(*m.Root.SubParts[1], bytes, name));
        EXPECT_EQ(name, volumes[k].filename().string());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings in full on
        // a mismatch.
        EXPECT_TRUE(bytes == ReadFile(volumes[k])) << "volume " << seq << " changed on the way";
    }
}

// The batches go in opposite directions, so each account sends one mail and receives one. A
// session belongs to one account, which makes a second login necessary, and the logins follow the
// order in which the batches were added.
TEST_F(SendQueueServers, ABatchOfAnotherAccountLogsInAgain) {
    const std::string token = test::Token();
    const auto a = AddSendBatch(app, Batch(1, 2, token, {RandomFile("a.bin", 2000)}));
    const auto b = AddSendBatch(app, Batch(2, 1, token, {RandomFile("b.bin", 3000)}));
    EXPECT_TRUE(Run());
    EXPECT_EQ(CountPrefix(logs, "已登录:   "), 2);
    EXPECT_LT(IndexOf(logs, "已登录:   " + test::ServerSetting("VOSTREL_TEST_USER1")),
              IndexOf(logs, "已登录:   " + test::ServerSetting("VOSTREL_TEST_USER2")));
    EXPECT_EQ(Folder(a.mailIds[0]), FolderSent);
    EXPECT_EQ(Folder(b.mailIds[0]), FolderSent);
    EXPECT_EQ(Fetch(1, token, 1).size(), 1u);
    EXPECT_EQ(Fetch(2, token, 1).size(), 1u);
}

TEST_F(SendQueueServers, AWrongPasswordIsTriedAgainWithGrowingPauses) {
    auto rows = Batch(1, 2, test::Token(), {RandomFile("a.bin", 1000)});
    rows.password = "not-the-password";
    const auto ids = AddSendBatch(app, rows);
    const std::string failed = "登录失败:   " + test::ServerSetting("VOSTREL_TEST_USER1") + ":   ";
    // A wrong password is tried again and again, so nothing but this hook ends the run. The
    // condition remains true for lines logged after the third failure, so Cancel can be called
    // more than once. Each line is also checked not to contain the password.
    onLine = [&](TMailSendThread& sender, const std::string& line) {
        if (CountPrefix(logs, failed) == 3)
            sender.Cancel();
        EXPECT_EQ(line.find("not-the-password"), std::string::npos);
    };
    EXPECT_FALSE(Run());
    EXPECT_EQ(statuses.back(), "T");
    std::vector<std::int64_t> at;
    // Picks the arrival times of the failure lines through the index that logs and logTicks share;
    // the differences between them are the pauses.
    for (std::size_t i = 0; i < logs.size(); ++i)
        if (logs[i].rfind(failed, 0) == 0)
            at.push_back(logTicks[i]);
    ASSERT_EQ(at.size(), 3u);
    // 1.4 s, then 2.8 s between the tries (and the login itself): lower bounds only.
    EXPECT_GE(at[1] - at[0], 1400);
    EXPECT_GE(at[2] - at[1], 2800);
    // 535 is SMTP's reply code for failed authentication, so the server's own answer has to be in
    // the line. Indexing with IndexOf is valid here because three such lines were asserted above.
    EXPECT_NE(logs[IndexOf(logs, failed)].find("535"), std::string::npos);
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
}

TEST_F(SendQueueServers, ARefusedRecipientLeavesTheSessionReadyForTheNextMail) {
    const std::string token = test::Token();
    auto refusedRows = Batch(1, 2, token, {RandomFile("a.bin", 1000)});
    refusedRows.recipients = test::ServerSetting("VOSTREL_TEST_REFUSED");
    const auto refused = AddSendBatch(app, refusedRows);
    const auto good = AddSendBatch(app, Batch(1, 2, token, {RandomFile("b.bin", 1000)}));
    // Once the refusal is seen, the user takes the batch out of the queue; the next pass sends the other.
    // While the queue still works on the refused mail the batch stays: the move is refused and tried
    // again until the attempt has ended.
    int refusedMoves = 0;
    // A std::function, because the lambda has to name itself to be posted again. It tries once per
    // turn of the dispatcher: a loop here would hold the user-interface thread and keep back the
    // sender's other calls. It is captured by reference and outlives Run, which also runs the last
    // posted calls.
    std::function<void()> trash = [&] {
        try {
            app.MoveBatchToFolder(static_cast<std::int32_t>(refused.batchId), FolderTrash);
        } catch (const TDbError& e) {
            EXPECT_EQ(std::string(e.what()), rs_batch_in_use);
            ++refusedMoves;
            ui.Post(trash);
        }
    };
    onLine = [&](TMailSendThread& sender, const std::string& line) {
        if (line == "接收地址错误:   " + test::ServerSetting("VOSTREL_TEST_REFUSED"))
            trash();
        // Without a reset the session refuses the next MAIL FROM as a nested one, again and again.
        if (CountPrefix(logs, "服务器回复:   ") > 1)
            sender.Cancel();
    };
    EXPECT_TRUE(Run());
    // One login and one refusal for two mails: the second mail went out on the session that had
    // seen the first one refused.
    EXPECT_EQ(CountPrefix(logs, "已登录:   "), 1);
    EXPECT_EQ(CountPrefix(logs, "服务器回复:   554 5.7.1"), 1);
    // At least one refused move proves that the refusal was logged while the queue still held the
    // batch, so the retry above was really exercised.
    EXPECT_GE(refusedMoves, 1);
    EXPECT_EQ(Folder(refused.mailIds[0]), FolderTrash);
    EXPECT_EQ(Folder(good.mailIds[0]), FolderSent);
    EXPECT_EQ(Fetch(2, token, 1).size(), 1u);
}

TEST_F(SendQueueServers, AStopDuringTheDataKeepsTheMailQueued) {
    // 6 << 20 is 6291456 bytes. The stop comes just after 1 << 20, or 1048576, so most of the
    // attachment is still to be written.
    const auto ids = AddSendBatch(app, Batch(1, 2, test::Token(), {RandomFile("big.bin", 6 << 20)}));
    std::int64_t cancelledAt = 0;
    onProgress = [&](TMailSendThread& sender, const TTransferProgress& p) {
        // The test for zero keeps the time of the first call and cancels once, though later
        // reports pass the same mark.
        if (cancelledAt == 0 && p.doneBytes > (1 << 20)) {
            cancelledAt = TickCountMs();
            sender.Cancel();
        }
    };
    EXPECT_FALSE(Run());
    ASSERT_GT(cancelledAt, 0);
    EXPECT_EQ(statuses.back(), "T");
    // The stop has to take effect within the transfer: no more than two seconds may pass from
    // Cancel to the "T" status.
    EXPECT_LT(endedAt - cancelledAt, 2000);
    EXPECT_EQ(Count(logs, "取消发送邮件"), 1);
    EXPECT_EQ(CountPrefix(logs, "已发送邮件"), 0);
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
    EXPECT_FALSE(HasDoneTime("mailmess", ids.mailIds[0]));
    // Asks for two things at once: there was at least one report, and the last one has an empty
    // guid. The order matters, because back() must not be called on an empty list.
    EXPECT_FALSE(progress.empty() || !progress.back().guid.empty());
}

TEST_F(SendQueueServers, AStopAfterTheDataEndedNeverSendsTheMailTwice) {
    const std::string token = test::Token();
    const auto volume = RandomFile("attach.7z.001", 5 << 20);
    const auto ids = AddSendBatch(app, Batch(1, 2, token, {volume}));
    // The stop comes with the report of the last write, which holds the end of the data.
    onProgress = [&](TMailSendThread& sender, const TTransferProgress& p) {
        // The closing report has a total of zero, and 0 >= 0 would pass for a finished transfer,
        // hence the first condition.
        if (p.totalBytes > 0 && p.doneBytes >= p.totalBytes)
            sender.Cancel();
    };
    EXPECT_FALSE(Run());
    EXPECT_EQ(Count(logs, "取消发送邮件"), 1);
    // The end of the data was written when the stop came. Either it had left this machine: the session
    // waited for the answer and recorded the accepted mail. Or it still waited in the send queue: the
    // reset connection kept it from the server, and the mail is still queued.
    const bool waited = Count(logs, "已发送邮件:   [1/1] files " + token) == 1;
    EXPECT_EQ(Folder(ids.mailIds[0]), waited ? FolderSent : FolderOutboxQueue);
    // The batch has a single mail, so the batch is done exactly when that mail is.
    EXPECT_EQ(HasDoneTime("mailbatch", ids.batchId), waited);

    // The progress of the transfer: opened with zeros, then bytes rising with a rate and a time left,
    // closed with an empty report.
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front().guid, ids.mailGuids[0]);
    EXPECT_EQ(progress.front().doneBytes, 0);
    // The total is the volume's size on disk, 5242880 bytes, and not the larger size of the
    // encoded mail.
    EXPECT_EQ(progress.front().totalBytes, 5 << 20);
    EXPECT_TRUE(progress.back().guid.empty() && progress.back().subject.empty() &&
                progress.back().totalBytes == 0);
    bool rated = false;
    // Leaves out the first and the last report: with four reports i takes 1 and 2. The closing one
    // has an empty subject and would fail the comparison below.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_GE(progress[i].doneBytes, progress[i - 1].doneBytes);
        EXPECT_EQ(progress[i].subject, "[1/1] files " + token);
        if (progress[i].speed > 0 && progress[i].secondsLeft >= 0 && progress[i].doneBytes > 0)
            rated = true;
    }
    EXPECT_TRUE(rated);

    // A second run, not stopped, sends what the first did not, and the mailbox holds the mail once.
    onProgress = nullptr;
    EXPECT_TRUE(Run()) << testing::PrintToString(logs);
    // Comparing the whole log shows that a run with nothing queued does not even connect.
    if (waited)
        EXPECT_EQ(logs, std::vector<std::string>{"没有需要发送的邮件"});
    else
        EXPECT_EQ(Count(logs, "已发送邮件:   [1/1] files " + token), 1);
    ASSERT_EQ(Fetch(2, token, 1).size(), 1u);
    // A second copy could arrive later than the first, so the mailbox is counted again after a
    // pause.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Fetch(2, token, 1).size(), 1u);
}

// The strip, its bar and the window's title show the run: the batch's attachment bytes, rising from
// the first mail to the last, over one session or several at once.
TEST_F(SendQueueServers, TheProgressCountsTheWholeRunAndNeverGoesBack) {
    // Both passes share one store. The first batch has been sent by the time the second is added,
    // so the expected total is again 6 * 300000 = 1800000 and not twice that.
    for (int sessions : {1, 3}) {
        const std::string token = test::Token();
        std::vector<fs::path> files;
        for (int i = 0; i < 6; ++i)
            files.push_back(RandomFile("part" + std::to_string(i) + ".bin", 300000));
        AddSendBatch(app, Batch(1, 2, token, files));
        connections = sessions;
        EXPECT_TRUE(Run());
        std::int64_t shown = 0;
        for (const TTransferProgress& p : progress) {
            if (p.subject.empty())
                continue;
            EXPECT_EQ(p.totalBytes, 6 * 300000) << sessions << " sessions";
            // Multiplied before dividing, since whole-number division the other way round would
            // give 0 until the very end: 900000 * 100 / 1800000 is 50. The lower limit of 1 avoids
            // a division by zero.
            const std::int64_t percent = p.doneBytes * 100 / std::max<std::int64_t>(p.totalBytes, 1);
            EXPECT_GE(percent, shown) << sessions << " sessions";
            shown = std::max(shown, percent);
        }
        // The highest percentage has to be 100, so the reports must have covered all six files and
        // not just risen.
        EXPECT_EQ(shown, 100) << sessions << " sessions";
        EXPECT_TRUE(progress.back().subject.empty());
    }
    connections = 1;
}

// The next mail is composed while the server stores the one before; a mail whose rows changed
// meanwhile goes out as its rows are now.
TEST_F(SendQueueServers, AMailChangedAfterItWasComposedAheadGoesOutAsItIsNow) {
    const std::string token = Token();
    const auto ids = AddSendBatch(
        app, Batch(1, 2, token, {RandomFile("attach.7z.001", 3000), RandomFile("attach.7z.002", 3000)}));
    const std::string changed = "[2/2] changed " + token;
    // The first mail's line is the moment to change the second: it is still queued, yet may
    // already be composed with the old subject. The edit goes straight to its row, and both the
    // log and the mailbox must then show the new text.
    onLine = [&](TMailSendThread&, const std::string& line) {
        if (line == "已发送邮件:   [1/2] files " + token)
            app.Connection()->EditRow("mailmess", ids.mailIds[1], TDbRow().SetText("subject", changed));
    };
    EXPECT_TRUE(Run());
    EXPECT_EQ(Count(logs, "已发送邮件:   " + changed), 1);
    std::vector<std::string> subjects;
    for (const auto& lines : Fetch(2, token, 2)) {
        TMailHeader header;
        header.ReadFrom(lines);
        subjects.push_back(header.Subject);
    }
    // Sorted so that the comparison does not depend on the order in which the mailbox returns the
    // mails.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"[1/2] files " + token, changed}));
}

TEST_F(SendQueueServers, TheCommandLineStoresAFolderInTheMailboxAndStopsOnCtrlC) {
    // The program folder of the test: the command beside db/vostrel.db.
    fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
    // Each command starts in the test's folder, where SetUp made the store. The command and the
    // fixture's app thus work on the same rows, which is why the test can add a batch through app
    // further down and let the command send it.
    const std::string cli = "cd " + dir.Path().string() + " && ./vostrel-cli ";
    const std::string token = test::Token();
    // A million random bytes do not shrink in the archive. With volumes of 450K, two hold 900000
    // or 921600 bytes, depending on whether K means 1000 or 1024, and the rest fits in a third:
    // three mails either way.
    const std::string big = RandomBytes(1000 * 1000, 7);
    WriteFile(dir / "src" / "files" / "big.bin", big);
    WriteFile(dir / "src" / "files" / "note.txt", "alpha");

    // The option --password-env is given the name of a variable, which keeps the password itself
    // off the command line. Input comes from /dev/null, so a prompt would meet the end of the
    // input instead of waiting.
    auto r = RunCommand(cli + "new --parity none --from " + test::ServerSetting("VOSTREL_TEST_USER1") + " --to " +
                        test::ServerSetting("VOSTREL_TEST_USER2") + " --subject 'files " + token +
                        "' --volume 450K --password-env VOSTREL_TEST_PASSWORD1 src/files </dev/null 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    // With a single connection exactly one login line can be expected.
    r = RunCommand(cli + "send --connections 1 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(CountPrefix(SplitLines(r.output), "已登录:   "), 1) << r.output;
    EXPECT_NE(r.output.find("已发送邮件:   [3/3] files " + token + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("没有需要发送的邮件\n"), std::string::npos) << r.output;
    r = RunCommand(cli + "batches list sent");
    EXPECT_NE(r.output.find("files " + token), std::string::npos) << r.output;
    EXPECT_EQ(RunCommand(cli + "send extra 2>&1").status, 2);

    // The three mails in Dovecot's INBOX carry the volumes; the archiver rebuilds the folder from them.
    const auto mails = Fetch(2, token, 3);
    ASSERT_EQ(mails.size(), 3u);
    fs::create_directories(dir / "received");
    for (const auto& lines : mails) {
        TMimeMessage m;
        m.Lines = lines;
        m.Parse();
        ASSERT_EQ(m.Root.SubParts.size(), 2u);
        std::string bytes, name;
        ASSERT_TRUE(ExtractFilePart(*m.Root.SubParts[1], bytes, name));
        WriteFile(dir / "received" / name, bytes);
    }
    // The archiver is given the first volume only and finds the others by name beside it, so the
    // names taken from the mails have to be right as well as the bytes. The -y answers any
    // question it might ask.
    r = RunCommand("cd " + (dir / "received").string() + " && 7za x -y attach.7z.001 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(ReadFile(dir / "received" / "files" / "big.bin") == big);
    EXPECT_EQ(ReadFile(dir / "received" / "files" / "note.txt"), "alpha");

    // Ctrl-C while a wrong password is retried: the queue stops, the command fails, the mail waits.
    auto rows = Batch(1, 2, token, {RandomFile("c.bin", 1000)});
    rows.password = "not-the-password";
    const auto waiting = AddSendBatch(app, rows);
    // The command runs in the background while the shell looks for the first failed login in its
    // output, at most 300 times 0.1 s, about 30 seconds. Only then is the interrupt sent, so it
    // meets the retry and not the start. The background part does its own cd, hence the second one
    // for the shell itself.
    r = RunCommand(cli + "send >out.txt 2>&1 & pid=$!; cd " + dir.Path().string() +
                   "; for i in $(seq 300); do grep -q 登录失败 out.txt && break; sleep 0.1; done; "
                   "kill -INT $pid; wait $pid; echo $?");
    // 130 is 128 plus 2, the number of SIGINT, by the shell's convention; the newline comes from
    // echo.
    EXPECT_EQ(r.output, "130\n") << ReadFile(dir / "out.txt");
    EXPECT_NE(ReadFile(dir / "out.txt").find("登录失败:   " + test::ServerSetting("VOSTREL_TEST_USER1")),
              std::string::npos);
    EXPECT_EQ(Folder(waiting.mailIds[0]), FolderOutboxQueue);
}

} // namespace vr::test
