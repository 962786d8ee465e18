#pragma once
// Compacts the store on a worker thread, so the window stays responsive while a large file is rewritten.
#include <string>

#include "base/worker.h"

namespace vr {

class TVRAPP;

class TVacuumWorker : public TWorker {
public:
    TVacuumWorker(TDispatcher& dispatcher, TVRAPP& app) : TWorker(dispatcher), app_(app) {}
    ~TVacuumWorker() override { StopAndWait(); }
    // Why the last run failed; read after the done handler.
    const std::string& Error() const { return error_; }

protected:
    bool Execute() override;

private:
    TVRAPP& app_;
    std::string error_;
};

} // namespace vr
