#pragma once
// Helpers shared by the tests: temporary folders and fresh stores made from db/schema.sql.
#include <filesystem>
#include <memory>
#include <string>

namespace vr {
class TDbConnection;
}

namespace vr::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::filesystem::path SourceDir();
std::filesystem::path ProgramHome(); // the built program folder (build/vostrel)
std::filesystem::path SchemaPath();

// Writes a new store file from db/schema.sql at `path` (its folder is created).
void MakeStoreFile(const std::filesystem::path& path);
// A new store file in `dir` and an open connection to it.
std::unique_ptr<TDbConnection> MakeStore(const std::filesystem::path& dir);

std::string ReadFile(const std::filesystem::path& path);
// `n` bytes from a generator seeded with `seed`: the same bytes for the same seed.
std::string RandomBytes(std::size_t n, unsigned seed);

// Runs a shell command line and returns its exit status (-1 when it did not exit normally) and what it
// wrote on standard output (add " 2>&1" to the command to get standard error too).
struct TRun {
    int status = -1;
    std::string output;
};
TRun RunCommand(const std::string& cmd);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Reads `json` with Python's json module (status 1 when it is not valid JSON) and prints the value of
// the Python expression `expression` over it (`d` is the document) as UTF-8 text with a line end.
TRun JsonQuery(const std::string& json, const std::string& expression);

} // namespace vr::test
