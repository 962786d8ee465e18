// The server mailbox's jobs on the IMAP job thread against the local Dovecot (see docs/mail-servers.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "base/worker.h"
#include "mail/imapclient.h"
#include "mail/imapcommands.h"
#include "mail/mailinfo.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "server/imapjobs.h"
#include "server/imapthread.h"
#include "server/srvmailbox.h"
#include "store/dbaccess.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

using test::TMailbox;
using test::Token;

// A mail without any of the program's private header lines, so the listing has to take it for an
// ordinary one. Lines end in CRLF, and the empty line separates the header from the body.
std::string PlainMail(const std::string& subject) {
    return "From: a@vostrel.test\r\nTo: b@vostrel.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Dec 2026 05:00:00 +0000\r\n\r\nbody\r\n";
}

class ServerMailbox : public testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;
    TLoopDispatcher ui;
    // Shared by the thread's own log and the jobs' loggers, so lines from both stand here in order
    // of arrival.
    TLines log;
    TLines statuses;
    std::string user = test::ServerSetting("VOSTREL_TEST_USER1");

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        // The final argument 1 replaces values already set, so settings from the caller's shell
        // cannot lead the test to another server. This is done before any IMAP thread exists.
        for (const char* key : {"VOSTREL_IMAP_HOST", "VOSTREL_IMAP_PORT", "VOSTREL_CA_FILE"})
            setenv(key, test::ServerSetting(key).c_str(), 1);
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
    }
    TDbConnection& Db() { return *app.Connection(); }

    // Returns a thread that is already started and logs in by itself, without waiting for a job.
    // Name, password, pause and handlers are therefore set before Start. The handlers refer to the
    // fixture, which outlives the pointer held by the test.
    std::unique_ptr<TImapThread>
    Thread(const std::string& password = test::ServerSetting("VOSTREL_TEST_PASSWORD1"),
           std::int64_t keepAliveMs = 90000) {
        auto thread = std::make_unique<TImapThread>(ui, app);
        thread->KeepAliveMs = keepAliveMs;
        thread->UserName = user;
        thread->Password = password;
        thread->Handlers.onLog = [this](const std::string& line) { log.push_back(line); };
        thread->Handlers.onStatus = [this](const std::string& status) { statuses.push_back(status); };
        thread->Start();
        return thread;
    }
    // Hands the job to the thread and keeps the dispatcher going until OnDone brings it back, so
    // that a test can read the results from the job itself. Gives null, with a recorded failure,
    // when the job does not come back.
    template <class TJob> std::unique_ptr<TJob> Run(TImapThread& thread, std::unique_ptr<TJob> job) {
        std::unique_ptr<TImapJob> back;
        job->OnDone = [&back](std::unique_ptr<TImapJob> finished) { back = std::move(finished); };
        thread.AddJob(std::move(job));
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // A refused login ends the wait as well, since the job would otherwise hold the test for
        // the full two minutes.
        ui.RunUntil([&] { return back || thread.LoginFailed() || std::chrono::steady_clock::now() > until; });
        EXPECT_TRUE(back) << "the job did not end";
        // OnDone delivers the base type. The cast is valid because the job that comes back is the
        // one handed in above, and a null pointer stays null.
        return std::unique_ptr<TJob>(static_cast<TJob*>(back.release()));
    }
    TImapJob::TLogHandler Logger() {
        return [this](const std::string& line) { log.push_back(line); };
    }

    // Lists and caches the folders; the one with this display name.
    TMailFolderCacheData Folder(TImapThread& thread, const std::string& name) {
        auto job = Run(thread, std::make_unique<TGetFolders>(ui, app, Logger()));
        EXPECT_TRUE(job && job->Complete);
        // The lookup below reads the cache, so the listed folders have to be stored first. The
        // record found there carries the id under which the mails are cached, which the tests use
        // in their queries.
        if (job)
            StoreFolders(Db(), user, *job);
        TMailFolderCacheData folder;
        EXPECT_TRUE(FindCachedFolder(Db(), user, name, folder)) << name;
        return folder;
    }
    std::unique_ptr<TFolderList> List(TImapThread& thread, const TMailFolderCacheData& folder) {
        auto job = Run(thread, std::make_unique<TFolderList>(ui, app, Logger(), folder));
        EXPECT_TRUE(job && job->Listed);
        return job;
    }
    // Starts at -1, which no count can be, so that a value that was not read is not mistaken for
    // an empty result.
    std::int32_t Count(const std::string& where) {
        std::int32_t n = -1;
        GetValueInt(Db(), "select count(*) from listcache where " + where, n);
        return n;
    }
};

} // namespace

