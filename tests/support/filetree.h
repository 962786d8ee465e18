#pragma once
// Trees of files for round-trip tests: made from a table of entries, and compared entry by entry.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace vr::test {

struct TTreeFile {
    std::string path;      // relative, '/' between folders
    std::size_t size = 0;  // random bytes of this length (seeded by the path) unless `text` is set
    std::string text;      // the content when not empty
    std::time_t mtime = 0; // 0: leave as made
};

// Writes the files under `root` (folders made as needed).
void MakeTree(const std::filesystem::path& root, const std::vector<TTreeFile>& files);

// Every difference between the two trees, one line each: missing or extra entries, kinds, contents
// and, with `compareTimes`, modification times of files further apart than `slackSeconds`.
std::vector<std::string> CompareTrees(const std::filesystem::path& expected,
                                      const std::filesystem::path& actual, bool compareTimes,
                                      int slackSeconds = 2);

// The modification time of a file as POSIX time.
std::time_t FileTime(const std::filesystem::path& path);
void SetFileTime(const std::filesystem::path& path, std::time_t t);

} // namespace vr::test
