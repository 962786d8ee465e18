#include "store/mailcache.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/textutil.h"
#include "base/trace.h"
#include "base/vr_const.h"
#include "mail/headertext.h"
#include "mail/mimecoding.h"
#include "mail/parityinfo.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/mailcore.h"
#include "store/newguid.h"
#include "store/storecontext.h"

namespace vr {

namespace {

std::string Num(std::int64_t v) {
    return std::to_string(v);
}

TDbConnection& Store(const TStoreContext& app) {
    TDbConnection* db = app.Connection();
    if (!db)
        throw TDbError("store is not open");
    return *db;
}

void ReadFolder(const TDbResult& r, size_t row, TMailFolderCacheData& f) {
    f.id = r.AsInt64(row, "id");
    f.folderguid = r.AsText(row, "folderguid");
    f.foldertype = r.AsInt(row, "foldertype");
    f.foldernameutf8 = r.AsText(row, "foldernameutf8");
    f.folderseq = r.AsInt(row, "folderseq");
    f.userseq = r.AsInt(row, "userseq");
    f.servertype = r.AsInt(row, "servertype");
    f.maccount = r.AsText(row, "maccount");
    f.mactid = r.AsInt(row, "mactid");
    f.uidvalidity = r.AsInt64(row, "uidvalidity");
    f.foldernameimap = r.AsText(row, "foldernameimap");
    f.foldernameselect = r.AsText(row, "foldernameselect");
    f.updatetime = r.AsDateTime(row, "updatetime");
    f.createtime = r.AsDateTime(row, "createtime");
}

// Everything of a cached message row but its folder.
void ReadCachedMail(const TDbResult& r, size_t row, TCacheMailInfo& m) {
    m.id = r.AsInt64(row, "id");
    m.messtype = r.AsInt(row, "messtype");
    m.messsize = r.AsInt64(row, "messsize");
    m.messdate = r.AsDateTime(row, "messdate");
    m.headers = r.AsText(row, "headers");
    m.sendfrom = r.AsText(row, "sendfrom");
    m.sendto = r.AsText(row, "sendto");
    m.subject = r.AsText(row, "subject");
    m.msgid = r.AsText(row, "msgid");
    m.uid = static_cast<std::uint32_t>(r.AsInt64(row, "uid"));
    m.uidl = r.AsText(row, "uidl");
    m.batchid = r.AsInt64(row, "batchid");
    m.batchguid = r.AsText(row, "batchguid");
    m.packtype = r.AsInt(row, "packtype");
    m.ziptype = r.AsInt(row, "ziptype");
    m.bssize = r.AsInt64(row, "bssize");
    m.basize = r.AsInt64(row, "basize");
    m.masize = r.AsInt64(row, "masize");
    m.mailcount = r.AsInt(row, "mailcount");
    m.mailseq = r.AsInt(row, "mailseq");
    m.prelen = r.AsInt(row, "prelen");
    m.mailguid = r.AsText(row, "mailguid");
    m.createtime = r.AsDateTime(row, "createtime");
}

// The account's rows for a server name, oldest first (a store of an earlier version may hold several).
TDbResult FolderRowsByName(TDbConnection& db, const std::string& account, std::int32_t serverType,
                           const std::string& imapName) {
    return db.SelectOrThrow(GetSqlText(1007) + " where maccount = ? and servertype = " + Num(serverType) +
                                " and foldernameimap = ? order by id ",
                            {account, imapName});
}

// The name a folder is selected by: its own, but the inbox under another name is INBOX.
std::string SelectNameOf(const std::string& imapName, std::int32_t folderType) {
    return folderType == FolderTypeInbox && UpperAscii(imapName) != "INBOX" ? std::string("INBOX") : imapName;
}

// INBOX is one mailbox in any letter case; other names are compared as they are.
bool SameMailbox(const std::string& a, const std::string& b) {
    return a == b || (UpperAscii(a) == "INBOX" && UpperAscii(b) == "INBOX");
}

// Deletes a cached folder and its messages.
void DeleteFolderRow(TDbConnection& db, std::int64_t folderId) {
    db.ExecuteDirect("delete from listcache where folderid = ? ", {folderId});
    db.ExecuteDirect("delete from foldercache where id = ? ", {folderId});
}

} // namespace

// ---- folders ----

bool TMailFolderCacheData::Load(TDbConnection& db, std::int64_t folderId) {
    auto r = db.SelectOrThrow(GetSqlText(1007) + " where 1=1 " + " and id= " + Num(folderId));
    if (r.Empty())
        return false;
    ReadFolder(r, 0, *this);
    return true;
}

bool TMailFolderCacheData::Find(TDbConnection& db, const std::string& account, std::int32_t serverType,
                                const std::string& imapName) {
    auto r = FolderRowsByName(db, account, serverType, imapName);
    if (r.Empty())
        return false;
    ReadFolder(r, 0, *this);
    return true;
}

void TMailFolderCacheData::Save(TDbConnection& db) {
    // The look for the row and its insert or edit are one unit.
    TDbTransaction transaction(db);
    auto r = FolderRowsByName(db, maccount, servertype, foldernameimap);
    if (r.Empty()) {
        folderguid = NewGuid();
        userseq = folderseq;
        foldernameselect = SelectNameOf(foldernameimap, foldertype);
        createtime = Now();
        id = db.InsertRow("foldercache", TDbRow()
                                             .SetText("folderguid", folderguid)
                                             .SetInt("foldertype", foldertype)
                                             .SetText("foldernameutf8", foldernameutf8)
                                             .SetInt("folderseq", folderseq)
                                             .SetInt("userseq", userseq)
                                             .SetInt("servertype", servertype)
                                             .SetInt("mactid", mactid)
                                             .SetText("maccount", maccount)
                                             .SetText("foldernameimap", foldernameimap)
                                             .SetText("foldernameselect", foldernameselect)
                                             .SetInt("uidvalidity", uidvalidity)
                                             .SetDateTime("createtime", createtime));
        transaction.Commit();
        return;
    }
    // Earlier versions kept a folder per UIDVALIDITY, so one name may have several rows: the one with
    // the value just listed stays (else the oldest), the others go with their messages.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < r.Size(); ++i)
        if (r.AsInt64(i, "uidvalidity") == uidvalidity) {
            keep = i;
            break;
        }
    bool dropped = false;
    for (std::size_t i = 0; i < r.Size(); ++i)
        if (i != keep) {
            DeleteFolderRow(db, r.AsInt64(i, "id"));
            dropped = true;
        }
    // The row keeps its select name, user position and times; the record learns them.
    TDbRow changes;
    if (r.AsText(keep, "foldernameutf8") != foldernameutf8)
        changes.SetText("foldernameutf8", foldernameutf8);
    if (r.AsInt(keep, "foldertype") != foldertype)
        changes.SetInt("foldertype", foldertype);
    if (r.AsInt(keep, "folderseq") != folderseq)
        changes.SetInt("folderseq", folderseq);
    id = r.AsInt64(keep, "id");
    folderguid = r.AsText(keep, "folderguid");
    foldernameselect = r.AsText(keep, "foldernameselect");
    userseq = r.AsInt(keep, "userseq");
    mactid = r.AsInt(keep, "mactid");
    createtime = r.AsDateTime(keep, "createtime");
    updatetime = r.AsDateTime(keep, "updatetime");
    // A row of an earlier version may select another mailbox than its name (folders with one UIDVALIDITY
    // were one row, renamed by each of them): what it cached came from that other mailbox.
    const std::string select = SelectNameOf(foldernameimap, foldertype);
    const bool otherMailbox = !SameMailbox(foldernameselect, select);
    if (otherMailbox) {
        foldernameselect = select;
        changes.SetText("foldernameselect", select);
    }
    if (otherMailbox || r.AsInt64(keep, "uidvalidity") != uidvalidity) {
        // Another folder under the same name: what was cached of the old one names other mails.
        db.ExecuteDirect("delete from listcache where folderid = ? ", {id});
        folderguid = NewGuid();
        changes.SetText("folderguid", folderguid).SetInt("uidvalidity", uidvalidity);
    }
    if (changes.Values().empty()) {
        if (dropped)
            transaction.Commit();
        return;
    }
    updatetime = Now();
    changes.SetDateTime("updatetime", updatetime);
    db.EditRow("foldercache", id, changes);
    transaction.Commit();
}

namespace {
// Drops the folder's cached messages and gives its row `uidValidity` and a new GUID.
void RenewFolderList(TDbConnection& db, TMailFolderCacheData& folder, std::int64_t uidValidity) {
    db.ExecuteDirect("delete from listcache where folderid = ? ", {folder.id});
    folder.folderguid = NewGuid();
    folder.uidvalidity = uidValidity;
    folder.updatetime = Now();
    db.EditRow("foldercache", folder.id,
               TDbRow()
                   .SetText("folderguid", folder.folderguid)
                   .SetInt("uidvalidity", uidValidity)
                   .SetDateTime("updatetime", folder.updatetime));
}
} // namespace

bool AdoptUidValidity(TDbConnection& db, TMailFolderCacheData& folder, std::int64_t uidValidity) {
    TDbTransaction transaction(db);
    if (!folder.Load(db, folder.id))
        return false;
    if (folder.uidvalidity == uidValidity)
        return true; // another listing got there first
    RenewFolderList(db, folder, uidValidity);
    transaction.Commit();
    return true;
}

bool ForgetFolderList(TDbConnection& db, TMailFolderCacheData& folder) {
    TDbTransaction transaction(db);
    const std::string listedUnder = folder.folderguid;
    if (!folder.Load(db, folder.id) || folder.folderguid != listedUnder)
        return false; // gone, or read afresh already
    RenewFolderList(db, folder, folder.uidvalidity);
    transaction.Commit();
    return true;
}

bool FolderStillCached(TDbConnection& db, const TMailFolderCacheData& folder) {
    std::int32_t count = 0;
    return GetValueInt(db, "select count(*) from foldercache where id = ? and folderguid = ? ", count,
                       {folder.id, folder.folderguid}) &&
           count > 0;
}

bool FindFolderOfMail(TDbConnection& db, const TMailMess& mail, TMailFolderCacheData& folder) {
    auto r = db.SelectOrThrow(
        GetSqlText(1007) + " where maccount = ? and servertype = " + Num(mail.batch.servertype) +
            " and foldernameselect = ? and uidvalidity = " + Num(mail.uidvalidity) + " order by id ",
        {mail.batch.maccount, mail.foldernameselect});
    if (r.Empty())
        return false;
    ReadFolder(r, 0, folder);
    return true;
}

void PruneFolderCache(TDbConnection& db, const std::string& account, std::int32_t serverType,
                      const std::vector<std::string>& imapNames) {
    const std::unordered_set<std::string> listed(imapNames.begin(), imapNames.end());
    const std::string messages =
        " delete from listcache where folderid not in (select t2.id from foldercache t2)";
    TDbTransaction transaction(db);
    const auto rows = db.SelectOrThrow(
        "select id, foldernameimap from foldercache where maccount = ? and servertype = " + Num(serverType),
        {account});
    for (std::size_t i = 0; i < rows.Size(); ++i)
        if (!listed.count(rows.AsText(i, "foldernameimap"))) {
            Trace("delete cachefolder: " + rows.AsText(i, "foldernameimap"));
            db.ExecuteDirect("delete from foldercache where id = ? ", {rows.AsInt64(i, "id")});
        }
    Trace("delete cachelist: " + messages);
    db.ExecuteDirect(messages);
    transaction.Commit();
}

TCacheLookup LookupCachedUid(TDbConnection& db, const TMailFolderCacheData& folder, std::uint32_t uid) {
    // Runs once per UID of a folder listing: everything is bound, so the prepared statement is reused.
    auto r = db.Select("select id from listcache where folderid = ? and folderguid = ? and uid = ? ",
                       {folder.id, folder.folderguid, std::int64_t{uid}});
    if (!r)
        return TCacheLookup::Failed;
    return r->Empty() ? TCacheLookup::Missing : TCacheLookup::Found;
}

// ---- cached messages ----

bool TCacheMailInfo::Load(TDbConnection& db, std::int64_t cacheId) {
    auto r = db.SelectOrThrow(GetSqlText(1003) + " where id=" + Num(cacheId));
    if (r.Empty())
        return false;
    id = r.AsInt64(0, "id");
    folder.Load(db, r.AsInt64(0, "folderid"));
    ReadCachedMail(r, 0, *this);
    return true;
}

std::vector<int> CachedBatchSequences(TDbConnection& db, std::int64_t folderId, std::int64_t rbatchId,
                                      const std::string& rbatchGuid) {
    const auto r = db.SelectOrThrow("select mailseq from listcache where folderid = ? and messtype = ? "
                                    " and batchid = ? and batchguid = ? ",
                                    {folderId, std::int64_t{MessTypeOwn}, rbatchId, rbatchGuid});
    std::vector<int> sequences;
    for (std::size_t i = 0; i < r.Size(); ++i)
        sequences.push_back(r.AsInt(i, "mailseq"));
    return sequences;
}

std::vector<std::string> CachedParityHeaders(TDbConnection& db, std::int64_t folderId,
                                             const std::string& rbatchGuid) {
    const auto r = db.SelectOrThrow("select headers from listcache where folderid = ? and messtype = ? "
                                    " and batchguid = ? order by uid ",
                                    {folderId, std::int64_t{MessTypePlain}, rbatchGuid});
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < r.Size(); ++i)
        headers.push_back(r.AsText(i, "headers"));
    return headers;
}

