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

} // namespace vr
