#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/worker.h"
#include "testworker.h"

using namespace vr;
using namespace std::chrono;

using vr::test::TTestWorker;

TEST(Worker, ReportsRunOnTheUiThreadInOrderAndDoneCarriesTheResult) {
    TLoopDispatcher ui;
    TTestWorker worker(ui);
    std::vector<std::string> seen;
    bool done = false, result = false;
    const auto uiThread = std::this_thread::get_id();
    worker.Handlers.onStatus = [&](const std::string& s) {
        EXPECT_EQ(std::this_thread::get_id(), uiThread);
        seen.push_back("status " + s);
    };
    worker.Handlers.onLog = [&](const std::string& s) { seen.push_back("log " + s); };
    worker.Handlers.onDone = [&](bool r) {
        EXPECT_EQ(std::this_thread::get_id(), uiThread);
        done = true;
        result = r;
    };
    worker.work = [](TTestWorker& w) {
        w.ReportStatus("R");
        w.Log("one");
        w.Log("subject\nforged entry"); // one entry, whatever a mail or server put in it
        w.ReportStatus("T");
        return true;
    };
    ASSERT_TRUE(worker.Start());
    ui.RunUntil([&] { return done; });
    worker.Wait();
    EXPECT_TRUE(result);
    EXPECT_TRUE(worker.Result());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"status R", "log one", "log subject\\nforged entry", "status T"}));
}

TEST(Worker, StopEndsALongPauseAtOnce) {
    TLoopDispatcher ui;
    TTestWorker worker(ui);
    std::atomic<bool> pauseResult{true};
    worker.work = [&](TTestWorker& w) {
        pauseResult = w.Pause(600000);
        return false;
    };
    worker.Start();
    std::this_thread::sleep_for(milliseconds(50));
    const auto start = steady_clock::now();
    worker.StopAndWait();
    EXPECT_FALSE(pauseResult);
    EXPECT_LT(steady_clock::now() - start, seconds(10)); // far below the pause, loose for a busy machine
}

// A cancel ends a long pause as a stop does, but the worker's reports still run: it says how it ended.
TEST(Worker, CancelEndsAPauseAndKeepsTheReports) {
    TLoopDispatcher ui;
    TTestWorker worker(ui);
    std::vector<std::string> seen;
    worker.Handlers.onLog = [&](const std::string& s) { seen.push_back(s); };
    worker.work = [](TTestWorker& w) {
        const bool paused = w.Pause(600000);
        w.Log(paused ? "slept" : "cancelled");
        return w.Cancelled();
    };
    ASSERT_TRUE(worker.Start());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(worker.Cancelled());
    const auto start = steady_clock::now();
    worker.Cancel();
    ui.RunUntil([&] { return !worker.Running(); });
    worker.Wait();
    ui.RunPending();
    EXPECT_LT(steady_clock::now() - start, seconds(10)); // far below the pause, loose for a busy machine
    EXPECT_TRUE(worker.Result());
    EXPECT_EQ(seen, (std::vector<std::string>{"cancelled"}));
    // A new start is not cancelled by the last one's cancel.
    worker.work = [](TTestWorker& w) { return !w.Cancelled(); };
    ASSERT_TRUE(worker.Start());
    ui.RunUntil([&] { return !worker.Running(); });
    worker.Wait();
    EXPECT_TRUE(worker.Result());
}

// A loop that waits for the end sees it when it comes, with or without a done report, not one time
// slice later.
TEST(Worker, AWaitingLoopSeesTheEndAtOnce) {
    for (const bool withDone : {false, true}) {
        SCOPED_TRACE(withDone ? "with a done report" : "without");
        TLoopDispatcher ui;
        TTestWorker worker(ui);
        if (withDone)
            worker.Handlers.onDone = [](bool) {};
        worker.work = [](TTestWorker&) { return true; };
        const auto start = steady_clock::now();
        ASSERT_TRUE(worker.Start());
        ui.RunUntil([&] { return !worker.Running(); }, 60000);
        worker.Wait();
        EXPECT_LT(steady_clock::now() - start, seconds(30)); // the slice is a minute
    }
}

