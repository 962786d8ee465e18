#pragma once
// What the server mailbox shows from the cache and hands to its jobs: the account's cached folders,
// the program's batches seen in a folder with their completeness, the messages of a folder, and the
// UIDs of one batch. Shared by the window and the command line.
#include <cstdint>
#include <string>
#include <vector>

#include "base/tdatetime.h"
#include "store/mailcache.h"

namespace vr {

class TDbConnection;

// The account's cached folders in listing order.
std::vector<TMailFolderCacheData> CachedFolders(TDbConnection& db, const std::string& account);
// The account's cached folder with this display name; false when there is none.
bool FindCachedFolder(TDbConnection& db, const std::string& account, const std::string& displayName,
                      TMailFolderCacheData& folder);

// One of the program's batches seen in a cached folder.
struct TServerBatch {
    std::int64_t batchid = 0; // the sender's batch id
    std::string batchguid;
    std::string subject; // without the sequence prefix
    std::int32_t mailcount = 0;
    std::int32_t present = 0; // the batch's mails found in the folder
    std::int32_t copies = 0;  // listed messages beyond one per mail (a mail sent again after a kill)
    std::int64_t masize = 0;
    std::int64_t basize = 0;
    TDateTime messdate = 0;
    bool Complete() const { return mailcount > 0 && present >= mailcount; }
};
// The batches of the folder, newest first.
std::vector<TServerBatch> ServerBatches(TDbConnection& db, std::int64_t folderId);

// One cached message.
struct TServerMessage {
    std::uint32_t uid = 0;
    std::int64_t messsize = 0;
    TDateTime messdate = 0;
    std::int32_t messtype = 0;
    std::string sendfrom;
    std::string subject;
    std::string batchguid;
};
// The folder's cached messages, newest first.
std::vector<TServerMessage> CachedMessages(TDbConnection& db, std::int64_t folderId);

// The UIDs of the batch's cached mails in the folder as a UID set; empty when there are none.
std::string BatchUidSet(TDbConnection& db, std::int64_t folderId, std::int64_t batchId,
                        const std::string& batchGuid);

} // namespace vr