bool LoadCachedBatchMails(TDbConnection& db, std::int64_t folderId, const std::string& rbatchGuid,
                          std::int64_t rbatchId, std::vector<TCacheMailInfo>& list) {
    // One read of the rows and one of their folder give the same records as loading each row by id.
    const std::string sql = GetSqlText(1003) + " where folderid = " + Num(folderId) +
                            " and batchid = " + Num(rbatchId) + " and batchguid = ? order by mailseq ";
    Trace("list cached batch mails" + std::string(LogSep) + sql);
    auto r = db.SelectOrThrow(sql, {rbatchGuid});
    TMailFolderCacheData folder;
    const bool haveFolder = !r.Empty() && folder.Load(db, folderId);
    for (size_t i = 0; i < r.Size(); ++i) {
        TCacheMailInfo m;
        if (haveFolder)
            m.folder = folder;
        ReadCachedMail(r, i, m);
        list.push_back(std::move(m));
    }
    return true;
}

bool FindLocalBatch(TDbConnection& db, const TCacheMailInfo& mail, std::int64_t& batchId,
                    std::string& batchGuid) {
    auto r = db.Select(
        "select id, batchguid from mailbatch where maccount = ? and servertype = ? and rbatchid = ? "
        " and rbatchguid = ? order by id ",
        {mail.folder.maccount, std::int64_t{mail.folder.servertype}, mail.batchid, mail.batchguid});
    if (!r || r->Empty())
        return false;
    batchId = r->AsInt64(0, "id");
    batchGuid = r->AsText(0, "batchguid");
    return true;
}

