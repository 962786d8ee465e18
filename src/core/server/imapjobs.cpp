#include "server/imapjobs.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/textutil.h"
#include "base/vr_const.h"
#include "base/worker.h"
#include "mail/headertext.h"
#include "mail/maildate.h"
#include "mail/mailinfo.h"
#include "mail/mimecoding.h"
#include "store/dbaccess.h"
#include "store/newguid.h"
#include "store/storecontext.h"

namespace vr {

namespace {

std::int64_t SelectedUidValidity(const TImapClient& imap) {
    // A SELECT without UIDVALIDITY compares as a folder without one.
    return imap.SelectedUIDvalidity > 0 ? imap.SelectedUIDvalidity : NoUidValidity;
}

std::string JoinComma(const TLines& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// A UID of a SEARCH answer: an unsigned 32-bit number above 0.
bool ReadUid(const std::string& text, std::uint32_t& uid) {
    const std::int64_t v = ToInt64(text, 0);
    if (v <= 0 || v > 0xFFFFFFFFLL)
        return false;
    uid = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

// ---- TImapJob ----

TImapJob::TImapJob(TDispatcher& thread, const TStoreContext& app, TLogHandler onLog)
    : App(app), thread_(thread), onLog_(std::move(onLog)) {}

TImapJob::~TImapJob() = default;

void TImapJob::SetImap(TImapClient& client, std::stop_token stop) {
    Imap = &client;
    stop_ = std::move(stop);
}

void TImapJob::Cancel() {
    cancelled_ = true;
}

void TImapJob::Log(const std::string& text) {
    LogText = text;
    if (onLog_)
        thread_.RunOnUi([&] { onLog_(LogLineText(text)); }, stop_); // one entry, as TWorker::Log
}

void TImapJob::LogLines(const TLines& lines) {
    for (const auto& line : lines)
        Log(line);
}

bool TImapJob::RunOnUi(const std::function<void()>& task) {
    return thread_.RunOnUi(task, stop_);
}

TUiTask TImapJob::LaterOnUi(std::function<void()> task) {
    return TUiTask(thread_, std::move(task));
}

bool TImapJob::Collect(TUiTask& task) {
    return task.Collect(stop_);
}

TDbConnection& TImapJob::Store() const {
    TDbConnection* db = App.Connection();
    if (!db)
        throw TDbError("store is not open");
    return *db;
}

// ---- folder listing ----

int FolderTypeOf(const TListedFolder& folder) {
    struct TFlagType {
        const char* flag;
        int type;
    };
    // In this order, the last flag found wins (an entry flagged Inbox and Trash is the trash).
    static constexpr TFlagType Flags[] = {
        {"\\Inbox", FolderTypeInbox},     {"\\Trash", FolderTypeTrash}, {"\\Sent", FolderTypeSent},
        {"\\Spam", FolderTypeSpam},       {"\\Junk", FolderTypeSpam},   {"\\Drafts", FolderTypeDrafts},
        {"\\AllMail", FolderTypeAllMail}, {"\\All", FolderTypeAllMail},
    };
    int type = FolderTypeNormal;
    for (const auto& f : Flags)
        if (HasFlag(folder, f.flag))
            type = f.type;
    if (type == FolderTypeNormal && UpperAscii(folder.name) == "INBOX")
        type = FolderTypeInbox;
    return type;
}

void SortFolders(std::vector<TFolderName>& folders) {
    // Servers list their folders in an order of their own, which may change between logins.
    const auto rank = [](int type) { return type == FolderTypeInbox ? 0 : type == FolderTypeNormal ? 2 : 1; };
    std::stable_sort(folders.begin(), folders.end(), [&](const auto& a, const auto& b) {
        const int ra = rank(a.type), rb = rank(b.type);
        if (ra != rb)
            return ra < rb;
        if (a.type != b.type)
            return a.type < b.type; // trash, sent, drafts, spam, all mail
        return DecodeFolderName(a.name) < DecodeFolderName(b.name);
    });
}

void TGetFolders::Execute() {
    FolderNames.clear();
    Folders.clear();
    Complete = false;
    if (Imap->Command(FolderListCommand(*Imap)) != "OK") {
        Log(Imap->ResultString);
        return;
    }
    LogLines(Imap->FullResult);
    for (const auto& listed : ParseFolderList(Imap->FullResult)) {
        // A folder that holds no mails of its own gets no STATUS (servers refuse it) and no row.
        if (HasFlag(listed, "\\Noselect") || HasFlag(listed, "\\NonExistent"))
            continue;
        FolderNames.push_back({listed.name, FolderTypeOf(listed)});
    }
    SortFolders(FolderNames);
    for (std::size_t i = 0; i < FolderNames.size(); ++i) {
        if (Cancelled())
            return;
        const auto& [name, type] = FolderNames[i];
        const std::string display = DecodeFolderName(name);
        const std::string query = type == FolderTypeInbox ? "INBOX" : name;
        std::int64_t uidValidity = Imap->FolderStatus(query, "UIDVALIDITY");
        // A folder that is just being made (Dovecot's first INBOX) may answer 0: that is no identity.
        for (int attempt = 1; uidValidity == 0 && attempt <= 3; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
            uidValidity = Imap->FolderStatus(query, "UIDVALIDITY");
        }
        if (uidValidity == 0)
            uidValidity = NoUidValidity;
        TMailFolderCacheData folder;
        folder.folderseq = static_cast<std::int32_t>(i + 1);
        folder.foldernameimap = name;
        folder.uidvalidity = uidValidity;
        folder.servertype = ServerTypeGmail;
        folder.foldernameutf8 = display;
        folder.foldertype = type;
        Folders.push_back(std::move(folder));
        Log(display + LogSep + std::to_string(uidValidity));
    }
    Complete = true;
}

void StoreFolders(TDbConnection& db, const std::string& account, TGetFolders& job) {
    TDbTransaction transaction(db);
    std::vector<std::string> names;
    for (auto& folder : job.Folders) {
        folder.maccount = account;
        folder.servertype = ServerTypeGmail;
        folder.Save(db);
        names.push_back(folder.foldernameimap);
    }
    // A failed or cut-short listing says nothing about the folders it did not name.
    if (job.Complete)
        PruneFolderCache(db, account, ServerTypeGmail, names);
    transaction.Commit();
}

// ---- message listing ----

TFolderList::TFolderList(TDispatcher& thread, const TStoreContext& app, TLogHandler onLog,
                         TMailFolderCacheData folder)
    : TImapJob(thread, app, std::move(onLog)), Folder(std::move(folder)) {}

void TFolderList::Execute() {
    Listed = false;
    NewCount = DeletedCount = 0;
    const std::string& name = Folder.foldernameutf8;
    // SELECT and UID SEARCH go out together, and the cached UIDs are read while the server answers: on
    // a distant server each round trip saved is a wait saved.
    Imap->UID = true;
    // Headers are text that packs to a fraction of its size: on a throttled link the listing is the
    // bytes it moves. One round trip, once per session.
    Imap->Compress();
    const std::string selecting = Imap->SendSelect(Folder.foldernameselect);
    const std::string searching = selecting.empty() ? std::string() : Imap->SendSearch("ALL");
    // The UIDs not cached yet, with their place in the server's list. The folder's cached UIDs are read
    // once: a message already cached then costs one look into that set.
    std::unordered_set<std::uint32_t> cached;
    bool known = false;
    try {
        // The folder as the store has it now: another listing may have found it changed meanwhile.
        known = Folder.Load(Store(), Folder.id);
        const auto rows =
            Store().SelectOrThrow("select uid from listcache where folderid = ? and folderguid = ? ",
                                  {Folder.id, Folder.folderguid});
        for (std::size_t i = 0; i < rows.Size(); ++i)
            cached.insert(static_cast<std::uint32_t>(rows.AsInt64(i, "uid")));
    } catch (...) {
        // The session stays in step for the next job.
        Imap->Await(selecting);
        Imap->Await(searching);
        throw;
    }
    if (!Imap->AwaitSelect(selecting, Folder.foldernameselect)) {
        Log("选择邮件夹" + std::string(LogSep) + name + "   " + Imap->ResultString);
        Imap->Await(searching); // answered NO or BAD without a selected folder; read to stay in step
        return;
    }
    Log("选择邮件夹" + std::string(LogSep) + name);
    LogLines(Imap->FullResult);
    if (!known) {
        Imap->Await(searching);
        Log(name + ": the folder is no longer cached; list the folders again");
        return;
    }
    // The cached UIDs name these mails only under the UIDVALIDITY they were read with.
    if (const std::int64_t selected = SelectedUidValidity(*Imap); selected != Folder.uidvalidity) {
        Log(name + ": UIDVALIDITY " + std::to_string(Folder.uidvalidity) + " -> " + std::to_string(selected) +
            ", another folder under this name: its list is read afresh");
        bool adopted = false;
        if (!RunOnUi([&] { adopted = AdoptUidValidity(Store(), Folder, selected); }) || !adopted) {
            Imap->Await(searching);
            return;
        }
        cached.clear();
    }
    Log("更新邮件列表" + std::string(LogSep) + name);
    if (!Imap->AwaitSearch(searching, UidList)) {
        // Without the server's list nothing may be reconciled away.
        Log(Imap->ResultString);
        return;
    }
    std::vector<std::pair<std::size_t, std::uint32_t>> fresh;
    std::unordered_set<std::uint32_t> present;
    present.reserve(UidList.size());
    for (std::size_t i = 0; i < UidList.size(); ++i) {
        std::uint32_t uid = 0;
        if (!ReadUid(UidList[i], uid))
            continue;
        present.insert(uid);
        if (!cached.count(uid))
            fresh.emplace_back(i, uid);
    }
    std::string noop;
    const bool whole = FetchNew(fresh, noop);
    if (NewCount > 0)
        RunOnUi([&] { Refresh(); });
    Log(std::to_string(NewCount) + " 新增");
    if ((noop.empty() ? Imap->Noop() : Imap->Await(noop) == "OK")) {
        // Only a cached UID can have gone from the server: with none missing from its list, the cache
        // need not be read again to know that nothing is deleted.
        const bool anyGone =
            std::any_of(cached.begin(), cached.end(), [&](std::uint32_t uid) { return !present.count(uid); });
        if (anyGone) {
            RunOnUi([&] { Reconcile(); });
        } else {
            DeletedCount = 0;
            Log("0 删除");
        }
    }
    Listed = whole && !Cancelled();
}

std::size_t TFolderList::ChunkSize(std::size_t left) {
    // The last chunk is saved after its answer while nothing else is left to read: the chunks shrink
    // towards the end so that this wait is short.
    return std::min(left, std::clamp(left / (FetchDepth + 1), FetchTail, FetchChunk));
}

bool TFolderList::FetchNew(const std::vector<std::pair<std::size_t, std::uint32_t>>& fresh,
                           std::string& noop) {
    struct TChunk {
        std::string tag;
        std::size_t start = 0, end = 0; // the range of `fresh` it asks for
    };
    std::deque<TChunk> flying;
    std::size_t next = 0;                                   // the first of `fresh` not asked yet
    std::unordered_map<std::uint32_t, TFetchedHeader> come; // answers of asked UIDs not saved yet
    std::unordered_set<std::uint32_t> asked;
    bool whole = true;
    const auto send = [&] {
        if (next == fresh.size() || Cancelled())
            return true;
        const std::size_t end = next + ChunkSize(fresh.size() - next);
        std::vector<std::uint32_t> uids;
        for (std::size_t k = next; k < end; ++k)
            uids.push_back(fresh[k].second);
        asked.insert(uids.begin(), uids.end());
        std::string tag = Imap->Send(HeaderFetchCommand(MakeUidSet(uids)));
        if (tag.empty())
            return false;
        flying.push_back({std::move(tag), next, end});
        next = end;
        // The closing NOOP follows the last FETCH at once rather than a round trip later.
        if (next == fresh.size())
            noop = Imap->Send("NOOP");
        return true;
    };
    while (whole && flying.size() < FetchDepth && next < fresh.size())
        whole = send();
    // The rows of the chunk before, being saved on the user-interface thread while the next is read.
    TUiTask saving;
    const auto collect = [&] {
        if (!Collect(saving) || stale_)
            whole = false;
    };
    const auto fail = [&] {
        collect(); // the job's log lines keep their order
        if (whole)
            Log(Imap->ResultString.empty() ? Imap->Sock.ErrorText() : Imap->ResultString);
        whole = false;
    };
    while (!flying.empty()) {
        const TChunk chunk = std::move(flying.front());
        flying.pop_front();
        const bool answered = Imap->Await(chunk.tag) == "OK";
        for (auto& item : ParseHeaderFetch(Imap->FullResult))
            if (!item.header.empty() && asked.count(item.uid))
                come.try_emplace(item.uid, std::move(item));
        if (!answered && whole)
            fail();
        // The server works on the next chunk while this one is saved.
        if (whole && !send())
            fail();
        if (!whole)
            continue; // what is still in flight is read and dropped, so the session stays in step
        // The rows in the server's order; a UID the answer lacks (expunged meanwhile) is left out.
        TFetchedRows rows;
        for (std::size_t k = chunk.start; k < chunk.end; ++k) {
            const std::uint32_t uid = fresh[k].second;
            asked.erase(uid);
            if (auto it = come.find(uid); it != come.end()) {
                rows.emplace_back(fresh[k].first, std::move(it->second));
                come.erase(it);
            }
        }
        collect(); // one chunk at a time, in order
        if (whole)
            saving = LaterOnUi([this, rows = std::move(rows)] { SaveChunk(rows); });
    }
    collect();
    return whole && next == fresh.size();
}

void TFolderList::SaveChunk(const TFetchedRows& rows) {
    TDbConnection& db = Store();
    std::vector<std::string> lines; // three log lines per row
    if (stale_)
        return;
    {
        TDbTransaction transaction(db);
        // A listing elsewhere found another folder under this name: these rows are not of it. The
        // look and the inserts are one unit.
        stale_ = !FolderStillCached(db, Folder);
        for (std::size_t r = 0; r < rows.size() && !stale_; ++r) {
            const auto& [index, item] = rows[r];
            CurrentUid = item.uid;
            MessageSize = item.size;
            HeaderLines.clear();
            TextToLines(item.header, HeaderLines);
            Header.Clear();
            Header.HeaderCharset = CharsetId::UTF8;
            Header.ReadFrom(HeaderLines);
            // A mail without a Date field is dated by the server's INTERNALDATE, its arrival.
            if (Header.SentAt == 0)
                Header.SentAt = ParseInternalDate(item.internalDate);
            SaveHeader();
            lines.push_back(Header.Subject);
            lines.push_back(std::string(30, ' ') + "From:   " + Header.Sender +
                            "   To:   " + JoinComma(Header.Recipients));
            lines.push_back(std::string(60, ' ') + "(  " + std::to_string(index + 1) + "/" +
                            std::to_string(UidList.size()) + "   size:  " + FormatCount(item.size) + "  )  " +
                            FormatStamp("yyyy-mm-dd hh:nn:ss", Header.SentAt));
        }
        if (!stale_)
            transaction.Commit();
    }
    if (stale_) {
        Log(Folder.foldernameutf8 + ": the folder changed while it was listed; list it again");
        return;
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ++NewCount;
        for (std::size_t j = 0; j < 3; ++j)
            Log(lines[3 * k + j]);
        if (rows[k].first % 5 == 0)
            Refresh();
    }
}

void TFolderList::Refresh() {
    if (OnRefresh)
        OnRefresh(*this);
}

void TFolderList::SaveHeader() {
    TDbRow row;
    row.SetInt("folderid", Folder.id)
        .SetText("folderguid", Folder.folderguid)
        .SetInt("uid", CurrentUid)
        .SetText("msgid", Header.MessageId)
        .SetText("headers", LinesToText(HeaderLines))
        .SetInt("messsize", MessageSize)
        .SetDateTime("messdate", Header.SentAt)
        .SetText("sendfrom", Header.Sender)
        .SetText("sendto", JoinComma(Header.Recipients))
        .SetText("subject", Header.Subject)
        .SetDateTime("createtime", Now())
        .SetInt("prelen", 0);
    bool own = false;
    const std::string mailGuid = Header.FindExtra(HeaderId2);
    if (const std::string batchGuid = Header.FindExtra(HeaderId1); !batchGuid.empty()) {
        row.SetText("batchguid", batchGuid);
        TMailInfo info;
        // The mail GUID becomes part of a file name on this side: a mail whose GUIDs are not of the
        // program's own form is not one of ours, whatever its other fields say.
        if (const std::string text = Header.FindExtra(HeaderInfo);
            IsGuidText(batchGuid) && IsGuidText(mailGuid) && !text.empty() && ParseInfoText(text, info)) {
            row.SetInt("batchid", info.BatchId)
                .SetInt("packtype", info.PackType)
                .SetInt("ziptype", info.ZipType)
                .SetInt("mailcount", info.MailCount)
                .SetInt("mailseq", info.MailSeq)
                .SetInt("prelen", info.PreLen)
                .SetInt("bssize", info.BatchSrcSize)
                .SetInt("basize", info.BatchAttachSize)
                .SetInt("masize", info.MailAttachSize);
            own = true;
        }
    }
    if (!mailGuid.empty())
        row.SetText("mailguid", mailGuid);
    row.SetInt("messtype", own ? MessTypeOwn : MessTypePlain);
    Store().InsertRow("listcache", row);
}

void TFolderList::Reconcile() {
    std::unordered_set<std::uint32_t> present;
    for (const auto& text : UidList)
        if (std::uint32_t uid = 0; ReadUid(text, uid))
            present.insert(uid);
    TDbConnection& db = Store();
    const auto rows = db.SelectOrThrow(
        "select id, uid from listcache where folderid = ? and folderguid = ? order by uid desc ",
        {Folder.id, Folder.folderguid});
    std::vector<std::int64_t> gone;
    for (std::size_t i = 0; i < rows.Size(); ++i)
        if (!present.count(static_cast<std::uint32_t>(rows.AsInt64(i, "uid"))))
            gone.push_back(rows.AsInt64(i, "id"));
    // Only the rows that go are read again, for their subjects.
    std::vector<std::string> deleted;
    if (!gone.empty()) {
        TDbTransaction transaction(db);
        for (const std::int64_t id : gone) {
            std::string subject;
            GetValueText(db, "select subject from listcache where id = ? ", subject, {id});
            db.ExecuteDirect("delete from listcache where id = ? ", {id});
            deleted.push_back(std::move(subject));
        }
        transaction.Commit();
    }
    for (const auto& subject : deleted)
        Log("删除" + std::string(LogSep) + subject);
    DeletedCount = static_cast<int>(deleted.size());
    if (DeletedCount > 0)
        Refresh();
    Log(std::to_string(DeletedCount) + " 删除");
}

// ---- deletion ----

TDeleteFolderBatch::TDeleteFolderBatch(TDispatcher& thread, const TStoreContext& app, TLogHandler onLog,
                                       TMailFolderCacheData folder, std::string uidSet, std::string batchGuid)
    : TImapJob(thread, app, std::move(onLog)), Folder(std::move(folder)), UidSet(std::move(uidSet)),
      BatchGuid(std::move(batchGuid)) {}

bool TDeleteFolderBatch::Send(const std::string& command) {
    Log(command);
    const bool ok = Imap->Command(command) == "OK";
    Log(Imap->ResultString);
    return ok;
}

bool TDeleteFolderBatch::OwnUids(std::vector<std::uint32_t>& own) {
    std::vector<TFetchedHeader> fetched;
    Log(HeaderFetchCommand(UidSet));
    if (!FetchSizesAndHeaders(*Imap, UidSet, fetched)) {
        Log(Imap->ResultString);
        return false;
    }
    std::vector<std::uint32_t> listed;
    ReadUidSet(UidSet, listed);
    const std::unordered_set<std::uint32_t> asked(listed.begin(), listed.end());
    std::unordered_set<std::uint32_t> seen;
    for (const auto& item : fetched) {
        if (!asked.count(item.uid) || !seen.insert(item.uid).second)
            continue;
        TLines lines;
        TextToLines(item.header, lines);
        TMailHeader header;
        header.ReadFrom(lines);
        if (header.FindExtra(HeaderId1) == BatchGuid) {
            own.push_back(item.uid);
        } else {
            LeftAlone.push_back(std::to_string(item.uid));
            strangers_ = true;
        }
    }
    for (const std::uint32_t uid : listed)
        if (!seen.count(uid))
            LeftAlone.push_back(std::to_string(uid)); // gone from the server meanwhile
    for (const auto& uid : LeftAlone)
        Log(" left alone, not a mail of batch " + BatchGuid + ": UID " + uid);
    return true;
}

bool TDeleteFolderBatch::NoOtherDeleted(const std::vector<std::uint32_t>& own) {
    TLines flagged;
    Imap->UID = true;
    if (!Imap->Search("DELETED", flagged)) {
        Log(Imap->ResultString);
        return false;
    }
    const std::unordered_set<std::uint32_t> mine(own.begin(), own.end());
    for (const auto& text : flagged)
        if (std::uint32_t uid = 0; ReadUid(text, uid) && !mine.count(uid)) {
            Log(" other mails of " + Folder.foldernameutf8 +
                " are flagged \\Deleted and this server cannot expunge single mails (no UIDPLUS):"
                " nothing deleted, so that they are not removed with the batch");
            return false;
        }
    return true;
}

void TDeleteFolderBatch::Execute() {
    Deleted = false;
    LeftAlone.clear();
    Log("Select folder:  " + Folder.foldernameutf8);
    if (std::vector<std::uint32_t> uids; !ReadUidSet(UidSet, uids)) {
        Log(" not a UID set: " + UidSet);
        return;
    }
    std::string trash;
    if (!GetValueText(Store(),
                      "select foldernameimap from foldercache where maccount = ? and servertype = " +
                          std::to_string(Folder.servertype) +
                          " and foldertype = " + std::to_string(FolderTypeTrash) + " order by folderseq ",
                      trash, {Folder.maccount})) {
        Log(" can not find Trash folder ");
        return;
    }
    if (!Imap->SelectFolder(Folder.foldernameselect)) {
        Log(Imap->ResultString);
        return;
    }
    Log(Imap->ResultString);
    // The UIDs were read from the cache under the record's UIDVALIDITY and GUID: a folder made again
    // under the same name, or a cache read afresh meanwhile, makes them names of other mails.
    if (const std::int64_t selected = SelectedUidValidity(*Imap); selected != Folder.uidvalidity) {
        Log(" " + Folder.foldernameutf8 + ": UIDVALIDITY " + std::to_string(Folder.uidvalidity) + " -> " +
            std::to_string(selected) + ", another folder under this name: nothing deleted; list it again");
        RunOnUi([&] { AdoptUidValidity(Store(), Folder, selected); });
        return;
    }
    if (!FolderStillCached(Store(), Folder)) {
        Log(" " + Folder.foldernameutf8 + ": the cached list was read afresh meanwhile: nothing deleted");
        return;
    }
    std::vector<std::uint32_t> own;
    strangers_ = false;
    if (!OwnUids(own))
        return;
    // The cache named these UIDs as the batch's, the server holds other mails under them: the folder
    // was made again under the same UIDVALIDITY, and the cached list stays wrong until it is read afresh.
    if (strangers_) {
        RunOnUi([&] { ListForgotten = ForgetFolderList(Store(), Folder); });
        if (ListForgotten)
            Log(" " + Folder.foldernameutf8 +
                ": the cached list names other mails than the server holds: it is "
                "read afresh at the next listing");
    }
    if (own.empty()) {
        Log(" no mail of batch " + BatchGuid + " found: nothing deleted");
        return;
    }
    const std::string uids = MakeUidSet(own);
    const bool uidExpunge = !Imap->FindCapability("UIDPLUS").empty();
    if (trash != Folder.foldernameimap) {
        // A move is one step on the server; a copy must have worked before anything is flagged.
        if (!Imap->FindCapability("MOVE").empty()) {
            Deleted = Send(UidMoveCommand(uids, trash));
            return;
        }
        if (!uidExpunge && !NoOtherDeleted(own))
            return;
        if (!Send(UidCopyCommand(uids, trash))) {
            Log(" copy to Trash failed, nothing deleted ");
            return;
        }
    } else if (!uidExpunge && !NoOtherDeleted(own)) {
        return;
    }
    if (!Send(UidStoreDeletedCommand(uids)))
        return;
    // UID EXPUNGE removes exactly these mails; a plain EXPUNGE takes every mail flagged \Deleted, so it
    // is sent only while no other mail carries the flag.
    if (uidExpunge) {
        Deleted = Send(UidExpungeCommand(uids));
        return;
    }
    if (!NoOtherDeleted(own)) {
        Send(UidStoreUndeletedCommand(uids));
        return;
    }
    Log("ExpungeFolder");
    Deleted = Imap->ExpungeFolder();
    Log(Imap->ResultString);
}

} // namespace vr
