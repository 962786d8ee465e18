#pragma once
// The mail preparation thread: runs a checked new batch on a worker thread, hands every line to the
// owner's log through the dispatcher, and removes what it wrote again when preparation fails.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/worker.h"
#include "batch/newbatch.h"

namespace vr {

class TPrepareMailThread : public TWorker {
public:
    // `batch` must have its store set; the thread owns it and frees it when preparation ends.
    TPrepareMailThread(TDispatcher& ui, std::unique_ptr<TNewBatch> batch);
    ~TPrepareMailThread() override;

    // Rung on the user-interface thread after a packed batch was written (the window's beep).
    std::function<void()> onBeep;

    // The id of the batch row once preparation has ended (0 when none was written). After a failure
    // that row is gone again.
    std::int64_t BatchId() const { return batchId_.load(); }

protected:
    // Handlers.onLog gets each line, Handlers.onDone the result.
    bool Execute() override;

private:
    std::unique_ptr<TNewBatch> batch_;
    std::atomic<std::int64_t> batchId_{0};
};

// Removes the send batches that a preparation left without any mail and no longer works on (killed
// while packing, or ended with nothing to send): their rows in one transaction and their folders under
// the outbox. A batch whose preparation still runs, here or in another program on the same store, is
// left alone. `log` gets one line per removed batch. Returns how many were removed; store errors raise
// TDbError.
int RemoveDeadPreparations(const TStoreContext& store, const TProgressHandler& log);

// Ends and frees an earlier preparation in `thread`, then starts a new one for `batch` with the owner's
// handlers. False when it could not be started.
bool StartPreparation(std::unique_ptr<TPrepareMailThread>& thread, TDispatcher& ui,
                      std::unique_ptr<TNewBatch> batch, TWorkerHandlers handlers,
                      std::function<void()> onBeep = {});

} // namespace vr
