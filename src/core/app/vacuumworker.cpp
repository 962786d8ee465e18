#include "app/vacuumworker.h"

#include "app/vrapp.h"
#include "store/dbaccess.h"
#include "store/storeinfo.h"

namespace vr {

bool TVacuumWorker::Execute() {
    error_.clear();
    if (app_.Vacuum()) {
        // The store keeps a write-ahead log: the compacted pages reach the file, and its size shows the
        // gain, once the log is folded back in.
        FoldWriteAheadLog(*app_.Connection());
        return true;
    }
    error_ = app_.Connection() ? app_.Connection()->LastError() : "the store is not open";
    return false;
}

} // namespace vr
