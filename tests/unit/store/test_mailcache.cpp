#include "store/mailcache.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "store/mailcore.h"
#include "store/newguid.h"
#include "store/zuncipher.h"
#include "storefixture.h"
#include "testworker.h"

namespace vr::test {

namespace {
const std::string Account = "me@example.org";

std::string Around(const char* head, std::int64_t n, const char* tail) {
    std::string s = head;
    s += std::to_string(n);
    s += tail;
    return s;
}

TMailFolderCacheData Folder(const std::string& name, int type, std::int64_t uidValidity, int seq,
                            const std::string& account = Account) {
    TMailFolderCacheData f;
    f.foldernameimap = name;
    f.foldernameutf8 = name;
    f.foldertype = type;
    f.uidvalidity = uidValidity;
    f.folderseq = seq;
    f.servertype = ServerTypeGmail;
    f.maccount = account;
    return f;
}
} // namespace

class MailCache : public StoreTest {
protected:
    // One cached message of the program's own, as the folder listing stores it.
    std::int64_t
    AddCached(const TMailFolderCacheData& f, std::uint32_t uid, std::int64_t rbatchId,
              const std::string& rbatchGuid, int seq, int mailcount = 3,
              const std::string& sendto = "\"Doe, Jane\" <jane@example.org>, =?UTF-8?B?5byg5LiJ?= "
                                          "<zhang@example.org>") {
        return db->InsertRow("listcache", TDbRow()
                                              .SetInt("folderid", f.id)
                                              .SetText("folderguid", f.folderguid)
                                              .SetInt("uid", uid)
                                              .SetText("msgid", Around("<", uid, "@example.org>"))
                                              .SetInt("messsize", 1500 + seq)
                                              .SetDateTime("messdate", 46000.0 + seq)
                                              .SetText("sendfrom", "sender@example.org")
                                              .SetText("sendto", sendto)
                                              .SetText("subject", Around("[", seq, "/3]files"))
                                              .SetInt("prelen", 5)
                                              .SetInt("messtype", MessTypeOwn)
                                              .SetText("batchguid", rbatchGuid)
                                              .SetInt("batchid", rbatchId)
                                              .SetInt("packtype", PackSevenZipVolumes)
                                              .SetInt("ziptype", ZipSevenZip)
                                              .SetInt("mailcount", mailcount)
                                              .SetInt("mailseq", seq)
                                              .SetInt("bssize", 5000000000LL)
                                              .SetInt("basize", 3000)
                                              .SetInt("masize", 1000)
                                              .SetText("mailguid", NewGuid()));
    }
    TMailFolderCacheData SavedInbox(std::int64_t uidValidity = 3000000000LL) {
        auto f = Folder("INBOX", FolderTypeInbox, uidValidity, 1);
        f.Save(*db);
        return f;
    }
};

TEST_F(MailCache, AnUnchangedFolderListWritesNothing) {
    auto list = [] {
        return std::vector<TMailFolderCacheData>{Folder("Inbox", FolderTypeInbox, 1, 1),
                                                 Folder("[Gmail]/Trash", FolderTypeTrash, 2, 2),
                                                 Folder("Work", FolderTypeNormal, 4294967295LL, 3)};
    };
    auto first = list();
    for (auto& f : first)
        f.Save(*db);
    EXPECT_EQ(Count("foldercache"), 3);

    const auto changes = db->TotalChanges();
    auto second = list();
    for (size_t i = 0; i < second.size(); ++i) {
        second[i].Save(*db);
        EXPECT_EQ(second[i].id, first[i].id);
        EXPECT_EQ(second[i].folderguid, first[i].folderguid);
        EXPECT_EQ(second[i].updatetime, 0.0);
    }
    EXPECT_EQ(db->TotalChanges(), changes);

    // A new position or display name is written, with the update time; the identity stays.
    auto moved = Folder("Work", FolderTypeNormal, 4294967295LL, 4);
    moved.foldernameutf8 = "Arbeit";
    moved.Save(*db);
    EXPECT_EQ(moved.id, first[2].id);
    EXPECT_GT(moved.updatetime, 0.0);
    TMailFolderCacheData loaded;
    ASSERT_TRUE(loaded.Find(*db, Account, ServerTypeGmail, "Work"));
    EXPECT_EQ(loaded.foldernameutf8, "Arbeit");
    EXPECT_EQ(loaded.folderseq, 4);
    EXPECT_EQ(loaded.folderguid, first[2].folderguid);
    EXPECT_EQ(loaded.uidvalidity, 4294967295LL);
    EXPECT_FALSE(loaded.Find(*db, "other@example.org", ServerTypeGmail, "Work"));
    EXPECT_FALSE(loaded.Find(*db, Account, ServerTypeGmail, "work"));
}

TEST_F(MailCache, SelectNameOfTheInbox) {
    struct Case {
        const char* name;
        int type;
        const char* select;
    };
    std::int64_t validity = 100;
    for (const Case& c :
         {Case{"Inbox", FolderTypeInbox, "Inbox"}, Case{"INBOX", FolderTypeInbox, "INBOX"},
          Case{"Posteingang", FolderTypeInbox, "INBOX"}, Case{"inbox", FolderTypeNormal, "inbox"},
          Case{"[Gmail]/Sent Mail", FolderTypeSent, "[Gmail]/Sent Mail"}}) {
        auto f = Folder(c.name, c.type, ++validity, 1);
        f.Save(*db);
        EXPECT_EQ(f.foldernameselect, c.select) << c.name;
        TMailFolderCacheData loaded;
        ASSERT_TRUE(loaded.Load(*db, f.id));
        EXPECT_EQ(loaded.foldernameselect, c.select) << c.name;
        EXPECT_EQ(loaded.userseq, 1);
        EXPECT_EQ(loaded.folderguid.size(), 38u);
    }
}

// Servers give several folders one UIDVALIDITY (1 to every folder, or one value to the folders made in
// the same second): a folder is its name, and each keeps its own messages.
TEST_F(MailCache, FoldersWithOneUidValidityStayApart) {
    for (const std::int64_t validity : {std::int64_t{1}, std::int64_t{1765000000}}) {
        SCOPED_TRACE(validity);
        db->ExecuteDirect("delete from foldercache");
        db->ExecuteDirect("delete from listcache");
        auto inbox = Folder("INBOX", FolderTypeInbox, validity, 1);
        auto trash = Folder("Trash", FolderTypeTrash, validity, 2);
        inbox.Save(*db);
        trash.Save(*db);
        EXPECT_NE(inbox.id, trash.id);
        EXPECT_EQ(trash.foldernameselect, "Trash");
        AddCached(inbox, 1, 5, NewGuid(), 1);
        AddCached(trash, 1, 6, NewGuid(), 1);
        // Listed again, in the same order: nothing changes.
        const auto changes = db->TotalChanges();
        for (auto f : {inbox, trash})
            f.Save(*db);
        EXPECT_EQ(db->TotalChanges(), changes);
        EXPECT_EQ(Count("foldercache"), 2);
        EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(trash.id)), 1);
        PruneFolderCache(*db, Account, ServerTypeGmail, std::vector<std::string>{"INBOX", "Trash"});
        EXPECT_EQ(Count("listcache"), 2);
    }
}

