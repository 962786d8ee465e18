#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeserver.h"
#include "net/socketworker.h"

namespace vr {

using test::TFakeConnection;
using test::TFakeServer;

namespace {

// Connects and waits for a line the server never sends; only a cancel or the time limit ends it.
class TWaitingWorker : public TSocketWorker {
public:
    TWaitingWorker(TDispatcher& ui, bool hold)
        : TSocketWorker(ui, TSocketEvent::ReadCount, {"resolving", "connected", "error", "cancel"}),
          hold_(hold) {}
    ~TWaitingWorker() override { StopAndWait(); }

    std::string port;
    int readError = 0;

protected:
    bool Execute() override {
        sock_.OnStatus = [this](TBlockSocket& s, TSocketEvent r, const std::string& v) {
            OnSocketStatus(s, r, v);
        };
        sock_.OnAfterConnect = [this](TBlockSocket& s) { OnAfterConnect(s, "fake"); };
        sock_.OnHeartbeat = [this](TBlockSocket& s) { OnHeartbeat(s); };
        if (!sock_.Connect("127.0.0.1", port))
            return false;
        sock_.ReadLine(hold_ ? 1500 : 60000);
        readError = sock_.LastError();
        return true;
    }
    bool StopAllowed() override { return !hold_; }

private:
    bool hold_;
    TBlockSocket sock_;
};

} // namespace

// A cancel reaches the socket through the heartbeat and is told once; the error of the wait it ends is
// not logged. A worker that holds the stop lets the wait run to its own end.
TEST(SocketWorker, ACancelEndsTheWaitUnlessHeld) {
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        TFakeServer server([](TFakeConnection& c) { c.ReadLine(); });
        TLoopDispatcher ui;
        TWaitingWorker worker(ui, hold);
        worker.port = server.PortText();
        std::vector<std::string> log;
        worker.Handlers.onLog = [&](const std::string& line) {
            log.push_back(line);
            if (line.starts_with("connected"))
                worker.Cancel();
        };
        ASSERT_TRUE(worker.Start());
        ui.RunUntil([&] { return !worker.Running(); });
        worker.Wait();
        EXPECT_TRUE(worker.Result());
        EXPECT_EQ(worker.readError, hold ? SockErrTimeout : SockErrAborted);
        const std::vector<std::string> expected = {
            "resolving:   127.0.0.1", "connected:   fake(127.0.0.1:" + server.PortText() + ")", "cancel"};
        EXPECT_EQ(log, expected);
    }
}

} // namespace vr