bool LocalBatchHasMail(TDbConnection& db, const TCacheMailInfo& mail, const std::string& batchGuid,
                       std::int64_t batchId) {
    std::int32_t count = 0;
    return GetValueInt(db,
                       "select count(*) from mailmess where batchid = ? and batchguid = ? and mailguid = ? ",
                       count, {batchId, batchGuid, mail.mailguid}) &&
           count > 0;
}

bool CreateLocalBatch(const TStoreContext& app, const TCacheMailInfo& mail, const std::string& storedPassword,
                      std::int64_t& batchId, std::string& batchGuid) {
    const std::string guid = NewGuid();
    batchId = Store(app).InsertRow("mailbatch", TDbRow()
                                                    .SetText("batchguid", guid)
                                                    .SetInt("rbatchid", mail.batchid)
                                                    .SetText("rbatchguid", mail.batchguid)
                                                    .SetInt("batchtype", BatchTypeReceive)
                                                    .SetInt("packtype", mail.packtype)
                                                    .SetInt("ziptype", mail.ziptype)
                                                    .SetText("sendfrom", mail.sendfrom)
                                                    .SetText("sendto", mail.sendto)
                                                    .SetText("subject", mail.subject)
                                                    .SetInt("prelen", mail.prelen)
                                                    .SetText("maccount", mail.folder.maccount)
                                                    .SetText("mactuser", mail.loginUser)
                                                    .SetText("mactpwd", storedPassword)
                                                    .SetInt("servertype", mail.folder.servertype)
                                                    .SetInt("mailcount", mail.mailcount)
                                                    .SetInt("srcsize", mail.bssize)
                                                    .SetInt("attachsize", mail.basize)
                                                    .SetDateTime("batchtime", mail.messdate)
                                                    .SetDateTime("createtime", Now()));
    batchGuid = guid;
    return true;
}