// A folder deleted and made again under its name (a new UIDVALIDITY) keeps its row, but its cached
// messages go and its GUID is new: nothing read under the old value passes for the new folder.
TEST_F(MailCache, ANewUidValidityDropsTheCachedList) {
    auto old = SavedInbox(1000);
    auto work = Folder("Work", FolderTypeNormal, 2000, 2);
    work.Save(*db);
    AddCached(old, 1, 5, NewGuid(), 1);
    AddCached(work, 1, 6, NewGuid(), 1);

    auto fresh = SavedInbox(1001);
    EXPECT_EQ(fresh.id, old.id);
    EXPECT_NE(fresh.folderguid, old.folderguid);
    EXPECT_GT(fresh.updatetime, 0.0);
    EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(old.id)), 0);
    EXPECT_EQ(Count("listcache"), 1);
    EXPECT_FALSE(FolderStillCached(*db, old));
    EXPECT_TRUE(FolderStillCached(*db, fresh));

    // The same when a SELECT tells it: the record follows the row.
    AddCached(work, 2, 6, NewGuid(), 2);
    auto seen = work;
    ASSERT_TRUE(AdoptUidValidity(*db, seen, 2000));
    EXPECT_EQ(seen.folderguid, work.folderguid);
    EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(work.id)), 2);
    ASSERT_TRUE(AdoptUidValidity(*db, seen, 7));
    EXPECT_NE(seen.folderguid, work.folderguid);
    EXPECT_EQ(seen.uidvalidity, 7);
    EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(work.id)), 0);
    TMailFolderCacheData loaded;
    ASSERT_TRUE(loaded.Load(*db, work.id));
    EXPECT_EQ(loaded.folderguid, seen.folderguid);
    EXPECT_EQ(loaded.uidvalidity, 7);
    db->ExecuteDirect("delete from foldercache where id = " + std::to_string(work.id));
    EXPECT_FALSE(AdoptUidValidity(*db, seen, 8));
}

