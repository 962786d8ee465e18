#include "store/foldermoves.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/trace.h"
#include "base/vr_const.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/mailcore.h"
#include "store/storecontext.h"

namespace vr {

namespace {

TDbConnection& Store(const TStoreContext& app) {
    TDbConnection* db = app.Connection();
    if (!db)
        throw TDbError("store is not open");
    return *db;
}

// Removes a working folder with everything in it; a missing folder is fine. Stops at the first entry
// that cannot be removed and leaves the rest.
void RemoveWorkingFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        Trace("remove folder " + path + ": " + ec.message());
}

// A mail in transfer would be recorded afterwards (a fetched mail back into the inbox, a sent one
// into the sent folder) or its files removed under the queue: the batch stays until the queue is done
// with it.
void RefuseWhileInUse(const TStoreContext& app, TDbConnection& db, std::int64_t batchId) {
    if (BatchInUse(app, db, batchId))
        throw TDbError(rs_batch_in_use);
}

} // namespace

void MoveBatchToFolder(const TStoreContext& app, std::int32_t batchId, int folder) {
    TDbConnection& db = Store(app);
    const std::string f = std::to_string(folder);
    const std::string b = std::to_string(batchId);
    {
        TDbTransaction transaction(db);
        RefuseWhileInUse(app, db, batchId);
        db.ExecuteDirect(" update mailmess set folderidpre=folderid where folderid <> " + f +
                         " and batchid=" + b);
        db.ExecuteDirect(" update mailmess set folderid=" + f + " where folderid <> " + f +
                         " and batchid=" + b);
        transaction.Commit();
    }
    app.RefreshViews();
}

void RestoreBatch(const TStoreContext& app, std::int32_t batchId) {
    // Only mails that are in the trash go back: a mail that was restored before and has since been
    // sent or downloaded still remembers its old queue folder, and must not return to the queue.
    Store(app).ExecuteDirect(
        " update mailmess set folderid = folderidpre where batchid=" + std::to_string(batchId) +
        " and folderidpre is not null  and folderid = " + std::to_string(FolderTrash));
    app.RefreshViews();
}

void PurgeBatch(const TStoreContext& app, std::int64_t batchId) {
    TDbConnection& db = Store(app);
    const std::string b = std::to_string(batchId);
    const std::string trash = std::to_string(FolderTrash);
    bool batchDeleted = false;
    {
        TDbTransaction transaction(db);
        RefuseWhileInUse(app, db, batchId);
        db.ExecuteDirect(
            " delete from  mailattach where mailid in ( select t2.id from mailmess t2 where t2.folderid= " +
            trash + " and t2.batchid = " + b + ")");
        db.ExecuteDirect(" delete from  mailmess where folderid=" + trash + " and batchid = " + b);
        std::int32_t left = -1;
        if (GetValueInt(db, "select count(*) from mailmess where batchid=" + b, left) && left == 0) {
            DropBatchPassword(app, db, batchId);
            db.ExecuteDirect(" delete from  mailbatch where id = " + b);
            batchDeleted = true;
        }
        transaction.Commit();
    }
    // The files go only once the rows are gone for good: a failed commit keeps both.
    if (batchDeleted) {
        RemoveWorkingFolder(app.InboxFolder() + b);
        RemoveWorkingFolder(app.OutboxFolder() + b);
    }
    app.RefreshViews();
}

bool CountBatchMails(const TStoreContext& app, std::int64_t batchId, std::int32_t& count) {
    return app.Connection() &&
           GetValueInt(*app.Connection(),
                       "select count(*) from mailmess where batchid = " + std::to_string(batchId), count);
}

} // namespace vr
