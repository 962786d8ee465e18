/*
 * Turns rows of the local mail cache into plain structs through the database connection it is
 * given; it asks no mail server and writes nothing. A caller goes from an account to a cached
 * folder, uses that folder's id to list batches or messages, and hands a batch's id and guid back
 * to get the UIDs for a job. No state is kept between calls, so each answer is as current as the
 * cache rows at that moment.
 */
#include "server/srvmailbox.h"

#include <map>
#include <tuple>
#include <utility>

#include "base/vr_const.h"
#include "mail/imapcommands.h"
#include "mail/mailinfo.h"
#include "store/dbaccess.h"

namespace vr {

std::vector<TMailFolderCacheData> CachedFolders(TDbConnection& db, const std::string& account) {
    std::vector<TMailFolderCacheData> folders;
    // The query gives ids only, and Load then reads each folder by itself. The id settles the
    // order of folders that share a folderseq.
    const auto r = db.SelectOrThrow("select id from foldercache where maccount = ? and servertype = " +
                                        std::to_string(ServerTypeGmail) + " order by folderseq, id ",
                                    {account});
    for (std::size_t i = 0; i < r.Size(); ++i) {
        TMailFolderCacheData folder;
        // A folder that does not load is left out instead of ending the listing, so the result can
        // be shorter than the query's.
        if (folder.Load(db, r.AsInt64(i, "id")))
            folders.push_back(std::move(folder));
    }
    return folders;
}

bool FindCachedFolder(TDbConnection& db, const std::string& account, const std::string& displayName,
                      TMailFolderCacheData& folder) {
    // When two folders share a display name, the first in listing order wins. With no match,
    // `folder` stays as the caller passed it.
    for (auto& f : CachedFolders(db, account))
        if (f.foldernameutf8 == displayName) {
            folder = std::move(f);
            return true;
        }
    return false;
}

std::vector<TServerBatch> ServerBatches(TDbConnection& db, std::int64_t folderId) {
    // A mail is told by its Message-ID where it carries ours (one per mail GUID, the same on every
    // resend), else by its mail GUID: a server gives a mail that came without one an id of its own,
    // a new one for every copy.
    const auto counts = db.SelectOrThrow(
        "select batchid, batchguid, count(distinct mailseq) as present, count(*) - count(distinct case when "
        "msgid like ? then msgid else mailguid end) as copies from listcache where messtype = " +
            std::to_string(MessTypeOwn) + " and folderid = " + std::to_string(folderId) +
            " group by batchid, batchguid ",
        {"%@" + std::string(MessageIdDomain)});
    // Keyed by id and guid together, because batchid is the sender's own number and may occur with
    // different guids. Example: mails 1, 2 and 3 are listed and mail 2 twice under one Message-ID
    // of ours, so count(*) is 4, the distinct mails are 3, present is 3 and copies is 1.
    std::map<std::pair<std::int64_t, std::string>, std::pair<std::int32_t, std::int32_t>> present;
    for (std::size_t i = 0; i < counts.Size(); ++i)
        present[{counts.AsInt64(i, "batchid"), counts.AsText(i, "batchguid")}] = {counts.AsInt(i, "present"),
                                                                                  counts.AsInt(i, "copies")};
    const auto r = db.SelectOrThrow(GetSqlText(1105, folderId));
    std::vector<TServerBatch> batches;
    for (std::size_t i = 0; i < r.Size(); ++i) {
        TServerBatch b;
        b.batchid = r.AsInt64(i, "batchid");
        b.batchguid = r.AsText(i, "batchguid");
        b.subject = r.AsText(i, "subject");
        b.mailcount = r.AsInt(i, "mailcount");
        b.masize = r.AsInt64(i, "masize");
        b.basize = r.AsInt64(i, "basize");
        b.messdate = r.AsDateTime(i, "messdate");
        // A batch without a row in the counts gets a new pair of zeros from operator[], so it
        // shows as not complete.
        std::tie(b.present, b.copies) = present[{b.batchid, b.batchguid}];
        batches.push_back(std::move(b));
    }
    return batches;
}

std::vector<TServerMessage> CachedMessages(TDbConnection& db, std::int64_t folderId) {
    // Messages with the same date are ordered by uid, highest first, which keeps the listing
    // stable.
    const auto r = db.SelectOrThrow(GetSqlText(1004) + " where folderid = " + std::to_string(folderId) +
                                    " order by messdate desc, uid desc ");
    std::vector<TServerMessage> messages;
    for (std::size_t i = 0; i < r.Size(); ++i) {
        TServerMessage m;
        // IMAP UIDs are unsigned 32-bit numbers, so they are read as 64-bit first; a signed 32-bit
        // read could not hold the upper half.
        m.uid = static_cast<std::uint32_t>(r.AsInt64(i, "uid"));
        m.messsize = r.AsInt64(i, "messsize");
        m.messdate = r.AsDateTime(i, "messdate");
        m.messtype = r.AsInt(i, "messtype");
        m.sendfrom = r.AsText(i, "sendfrom");
        m.subject = r.AsText(i, "subject");
        m.batchguid = r.AsText(i, "batchguid");
        messages.push_back(std::move(m));
    }
    return messages;
}

std::string BatchUidSet(TDbConnection& db, std::int64_t folderId, std::int64_t batchId,
                        const std::string& batchGuid) {
    // Nothing is made distinct here: a mail listed twice gives both its UIDs, so a job reaches the
    // extra copies too.
    const auto r = db.SelectOrThrow("select uid from listcache where folderid = " + std::to_string(folderId) +
                                        " and batchid = " + std::to_string(batchId) + " and batchguid = ? ",
                                    {batchGuid});
    std::vector<std::uint32_t> uids;
    for (std::size_t i = 0; i < r.Size(); ++i)
        uids.push_back(static_cast<std::uint32_t>(r.AsInt64(i, "uid")));
    return MakeUidSet(uids);
}

} // namespace vr