TEST_F(ServerMailbox, FoldersOfDovecotWithTheirTypesAndIdentities) {
    TMailbox box(1);
    const std::string weird = "We\"ird\\Name";
    // The name is fixed and may already exist on the server, so the answer to CREATE is not
    // checked. For the same reason the listing at the end asks for at least one mail and not
    // exactly one. The quote and the backslash in it both need escaping in an IMAP quoted string.
    box.imap.Command("CREATE " + QuoteImapString(weird));
    box.Append(weird, {PlainMail("weird " + test::Token())});
    auto thread = Thread();
    auto job = Run(*thread, std::make_unique<TGetFolders>(ui, app, Logger()));
    ASSERT_TRUE(job && job->Complete);
    std::map<std::string, TMailFolderCacheData> byName;
    for (const auto& f : job->Folders)
        byName[f.foldernameutf8] = f;
    const std::pair<const char*, int> want[] = {
        {"INBOX", FolderTypeInbox}, {"Trash", FolderTypeTrash},   {"Sent", FolderTypeSent},
        {"Junk", FolderTypeSpam},   {"Drafts", FolderTypeDrafts}, {"We\"ird\\Name", FolderTypeNormal}};
    for (const auto& [name, type] : want) {
        // Asserted before the lookups, because operator[] on a map would quietly add an empty
        // folder for a missing name.
        ASSERT_TRUE(byName.count(name)) << name;
        EXPECT_EQ(byName[name].foldertype, type) << name;
        EXPECT_GT(byName[name].uidvalidity, 0) << name;
    }
    // The thread reports that it is ended before it reports that it is running, so one StatusEnded
    // belongs to every normal start.
    EXPECT_EQ(statuses.at(0), StatusEnded);
    EXPECT_EQ(statuses.at(1), StatusRunning);
    EXPECT_NE(std::find(log.begin(), log.end(), "已登录:   " + user), log.end());

    // The odd name is selected and listed by its real name.
    StoreFolders(Db(), user, *job);
    TMailFolderCacheData folder;
    ASSERT_TRUE(FindCachedFolder(Db(), user, weird, folder));
    auto list = List(*thread, folder);
    EXPECT_GE(list->UidList.size(), 1u);
}

TEST_F(ServerMailbox, ListingFetchesOnlyNewMailsAndForgetsDeletedOnes) {
    TMailbox box(1);
    const std::string name = "list-" + test::Token();
    ASSERT_EQ(box.imap.Command("CREATE " + QuoteImapString(name)), "OK");
    std::vector<std::string> mails;
    // The "-x" closes the number: a search for "plain-5" would also find plain-50 to plain-59,
    // while "plain-5-x" finds one mail. These 118 and the two below make the 120 expected later.
    for (int i = 0; i < 118; ++i)
        mails.push_back(PlainMail("plain-" + std::to_string(i) + "-x"));
    const std::string batch = NewGuid();
    mails.push_back(test::ListedMailText({"files", batch, 1, 2}));
    // An asterisk is not in the base64 alphabet, so this mail's info cannot be decoded. It still
    // carries a guid, and the listing must cache it as messtype 1 and not drop it.
    mails.push_back(test::ListedMailText({"odd", NewGuid(), 2, 2, "not*base64"}));
    box.Append(name, mails);

    auto thread = Thread();
    const auto folder = Folder(*thread, name);
    auto first = List(*thread, folder);
    EXPECT_EQ(first->NewCount, 120);
    ASSERT_EQ(Count("folderid = " + std::to_string(folder.id)), 120);
    EXPECT_EQ(Count("messtype = 16 and batchid = " + std::to_string(test::RunBatchId()) +
                    " and mailcount = 2 and basize = 200 and batchguid = '" + batch + "'"),
              1);
    EXPECT_EQ(Count("messtype = 1 and batchguid is not null"), 1);

    // 100 of the 120 cached: the listing fetches the other 20, then nothing.
    Db().ExecuteDirect("delete from listcache where uid > (select min(uid) + 99 from listcache)");
    auto second = List(*thread, folder);
    EXPECT_EQ(second->NewCount, 20);
    auto third = List(*thread, folder);
    EXPECT_EQ(third->NewCount, 0);
    EXPECT_EQ(third->DeletedCount, 0);

    // A mail deleted on the server leaves the cache at the next listing.
    const TLines gone = box.Find(name, "plain-5-x");
    ASSERT_EQ(gone.size(), 1u);
    // Removing a mail in IMAP takes two steps: it is flagged as deleted, then expunged. The UID
    // form of the expunge limits it to this mail.
    ASSERT_EQ(box.imap.Command(UidStoreDeletedCommand(gone[0])), "OK");
    ASSERT_EQ(box.imap.Command(UidExpungeCommand(gone[0])), "OK");
    auto fourth = List(*thread, folder);
    EXPECT_EQ(fourth->DeletedCount, 1);
    EXPECT_EQ(Count("folderid = " + std::to_string(folder.id)), 119);
    EXPECT_EQ(Count("uid = " + gone[0]), 0);
}