// A store of an earlier version kept a row per UIDVALIDITY, so one name may have several rows.
TEST_F(MailCache, AStoreWithRowsPerUidValidityIsReadAsItIs) {
    const auto addRow = [&](const std::string& name, std::int64_t validity) {
        TMailFolderCacheData f = Folder(name, FolderTypeNormal, validity, 1);
        f.folderguid = NewGuid();
        f.id = db->InsertRow("foldercache", TDbRow()
                                                .SetText("folderguid", f.folderguid)
                                                .SetInt("foldertype", f.foldertype)
                                                .SetText("foldernameutf8", name)
                                                .SetInt("servertype", ServerTypeGmail)
                                                .SetText("maccount", Account)
                                                .SetText("foldernameimap", name)
                                                .SetText("foldernameselect", name)
                                                .SetInt("uidvalidity", validity));
        AddCached(f, 1, 5, NewGuid(), 1);
        return f;
    };
    addRow("Work", 10);
    const auto current = addRow("Work", 11);
    addRow("Work", 12);
    auto listed = Folder("Work", FolderTypeNormal, 11, 1);
    listed.Save(*db);
    EXPECT_EQ(listed.id, current.id);
    EXPECT_EQ(listed.folderguid, current.folderguid);
    EXPECT_EQ(Count("foldercache"), 1);
    EXPECT_EQ(Count("listcache"), 1);

    // Folders with one UIDVALIDITY were one row, renamed by each listing but still selecting the
    // mailbox it was made for: its messages came from there.
    auto merged = addRow("Trash", 1);
    db->ExecuteDirect("update foldercache set foldernameselect = 'INBOX' where id = " +
                      std::to_string(merged.id));
    auto trash = Folder("Trash", FolderTypeTrash, 1, 2);
    trash.Save(*db);
    EXPECT_EQ(trash.id, merged.id);
    EXPECT_EQ(trash.foldernameselect, "Trash");
    EXPECT_NE(trash.folderguid, merged.folderguid);
    EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(merged.id)), 0);
    auto inbox = Folder("Inbox", FolderTypeInbox, 1, 1);
    inbox.Save(*db);
    db->ExecuteDirect("update foldercache set foldernameselect = 'INBOX' where id = " +
                      std::to_string(inbox.id));
    auto again = inbox;
    again.Save(*db);
    EXPECT_EQ(again.folderguid, inbox.folderguid) << "INBOX in any letter case is one mailbox";
}

TEST_F(MailCache, ThePruneDropsTheFoldersNotListed) {
    auto inbox = SavedInbox(1000);
    auto gone = Folder("Old", FolderTypeNormal, 1000, 2);
    gone.Save(*db);
    auto otherAccount = Folder("INBOX", FolderTypeInbox, 1000, 1, "you@example.org");
    otherAccount.Save(*db);
    AddCached(inbox, 1, 5, NewGuid(), 1);
    AddCached(gone, 1, 6, NewGuid(), 1);
    AddCached(otherAccount, 1, 7, NewGuid(), 1);

    // Names reach no statement text: one that looks like SQL is just a name.
    PruneFolderCache(*db, Account, ServerTypeGmail, std::vector<std::string>{"INBOX", "x') or ('1'='1"});
    EXPECT_EQ(Count("foldercache", "id = " + std::to_string(gone.id)), 0);
    EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(gone.id)), 0);
    EXPECT_EQ(Count("foldercache"), 2);
    EXPECT_EQ(Count("listcache"), 2);
    // An empty list drops every folder of the account, and their messages; the other account keeps its own.
    PruneFolderCache(*db, Account, ServerTypeGmail, std::vector<std::string>{});
    EXPECT_EQ(Count("foldercache"), 1);
    EXPECT_EQ(Count("listcache"), 1);
}

