#pragma once
// The test login of the new-batch window on a worker, so the window stays responsive while the mail
// server is asked. Its progress lines go to the log handler, its result to the done handler.
#include <cstdint>
#include <string>

#include "base/worker.h"
#include "mail/mailendpoints.h"

namespace vr {

class TVerifySenderThread : public TWorker {
public:
    TVerifySenderThread(TDispatcher& ui, TMailEndpoints endpoints, std::string sender, std::string password);
    ~TVerifySenderThread() override;

    // The server's answer after a refused or failed login (read once the done handler ran).
    const std::string& Error() const { return error_; }
    // The SIZE limit the server announced, 0 for none (read once the done handler ran).
    std::int64_t ServerLimit() const { return serverLimit_; }

protected:
    bool Execute() override;

private:
    TMailEndpoints endpoints_;
    std::string sender_;
    std::string password_;
    std::string error_;
    std::int64_t serverLimit_ = 0;
};

} // namespace vr
