/*
 * Builds a lock path by plain concatenation: "/out/" and 12 give "/out/12.lock".
 */
#include "batch/preparationlock.h"

namespace vr {

std::string PreparationLockPath(const std::string& outboxFolder, std::int64_t batchId) {
    return outboxFolder + std::to_string(batchId) + ".lock";
}

} // namespace vr
