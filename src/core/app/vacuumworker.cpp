#include "app/vacuumworker.h"

#include "app/vrapp.h"
#include "store/dbaccess.h"

namespace vr {

bool TVacuumWorker::Execute() {
    error_.clear();
    if (app_.Vacuum()) {
        // The store keeps a write-ahead log: the compacted pages reach the file, and its size shows the
        // gain, once the log is folded back in.
        app_.Connection()->Select("pragma wal_checkpoint(TRUNCATE)");
        return true;
    }
    error_ = app_.Connection() ? app_.Connection()->LastError() : "the store is not open";
    return false;
}

} // namespace vr
