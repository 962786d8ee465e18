#pragma once
// The base every background worker stands on: a thread whose stop request ends every wait at once, a
// dispatcher that runs the workers' reports on the user-interface thread, and one set of handlers.
//
// A worker never touches a window. Each report (status word, log line, progress, store changed, done)
// is a handler its owner sets before Start(); the worker calls it through the dispatcher, so it runs on
// the user-interface thread while the worker waits. A stop request cancels a report that has not begun,
// so an owner that joins its worker from the user-interface thread never deadlocks with it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vr {

class TWorkerRegistry;
struct TUiCall;

// Runs callables on the user-interface thread.
class TDispatcher {
public:
    virtual ~TDispatcher() = default;

    // Runs `task` on the user-interface thread and waits until it has run. When `stop` is requested
    // before the task began, the task is dropped and the call returns false at once; a task that began
    // is always waited for. On the user-interface thread itself the task runs directly. An exception
    // of the task is raised again in the caller.
    bool RunOnUi(const std::function<void()>& task, std::stop_token stop = {});
    // Hands `task` to the user-interface thread without waiting for it.
    virtual void Post(std::function<void()> task) = 0;
    virtual bool OnUiThread() const = 0;
};

// A task handed to the user-interface thread that the caller collects later, so that it can go on with
// its own work meanwhile (a synchronised call split in two). The task is owned by the call. On the
// user-interface thread itself it runs at once.
class TUiTask {
public:
    TUiTask() = default;
    TUiTask(TDispatcher& ui, std::function<void()> task);
    // A task not collected is dropped when it has not begun, else waited for.
    ~TUiTask();
    TUiTask(TUiTask&&) noexcept = default;
    TUiTask& operator=(TUiTask&& other) noexcept;
    TUiTask(const TUiTask&) = delete;
    TUiTask& operator=(const TUiTask&) = delete;

    bool Pending() const { return call_ != nullptr; }
    // Waits as RunOnUi does: false when `stop` dropped the task before it began; the task's exception
    // is raised here. Nothing pending: true at once.
    bool Collect(std::stop_token stop = {});

private:
    void Abandon();
    std::shared_ptr<TUiCall> call_;
};

// The dispatcher of programs without a window loop (the CLI, tests): the thread that made it is the
// user-interface thread and runs the posted tasks while it waits in RunUntil.
class TLoopDispatcher : public TDispatcher {
public:
    TLoopDispatcher();
    void Post(std::function<void()> task) override;
    bool OnUiThread() const override;
    // Runs posted tasks until `done()` holds; `done` is asked after every task and at least every
    // `sliceMs`. Only on the thread that made the dispatcher.
    void RunUntil(const std::function<bool()>& done, int sliceMs = 50);
    // Runs what is posted now; the number of tasks run.
    int RunPending();

private:
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

// Progress of one transfer, as the progress strip shows it. Empty guid and subject: nothing running.
struct TTransferProgress {
    std::string guid;
    std::string subject;
    std::int64_t secondsLeft = 0;
    std::int64_t speed = 0; // bytes per second
    std::int64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
};

struct TWorkerHandlers {
    std::function<void(const std::string& status)> onStatus; // "R", "T", "IDLE", "EJ"
    std::function<void(const std::string& line)> onLog;
    std::function<void(const TTransferProgress& progress)> onProgress;
    std::function<void()> onChanged; // the store changed; views reload
    std::function<void(bool result)> onDone;
};

class TWorker {
public:
    explicit TWorker(TDispatcher& dispatcher);
    // Asks the thread to stop and joins it. A derived class must call StopAndWait() in its own
    // destructor, before its members go.
    virtual ~TWorker();
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

    TWorkerHandlers Handlers;

    // Starts Execute() on a new thread; false when it is already running.
    bool Start();
    void RequestStop();
    // Joins the thread; the done handler has run (or was dropped by the stop) when this returns.
    void Wait();
    void StopAndWait();
    // Asks the work to wind down on its own: unlike a stop request, which drops the reports that have
    // not begun, the worker still logs and reports its end, and the owner waits for it (Wait) while it
    // runs the reports. Any wait of the worker ends at once.
    void Cancel();
    // A cancel or a stop was asked.
    bool Cancelled() const;
    // `follower` is cancelled and stopped together with this worker from now on (the connection lanes
    // of a queue); it must outlive this worker's stop and cancel calls or be let go first.
    void AddFollower(TWorker& follower);
    // Wakes a WaitFor so that it asks its condition again (new work arrived); a Pause goes on.
    void Wake();
    void DropFollowers();
    bool Running() const;
    bool StopRequested() const;
    // What Execute() returned, once the thread ended.
    bool Result() const { return result_.load(); }
    TDispatcher& Dispatcher() const { return dispatcher_; }

protected:
    // The work; its result goes to the done handler.
    virtual bool Execute() = 0;
    std::stop_token StopToken() const { return stop_.get_token(); }
    // Sleeps `ms`, ending at once on a cancel or a stop request; false when cancelled or stopped.
    bool Pause(std::int64_t ms);
    // Waits until `ready()` holds (checked under the worker's wait lock), a stop request or `ms`
    // passes (negative: no limit); true when `ready()` holds. Callers change what `ready` reads under
    // WaitLock() and call Wake().
    bool WaitFor(const std::function<bool()>& ready, std::int64_t ms);
    std::unique_lock<std::mutex> WaitLock() { return std::unique_lock(waitMutex_); }

    // Reports through the handlers on the user-interface thread; false when a stop dropped it.
    bool ReportStatus(const std::string& status);
    bool Log(const std::string& line);
    bool ReportProgress(const TTransferProgress& progress);
    bool ReportChanged();
    // Runs `task` on the user-interface thread and waits; false when a stop dropped it.
    bool RunOnUi(const std::function<void()>& task);

private:
    friend class TWorkerRegistry;
    void Main(std::stop_token stop);

    TDispatcher& dispatcher_;
    // Made fresh by Start() before the thread exists, so the thread never reads `thread_` while
    // Start() is still assigning it.
    std::stop_source stop_;
    std::jthread thread_;
    std::mutex waitMutex_;
    std::condition_variable_any waitCv_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> result_{false};
    TWorkerRegistry* registry_ = nullptr;
    std::vector<TWorker*> followers_; // under waitMutex_
};

// The workers of the running program, so that closing it stops and joins every one of them before
// the store they use goes away. A worker leaves the registry when it is destroyed; a registry that
// goes first stops its workers and lets them go. Used on the user-interface thread, which also owns
// the workers.
class TWorkerRegistry {
public:
    TWorkerRegistry() = default;
    ~TWorkerRegistry();
    TWorkerRegistry(const TWorkerRegistry&) = delete;
    TWorkerRegistry& operator=(const TWorkerRegistry&) = delete;

    // A worker is in at most one registry; adding it again moves it here.
    void Add(TWorker& worker);
    void Remove(TWorker& worker);
    // Asks every worker to stop, then joins each one: a worker waiting for the user-interface thread
    // gives up its report, so this never waits on a report that cannot run.
    void StopAll();
    std::size_t Count() const;

private:
    mutable std::mutex mutex_;
    std::vector<TWorker*> workers_;
};

} // namespace vr