TEST_F(MailCache, PerUidLookupCoversTheWholeUnsignedRange) {
    auto inbox = SavedInbox();
    AddCached(inbox, 4000000000u, 5, NewGuid(), 1);
    EXPECT_EQ(LookupCachedUid(*db, inbox, 4000000000u), TCacheLookup::Found);
    EXPECT_EQ(LookupCachedUid(*db, inbox, 4000000001u), TCacheLookup::Missing);
    auto stranger = inbox;
    stranger.folderguid = NewGuid();
    EXPECT_EQ(LookupCachedUid(*db, stranger, 4000000000u), TCacheLookup::Missing);
    db->ExecuteDirect("drop table listcache");
    EXPECT_EQ(LookupCachedUid(*db, inbox, 1), TCacheLookup::Failed);
}

TEST_F(MailCache, QueueingTwiceCreatesNothingTheSecondTime) {
    auto inbox = SavedInbox();
    const std::string rguid = NewGuid();
    for (int seq = 3; seq >= 1; --seq)
        AddCached(inbox, 100u + static_cast<std::uint32_t>(seq), 42, rguid, seq);
    AddCached(inbox, 200, 43, NewGuid(), 1); // another batch

    EXPECT_EQ(QueueServerBatch(app, inbox.id, rguid, 42, "me@example.org", "app password"), 3);
    ASSERT_EQ(Count("mailbatch"), 1);
    auto b = db->Select("select * from mailbatch");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->AsInt(0, "batchtype"), BatchTypeReceive);
    EXPECT_EQ(b->AsInt(0, "rbatchid"), 42);
    EXPECT_EQ(b->AsText(0, "rbatchguid"), rguid);
    EXPECT_EQ(b->AsText(0, "maccount"), Account);
    EXPECT_EQ(b->AsInt64(0, "srcsize"), 5000000000LL);
    EXPECT_NE(b->AsText(0, "mactpwd"), "app password");
    EXPECT_EQ(DecryptPassword(b->AsText(0, "mactpwd"), app), "app password");

    auto m = db->Select("select * from mailmess order by mailseq");
    ASSERT_TRUE(m && m->Size() == 3);
    EXPECT_EQ(m->AsInt(0, "folderid"), FolderInboxQueue);
    EXPECT_EQ(m->AsInt64(0, "uid"), 101);
    EXPECT_EQ(m->AsInt64(0, "uidvalidity"), 3000000000LL);
    EXPECT_EQ(m->AsText(0, "foldernameselect"), "INBOX");
    EXPECT_EQ(m->AsText(0, "tolist"), "\"Doe, Jane\" <jane@example.org>\n张三 <zhang@example.org>");
    EXPECT_EQ(m->AsInt64(0, "attachsize"), 1000);

    // Queued again after a password change: no new mail, and the mails still to fetch use the new one.
    EXPECT_EQ(QueueServerBatch(app, inbox.id, rguid, 42, "me@example.org", "new password"), 0);
    EXPECT_EQ(Count("mailbatch"), 1);
    EXPECT_EQ(Count("mailmess"), 3);
    TMailMess queued;
    ASSERT_TRUE(queued.Load(app, m->AsInt64(0, "id")));
    EXPECT_EQ(queued.batch.mactpwd, "new password");
    const auto changes = db->TotalChanges();
    EXPECT_EQ(QueueServerBatch(app, inbox.id, NewGuid(), 42, "me@example.org", "x"), 0);
    EXPECT_EQ(db->TotalChanges(), changes);
}

// The password goes with the batch's last download; a batch queued again for a mail it lost (purged
// from the trash) gets the login given then, and one queued again with nothing to fetch keeps none.
TEST_F(MailCache, ABatchQueuedAgainAfterItsLastMailGetsThePasswordAgain) {
    auto inbox = SavedInbox();
    const std::string rguid = NewGuid();
    for (int seq = 1; seq <= 2; ++seq)
        AddCached(inbox, static_cast<std::uint32_t>(seq), 42, rguid, seq, 2);
    ASSERT_EQ(QueueServerBatch(app, inbox.id, rguid, 42, Account, "first"), 2);
    const std::int64_t batchId = Int("select id from mailbatch");
    const auto stored = [&] {
        std::string s = "?";
        GetValueText(*db, "select mactpwd from mailbatch", s);
        return s;
    };
    const auto download = [&](int seq) {
        db->ExecuteDirect("update mailmess set folderid = ? where mailseq = ?",
                          {std::int64_t{FolderDownloaded}, std::int64_t{seq}});
        ReleaseDoneBatchPassword(app, batchId);
    };
    download(1);
    EXPECT_EQ(DecryptPassword(stored(), app), "first");
    download(2);
    EXPECT_EQ(stored(), "");

    EXPECT_EQ(QueueServerBatch(app, inbox.id, rguid, 42, Account, "second"), 0);
    EXPECT_EQ(stored(), "");
    db->ExecuteDirect("delete from mailmess where mailseq = 2");
    EXPECT_EQ(QueueServerBatch(app, inbox.id, rguid, 42, Account, "third"), 1);
    TMailMess again;
    ASSERT_TRUE(
        again.Load(app, Int("select id from mailmess where folderid = " + std::to_string(FolderInboxQueue))));
    EXPECT_EQ(again.batch.mactpwd, "third");
    download(2);
    EXPECT_EQ(stored(), "");
}

