#include "store/storeinfo.h"

#include <filesystem>
#include <sqlite3.h>

namespace vr {

std::string SqliteVersionText() {
    return std::string("SQLite: ") + sqlite3_libversion() + " [" + std::to_string(sqlite3_threadsafe()) + "]";
}

std::int64_t StoreFileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

} // namespace vr
