// Packing with 自动 against today's command, in the same run: three data sets, each packed by 7za at
// level 5 alone and by `vostrel-cli new` on 自动 (the choice, the archiver, the rows), alternating who
// goes first, volumes of 5M:
// - random: 100 MiB of random bytes (10 files), like photos, videos and archives;
// - mixed: 100 MiB, half text, half random (the set of bench/run.sh roundtrip);
// - text: 50 MiB of text lines (5 files), at the default link rate (a fresh store has sent nothing).
// Prints "pack-<set> ratio=<level 5's time / ours>" (medians of BENCH_ROUNDS rounds, 3 unless set), both
// volume sizes, the choice, and what the choice itself cost against the pack time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/vr_const.h"
#include "batch/compression.h"
#include "batch/zunprocesstalk.h"
#include "benchcost.h"
#include "benchfiles.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace {

using namespace vr;
using namespace vr::bench;
namespace fs = std::filesystem;

constexpr std::int64_t VolumeSize = 5242880;

std::int64_t FolderBytes(const fs::path& folder) {
    std::int64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            total += static_cast<std::int64_t>(e.file_size());
    return total;
}

// The line of the log that begins with `prefix`, without it.
std::string LogLine(const fs::path& log, const std::string& prefix) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return "";
}

struct TSet {
    const char* name;
    fs::path folder;
    double mb = 0;
};

struct TRound {
    TCost ours, peer;
    std::int64_t oursBytes = 0, peerBytes = 0;
    std::string choice;
};

TRound PackBoth(const TSet& set, const fs::path& work, bool oursFirst) {
    TRound r;
    const fs::path log = work / "log.txt";
    auto ours = [&] {
        const fs::path home = work / "ours";
        test::MakeStore(home);
        fs::copy_file(test::ProgramHome() / "vostrel-cli", home / "vostrel-cli");
        r.ours = Spawn({(home / "vostrel-cli").string(), "new", "--from", "a@example.org", "--to",
                        "b@example.org", "--subject", "pack", "--volume", "5M", "--password-env",
                        "VOSTREL_BENCH_PASSWORD", set.folder.string()},
                       log.string());
        r.oursBytes = FolderBytes(home / "working" / "outbox");
        r.choice = LogLine(log, "压缩: ");
        fs::remove_all(home);
    };
    auto peer = [&] {
        const fs::path out = work / "peer";
        fs::create_directories(out);
        const auto pack =
            BuildPackCommand("7za", VolumeSize, out.string(), ArchiveBaseName, {set.folder.string()}, {});
        r.peer = Spawn(pack.args, log.string());
        r.peerBytes = FolderBytes(out);
        fs::remove_all(out);
    };
    if (oursFirst) {
        ours();
        peer();
    } else {
        peer();
        ours();
    }
    return r;
}

double MedianWall(const std::vector<TRound>& rounds, TCost TRound::*side) {
    std::vector<double> v;
    for (const auto& r : rounds)
        v.push_back((r.*side).wall);
    return Median(v);
}

} // namespace

int main() {
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
    setenv("VOSTREL_BENCH_PASSWORD", "bench", 1);
    test::TTempDir dir;
    std::mt19937_64 rng(5);
    const TSet sets[] = {{"random", dir / "random", 100.0 * 1048576 / 1e6},
                         {"mixed", dir / "mixed", 100.0 * 1048576 / 1e6},
                         {"text", dir / "text", 50.0 * 1048576 / 1e6}};
    fs::create_directories(sets[0].folder / "files");
    for (int i = 0; i < 10; ++i)
        WriteRandom(sets[0].folder / "files" / ("random" + std::to_string(i) + ".bin"), 10u << 20, rng);
    // The files of bench/run.sh roundtrip.
    std::mt19937_64 same(5);
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(sets[1].folder / "files");
        WriteText(sets[1].folder / "files" / ("text" + std::to_string(i) + ".txt"), 10u << 20);
        WriteRandom(sets[1].folder / "files" / ("random" + std::to_string(i) + ".bin"), 10u << 20, same);
    }
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(sets[2].folder / "files");
        WriteText(sets[2].folder / "files" / ("text" + std::to_string(i) + ".txt"), 10u << 20);
    }
    std::printf("7za at level 5 alone against vostrel-cli new on 自动, volumes of 5M, %d rounds\n", rounds);
    std::fflush(stdout);

    for (const TSet& set : sets) {
        std::vector<TRound> done;
        for (int round = 0; round < rounds; ++round) {
            const fs::path work = dir / "work";
            fs::create_directories(work);
            done.push_back(PackBoth(set, work, round % 2 == 0));
            fs::remove_all(work);
            std::printf("  %s round %d: level 5 %.2f s, 自动 %.2f s\n", set.name, round + 1,
                        done.back().peer.wall, done.back().ours.wall);
            std::fflush(stdout);
        }
        // The choice alone, in this process, three times: what it costs against the packing.
        std::vector<double> decisions;
        for (int i = 0; i < 3; ++i)
            decisions.push_back(ChooseCompression({set.folder.string()}, {}, std::nullopt).seconds);
        const double ours = MedianWall(done, &TRound::ours), peer = MedianWall(done, &TRound::peer);
        const double decision = Median(decisions);
        const TRound& last = done.back();
        std::printf("pack-%s ratio=%.2f\n", set.name, peer / ours);
        std::printf("  pack-%s: level 5 %.2f s (%.1f MB/s), 自动 %.2f s (%.1f MB/s), median of %zu\n",
                    set.name, peer, set.mb / peer, ours, set.mb / ours, done.size());
        std::printf("  pack-%s: volumes level 5 %lld bytes, 自动 %lld bytes (%.3f times level 5's)\n",
                    set.name, static_cast<long long>(last.peerBytes), static_cast<long long>(last.oursBytes),
                    static_cast<double>(last.oursBytes) / static_cast<double>(last.peerBytes));
        std::printf("  pack-%s: the choice took %.0f ms: %.2f%% of level 5's pack, %.1f%% of ours\n",
                    set.name, decision * 1e3, 100 * decision / peer, 100 * decision / ours);
        std::printf("  pack-%s: 压缩: %s\n", set.name, last.choice.c_str());
        std::fflush(stdout);
    }
    return 0;
}