// Queueing is one unit: when the third mail cannot be written, no local batch with two mails remains.
TEST_F(MailCache, AFailedQueueingLeavesNoPartOfTheBatch) {
    auto inbox = SavedInbox();
    const std::string rguid = NewGuid();
    for (int seq = 1; seq <= 3; ++seq)
        AddCached(inbox, static_cast<std::uint32_t>(seq), 42, rguid, seq);
    db->ExecuteDirect("create trigger refuse before insert on mailmess when new.mailseq = 3 "
                      "begin select raise(abort, 'refused'); end");
    EXPECT_THROW(QueueServerBatch(app, inbox.id, rguid, 42, Account, "pw"), TDbError);
    EXPECT_EQ(Count("mailbatch"), 0);
    EXPECT_EQ(Count("mailmess"), 0);
    db->ExecuteDirect("drop trigger refuse");
    EXPECT_EQ(QueueServerBatch(app, inbox.id, rguid, 42, Account, "pw"), 3);
}

TEST_F(MailCache, SameRemoteIdWithAnotherGuidIsAnotherBatch) {
    auto inbox = SavedInbox();
    const std::string g1 = NewGuid(), g2 = NewGuid();
    AddCached(inbox, 1, 7, g1, 1, 1);
    AddCached(inbox, 2, 7, g2, 1, 1);
    EXPECT_EQ(QueueServerBatch(app, inbox.id, g1, 7, Account, "pw"), 1);
    EXPECT_EQ(QueueServerBatch(app, inbox.id, g2, 7, Account, "pw"), 1);
    EXPECT_EQ(Count("mailbatch", "rbatchid = 7"), 2);
    EXPECT_EQ(Count("mailbatch", "batchguid is not null"), 2);
}

TEST_F(MailCache, QueueMissingMailsAddsWhatArrivedLater) {
    auto inbox = SavedInbox();
    const std::string rguid = NewGuid();
    AddCached(inbox, 11, 9, rguid, 1);
    AddCached(inbox, 12, 9, rguid, 2);
    ASSERT_EQ(QueueServerBatch(app, inbox.id, rguid, 9, Account, "pw"), 2);
    AddCached(inbox, 13, 9, rguid, 3);

    auto b = db->Select("select id, batchguid from mailbatch");
    ASSERT_TRUE(b && b->Size() == 1);
    const std::int64_t batchId = b->AsInt64(0, "id");
    const std::string batchGuid = b->AsText(0, "batchguid");
    TMailMess last;
    ASSERT_TRUE(last.LoadLastOfBatch(app, batchId, batchGuid));
    std::vector<std::string> lines;
    EXPECT_EQ(QueueMissingMails(*db, last, [&](const std::string& s) { lines.push_back(s); }), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"准备下载邮件:   [3/3]files"}));
    EXPECT_EQ(QueueMissingMails(*db, last, nullptr), 0);
    EXPECT_EQ(Count("mailmess", "batchid = " + std::to_string(batchId)), 3);

    // No cached folder with the mail's UIDVALIDITY: nothing to do.
    last.uidvalidity = 5;
    EXPECT_EQ(QueueMissingMails(*db, last, nullptr), 0);
    // The folder was made again under its name: what is cached there now is not of this batch.
    last.uidvalidity = inbox.uidvalidity;
    AddCached(inbox, 14, 9, rguid, 4, 4);
    ASSERT_TRUE(AdoptUidValidity(*db, inbox, 77));
    AddCached(inbox, 14, 9, rguid, 4, 4);
    EXPECT_EQ(QueueMissingMails(*db, last, nullptr), 0);
    EXPECT_EQ(Count("mailmess", "batchid = " + std::to_string(batchId)), 3);
}

