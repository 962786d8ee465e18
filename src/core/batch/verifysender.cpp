/*
 * Runs VerifySender on the worker with login data the object owns, leaving error text and size
 * limit in members.
 */
#include "batch/verifysender.h"

#include "batch/newbatch.h"

namespace vr {

TVerifySenderThread::TVerifySenderThread(TDispatcher& ui, TMailEndpoints endpoints, std::string sender,
                                         std::string password)
    : TWorker(ui), endpoints_(std::move(endpoints)), sender_(std::move(sender)),
      password_(std::move(password)) {}

TVerifySenderThread::~TVerifySenderThread() {
    // Execute uses this class's members, which are destroyed before the base destructor runs, so
    // the wait belongs here.
    StopAndWait();
}

bool TVerifySenderThread::Execute() {
    return VerifySender(
        endpoints_, sender_, password_, error_, [this](const std::string& line) { Log(line); }, StopToken(),
        &serverLimit_);
}

} // namespace vr
