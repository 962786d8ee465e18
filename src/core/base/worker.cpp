#include "base/worker.h"

#include <chrono>
#include <exception>
#include <memory>

#include "base/textutil.h"
#include "base/trace.h"

namespace vr {

// What a waiting worker and the user-interface thread share about one task.
struct TUiCall {
    std::mutex mutex;
    std::condition_variable_any done;
    bool started = false;
    bool finished = false;
    bool dropped = false;
    std::exception_ptr error;
    std::function<void()> task; // owned here by a TUiTask; empty for RunOnUi
};

bool TDispatcher::RunOnUi(const std::function<void()>& task, std::stop_token stop) {
    if (OnUiThread()) {
        task();
        return true;
    }
    if (stop.stop_requested())
        return false;
    auto call = std::make_shared<TUiCall>();
    // The posted callable refers to `task` only while the caller still waits for it: a dropped call
    // never touches it.
    Post([call, &task] {
        {
            std::lock_guard lock(call->mutex);
            if (call->dropped)
                return;
            call->started = true;
        }
        try {
            task();
        } catch (...) {
            call->error = std::current_exception();
        }
        std::lock_guard lock(call->mutex);
        call->finished = true;
        call->done.notify_all();
    });
    std::unique_lock lock(call->mutex);
    call->done.wait(lock, stop, [&] { return call->finished; });
    if (!call->finished) {
        if (!call->started) {
            call->dropped = true;
            return false;
        }
        call->done.wait(lock, [&] { return call->finished; });
    }
    if (call->error)
        std::rethrow_exception(call->error);
    return true;
}

TUiTask::TUiTask(TDispatcher& ui, std::function<void()> task) {
    call_ = std::make_shared<TUiCall>();
    if (ui.OnUiThread()) {
        try {
            task();
        } catch (...) {
            call_->error = std::current_exception();
        }
        call_->started = call_->finished = true;
        return;
    }
    call_->task = std::move(task);
    ui.Post([call = call_] {
        {
            std::lock_guard lock(call->mutex);
            if (call->dropped)
                return;
            call->started = true;
        }
        try {
            call->task();
        } catch (...) {
            call->error = std::current_exception();
        }
        std::lock_guard lock(call->mutex);
        call->task = nullptr;
        call->finished = true;
        call->done.notify_all();
    });
}

TUiTask::~TUiTask() {
    Abandon();
}

TUiTask& TUiTask::operator=(TUiTask&& other) noexcept {
    if (this != &other) {
        Abandon();
        call_ = std::move(other.call_);
    }
    return *this;
}

void TUiTask::Abandon() {
    if (!call_)
        return;
    std::unique_lock lock(call_->mutex);
    if (!call_->started) {
        call_->dropped = true;
        call_->task = nullptr;
    } else
        call_->done.wait(lock, [&] { return call_->finished; });
    call_.reset();
}

bool TUiTask::Collect(std::stop_token stop) {
    if (!call_)
        return true;
    const auto call = std::move(call_);
    std::unique_lock lock(call->mutex);
    call->done.wait(lock, stop, [&] { return call->finished; });
    if (!call->finished) {
        if (!call->started) {
            call->dropped = true;
            call->task = nullptr;
            return false;
        }
        call->done.wait(lock, [&] { return call->finished; });
    }
    if (call->error)
        std::rethrow_exception(call->error);
    return true;
}

TLoopDispatcher::TLoopDispatcher() : owner_(std::this_thread::get_id()) {}

void TLoopDispatcher::Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

bool TLoopDispatcher::OnUiThread() const {
    return std::this_thread::get_id() == owner_;
}

int TLoopDispatcher::RunPending() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard lock(mutex_);
        now.swap(tasks_);
    }
    for (auto& task : now)
        task();
    return static_cast<int>(now.size());
}

void TLoopDispatcher::RunUntil(const std::function<bool()>& done, int sliceMs) {
    while (!done()) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(sliceMs), [&] { return !tasks_.empty(); });
        }
        RunPending();
    }
}

TWorker::TWorker(TDispatcher& dispatcher) : dispatcher_(dispatcher) {}

TWorker::~TWorker() {
    StopAndWait();
    if (registry_)
        registry_->Remove(*this);
}

bool TWorker::Start() {
    if (running_.load() || thread_.joinable())
        return false;
    running_ = true;
    cancel_ = false;
    stop_ = std::stop_source();
    thread_ = std::jthread([this, stop = stop_.get_token()] { Main(stop); });
    return true;
}