std::vector<std::string> SplitRecipients(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    auto flush = [&] {
        if (const std::string_view trimmed = TrimBlanks(item); !trimmed.empty())
            items.push_back(DecodeHeaderText(std::string(trimmed)));
        item.clear();
    };
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            flush();
        else
            item += c;
    }
    flush();
    return items;
}

bool CreateLocalMail(TDbConnection& db, TCacheMailInfo& mail, std::int64_t batchId,
                     const std::string& batchGuid) {
    std::string tolist;
    for (const auto& item : SplitRecipients(mail.sendto))
        tolist += (tolist.empty() ? "" : "\n") + item;
    mail.newMailId = db.InsertRow("mailmess", TDbRow()
                                                  .SetInt("folderid", FolderInboxQueue)
                                                  .SetInt("batchid", batchId)
                                                  .SetText("batchguid", batchGuid)
                                                  .SetInt("batchtype", BatchTypeReceive)
                                                  .SetText("mailguid", mail.mailguid)
                                                  .SetInt("mailseq", mail.mailseq)
                                                  .SetText("sendfrom", mail.sendfrom)
                                                  .SetText("tolist", tolist)
                                                  .SetText("sendto", mail.sendto)
                                                  .SetText("subject", mail.subject)
                                                  .SetInt("prelen", mail.prelen)
                                                  .SetInt("rbatchid", mail.batchid)
                                                  .SetText("rbatchguid", mail.batchguid)
                                                  .SetInt("messsize", mail.messsize)
                                                  .SetDateTime("messdate", mail.messdate)
                                                  .SetText("msgid", mail.msgid)
                                                  .SetText("foldernameutf8", mail.folder.foldernameutf8)
                                                  .SetText("foldernameselect", mail.folder.foldernameselect)
                                                  .SetInt("uidvalidity", mail.folder.uidvalidity)
                                                  .SetInt("uid", mail.uid)
                                                  .SetText("uidl", mail.uidl)
                                                  .SetInt("attachsize", mail.masize)
                                                  .SetDateTime("createtime", Now()));
    return true;
}