// The owner joins its worker from the user-interface thread while the worker waits for that thread:
// the stop drops the waiting report instead of deadlocking, and the dropped report never runs.
TEST(Worker, JoiningFromTheUiThreadWhileTheWorkerWaitsForItDoesNotDeadlock) {
    TLoopDispatcher ui;
    TTestWorker worker(ui);
    std::atomic<bool> waiting{false};
    bool ran = false;
    worker.Handlers.onLog = [&](const std::string&) { ran = true; };
    worker.work = [&](TTestWorker& w) {
        waiting = true;
        return w.Log("never shown");
    };
    worker.Start();
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(20));
    worker.StopAndWait(); // the UI thread runs no tasks meanwhile
    ui.RunPending();      // the dropped report is skipped even if it is still queued
    EXPECT_FALSE(ran);
    EXPECT_FALSE(worker.Result());
}

TEST(Worker, AnExceptionOnTheUiThreadReachesTheWorker) {
    TLoopDispatcher ui;
    TTestWorker worker(ui);
    std::string caught;
    bool done = false;
    worker.Handlers.onDone = [&](bool) { done = true; };
    worker.work = [&](TTestWorker& w) {
        try {
            w.RunOnUi([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        return true;
    };
    worker.Start();
    ui.RunUntil([&] { return done; });
    EXPECT_EQ(caught, "refused");
}

// A stop asked right after the start reaches the thread however early it comes: the thread never
// waits on a stop token other than the one the stop request sets.
TEST(Worker, AStopRightAfterTheStartIsNeverLost) {
    TLoopDispatcher ui;
    for (int i = 0; i < 300; ++i) {
        TTestWorker worker(ui);
        worker.work = [](TTestWorker& self) { return !self.WaitFor([] { return false; }, -1); };
        ASSERT_TRUE(worker.Start());
        worker.StopAndWait();
        ASSERT_TRUE(worker.Result()) << i;
    }
}

// A call split in two: the worker goes on while its task runs on the user-interface thread, collects
// the task's exception, and a stop drops a task that has not begun.
TEST(UiTask, RunsOnTheUiThreadWhileTheWorkerGoesOn) {
    TLoopDispatcher ui;
    TTestWorker worker(ui);
    const auto uiThread = std::this_thread::get_id();
    std::atomic<bool> wentOn{false};
    bool ranOnUi = false, done = false;
    std::string caught;
    worker.Handlers.onDone = [&](bool) { done = true; };
    worker.work = [&](TTestWorker& w) {
        TUiTask task(w.Dispatcher(), [&] {
            while (!wentOn) // the worker got past the hand-over before the task ended
                std::this_thread::yield();
            ranOnUi = std::this_thread::get_id() == uiThread;
        });
        wentOn = true;
        EXPECT_TRUE(task.Collect());
        EXPECT_FALSE(task.Pending());
        TUiTask failing(w.Dispatcher(), [] { throw std::runtime_error("refused"); });
        try {
            failing.Collect();
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        return true;
    };
    worker.Start();
    ui.RunUntil([&] { return done; });
    EXPECT_TRUE(ranOnUi);
    EXPECT_EQ(caught, "refused");

    bool ran = false;
    std::stop_source stop;
    std::thread other([&] {
        TUiTask task(ui, [&] { ran = true; });
        stop.request_stop();
        EXPECT_FALSE(task.Collect(stop.get_token()));
    });
    other.join();
    ui.RunPending();
    EXPECT_FALSE(ran);
}

TEST(WorkerRegistry, StopsEveryWorkerAndForgetsTheOnesThatGo) {
    TLoopDispatcher ui;
    auto first = std::make_unique<TTestWorker>(ui);
    auto second = std::make_unique<TTestWorker>(ui);
    {
        TWorkerRegistry registry;
        for (auto* w : {first.get(), second.get()}) {
            w->work = [](TTestWorker& self) { return !self.WaitFor([] { return false; }, -1); };
            registry.Add(*w);
            ASSERT_TRUE(w->Start());
        }
        EXPECT_EQ(registry.Count(), 2u);
        first.reset(); // a worker that goes leaves the registry
        EXPECT_EQ(registry.Count(), 1u);
        registry.StopAll();
        EXPECT_FALSE(second->Running());
        EXPECT_TRUE(second->Result());
    }
    // The registry went first: the worker no longer refers to it.
    second.reset();
}