TEST_F(MailCache, TheWindowAndTheFetchQueueQueueingTogetherMakeNoDuplicates) {
    auto inbox = SavedInbox();
    const std::string rguid = NewGuid();
    AddCached(inbox, 1, 9, rguid, 1, 60);
    ASSERT_EQ(QueueServerBatch(app, inbox.id, rguid, 9, Account, "pw"), 1);
    for (int seq = 2; seq <= 60; ++seq)
        AddCached(inbox, static_cast<std::uint32_t>(seq), 9, rguid, seq, 60);
    auto b = db->Select("select id, batchguid from mailbatch");
    ASSERT_TRUE(b && b->Size() == 1);
    TMailMess last;
    ASSERT_TRUE(last.LoadLastOfBatch(app, b->AsInt64(0, "id"), b->AsText(0, "batchguid")));

    int byFetch = 0;
    std::thread fetch([&] { byFetch = QueueMissingMails(*db, last, nullptr); });
    const int byWindow = QueueServerBatch(app, inbox.id, rguid, 9, Account, "pw");
    fetch.join();
    EXPECT_EQ(byFetch + byWindow, 59);
    EXPECT_EQ(Count("mailmess"), 60);
    EXPECT_EQ(Int("select count(distinct mailguid) from mailmess"), 60);
}

// A worker whose progress line waits for the user-interface thread must not hold the store meanwhile:
// the user-interface thread, busy with a store operation of its own at that moment, would never come
// to run the line, and both would wait for ever.
TEST_F(MailCache, AWorkersSynchronisedProgressDoesNotHoldTheStore) {
    auto inbox = SavedInbox();
    const std::string rguid = NewGuid();
    AddCached(inbox, 1, 9, rguid, 1);
    ASSERT_EQ(QueueServerBatch(app, inbox.id, rguid, 9, Account, "pw"), 1);
    AddCached(inbox, 2, 9, rguid, 2);
    auto b = db->Select("select id, batchguid from mailbatch");
    ASSERT_TRUE(b && b->Size() == 1);
    TMailMess last;
    ASSERT_TRUE(last.LoadLastOfBatch(app, b->AsInt64(0, "id"), b->AsText(0, "batchguid")));

    auto& ui = dynamic_cast<TLoopDispatcher&>(app.Dispatcher());
    std::atomic<bool> inProgress{false};
    std::vector<std::string> shown;
    TTestWorker worker(ui);
    worker.work = [&](TTestWorker& self) {
        return QueueMissingMails(*db, last, [&](const std::string& line) {
                   inProgress = true;
                   inProgress.notify_all();
                   self.RunOnUi([&] { shown.push_back(line); });
               }) == 1;
    };
    ASSERT_TRUE(worker.Start());
    inProgress.wait(false);
    // The user-interface thread now waits on the store and runs nothing else meanwhile.
    auto storeCall = std::async(std::launch::async, [&] { return Count("mailmess"); });
    const bool storeAnswered = storeCall.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(storeAnswered) << "the worker held the store while it waited for the user interface";
    ui.RunUntil([&] { return !worker.Running(); });
    worker.Wait();
    EXPECT_TRUE(worker.Result());
    EXPECT_EQ(shown, (std::vector<std::string>{"准备下载邮件:   [2/3]files"}));
    EXPECT_EQ(storeCall.get(), 2);
}

TEST_F(MailCache, CachedMailLoadCarriesItsFolder) {
    auto inbox = SavedInbox();
    const auto id = AddCached(inbox, 3000000000u, 9, NewGuid(), 2);
    TCacheMailInfo m;
    ASSERT_TRUE(m.Load(*db, id));
    EXPECT_EQ(m.uid, 3000000000u);
    EXPECT_EQ(m.folder.id, inbox.id);
    EXPECT_EQ(m.folder.maccount, Account);
    EXPECT_EQ(m.mailseq, 2);
    EXPECT_EQ(m.bssize, 5000000000LL);
    EXPECT_FALSE(TCacheMailInfo().Load(*db, 9999));
}

TEST(Recipients, SplitAtCommasOutsideQuotesAndDecoded) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"", {}},
        {" , ,", {}},
        {"a@example.org", {"a@example.org"}},
        {"\"Doe, Jane\" <j@example.org>,b@example.org", {"\"Doe, Jane\" <j@example.org>", "b@example.org"}},
        {"=?UTF-8?B?5byg5LiJ?= <z@example.org>, =?ISO-8859-1?Q?J=F6rg?= <j@example.org>",
         {"张三 <z@example.org>", "Jörg <j@example.org>"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitRecipients(c.text), c.items) << c.text;
}

} // namespace vr::test