// ---- queueing ----

namespace {

// The data mails of a sender batch the folder lacks, by sequence number.
std::set<int> MissingSequences(TDbConnection& db, std::int64_t folderId, std::int64_t rbatchId,
                               const std::string& rbatchGuid, int dataCount) {
    const std::vector<int> sequences = CachedBatchSequences(db, folderId, rbatchId, rbatchGuid);
    const std::unordered_set<int> present(sequences.begin(), sequences.end());
    std::set<int> lost;
    // A count no real batch reaches (a hostile header may claim 2^31-1) asks for no parity: listing
    // every missing number would take that long, and no parity could rebuild so many anyway.
    constexpr int mostDataMails = 1 << 20;
    if (dataCount > mostDataMails)
        return lost;
    for (int s = 1; s <= dataCount; ++s)
        if (!present.count(s))
            lost.insert(s);
    return lost;
}

// Queues, into the local batch, as many of the folder's parity mails of the sender batch as the `lost`
// data mails need, stripe by stripe; a parity mail queued before counts. Returns how many were queued
// now. Inside the caller's transaction.
int QueueParityMails(TDbConnection& db, std::int64_t folderId, const std::string& rbatchGuid,
                     std::int64_t rbatchId, int dataCount, const std::set<int>& lost, std::int64_t batchId,
                     const std::string& batchGuid) {
    const auto rows =
        db.SelectOrThrow("select id, headers from listcache where folderid = ? and messtype = ? "
                         " and batchguid = ? order by uid ",
                         {folderId, std::int64_t{MessTypePlain}, rbatchGuid});
    std::map<int, int> needed;           // stripe -> parity mails still to queue
    std::map<int, std::set<int>> chosen; // stripe -> parity shards queued
    int count = 0;
    for (std::size_t i = 0; i < rows.Size(); ++i) {
        TLines lines;
        TextToLines(rows.AsText(i, "headers"), lines);
        TParityInfo info;
        if (!ParseParityHeader(lines, info) || info.batchGuid != rbatchGuid)
            continue;
        if (!needed.count(info.stripe)) {
            int missing = 0;
            for (int s = info.firstSequence; s < info.firstSequence + info.dataShards && s <= dataCount; ++s)
                missing += lost.count(s) ? 1 : 0;
            needed[info.stripe] = missing;
        }
        if (needed[info.stripe] <= 0 || !chosen[info.stripe].insert(info.shard).second)
            continue;
        TCacheMailInfo mail;
        if (!mail.Load(db, rows.AsInt64(i, "id")))
            continue;
        --needed[info.stripe];
        if (LocalBatchHasMail(db, mail, batchGuid, batchId))
            continue;
        // After the data mails, in stripe and shard order.
        mail.batchid = rbatchId;
        mail.mailseq = dataCount + (info.stripe - 1) * 255 + (info.shard - info.dataShards);
        mail.prelen = 0;
        mail.masize = info.length;
        CreateLocalMail(db, mail, batchId, batchGuid);
        db.EditRow("mailmess", mail.newMailId, TDbRow().SetText("parityhead", LinesToText(lines)));
        ++count;
    }
    return count;
}

} // namespace

