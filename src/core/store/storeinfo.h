#pragma once
// What the configuration view shows about the store: the SQLite library's version and the store's size.
#include <cstdint>
#include <string>

namespace vr {

class TDbConnection;

// "SQLite: 3.40.1 [1]": the library's version and its thread-safety mode.
std::string SqliteVersionText();
// Bytes the store at `path` takes: its file and its write-ahead log beside it ("-wal"), which holds
// the changes not yet folded into the file; -1 when the file cannot be read.
std::int64_t StoreFileSize(const std::string& path);
// Folds the write-ahead log into the store file and empties it, so that a compacted store's file shows
// its new size. Nothing happens while another connection still reads from the log.
void FoldWriteAheadLog(TDbConnection& db);

} // namespace vr