TEST_F(ServerMailbox, DeletingABatchMovesItToTrashThenRemovesItForGood) {
    TMailbox box(1);
    const std::string token = test::Token();
    const std::string batch = NewGuid();
    box.Append("INBOX", {test::ListedMailText({"del " + token, batch, 1, 2}),
                         test::ListedMailText({"del " + token, batch, 2, 2})});
    // Already flagged as deleted when it is stored. A plain EXPUNGE would take it along with the
    // batch, so it shows that the job removes only its own UIDs.
    box.Append("INBOX", {PlainMail("other " + token)}, "(\\Deleted)");

    ASSERT_EQ(box.Find("INBOX", "other " + token).size(), 1u);
    auto thread = Thread();
    const auto inbox = Folder(*thread, "INBOX");
    List(*thread, inbox);
    const auto batches = ServerBatches(Db(), inbox.id);
    const auto it =
        std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.batchguid == batch; });
    ASSERT_NE(it, batches.end());
    EXPECT_TRUE(it->Complete());
    // Built from the cached rows, so the folder has to be listed first.
    const std::string uids = BatchUidSet(Db(), inbox.id, it->batchid, batch);

    // With no known trash folder nothing is sent.
    Db().ExecuteDirect("update foldercache set foldertype = 300 where foldertype = 302");
    auto refused = Run(*thread, std::make_unique<TDeleteFolderBatch>(ui, app, Logger(), inbox, uids, batch));
    EXPECT_FALSE(refused->Deleted);
    EXPECT_EQ(refused->LogText, " can not find Trash folder ");
    EXPECT_EQ(box.Find("INBOX", "del " + token).size(), 2u);

    // Lists and stores the folders once more, which also brings back the trash type overwritten
    // above.
    const auto trash = Folder(*thread, "Trash");
    auto moved = Run(*thread, std::make_unique<TDeleteFolderBatch>(ui, app, Logger(), inbox, uids, batch));
    EXPECT_TRUE(moved->Deleted);
    EXPECT_EQ(box.Find("INBOX", "del " + token).size(), 0u);
    EXPECT_EQ(box.Find("INBOX", "other " + token).size(), 1u); // flagged \Deleted by someone else: kept
    EXPECT_EQ(box.Find("Trash", "del " + token).size(), 2u);

    // The moved mails have UIDs of their own in Trash, so that folder is listed before a new set
    // is built. The same job, given Trash as its folder, deletes for good instead of moving.
    List(*thread, trash);
    auto forGood = Run(*thread, std::make_unique<TDeleteFolderBatch>(
                                    ui, app, Logger(), trash,
                                    BatchUidSet(Db(), trash.id, test::RunBatchId(), batch), batch));
    EXPECT_TRUE(forGood->Deleted);
    EXPECT_EQ(box.Find("Trash", "del " + token).size(), 0u);
}

