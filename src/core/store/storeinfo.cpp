#include "store/storeinfo.h"

#include <filesystem>
#include <sqlite3.h>

#include "store/dbaccess.h"

namespace vr {

std::string SqliteVersionText() {
    return std::string("SQLite: ") + sqlite3_libversion() + " [" + std::to_string(sqlite3_threadsafe()) + "]";
}

std::int64_t StoreFileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return -1;
    const auto log = std::filesystem::file_size(path + "-wal", ec);
    return static_cast<std::int64_t>(size) + (ec ? 0 : static_cast<std::int64_t>(log));
}

void FoldWriteAheadLog(TDbConnection& db) {
    db.Select("pragma wal_checkpoint(TRUNCATE)");
}

} // namespace vr
