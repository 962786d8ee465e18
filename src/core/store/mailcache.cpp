#include "store/mailcache.h"

#include <limits>

#include "base/textutil.h"
#include "base/trace.h"
#include "base/vr_const.h"
#include "mail/headertext.h"
#include "store/dbaccess.h"
#include "store/mailcore.h"
#include "store/newguid.h"
#include "store/storecontext.h"
#include "store/zuncipher.h"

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

std::string FolderKeySql(std::int32_t serverType, std::int64_t uidValidity) {
    return GetSqlText(1007) + " where maccount = ? and servertype = " + Num(serverType) +
           " and uidvalidity = " + Num(uidValidity) + " order by id ";
}

// A decimal number, optionally negative, with blanks around it.
bool ParseNumber(std::string_view item, std::int64_t& out) {
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
    const std::int64_t v = vr::ToInt64(TrimBlanks(item), none);
    if (v == none)
        return false;
    out = v;
    return true;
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
                                std::int64_t uidValidity) {
    auto r = db.SelectOrThrow(FolderKeySql(serverType, uidValidity), {account});
    return !r.Empty() && Load(db, r.AsInt64(0, "id"));
}

void TMailFolderCacheData::Save(TDbConnection& db) {
    // The look for the row and its insert or edit are one unit.
    TDbTransaction transaction(db);
    auto r = db.SelectOrThrow(FolderKeySql(servertype, uidvalidity), {maccount});
    if (r.Empty()) {
        folderguid = NewGuid();
        userseq = folderseq;
        foldernameselect = foldernameimap;
        if (foldertype == FolderTypeInbox && UpperAscii(foldernameimap) != "INBOX")
            foldernameselect = "INBOX";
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
    // The row keeps its GUID, select name, user position and times; the record learns them.
    TDbRow changes;
    if (r.AsText(0, "foldernameutf8") != foldernameutf8)
        changes.SetText("foldernameutf8", foldernameutf8);
    if (r.AsText(0, "foldernameimap") != foldernameimap)
        changes.SetText("foldernameimap", foldernameimap);
    if (r.AsInt(0, "foldertype") != foldertype)
        changes.SetInt("foldertype", foldertype);
    if (r.AsInt(0, "folderseq") != folderseq)
        changes.SetInt("folderseq", folderseq);
    id = r.AsInt64(0, "id");
    folderguid = r.AsText(0, "folderguid");
    foldernameselect = r.AsText(0, "foldernameselect");
    userseq = r.AsInt(0, "userseq");
    mactid = r.AsInt(0, "mactid");
    createtime = r.AsDateTime(0, "createtime");
    updatetime = r.AsDateTime(0, "updatetime");
    if (changes.Values().empty())
        return;
    updatetime = Now();
    changes.SetDateTime("updatetime", updatetime);
    db.EditRow("foldercache", id, changes);
    transaction.Commit();
}

void PruneFolderCache(TDbConnection& db, const std::string& account, std::int32_t serverType,
                      const std::vector<std::int64_t>& uidValidities) {
    std::string list;
    for (auto v : uidValidities)
        list += (list.empty() ? "" : ", ") + Num(v);
    const std::string folders =
        " delete from foldercache where maccount = ? and servertype = " + Num(serverType) +
        " and uidvalidity not in (" + list + ")";
    const std::string messages =
        " delete from listcache where folderid not in (select t2.id from foldercache t2)";
    TDbTransaction transaction(db);
    Trace("delete cachefolder: " + folders);
    db.ExecuteDirect(folders, {account});
    Trace("delete cachelist: " + messages);
    db.ExecuteDirect(messages);
    transaction.Commit();
}

bool PruneFolderCache(TDbConnection& db, const std::string& account, std::int32_t serverType,
                      const std::string& uidValidityList) {
    std::vector<std::int64_t> values;
    if (uidValidityList.find_first_not_of(" \t") != std::string::npos) {
        size_t start = 0;
        while (true) {
            const size_t comma = uidValidityList.find(',', start);
            std::int64_t v = 0;
            if (!ParseNumber(uidValidityList.substr(start, comma - start), v)) {
                Trace("prune: not a UIDVALIDITY list: " + uidValidityList);
                return false;
            }
            values.push_back(v);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    PruneFolderCache(db, account, serverType, values);
    return true;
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

bool CreateLocalBatch(const TStoreContext& app, const TCacheMailInfo& mail, std::int64_t& batchId,
                      std::string& batchGuid) {
    const std::string guid = NewGuid();
    batchId =
        Store(app).InsertRow("mailbatch", TDbRow()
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
                                              .SetText("mactpwd", EncryptPassword(mail.loginPassword, app))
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

int QueueServerBatch(const TStoreContext& app, std::int64_t folderId, const std::string& rbatchGuid,
                     std::int64_t rbatchId, const std::string& loginUser, const std::string& loginPassword) {
    TDbConnection& db = Store(app);
    // The whole batch is queued or nothing: a failure half-way leaves no local batch with only some
    // of its mails. The fetch queue, which may add mails to the same batch, waits meanwhile.
    TDbTransaction transaction(db);
    std::vector<TCacheMailInfo> list;
    LoadCachedBatchMails(db, folderId, rbatchGuid, rbatchId, list);
    int count = 0;
    for (auto& mail : list) {
        std::int64_t batchId = 0;
        std::string batchGuid;
        if (!FindLocalBatch(db, mail, batchId, batchGuid)) {
            mail.loginUser = loginUser;
            mail.loginPassword = loginPassword;
            CreateLocalBatch(app, mail, batchId, batchGuid);
        }
        if (FindLocalBatch(db, mail, batchId, batchGuid) &&
            !LocalBatchHasMail(db, mail, batchGuid, batchId) && CreateLocalMail(db, mail, batchId, batchGuid))
            ++count;
    }
    transaction.Commit();
    return count;
}

int QueueMissingMails(TDbConnection& db, const TMailMess& lastMail,
                      const std::function<void(const std::string&)>& progress) {
    auto f = db.Select("select id, folderguid from foldercache where maccount = ? and servertype = " +
                           Num(lastMail.batch.servertype) +
                           " and uidvalidity = " + Num(lastMail.uidvalidity) + " order by id ",
                       {lastMail.batch.maccount});
    if (!f || f->Empty())
        return 0;
    const std::string sql = "select id from listcache where folderid = " + Num(f->AsInt64(0, "id")) +
                            " and folderguid = ? and batchid = " + Num(lastMail.rbatchid) +
                            " and batchguid = ? order by mailseq ";
    Trace("list cached batch mails" + std::string(LogSep) + sql);
    auto rows = db.SelectOrThrow(sql, {f->AsText(0, "folderguid"), lastMail.rbatchguid});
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
