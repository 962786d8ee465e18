/*
 * Runs the built vostrel-cli as an archiver through RunArchiver, packs a folder, extracts it again
 * and compares the content. Cli collects the exit status and the output lines, and the tests check
 * both, for failing calls too.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "batch/zunprocesstalk.h"
#include "testsupport.h"

namespace vr {
namespace {

namespace fs = std::filesystem;

struct TCliRun {
    int status = -1;
    std::vector<std::string> lines;
};

TCliRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), (test::ProgramHome() / "vostrel-cli").string());
    TCliRun r;
    r.status = RunArchiver(TArchiverCommand{"", args}, [&](const std::string& l) { r.lines.push_back(l); });
    return r;
}

bool Has(const TCliRun& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

TEST(CliArchiver, PackThenExtract) {
    test::TTempDir dir;
    const std::string data(700000, 'q');
    // The space, the non-ASCII letters and the $1 would be altered if the path went through a
    // shell unquoted on its way.
    test::WriteFile(dir / "in" / "文件 $1.txt", data);
    const TCliRun pack = Cli({"pack", (dir / "batch").string(), "460800", (dir / "in").string()});
    EXPECT_EQ(pack.status, 0) << ::testing::PrintToString(pack.lines);
    EXPECT_TRUE(Has(pack, "7zip Exit code: 0"));
    EXPECT_TRUE(fs::exists(dir / "batch" / "attach.7z.001"));

    // The first volume alone is named, and the output folder need not exist yet.
    const TCliRun extract =
        Cli({"extract", (dir / "batch" / "attach.7z.001").string(), (dir / "out").string()});
    EXPECT_EQ(extract.status, 0) << ::testing::PrintToString(extract.lines);
    EXPECT_EQ(test::ReadFile(dir / "out" / "in" / "文件 $1.txt"), data);

    const TCliRun missing = Cli({"pack", (dir / "batch2").string(), "460800", (dir / "nothing").string()});
    // A source that does not exist ends with status 1, a volume size of 0 with status 2.
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(Has(missing, "7zip Exit code: 0"));
    EXPECT_EQ(Cli({"pack", (dir / "b").string(), "0", (dir / "in").string()}).status, 2);
}

} // namespace
} // namespace vr
