/*
 * Reads mails, their batches and their attachments from the store, and answers the questions that
 * send and fetch runs ask about a batch's progress. Loading a mail also reads its batch row. Only
 * after that is the stored password turned into the usable one. Completeness is judged by
 * comparing a batch's mailcount with its mail rows in the sent or downloaded folder, and a
 * finished batch has its password released. Runs take single mails by writing claim rows, and a
 * claim counts only while the lock file of its queue is held.
 */
#include "store/mailcore.h"

#include <unistd.h>

#include <atomic>

#include "base/filelock.h"
#include "base/trace.h"
#include "base/vr_const.h"
#include "mail/mailinfo.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"

namespace vr {

namespace {

std::string Id(std::int64_t id) {
    return std::to_string(id);
}

// Overwrites all stored fields of the batch from the first row. mactpwd arrives in its stored form
// here; it becomes usable only through RecallPassword.
void ReadBatch(const TDbResult& r, TMailBatch& b) {
    b.id = r.AsInt64(0, "id");
    b.batchguid = r.AsText(0, "batchguid");
    b.rbatchid = r.AsInt64(0, "rbatchid");
    b.rbatchguid = r.AsText(0, "rbatchguid");
    b.batchtype = r.AsInt(0, "batchtype");
    b.packtype = r.AsInt(0, "packtype");
    b.ziptype = r.AsInt(0, "ziptype");
    b.sendfrom = r.AsText(0, "sendfrom");
    b.sendto = r.AsText(0, "sendto");
    b.subject = r.AsText(0, "subject");
    b.body = r.AsText(0, "body");
    b.prelen = r.AsInt(0, "prelen");
    b.mactid = r.AsInt(0, "mactid");
    b.maccount = r.AsText(0, "maccount");
    b.mactuser = r.AsText(0, "mactuser");
    b.mactpwd = r.AsText(0, "mactpwd");
    b.servertype = r.AsInt(0, "servertype");
    b.dirnames = r.AsText(0, "dirnames");
    b.filenames = r.AsText(0, "filenames");
    b.dircount = r.AsInt(0, "dircount");
    b.filecount = r.AsInt(0, "filecount");
    b.mailcount = r.AsInt(0, "mailcount");
    b.srcsize = r.AsInt64(0, "srcsize");
    b.attachsize = r.AsInt64(0, "attachsize");
    b.volsize = r.AsInt(0, "volsize");
    b.encrypted = r.AsInt(0, "encrypted");
    b.batchtime = r.AsDateTime(0, "batchtime");
    b.donetime = r.AsDateTime(0, "donetime");
    b.createtime = r.AsDateTime(0, "createtime");
}

// Completeness of a batch in its done folder; read errors are the caller's.
bool BatchComplete(TDbConnection& db, std::int64_t batchId, int folder) {
    // Asked after every mail sent or fetched: the numbers are bound, so the prepared statement is reused.
    std::int32_t mailcount = 0, count = 0;
    // The join counts only the batch's mails lying in the given folder. With nothing there the
    // aggregate still yields a row, with count 0, which the test below rejects.
    const bool ok =
        GetValueInt2(db,
                     " select t1.mailcount, count(t2.id) from mailbatch t1, mailmess t2  where t1.id = ? "
                     " and t1.id = t2.batchid  and t2.folderid = ? ",
                     mailcount, count, {batchId, std::int64_t{folder}});
    // With mailcount 3 and two mails in the folder this is false; the third mail makes it true.
    // The checks above zero keep a batch without a mail count from passing as complete.
    return ok && mailcount > 0 && count > 0 && mailcount == count;
}

// The values of the mail information text, from a mail and its batch.
TMailInfo InfoOf(const TMailMess& m) {
    // Sizes and counts of the whole batch come from m.batch, those of the single mail from m
    // itself, so the batch must have been loaded for the text to be right.
    TMailInfo info;
    info.BatchId = static_cast<std::int32_t>(m.batchid);
    info.PackType = m.batch.packtype;
    info.ZipType = m.batch.ziptype;
    info.MailCount = m.batch.mailcount;
    info.MailSeq = m.mailseq;
    info.PreLen = m.prelen;
    info.MailAttachSize = static_cast<std::int32_t>(m.attachsize);
    info.BatchSrcSize = m.batch.srcsize;
    info.BatchAttachSize = m.batch.attachsize;
    return info;
}

} // namespace

// Row first, password second: RecallPassword works on the mactpwd that ReadRow has just filled. A
// password that could not be recalled does not make the load fail; it shows in passwordProblem.
bool TMailBatch::Load(const TStoreContext& app, std::int64_t batchId) {
    TDbConnection* db = app.Connection();
    if (!db || !ReadRow(*db, batchId))
        return false;
    RecallPassword(app);
    return true;
}

// Reads the row alone and leaves mactpwd as stored, so that it can run inside a transaction
// without asking the keyring. When it returns false the record keeps its former values.
bool TMailBatch::ReadRow(TDbConnection& db, std::int64_t batchId) {
    auto r = db.Select(GetSqlText(1000) + " where id = " + Id(batchId));
    if (!r || r->Size() != 1)
        return false;
    ReadBatch(*r, *this);
    return true;
}

// Replaces mactpwd in place, so it must run once for each ReadRow; a second call would take the
// recalled password for the stored form.
void TMailBatch::RecallPassword(const TStoreContext& app) {
    passwordProblem.clear();
    // The problem text is cleared beforehand, so a text found afterwards belongs to this call and
    // not to an earlier load.
    mactpwd = RecallBatchPassword(app, mactpwd, passwordProblem);
    if (!passwordProblem.empty()) {
        Trace(passwordProblem);
        app.ShowStatusText(passwordProblem);
    }
}

// Accepts both LF and CRLF line ends and drops empty lines: "a\r\n\nb" gives "a" and "b". Empty
// text gives an empty list.
std::vector<std::string> SplitToList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The last line needs no line end: end is then the text's size, and start moves one past it,
    // which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

// Joins with a bare LF and no trailing one, the form SplitToList reads back. An empty item would
// be lost on that way.
std::string TMailMess::ToListText() const {
    std::string s;
    for (const auto& item : tolist)
        s += (s.empty() ? "" : "\n") + item;
    return s;
}

std::string TMailMess::BuildInfoText() const {
    return vr::BuildInfoText(InfoOf(*this));
}

// The parser starts from the record's present values, and its results are copied back whatever it
// returns. After false, the mail and its batch may therefore hold changed values.
bool TMailMess::ParseInfoText(const std::string& text) {
    TMailInfo info = InfoOf(*this);
    const bool ok = vr::ParseInfoText(text, info);
    batchid = info.BatchId;
    batch.packtype = info.PackType;
    batch.ziptype = info.ZipType;
    batch.mailcount = info.MailCount;
    mailseq = info.MailSeq;
    prelen = info.PreLen;
    attachsize = info.MailAttachSize;
    batch.srcsize = info.BatchSrcSize;
    batch.attachsize = info.BatchAttachSize;
    return ok;
}

// Database errors end here as a traced false, and so does a missing row. The record may be partly
// overwritten by then, so its fields should not be used after false.
bool TMailMess::Load(const TStoreContext& app, std::int64_t mailId) {
    if (!app.Connection())
        return false;
    TDbConnection& db = *app.Connection();
    try {
        // One view of the store: a purge elsewhere cannot remove the batch or the attachments half-way
        // through.
        TDbTransaction transaction(db, TDbTransactionKind::Read);
        bool batchRead = false;
        // batchRead is kept apart from the result because the two can differ: the batch may have
        // been read although the attachments query failed, or be missing while the mail itself
        // loads.
        const bool loaded = LoadRows(db, mailId, batchRead);
        transaction.Commit();
        // The keyring is asked outside the transaction: it may take a while, and it never needs the
        // store.
        if (batchRead)
            batch.RecallPassword(app);
        return loaded;
    } catch (const TDbError& e) {
        Trace(std::string("TDbError: ") + e.what());
        return false;
    }
}

// Runs inside the read transaction of Load, so the mail, batch and attachment queries see one
// state. A failed query is traced, while a mail that does not exist returns false silently.
bool TMailMess::LoadRows(TDbConnection& db, std::int64_t mailId, bool& batchRead) {
    auto r = db.Select(GetSqlText(1001) + " where id = " + Id(mailId));
    if (!r) {
        Trace("TDbError: " + db.LastError());
        return false;
    }
    if (r->Size() != 1)
        return false;
    id = r->AsInt64(0, "id");
    folderid = r->AsInt(0, "folderid");
    folderidpre = r->AsInt(0, "folderidpre");
    batchid = r->AsInt64(0, "batchid");
    batchguid = r->AsText(0, "batchguid");
    batchtype = r->AsInt(0, "batchtype");
    // A missing batch does not fail the mail. The batch member then keeps what it held before, and
    // batchRead tells Load not to recall a password for it.
    batchRead = batch.ReadRow(db, batchid);
    mailguid = r->AsText(0, "mailguid");
    mailseq = r->AsInt(0, "mailseq");
    sendfrom = r->AsText(0, "sendfrom");
    tolist = SplitToList(r->AsText(0, "tolist"));
    sendto = r->AsText(0, "sendto");
    subject = r->AsText(0, "subject");
    body = r->AsText(0, "body");
    prelen = r->AsInt(0, "prelen");
    rbatchid = r->AsInt64(0, "rbatchid");
    rbatchguid = r->AsText(0, "rbatchguid");
    messsize = r->AsInt64(0, "messsize");
    messdate = r->AsDateTime(0, "messdate");
    msgid = r->AsText(0, "msgid");
    foldernameutf8 = r->AsText(0, "foldernameutf8");
    foldernameselect = r->AsText(0, "foldernameselect");
    uidvalidity = r->AsInt64(0, "uidvalidity");
    uid = static_cast<std::uint32_t>(r->AsInt64(0, "uid"));
    uidl = r->AsText(0, "uidl");
    filenames = r->AsText(0, "filenames");
    attachcount = r->AsInt(0, "attachcount");
    attachsize = r->AsInt64(0, "attachsize");
    messfilename = r->AsText(0, "messfilename");
    messfilesize = r->AsInt64(0, "messfilesize");
    donetime = r->AsDateTime(0, "donetime");
    createtime = r->AsDateTime(0, "createtime");

    attachments.clear();
    // Attachments must match the mail's number and its GUID, so rows carrying the same number but
    // another GUID are left out. A mail without attachments is a valid result with an empty list.
    auto a = db.Select(GetSqlText(1002) + " where mailid = " + Id(id) + " and mailguid = ? ", {mailguid});
    if (!a) {
        Trace("TDbError: " + db.LastError());
        return false;
    }
    for (size_t i = 0; i < a->Size(); ++i) {
        TMailAttach att;
        att.id = a->AsInt64(i, "id");
        att.attachguid = a->AsText(i, "attachguid");
        att.ziptype = a->AsInt(i, "ziptype");
        att.attachseq = a->AsInt(i, "attachseq");
        att.filename = a->AsText(i, "filename");
        att.filesize = a->AsInt64(i, "filesize");
        att.fileage = a->AsInt(i, "fileage");
        att.filetime = a->AsDateTime(i, "filetime");
        attachments.push_back(std::move(att));
    }
    return true;
}

// Takes the mail with the highest mailseq among those present, which need not be the last one the
// batch is meant to have. Load then reads it in a transaction of its own, so a mail deleted in
// between gives false.
bool TMailMess::LoadLastOfBatch(const TStoreContext& app, std::int64_t batchId,
                                const std::string& batchGuid) {
    if (!app.Connection())
        return false;
    auto r = app.Connection()->Select("select id, mailguid from mailmess where batchid = " + Id(batchId) +
                                          " and batchguid = ? order by mailseq desc ",
                                      {batchGuid});
    if (!r || r->Empty())
        return false;
    return Load(app, r->AsInt64(0, "id"));
}

// Can run on every start, because each step leaves a store that already has the change as it is.
// Since mailid is the primary key of mailclaim, a mail can have one claim at most.
void AddLaterColumns(TDbConnection& db) {
    db.ExecuteDirect("create index if not exists mailmess_donetime on mailmess (donetime)");
    db.ExecuteDirect("create table if not exists mailclaim (mailid INTEGER PRIMARY KEY, owner TEXT NOT NULL, "
                     "claimedat DATETIME)");
    // SQLite has no "if not exists" for adding a column, so the column list is searched first. The
    // search leaves the whole function when it finds the column; a further upgrade step placed
    // after it would be skipped on such stores.
    const TDbResult columns = db.SelectOrThrow("pragma table_info(mailbatch)");
    for (std::size_t i = 0; i < columns.Size(); ++i)
        if (columns.AsText(i, "name") == "encrypted")
            return;
    db.ExecuteDirect("alter table mailbatch add column encrypted INTEGER");
}

bool BatchAllSent(TDbConnection& db, std::int64_t batchId) {
    return BatchComplete(db, batchId, FolderSent);
}

bool BatchAllDownloaded(TDbConnection& db, std::int64_t batchId) {
    return BatchComplete(db, batchId, FolderDownloaded);
}

// The difference is taken in one statement: mailcount 5 with three mails in the downloaded folder
// gives 2. It is not limited at zero, and mails still queued or in other folders count as missing.
std::int32_t BatchMailsNotDownloaded(TDbConnection& db, std::int64_t batchId) {
    std::int32_t missing = 0;
    GetValueInt(db,
                "select t1.mailcount - (select count(t2.id) from mailmess t2 where t2.batchid = t1.id and "
                "t2.folderid = " +
                    std::to_string(FolderDownloaded) + ") from mailbatch t1 where t1.id = " + Id(batchId),
                missing);
    return missing;
}

// The batch type selects the queue to look in: outbox for a send batch, inbox for a receive batch.
// For another type the case yields null, which matches no mail. An empty list can also mean that
// the query failed, and the order of the items is not fixed.
std::vector<TItemBytes> BatchMailsLeft(TDbConnection& db, std::int64_t batchId,
                                       const std::string& batchGuid) {
    std::vector<TItemBytes> left;
    const auto r = db.Select(
        "select t2.id, t2.attachsize from mailbatch t1, mailmess t2 where t1.id = " + Id(batchId) +
            " and t1.batchguid = ? and t2.batchid = t1.id and t2.folderid = " + "case t1.batchtype when " +
            std::to_string(BatchTypeSend) + " then " + std::to_string(FolderOutboxQueue) + " when " +
            std::to_string(BatchTypeReceive) + " then " + std::to_string(FolderInboxQueue) + " end",
        {batchGuid});
    if (!r)
        return left;
    for (std::size_t i = 0; i < r->Size(); ++i)
        left.push_back({r->AsInt64(i, "id"), r->AsInt64(i, "attachsize")});
    return left;
}

// Number and GUID must both match, so a number now used by another batch does not lead to that
// batch's folder. path is written only on success.
bool BatchFolder(const TStoreContext& app, std::int64_t batchId, const std::string& batchGuid,
                 std::string& path) {
    std::int32_t type = 0;
    if (!app.Connection() ||
        !GetValueInt(*app.Connection(),
                     "select batchtype from mailbatch where id = " + Id(batchId) + " and batchguid = ? ",
                     type, {batchGuid}))
        return false;
    std::string folder;
    if (type == BatchTypeSend)
        folder = app.OutboxFolder();
    else if (type == BatchTypeReceive)
        folder = app.InboxFolder();
    else
        return false;
    // Refuses an empty or very short root such as "/", so that no batch path like "/17/" is formed
    // directly under it.
    if (folder.size() <= 2)
        return false;
    // The root has to end in a separator already: "/data/outbox/" and batch 17 give
    // "/data/outbox/17/".
    path = folder + Id(batchId) + "/";
    return true;
}

namespace {

// Every mail of the batch in its done folder and none queued (again).
bool BatchDone(TDbConnection& db, std::int64_t batchId, std::int32_t type) {
    // Starts at 1, so if the count cannot be read and the variable stays as it was, the batch
    // counts as unfinished and keeps its password.
    std::int32_t waiting = 1;
    GetValueInt(db, "select count(*) from mailmess where batchid = ? and folderid in (?, ?)", waiting,
                {batchId, std::int64_t{FolderOutboxQueue}, std::int64_t{FolderInboxQueue}});
    if (waiting != 0)
        return false;
    if (type == BatchTypeSend)
        return BatchAllSent(db, batchId);
    return type == BatchTypeReceive && BatchAllDownloaded(db, batchId);
}

// Reads the stored form without asking the keyring; the callers only need to know whether it is
// empty.
bool StoredPassword(TDbConnection& db, std::int64_t batchId, std::int32_t& type, std::string& stored) {
    return GetValueIntText(db, "select batchtype, mactpwd from mailbatch where id = ?", type, stored,
                           {batchId});
}

// Inside the caller's write transaction: looked at again under the write lock, as a queueing in another
// process may have changed the row since it was read.
void ReleaseIfDone(const TStoreContext& app, TDbConnection& db, std::int64_t batchId) {
    std::int32_t type = 0;
    std::string stored;
    if (!StoredPassword(db, batchId, type, stored) || stored.empty() || !BatchDone(db, batchId, type))
        return;
    // The field is blanked last because an empty mactpwd makes later calls skip the batch. If
    // dropping the password throws, the field is still set and a later pass tries again.
    DropBatchPassword(app, db, batchId);
    db.EditRow("mailbatch", batchId, TDbRow().SetText("mactpwd", ""));
}

} // namespace

// An error is traced and not passed on, so recording a mail does not fail because of it. A batch
// whose release failed is found again by ReleaseDonePasswords while its field is set.
void ReleaseDoneBatchPassword(const TStoreContext& app, std::int64_t batchId) {
    TDbConnection* db = app.Connection();
    if (!db)
        return;
    std::int32_t type = 0;
    std::string stored;
    // Asked after every mail recorded: a look first, the write transaction only for a finished batch.
    if (!StoredPassword(*db, batchId, type, stored) || stored.empty() || !BatchDone(*db, batchId, type))
        return;
    try {
        TDbTransaction transaction(*db);
        ReleaseIfDone(app, *db, batchId);
        transaction.Commit();
    } catch (const TDbError& e) {
        Trace("release the password of batch " + Id(batchId) + ": " + e.what());
    }
}

void ReleaseDonePasswords(const TStoreContext& app) {
    TDbConnection* db = app.Connection();
    if (!db)
        return;
    // Finished batches that still hold a password: a run killed between a batch's last record and the
    // release, or rows of earlier versions, which kept passwords for good. Every mail in the batch's done
    // folder and none queued again, as BatchDone asks again under the write lock.
    std::vector<std::int64_t> done;
    // The values are bound in the order of the question marks: the two batch types, the two queue
    // folders, then the case that picks the sent folder for a send batch and the downloaded folder
    // otherwise.
    if (auto r = db->Select("select b.id from mailbatch b where b.mactpwd <> '' and b.mailcount > 0 "
                            " and b.batchtype in (?, ?) and not exists (select 1 from mailmess m where "
                            "m.batchid = b.id and m.folderid in (?, ?)) "
                            " and b.mailcount = (select count(*) from mailmess m where m.batchid = b.id "
                            " and m.folderid = case b.batchtype when ? then ? else ? end)",
                            {std::int64_t{BatchTypeSend}, std::int64_t{BatchTypeReceive},
                             std::int64_t{FolderOutboxQueue}, std::int64_t{FolderInboxQueue},
                             std::int64_t{BatchTypeSend}, std::int64_t{FolderSent},
                             std::int64_t{FolderDownloaded}}))
        for (std::size_t i = 0; i < r->Size(); ++i)
            done.push_back(r->AsInt64(i, "id"));
    // The search ran without the write lock, and with nothing found no write transaction is opened
    // at all.
    if (done.empty())
        return;
    try {
        // One transaction covers all the batches found, so an error at one of them also ends the
        // work on those after it.
        TDbTransaction transaction(*db);
        for (std::int64_t id : done)
            ReleaseIfDone(app, *db, id);
        transaction.Commit();
    } catch (const TDbError& e) {
        Trace(std::string("release the passwords of finished batches: ") + e.what());
    }
}

bool SetBatchDoneTime(TDbConnection& db, std::int64_t batchId, TDateTime doneTime) {
    try {
        return db.EditRow("mailbatch", batchId, TDbRow().SetDateTime("donetime", doneTime));
    } catch (const TDbError& e) {
        Trace(std::string("set batch done time: ") + e.what());
        return false;
    }
}

// True means that the text was really changed. False covers a missing batch, an equal body and a
// database error alike; only the last is traced.
bool SetBatchBody(TDbConnection& db, std::int64_t batchId, const std::string& body) {
    try {
        // The comparison and the write are one unit.
        TDbTransaction transaction(db);
        auto r = db.Select(GetSqlText(1000) + " where id= " + Id(batchId));
        if (!r || r->Empty() || r->AsText(0, "body") == body)
            return false;
        const bool changed = db.EditRow("mailbatch", batchId, TDbRow().SetText("body", body));
        transaction.Commit();
        return changed;
    } catch (const TDbError& e) {
        Trace(std::string("set batch body: ") + e.what());
        return false;
    }
}

// Picks the newest by batchtime. The second condition counts the batch's mails in whatever folder:
// with mailcount 5, three finished and two in the trash, 5 > 3 holds but 5 > 5 does not, so the
// batch is passed over. With only four rows it would be returned. A failed query also gives false.
bool FindUnfinishedReceiveBatch(TDbConnection& db, std::int64_t& batchId, std::string& batchGuid) {
    // A batch that holds all its mails here, some of them in the trash, waits for nothing more.
    const std::string sql =
        "select b.batchid, b.batchguid from (" + GetSqlText(1113) +
        " ) b where b.mailcount > b.finishedmailcount " +
        " and b.mailcount > (select count(*) from mailmess m where m.batchid = b.batchid) " +
        " order by b.batchtime desc ";
    Trace(std::string("find undown batch") + LogSep + sql);
    auto r = db.Select(sql);
    if (!r || r->Empty())
        return false;
    batchId = r->AsInt64(0, "batchid");
    batchGuid = r->AsText(0, "batchguid");
    return true;
}

// Mails already downloaded count as well as queued ones, while a copy in another folder, such as
// the trash, does not. A failed read answers false, the same as "not queued".
bool MailAlreadyQueued(TDbConnection& db, const std::string& mailGuid) {
    std::int32_t count = 0;
    return GetValueInt(db,
                       "select count(*) from mailmess where mailguid = ? and folderid in (" +
                           std::to_string(FolderInboxQueue) + ", " + std::to_string(FolderDownloaded) + ")",
                       count, {mailGuid}) &&
           count > 0;
}

} // namespace vr

