#pragma once
#include <cstdint>
#include <vector>

namespace vr {

class TDbConnection;

struct TFolderCount {
    int folderId = 0;
    std::int64_t batches = 0;
    std::int64_t mails = 0;
};

// Batches and mails in each local folder (10, 11, 30, 31, 50, in this order); false when the store
// cannot be read.
bool CountLocalFolders(TDbConnection& db, std::vector<TFolderCount>& out);

} // namespace vr