// The folder is deleted and made again under its name between the listing and the delete, and holds
// mails of the same batch under the same UIDs: the delete sees the new UIDVALIDITY and touches none of
// them; listed again, the batch's mails are deleted and the other batch's mail stays.
TEST_F(ServerMailbox, ADeleteAfterTheFolderWasMadeAgainTouchesNothing) {
    TMailbox box(1);
    const std::string token = test::Token(), name = "again-" + token;
    const std::string batch = NewGuid(), other = NewGuid();
    ASSERT_EQ(box.imap.Command("CREATE " + QuoteImapString(name)), "OK");
    box.Append(name, {test::ListedMailText({"old " + token, batch, 1, 2}),
                      test::ListedMailText({"old " + token, batch, 2, 2})});
    auto thread = Thread();
    const auto listed = Folder(*thread, name);
    List(*thread, listed);
    const std::string uids = BatchUidSet(Db(), listed.id, test::RunBatchId(), batch);
    // The two mails of the new folder have UIDs 1 and 2, written as one range. The folder made
    // again below numbers its mails from the start too, so this set would fit the wrong mails.
    ASSERT_EQ(uids, "1:2");
    // Another client makes the folder again while this session looks at another one.
    List(*thread, Folder(*thread, "INBOX"));

    ASSERT_EQ(box.imap.Command("DELETE " + QuoteImapString(name)), "OK");
    ASSERT_EQ(box.imap.Command("CREATE " + QuoteImapString(name)), "OK");
    box.Append(name, {test::ListedMailText({"new " + token, batch, 1, 2}),
                      test::ListedMailText({"new " + token, batch, 2, 2}),
                      test::ListedMailText({"keep " + token, other, 1, 1})});
    // Counted beforehand, so that the comparison after the stale delete shows whether anything was
    // moved.
    const auto trashBefore = box.Find("Trash", token).size();

    auto stale = Run(*thread, std::make_unique<TDeleteFolderBatch>(ui, app, Logger(), listed, uids, batch));
    EXPECT_FALSE(stale->Deleted);
    EXPECT_EQ(box.Find(name, "new " + token).size(), 2u);
    EXPECT_EQ(box.Find("Trash", token).size(), trashBefore);
    // The old list is gone with the old folder.
    EXPECT_EQ(Count("folderid = " + std::to_string(listed.id)), 0);

    auto relisted = List(*thread, listed);
    EXPECT_EQ(relisted->NewCount, 3);
    const std::string fresh = BatchUidSet(Db(), listed.id, test::RunBatchId(), batch);
    // Takes the folder from the finished listing and not the old record: a delete with the old
    // UIDVALIDITY would be turned away again, as above.
    auto done =
        Run(*thread, std::make_unique<TDeleteFolderBatch>(ui, app, Logger(), relisted->Folder, fresh, batch));
    EXPECT_TRUE(done->Deleted);
    EXPECT_EQ(box.Find(name, "new " + token).size(), 0u);
    EXPECT_EQ(box.Find(name, "keep " + token).size(), 1u);
}

TEST_F(ServerMailbox, ARefusedPasswordIsTriedOnce) {
    auto thread = Thread("wrong-password");
    ui.RunUntil([&] { return thread->LoginFailed(); });
    // Nothing more is tried: a little later the thread has signalled "T" once and logged the refusal.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Keeps the dispatcher going for the whole 1.5 seconds; a second attempt would show up as
    // further statuses or log lines.
    ui.RunUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(statuses, (TLines{StatusEnded}));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), "登录失败，用户名/密码错误?");
    // NO is the IMAP answer to a refused command. The server's own reply has to stand just before
    // the program's message, hence the check for two lines above.
    EXPECT_NE(log[log.size() - 2].find("NO"), std::string::npos) << log[log.size() - 2];
    for (const auto& line : log)
        EXPECT_EQ(line.find("wrong-password"), std::string::npos);
}

TEST_F(ServerMailbox, AnIdleThreadKeepsItsLoginWithARareNoop) {
    // The pause is cut from the default 90000 ms to 1000 so that a pass or two falls into the time
    // watched.
    auto thread = Thread(test::ServerSetting("VOSTREL_TEST_PASSWORD1"), 1000);
    // Two seconds idle: a pass about every second, not a busy loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    ui.RunUntil([&] { return std::chrono::steady_clock::now() > until; });
    const auto idle = std::count(statuses.begin(), statuses.end(), std::string(StatusIdle));
    // 2.5 seconds with a pause of one second make about two passes. The upper limit leaves some
    // room, while a loop without a pause would go far beyond it.
    EXPECT_GE(idle, 1);
    EXPECT_LE(idle, 6);
    // The one StatusEnded is that of the start, so the session was not lost and begun again while
    // idle.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(StatusEnded)), 1);
}

} // namespace vr
