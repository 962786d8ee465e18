#include "testsupport.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include "store/dbaccess.h"

namespace fs = std::filesystem;

namespace vr::test {

TTempDir::TTempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("vostrel-test-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TTempDir::~TTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path SourceDir() {
    return VOSTREL_SOURCE_DIR;
}
fs::path ProgramHome() {
    return VOSTREL_HOME;
}
fs::path SchemaPath() {
    return SourceDir() / "db" / "schema.sql";
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

TRun RunCommand(const std::string& cmd) {
    TRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TRun JsonQuery(const std::string& json, const std::string& expression) {
    TTempDir dir;
    WriteFile(dir / "doc.json", json);
    WriteFile(dir / "query.py", "import json, sys\n"
                                "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                "sys.stdout.buffer.write((str(" +
                                    expression + ") + '\\n').encode('utf-8'))\n");
    return RunCommand("python3 '" + (dir / "query.py").string() + "' '" + (dir / "doc.json").string() + "'");
}

void MakeStoreFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    const std::string schema = ReadFile(SchemaPath());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create " + path.string());
    char* err = nullptr;
    const int rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("schema failed: " + msg);
}

std::unique_ptr<TDbConnection> MakeStore(const fs::path& dir) {
    const fs::path file = dir / "db" / "vostrel.db";
    MakeStoreFile(file);
    return std::make_unique<TDbConnection>(file.string());
}

} // namespace vr::test