void TWorker::Main(std::stop_token stop) {
    bool result = false;
    try {
        result = Execute();
    } catch (const std::exception& e) {
        Trace(std::string("worker ended by an exception: ") + e.what());
        Log(e.what());
    } catch (...) {
        Trace("worker ended by an unknown exception");
    }
    result_ = result;
    if (Handlers.onDone)
        dispatcher_.RunOnUi([&] { Handlers.onDone(result); }, stop);
    running_ = false;
    // A loop on the user-interface thread that waits for the end looks again now, not at its next
    // time slice.
    dispatcher_.Post([] {});
}

void TWorker::RequestStop() {
    stop_.request_stop();
    std::lock_guard lock(waitMutex_);
    waitCv_.notify_all();
    for (TWorker* f : followers_)
        f->RequestStop();
}

void TWorker::Wait() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void TWorker::StopAndWait() {
    RequestStop();
    Wait();
}

void TWorker::Cancel() {
    std::lock_guard lock(waitMutex_);
    cancel_ = true;
    waitCv_.notify_all();
    for (TWorker* f : followers_)
        f->Cancel();
}

void TWorker::AddFollower(TWorker& follower) {
    {
        std::lock_guard lock(waitMutex_);
        followers_.push_back(&follower);
    }
    // A cancel that came before the follower was added reaches it too.
    if (StopRequested())
        follower.RequestStop();
    else if (cancel_.load())
        follower.Cancel();
}

void TWorker::DropFollowers() {
    std::lock_guard lock(waitMutex_);
    followers_.clear();
}

bool TWorker::Cancelled() const {
    return cancel_.load() || StopRequested();
}

bool TWorker::Running() const {
    return running_.load();
}

bool TWorker::StopRequested() const {
    return stop_.stop_requested();
}

bool TWorker::Pause(std::int64_t ms) {
    WaitFor([this] { return cancel_.load(); }, ms);
    return !Cancelled();
}

void TWorker::Wake() {
    std::lock_guard lock(waitMutex_);
    waitCv_.notify_all();
}

bool TWorker::WaitFor(const std::function<bool()>& ready, std::int64_t ms) {
    std::unique_lock lock(waitMutex_);
    auto stop = stop_.get_token();
    if (ms < 0)
        return waitCv_.wait(lock, stop, ready);
    return waitCv_.wait_for(lock, stop, std::chrono::milliseconds(ms), ready);
}

bool TWorker::RunOnUi(const std::function<void()>& task) {
    return dispatcher_.RunOnUi(task, StopToken());
}

bool TWorker::ReportStatus(const std::string& status) {
    return !Handlers.onStatus || RunOnUi([&] { Handlers.onStatus(status); });
}

bool TWorker::Log(const std::string& line) {
    if (!Handlers.onLog)
        return true;
    // Every line of every worker passes here: text from a mail or a server shows as one entry.
    const std::string shown = LogLineText(line);
    return RunOnUi([&] { Handlers.onLog(shown); });
}

bool TWorker::ReportProgress(const TTransferProgress& progress) {
    return !Handlers.onProgress || RunOnUi([&] { Handlers.onProgress(progress); });
}

bool TWorker::ReportChanged() {
    return !Handlers.onChanged || RunOnUi([&] { Handlers.onChanged(); });
}

TWorkerRegistry::~TWorkerRegistry() {
    StopAll();
    std::lock_guard lock(mutex_);
    for (TWorker* w : workers_)
        w->registry_ = nullptr;
}

void TWorkerRegistry::Add(TWorker& worker) {
    if (worker.registry_ == this)
        return;
    if (worker.registry_)
        worker.registry_->Remove(worker);
    std::lock_guard lock(mutex_);
    workers_.push_back(&worker);
    worker.registry_ = this;
}

void TWorkerRegistry::Remove(TWorker& worker) {
    std::lock_guard lock(mutex_);
    std::erase(workers_, &worker);
    if (worker.registry_ == this)
        worker.registry_ = nullptr;
}

void TWorkerRegistry::StopAll() {
    std::vector<TWorker*> now;
    {
        std::lock_guard lock(mutex_);
        now = workers_;
    }
    // All are asked first, so they wind down together; then each is joined.
    for (TWorker* w : now)
        w->RequestStop();
    for (TWorker* w : now)
        w->Wait();
}

std::size_t TWorkerRegistry::Count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

} // namespace vr