int QueueServerBatch(const TStoreContext& app, std::int64_t folderId, const std::string& rbatchGuid,
                     std::int64_t rbatchId, const std::string& loginUser, const std::string& loginPassword,
                     std::string* notice) {
    TDbConnection& db = Store(app);
    int count = 0;
    std::unordered_set<std::int64_t> relogged;
    std::string keepNotice;
    {
        // The whole batch is queued or nothing: a failure half-way leaves no local batch with only some
        // of its mails. The fetch queue, which may add mails to the same batch, waits meanwhile.
        TDbTransaction transaction(db);
        std::vector<TCacheMailInfo> list;
        LoadCachedBatchMails(db, folderId, rbatchGuid, rbatchId, list);
        // Kept once, under the write lock (store/batchpassword.h), and only when a batch takes it.
        std::optional<std::string> stored;
        const auto storedPassword = [&]() -> const std::string& {
            if (!stored)
                stored = KeepBatchPassword(app, loginUser, loginPassword, keepNotice);
            return *stored;
        };
        for (auto& mail : list) {
            std::int64_t batchId = 0;
            std::string batchGuid;
            if (!FindLocalBatch(db, mail, batchId, batchGuid)) {
                mail.loginUser = loginUser;
                CreateLocalBatch(app, mail, storedPassword(), batchId, batchGuid);
            } else if (relogged.insert(batchId).second) {
                // Queued before: its waiting mails are fetched with the login given now, which may carry
                // a changed password; a batch whose password was released after its last mail gets one
                // again.
                db.EditRow("mailbatch", batchId,
                           TDbRow().SetText("mactuser", loginUser).SetText("mactpwd", storedPassword()));
            }
            if (FindLocalBatch(db, mail, batchId, batchGuid) &&
                !LocalBatchHasMail(db, mail, batchGuid, batchId) &&
                CreateLocalMail(db, mail, batchId, batchGuid))
                ++count;
        }
        // Data mails the folder lacks come back from parity mails, fetched in their place.
        if (!list.empty()) {
            std::int64_t batchId = 0;
            std::string batchGuid;
            const int dataCount = list.front().mailcount;
            if (FindLocalBatch(db, list.front(), batchId, batchGuid))
                count += QueueParityMails(db, folderId, rbatchGuid, rbatchId, dataCount,
                                          MissingSequences(db, folderId, rbatchId, rbatchGuid, dataCount),
                                          batchId, batchGuid);
        }
        transaction.Commit();
    }
    // A batch queued again with nothing left to fetch needs no password.
    for (const std::int64_t batchId : relogged)
        ReleaseDoneBatchPassword(app, batchId);
    if (notice)
        *notice = keepNotice;
    return count;
}

