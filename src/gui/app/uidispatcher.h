#pragma once
// The workers' dispatcher in the desktop program: their reports run on the application's thread
// through its event loop.
#include "base/worker.h"

namespace vr {

class TUiDispatcher : public TDispatcher {
public:
    // Needs the application object; tasks posted after it is gone are dropped by Qt.
    void Post(std::function<void()> task) override;
    bool OnUiThread() const override;
};

// Joins a worker that was asked to stop while its last reports (a cancel line, the status "T") still
// run on this thread: the window keeps painting, the user's clicks and keys wait until it has ended.
void WaitWhileReporting(TWorker& worker);

} // namespace vr
