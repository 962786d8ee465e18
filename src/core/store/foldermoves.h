#pragma once
// Folder moves of whole batches that work on the store context alone, so that the workers below the
// application context can use them.
#include <cstdint>

namespace vr {

class TStoreContext;

// Deletes the batch's trashed mails and their attachment rows; when nothing of the batch is left, also
// its row and its working folders; then asks the views to reload. Store errors raise TDbError, and the
// remaining steps are not run.
void PurgeBatch(const TStoreContext& app, std::int64_t batchId);

} // namespace vr
