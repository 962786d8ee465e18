#include "batch/preparemail.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/trace.h"
#include "base/vr_const.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/foldermoves.h"
#include "store/storecontext.h"

namespace vr {

namespace {

// The volumes a dead preparation had made. Only a real folder of that name is removed: a link found
// there is left, and neither it nor anything it points to is touched.
void RemoveLeftVolumes(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status))
        return;
    if (!fs::is_directory(status)) {
        Trace("left alone, not a folder: " + folder);
        return;
    }
    fs::remove_all(folder, ec);
    if (ec)
        Trace("remove folder " + folder + ": " + ec.message());
}

// Lock files nobody holds: a preparation killed after its batch was whole, or before its row was
// committed, leaves its file behind. Called inside the write transaction, so no preparation is between
// making its row and taking its lock; a held lock is a running preparation and stays.
void RemoveStrayLocks(const std::string& outbox, std::vector<TPreparationLock>& locks) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t dot = name.find('.');
        if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".lock" ||
            name.find_first_not_of("0123456789") != dot || !it->is_regular_file(ec))
            continue;
        TPreparationLock lock;
        if (lock.Take(it->path().string()))
            locks.push_back(std::move(lock)); // removed with the others once the transaction ends
    }
}

} // namespace

int RemoveDeadPreparations(const TStoreContext& store, const TProgressHandler& log) {
    TDbConnection* db = store.Connection();
    if (!db)
        return 0;
    const std::string outbox = store.OutboxFolder();
    std::error_code ec;
    std::filesystem::create_directories(outbox, ec); // the lock files live there
    std::vector<std::int64_t> removed;
    std::vector<TPreparationLock> locks;
    {
        // A write transaction from the first look on: no preparation can show a new row or write its
        // mails while we decide, and a batch id freed here is not taken again before its folder is gone.
        TDbTransaction transaction(*db);
        const TDbResult rows = db->SelectOrThrow(
            "select id from mailbatch where batchtype = ? and coalesce(mailcount, 0) = 0"
            " and not exists (select 1 from mailmess where mailmess.batchid = mailbatch.id) order by id",
            {std::int64_t{BatchTypeSend}});
        for (std::size_t r = 0; r < rows.rows.size(); ++r) {
            const std::int64_t id = rows.AsInt64(r, "id");
            TPreparationLock lock;
            if (!lock.Take(PreparationLockPath(outbox, id)))
                continue; // still being prepared, or its lock file cannot be opened: not ours to judge
            DropBatchPassword(store, *db, id);
            db->ExecuteDirect("delete from mailbatch where id = ?", {id});
            RemoveLeftVolumes(outbox + std::to_string(id));
            removed.push_back(id);
            locks.push_back(std::move(lock));
        }
        RemoveStrayLocks(outbox, locks);
        transaction.Commit();
    }
    for (const std::int64_t id : removed) {
        const std::string line =
            "removed batch " + std::to_string(id) + ", left without mails by a preparation";
        Trace(line);
        if (log)
            log(line);
    }
    if (!removed.empty())
        store.RefreshViews();
    return static_cast<int>(removed.size());
}

TPrepareMailThread::TPrepareMailThread(TDispatcher& ui, std::unique_ptr<TNewBatch> batch)
    : TWorker(ui), batch_(std::move(batch)) {}

TPrepareMailThread::~TPrepareMailThread() {
    StopAndWait();
}

bool TPrepareMailThread::Execute() {
    bool result = false;
    const TStoreContext* store = batch_->store;
    try {
        if (store)
            RemoveDeadPreparations(*store, [this](const std::string& line) { Log(line); });
    } catch (const std::exception& e) {
        // The remains of an earlier preparation never stop this one.
        Trace(std::string("removing dead preparations: ") + e.what());
    }
    try {
        std::function<void()> beep;
        if (onBeep)
            beep = [this] { RunOnUi(onBeep); };
        result = batch_->Run([this](const std::string& line) { Log(line); }, StopToken(), beep);
    } catch (const std::exception& e) {
        // A failure of the store, the disk or the archiver ends the preparation like a refused check.
        Trace(std::string("preparation failed: ") + e.what());
        Log(e.what());
    }
    batchId_ = batch_->batchId;
    // The lock stays held until a failed batch is purged.
    TPreparationLock lock = std::move(batch_->preparationLock);
    batch_.reset();
    // Nothing of a failed preparation stays: no half batch in the queue, no stray volumes.
    if (!result && batchId_ > 0 && store) {
        // The volumes go first: on a full disk their room may be what the store needs to drop the row,
        // and a row left without them is removed by the next preparation.
        RemoveLeftVolumes(store->OutboxFolder() + std::to_string(batchId_));
        try {
            PurgeBatch(*store, batchId_);
        } catch (const std::exception& e) {
            Trace(std::string("purge after a failed preparation: ") + e.what());
            Log(e.what());
        }
    }
    return result;
}

bool StartPreparation(std::unique_ptr<TPrepareMailThread>& thread, TDispatcher& ui,
                      std::unique_ptr<TNewBatch> batch, TWorkerHandlers handlers,
                      std::function<void()> onBeep) {
    thread.reset();
    thread = std::make_unique<TPrepareMailThread>(ui, std::move(batch));
    thread->Handlers = std::move(handlers);
    thread->onBeep = std::move(onBeep);
    return thread->Start();
}

} // namespace vr
