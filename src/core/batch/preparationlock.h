#pragma once
// While a batch is prepared, its maker holds the lock of the file <outbox>/<id>.lock, so a batch whose
// lock can be taken has no preparation running any more, in this program or in another on the same
// store.
#include <cstdint>
#include <string>

#include "base/filelock.h"

namespace vr {

using TPreparationLock = TFileLock;

// The lock file of a batch; `outboxFolder` ends with a separator.
std::string PreparationLockPath(const std::string& outboxFolder, std::int64_t batchId);

} // namespace vr
