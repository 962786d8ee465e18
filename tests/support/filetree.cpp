#include "filetree.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "testsupport.h"

namespace vr::test {

namespace fs = std::filesystem;

namespace {

// Relative path -> kind ('d' folder, 'f' file, 'o' other).
std::map<std::string, char> Entries(const fs::path& root) {
    std::map<std::string, char> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto s = e.symlink_status();
        out[fs::relative(e.path(), root).generic_string()] = fs::is_directory(s)      ? 'd'
                                                             : fs::is_regular_file(s) ? 'f'
                                                                                      : 'o';
    }
    return out;
}

} // namespace

void MakeTree(const fs::path& root, const std::vector<TTreeFile>& files) {
    fs::create_directories(root);
    for (const auto& f : files) {
        const fs::path path = root / fs::path(f.path);
        fs::create_directories(path.parent_path());
        WriteFile(path, f.text.empty()
                            ? RandomBytes(f.size, static_cast<unsigned>(std::hash<std::string>{}(f.path)))
                            : f.text);
        if (f.mtime != 0)
            SetFileTime(path, f.mtime);
    }
}

std::time_t FileTime(const fs::path& path) {
    const auto sys = fs::file_time_type::clock::to_sys(fs::last_write_time(path));
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

void SetFileTime(const fs::path& path, std::time_t t) {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

std::vector<std::string> CompareTrees(const fs::path& expected, const fs::path& actual, bool compareTimes,
                                      int slackSeconds) {
    std::vector<std::string> diffs;
    if (!fs::is_directory(actual))
        return {"no folder " + actual.string()};
    const auto want = Entries(expected);
    const auto got = Entries(actual);
    for (const auto& [name, kind] : want) {
        auto it = got.find(name);
        if (it == got.end()) {
            diffs.push_back("missing " + name);
            continue;
        }
        if (it->second != kind) {
            diffs.push_back("other kind " + name);
            continue;
        }
        if (kind != 'f')
            continue;
        if (ReadFile(expected / name) != ReadFile(actual / name))
            diffs.push_back("other content " + name);
        if (compareTimes && std::llabs(static_cast<long long>(FileTime(expected / name) -
                                                              FileTime(actual / name))) > slackSeconds)
            diffs.push_back("other time " + name);
    }
    for (const auto& [name, kind] : got)
        if (!want.count(name))
            diffs.push_back("extra " + name);
    return diffs;
}

} // namespace vr::test
