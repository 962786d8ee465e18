// Preparing a batch against doing its file work alone, in the same run:
// - "prepare-7z": 200 MiB of mixed files (half text, half random) packed into 5M volumes, against the
//   same 7za command alone;
// - "prepare-copy": 50 files of 4 MiB sent as they are in one mail, against cp --preserve=timestamps.
// Each prints "<name> ratio=<peer's time / ours>" (median of the rounds' ratios) and the figures.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/vr_const.h"
#include "batch/newbatch.h"
#include "batch/zunprocesstalk.h"
#include "benchfiles.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"

using vr::bench::WriteRandom;
using vr::bench::WriteText;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times the preparing of a batch by TNewBatch against a plain shell command that does the same
// file work, once for packing into volumes and once for copying. The context class gives the batch
// a fresh database and folders below one temporary root, with no-op display calls. Batch fills in
// the request, and Compare runs both sides in turn through Seconds, calling a clean-up before each
// run. main makes the root first, since the context opens its database there, and deletes each
// input set after its comparison.
class TBenchContext : public vr::TStoreContext {
public:
    // `root` must exist already. The schema is run over a plain SQLite handle, which is closed
    // before TDbConnection opens the same file, so the connection starts on a database with its
    // tables in place.
    TBenchContext(const fs::path& root) : root_(root) {
        const fs::path file = root / "vostrel.db";
        std::ifstream schema(fs::path(VOSTREL_SOURCE_DIR) / "db" / "schema.sql");
        std::stringstream text;
        text << schema.rdbuf();
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db_ = std::make_unique<vr::TDbConnection>(file.string());
    }
    vr::TDbConnection* Connection() const override { return db_.get(); }
    std::string OutboxFolder() const override { return (root_ / "outbox").string() + "/"; }
    std::string InboxFolder() const override { return (root_ / "inbox").string() + "/"; }
    std::string ArchiverPath() const override { return ""; } // 7za from PATH, as the peer runs it
    vr::TMailEndpoints Endpoints() const override { return {}; }
    std::string CipherKey() const override { return vr::DefaultCipherKey; }
    void RefreshViews() const override {}
    void ShowStatusText(const std::string&) const override {}

private:
    fs::path root_;
    std::unique_ptr<vr::TDbConnection> db_;
};

double Seconds(const std::function<bool()>& run, bool& ok) {
    const auto t0 = Clock::now();
    // run() stands left of && so that it is called even when `ok` is already false. A failure
    // sticks: later successes can't set `ok` back to true.
    ok = run() && ok;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy because it sorts, and needs at least one value. For an even count it gives the
// upper of the middle two: 1, 2, 3, 4 gives v[2] = 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The batch keeps a pointer to `app`, which must outlive it. The volume size, 5 * 1024 * 1024
// bytes, has to match the one in the peer's pack command for a fair comparison.
vr::TNewBatch Batch(const TBenchContext& app, int mode, const std::vector<std::string>& folders,
                    const std::vector<std::string>& files) {
    vr::TNewBatch b;
    b.store = &app;
    b.packMode = mode;
    b.volumeSize = 5242880;
    b.recipients = {"to@example.org"};
    b.recipientText = "to@example.org";
    b.subject = "bench";
    b.sender = "from@example.org";
    b.password = "secret";
    b.folders = folders;
    b.files = files;
    return b;
}

// Runs ours and the peer `rounds` times each, alternating who goes first; prints the line.
void Compare(const char* name, int rounds, const std::string& what, const std::function<bool()>& ours,
             const std::function<bool()>& peer, const std::function<void()>& clean) {
    std::vector<double> ratios, oursTimes, peerTimes;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        double o = 0, p = 0;
        for (int k = 0; k < 2; ++k) {
            clean();
            // Round 0 runs ours and then the peer, round 1 the peer and then ours, so neither side
            // gains each time from files the other has just brought into the cache. clean() runs
            // outside the timing.
            if ((r + k) % 2 == 0)
                o = Seconds(ours, ok);
            else
                p = Seconds(peer, ok);
        }
        oursTimes.push_back(o);
        peerTimes.push_back(p);
        // Above 1 means ours was faster: 3 s for the peer against 2 s for ours gives 1.5. The
        // printed ratio is the median of these, which can differ from the quotient of the two
        // median times.
        ratios.push_back(p / o);
    }
    clean();
    if (!ok) {
        std::printf("%s failed\n", name);
        return;
    }
    std::printf("%s ratio=%.3f\n  %s, %d rounds: ours median %.3f s, peer median %.3f s\n", name,
                Median(ratios), what.c_str(), rounds, Median(oursTimes), Median(peerTimes));
    std::fflush(stdout);
}

} // namespace

int main() {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vostrel-bench-prepare-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    TBenchContext app(root);
    std::mt19937_64 rng(11);
    const auto lineCount = [](const std::string&) {};
    // Removes what either side wrote, so that each run starts without earlier output, and makes
    // the peer's folder anew because cp needs an existing target.
    const auto cleanOutbox = [&] {
        fs::remove_all(root / "outbox");
        fs::remove_all(root / "peer");
        fs::create_directories(root / "peer");
    };

    // 200 MiB: 100 MiB of text and 100 MiB of random bytes in ten files.
    const fs::path mixed = root / "mixed";
    fs::create_directories(mixed);
    // Five pairs of 20 MiB files: 5 * (20 + 20) = 200 MiB.
    for (int i = 0; i < 5; ++i) {
        WriteText(mixed / ("text" + std::to_string(i) + ".txt"), 20u << 20);
        WriteRandom(mixed / ("random" + std::to_string(i) + ".bin"), 20u << 20, rng);
    }
    Compare(
        "prepare-7z", 3, "200 MiB, half text, half random, 5M volumes",
        [&] {
            vr::TNewBatch b = Batch(app, vr::PackSevenZipVolumes, {mixed.string()}, {});
            // The mail count is checked too, so a run that prepared nothing isn't timed as a
            // success.
            return b.Run(lineCount) && b.mailCount > 0;
        },
        [&] {
            const vr::TArchiverCommand c = vr::BuildPackCommand(
                vr::FindArchiver(""), 5242880, (root / "peer").string(), "attach.7z", {mixed.string()}, {});
            std::string line;
            // Each argument is put in single quotes for the shell, which works as long as none
            // contains a single quote itself.
            for (const auto& a : c.args)
                line += "'" + a + "' ";
            return std::system((line + ">/dev/null 2>&1").c_str()) == 0;
        },
        cleanOutbox);
    fs::remove_all(mixed);

    const fs::path loose = root / "loose";
    fs::create_directories(loose);
    std::vector<std::string> files;
    for (int i = 0; i < 50; ++i) {
        files.push_back((loose / ("file" + std::to_string(i) + ".bin")).string());
        WriteRandom(files.back(), 4u << 20, rng);
    }
    Compare(
        "prepare-copy", 7, "50 files of 4 MiB in one mail",
        [&] {
            vr::TNewBatch b = Batch(app, vr::PackAllFilesOneMail, {}, files);
            // All 50 files must end up in one mail; any other count fails the comparison.
            return b.Run(lineCount) && b.mailCount == 1;
        },
        [&] {
            // The path with * stays unquoted so that the shell expands it to the 50 files.
            return std::system(
                       ("cp --preserve=timestamps " + (loose / "*").string() + " " + (root / "peer").string())
                           .c_str()) == 0;
        },
        cleanOutbox);
    // `app` still has its database open here; on Linux an open file can be removed.
    fs::remove_all(root);
    return 0;
}
