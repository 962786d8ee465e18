#pragma once
// What the configuration view shows about the store: the SQLite library's version and the file size.
#include <cstdint>
#include <string>

namespace vr {

// "SQLite: 3.40.1 [1]": the library's version and its thread-safety mode.
std::string SqliteVersionText();
// Size of a file in bytes; -1 when it cannot be read.
std::int64_t StoreFileSize(const std::string& path);

} // namespace vr