int QueueParityFor(TDbConnection& db, const TMailMess& mail, const std::set<int>& damaged) {
    TMailFolderCacheData folder;
    if (!FindFolderOfMail(db, mail, folder))
        return 0;
    TDbTransaction transaction(db);
    std::set<int> lost =
        MissingSequences(db, folder.id, mail.rbatchid, mail.rbatchguid, mail.batch.mailcount);
    lost.insert(damaged.begin(), damaged.end());
    const int count = QueueParityMails(db, folder.id, mail.rbatchguid, mail.rbatchid, mail.batch.mailcount,
                                       lost, mail.batchid, mail.batchguid);
    transaction.Commit();
    return count;
}

int QueueMissingMails(TDbConnection& db, const TMailMess& lastMail,
                      const std::function<void(const std::string&)>& progress) {
    // The folder the batch's mails were listed in, while it is still that folder: after its
    // UIDVALIDITY changed, the mails cached under the same name are other mails.
    TMailFolderCacheData folder;
    if (!FindFolderOfMail(db, lastMail, folder))
        return 0;
    const std::string sql = "select id from listcache where folderid = " + Num(folder.id) +
                            " and folderguid = ? and batchid = " + Num(lastMail.rbatchid) +
                            " and batchguid = ? order by mailseq ";
    Trace("list cached batch mails" + std::string(LogSep) + sql);
    auto rows = db.SelectOrThrow(sql, {folder.folderguid, lastMail.rbatchguid});
    int count = 0;
    for (size_t i = 0; i < rows.Size(); ++i) {
        TCacheMailInfo mail;
        bool created = false;
        {
            // The window may queue the same batch from its thread: the test for the mail and its
            // insertion go together. The transaction ends before the progress line, which the caller
            // may hand to the user-interface thread and wait for.
            TDbTransaction transaction(db);
            created = mail.Load(db, rows.AsInt64(i, "id")) &&
                      !LocalBatchHasMail(db, mail, lastMail.batchguid, lastMail.batchid) &&
                      CreateLocalMail(db, mail, lastMail.batchid, lastMail.batchguid);
            transaction.Commit();
        }
        if (created) {
            if (progress)
                progress(std::string("准备下载邮件") + LogSep + mail.subject);
            ++count;
        }
    }
    return count;
}

} // namespace vr
