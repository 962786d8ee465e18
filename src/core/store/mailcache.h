#pragma once
// The cache of the server's folders and message lists, and the rules that turn a cached message into
// a local receive batch and mail in the inbox queue.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/tdatetime.h"

namespace vr {

class TDbConnection;
class TStoreContext;
class TMailMess;

// UIDVALIDITY as kept in the cache: the unsigned 32-bit value from the server, or -1 when the server
// gave none.
inline constexpr std::int64_t NoUidValidity = -1;

// One cached server folder. It is found by (maccount, servertype, foldernameimap): UIDVALIDITY is only
// unique per folder name over time (servers give several folders one value, or 1 to all), so it is a
// checked property of the row, not its key. When it changes, the folder's cached messages are dropped
// and the row gets a new GUID, so nothing read under the old value can be taken for the new folder.
class TMailFolderCacheData {
public:
    std::int64_t id = 0;
    std::string folderguid;
    std::int32_t foldertype = 0;
    std::string foldernameutf8; // display name
    std::int32_t folderseq = 0;
    std::int32_t userseq = 0;
    std::int32_t servertype = 0;
    std::string maccount;
    std::int32_t mactid = 0;
    std::int64_t uidvalidity = 0;
    std::string foldernameimap;   // as the server spells it
    std::string foldernameselect; // the name to select it by
    TDateTime updatetime = 0;
    TDateTime createtime = 0;

    // Reads the row with this id; false when there is none.
    bool Load(TDbConnection& db, std::int64_t folderId);
    // Loads the account's folder with this server name; false when there is none.
    bool Find(TDbConnection& db, const std::string& account, std::int32_t serverType,
              const std::string& imapName);
    // Inserts the row for the record's account and server name, or brings the display name, type,
    // position and UIDVALIDITY of the existing one up to date (a changed UIDVALIDITY drops the folder's
    // cached messages: see AdoptUidValidity). Writes nothing when nothing changed. Afterwards `id` and
    // `folderguid` are valid. Raises TDbError.
    void Save(TDbConnection& db);
};

// The server answered this folder's SELECT with `uidValidity`. When that is not the cached value, the
// folder's cached messages are deleted and its row gets the value and a new GUID; the record is
// reloaded either way. False (and nothing changed) when the row is gone. Raises TDbError.
bool AdoptUidValidity(TDbConnection& db, TMailFolderCacheData& folder, std::int64_t uidValidity);
// The folder's cached list is proven wrong: UIDs it holds name other mails on the server (a folder made
// again under the same name and UIDVALIDITY, as some servers do). Its cached messages are deleted and
// its row gets a new GUID, so that the next listing reads every header afresh; the record is reloaded.
// False (nothing changed) when the row is gone or was read afresh meanwhile. Raises TDbError.
bool ForgetFolderList(TDbConnection& db, TMailFolderCacheData& folder);
// True while the folder's row still has the record's GUID: the rows read under it are still its rows.
bool FolderStillCached(TDbConnection& db, const TMailFolderCacheData& folder);
// The cached folder a local receive mail was queued from: the account's folder with the mail's select
// name, and only while it has the UIDVALIDITY the mail was listed under. Raises TDbError.
bool FindFolderOfMail(TDbConnection& db, const TMailMess& mail, TMailFolderCacheData& folder);

// Deletes the account's cached folders whose server name is not among those just listed, then every
// cached message whose folder is gone. An empty list deletes all the account's folders. Raises TDbError.
void PruneFolderCache(TDbConnection& db, const std::string& account, std::int32_t serverType,
                      const std::vector<std::string>& imapNames);

// The per-UID lookup of a folder listing.
enum class TCacheLookup { Found, Missing, Failed };
TCacheLookup LookupCachedUid(TDbConnection& db, const TMailFolderCacheData& folder, std::uint32_t uid);

// One cached server message.
class TCacheMailInfo {
public:
    TMailFolderCacheData folder;
    std::int64_t id = 0;
    std::int32_t messtype = 0;
    std::int64_t messsize = 0;
    TDateTime messdate = 0;
    std::string headers;
    std::string sendfrom;
    std::string sendto;
    std::string subject; // full, with the prefix
    std::string msgid;
    std::uint32_t uid = 0;
    std::string uidl;
    std::int64_t batchid = 0; // the sender's batch id
    std::string batchguid;    // the sender's batch GUID
    std::int32_t packtype = 0;
    std::int32_t ziptype = 0;
    std::int64_t bssize = 0;
    std::int64_t basize = 0;
    std::int64_t masize = 0;
    std::int32_t mailcount = 0;
    std::int32_t mailseq = 0;
    std::int32_t prelen = 0;
    std::string mailguid;
    TDateTime createtime = 0;
    // Not stored: set by the caller before a local batch is made from the record.
    std::string loginUser;
    // The local mail made from this record.
    std::int64_t newMailId = 0;

    // Reads the row with this id and its folder; false when there is no row.
    bool Load(TDbConnection& db, std::int64_t cacheId);
};

// The cached messages of one sender batch in one folder, in mail sequence order. Raises TDbError.
bool LoadCachedBatchMails(TDbConnection& db, std::int64_t folderId, const std::string& rbatchGuid,
                          std::int64_t rbatchId, std::vector<TCacheMailInfo>& list);
// The local receive batch standing for the record's sender batch on the record's account.
bool FindLocalBatch(TDbConnection& db, const TCacheMailInfo& mail, std::int64_t& batchId,
                    std::string& batchGuid);
// True when the local batch already has a mail with the record's mail GUID.
bool LocalBatchHasMail(TDbConnection& db, const TCacheMailInfo& mail, const std::string& batchGuid,
                       std::int64_t batchId);
// Inserts a receive batch for the record with the password as KeepBatchPassword stored it
// (store/batchpassword.h). Raises TDbError.
bool CreateLocalBatch(const TStoreContext& app, const TCacheMailInfo& mail, const std::string& storedPassword,
                      std::int64_t& batchId, std::string& batchGuid);
// Inserts the record as a mail of the local batch into the inbox queue (30); sets `mail.newMailId`.
// Raises TDbError.
bool CreateLocalMail(TDbConnection& db, TCacheMailInfo& mail, std::int64_t batchId,
                     const std::string& batchGuid);
// The recipient text of a mail as the stored list: split at commas outside double quotes, each item
// trimmed and header-decoded to UTF-8, empty items dropped.
std::vector<std::string> SplitRecipients(const std::string& text);

// Queues the cached mails of a server batch for download under the window's login; returns how many
// mails were queued (0 when all were queued before). A batch queued before takes this login for the
// mails it still has to fetch: the password may have changed since. The password goes where the user
// chose (store/batchpassword.h); `notice`, when given, gets the words for a keyring that refused it.
int QueueServerBatch(const TStoreContext& app, std::int64_t folderId, const std::string& rbatchGuid,
                     std::int64_t rbatchId, const std::string& loginUser, const std::string& loginPassword,
                     std::string* notice = nullptr);
// Queues the cached mails of the last mail's sender batch that its local batch lacks, calling
// `progress` with a line for each; returns how many were queued.
int QueueMissingMails(TDbConnection& db, const TMailMess& lastMail,
                      const std::function<void(const std::string&)>& progress);

} // namespace vr
