#pragma once
// A worker whose work is a callable of the test, with the protected steps of the base opened up.
#include <functional>

#include "base/worker.h"

namespace vr::test {

class TTestWorker : public TWorker {
public:
    using TWorker::TWorker;
    ~TTestWorker() override { StopAndWait(); }
    std::function<bool(TTestWorker&)> work;
    using TWorker::Log;
    using TWorker::Pause;
    using TWorker::ReportStatus;
    using TWorker::RunOnUi;
    using TWorker::StopToken;
    using TWorker::WaitFor;

protected:
    bool Execute() override { return work(*this); }
};

} // namespace vr::test
