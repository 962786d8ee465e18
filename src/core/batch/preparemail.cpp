#include "batch/preparemail.h"

#include <exception>

#include "base/trace.h"
#include "store/foldermoves.h"

namespace vr {

TPrepareMailThread::TPrepareMailThread(TDispatcher& ui, std::unique_ptr<TNewBatch> batch)
    : TWorker(ui), batch_(std::move(batch)) {}

TPrepareMailThread::~TPrepareMailThread() {
    StopAndWait();
}

bool TPrepareMailThread::Execute() {
    bool result = false;
    const TStoreContext* store = batch_->store;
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
    batch_.reset();
    // Nothing of a failed preparation stays: no half batch in the queue, no stray volumes.
    if (!result && batchId_ > 0 && store) {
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