namespace vr {

// Each queue has one lock file, in the root folder of its direction. BatchInUse tests this same
// path, so a run has to hold exactly this file for its claims to count.
std::string QueueLockPath(const TStoreContext& app, TQueueKind queue) {
    return queue == TQueueKind::Send ? app.OutboxFolder() + "send.lock" : app.InboxFolder() + "fetch.lock";
}

// Builds names like "fetch:4711:2" from queue, process number and a counter. The counter is
// atomic, so runs started at once by several threads of a process get different names.
// OwnerPattern and BatchInUse depend on the prefix; change all three together.
std::string NewClaimOwner(TQueueKind queue) {
    static std::atomic<int> runs{0};
    return std::string(queue == TQueueKind::Send ? "send" : "fetch") + ":" + std::to_string(::getpid()) +
           ":" + std::to_string(++runs);
}

namespace {

std::string OwnerPattern(TQueueKind queue) {
    return queue == TQueueKind::Send ? "send:*" : "fetch:*";
}

} // namespace

// Removes the claims of every other owner of this queue without asking whether that owner still
// runs. It must therefore be called only when no other run of the queue can be working, that is,
// under the queue's lock.
void DropLeftOverClaims(TDbConnection& db, TQueueKind queue, const std::string& owner) {
    db.ExecuteDirect("delete from mailclaim where owner glob ? and owner <> ?", {OwnerPattern(queue), owner});
}

// The choice and the claim share one transaction, so two runs cannot settle on the same mail. The
// candidates query must return an id column, be sorted with the wanted mail first and leave out
// claimed mails, as the primary key refuses a second claim. Returns 0 when there is no candidate.
std::int64_t ClaimFirstMail(TDbConnection& db, const std::string& candidates, const std::string& owner) {
    TDbTransaction transaction(db);
    const TDbResult r = db.SelectOrThrow(candidates);
    if (r.Empty())
        return 0;
    const std::int64_t mailId = r.AsInt64(0, "id");
    db.ExecuteDirect("insert into mailclaim (mailid, owner, claimedat) values (?, ?, ?)",
                     {mailId, owner, TDbValue(Now())});
    transaction.Commit();
    return mailId;
}

// The owner is part of the condition, so a run cannot remove a claim that meanwhile belongs to
// another. Without a matching row nothing happens.
void ReleaseClaim(TDbConnection& db, std::int64_t mailId, const std::string& owner) {
    db.ExecuteDirect("delete from mailclaim where mailid = ? and owner = ?", {mailId, owner});
}

// A claim on any mail of the batch is enough, provided that the lock of its queue is held. A
// failed query throws and so cannot be mistaken for "not in use".
bool BatchInUse(const TStoreContext& app, TDbConnection& db, std::int64_t batchId) {
    const TDbResult r = db.SelectOrThrow("select c.owner from mailclaim c, mailmess m where m.id = c.mailid "
                                         " and m.batchid = " +
                                         Id(batchId));
    for (std::size_t row = 0; row < r.Size(); ++row) {
        const std::string owner = r.AsText(row, "owner");
        // An owner that does not begin with "send:" is taken for a fetch run. The lock stands for
        // the queue and not for the owner: a dead run's claim counts again once a new run holds
        // the lock, until DropLeftOverClaims removes it.
        const TQueueKind queue = owner.rfind("send:", 0) == 0 ? TQueueKind::Send : TQueueKind::Fetch;
        // A claim whose queue no longer holds its lock was left by a run that died.
        if (FileLockHeld(QueueLockPath(app, queue)))
            return true;
    }
    return false;
}

} // namespace vr
