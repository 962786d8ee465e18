// Packing 50 MiB with the archiver runner against running the archiver alone with the same
// arguments and its output thrown away, in the same run: "pack ratio=<alone / ours>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "batch/zunprocesstalk.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void MakeData(const fs::path& dir) {
    fs::create_directories(dir);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::ofstream bin(dir / "random.bin", std::ios::binary);
    for (int i = 0; i < 45; ++i) {
        for (auto& w : block)
            w = rng();
        bin.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    std::ofstream text(dir / "notes.txt", std::ios::binary);
    const std::size_t textBytes = 5u << 20;
    for (std::size_t n = 0, i = 0; n < textBytes; ++i) {
        const std::string line = "line " + std::to_string(i) + " of an ordinary text, number " +
                                 std::to_string(i * 7919 % 100003) + "\n";
        text << line;
        n += line.size();
    }
}

// The archiver on its own: same arguments, output to /dev/null, only the exit status looked at.
int RunAlone(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Processor seconds (user and system) of `who` (RUSAGE_SELF: this process).
double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    char tmpl[] = "/tmp/vostrel-bench-archiver-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    const fs::path out = root / "out";
    MakeData(root / "src");

    const vr::TArchiverCommand cmd = vr::BuildPackCommand(vr::FindArchiver(""), 1048576, out.string(),
                                                          "attach.7z", {(root / "src").string()}, {});
    const int rounds = 7;
    std::vector<double> ours, alone, runnerCpu;
    std::size_t lines = 0;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        // Alternate who goes first, so that neither always meets a warm or a cold cache.
        for (int k = 0; k < 2 && ok; ++k) {
            const bool runOurs = (r + k) % 2 == 0;
            fs::remove_all(out);
            fs::create_directories(out);
            const double cpu0 = CpuSeconds(RUSAGE_SELF);
            const auto t0 = Clock::now();
            int status;
            if (runOurs) {
                lines = 0;
                status = vr::RunArchiver(cmd, [&](const std::string&) { ++lines; });
            } else {
                status = RunAlone(cmd.args);
            }
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            (runOurs ? ours : alone).push_back(s);
            if (runOurs)
                runnerCpu.push_back(CpuSeconds(RUSAGE_SELF) - cpu0);
            ok = status == 0;
        }
    }
    fs::remove_all(root);
    if (!ok) {
        std::fprintf(stderr, "the archiver failed: %s\n", cmd.text.c_str());
        return 1;
    }
    // Neighbouring runs meet the same load on the machine, so each round gives one ratio and the
    // headline is their median; a burst of load elsewhere spoils one round, not the result.
    std::vector<double> ratios;
    double sumOurs = 0, sumAlone = 0;
    for (int r = 0; r < rounds; ++r) {
        ratios.push_back(alone[r] / ours[r]);
        sumOurs += ours[r];
        sumAlone += alone[r];
    }
    std::printf("pack ratio=%.3f\n", Median(ratios));
    std::printf(
        "  50 MiB, %d rounds: ours %.3f s, 7za alone %.3f s in total (total ratio %.3f), fastest ours "
        "%.3f s, alone %.3f s; %zu lines read per run\n",
        rounds, sumOurs, sumAlone, sumAlone / sumOurs, *std::min_element(ours.begin(), ours.end()),
        *std::min_element(alone.begin(), alone.end()), lines);
    // What the runner itself costs, which the clock cannot show on a busy machine: its own processor
    // time while the archiver works.
    std::printf("  runner's own processor time: %.1f ms per run (median)\n", Median(runnerCpu) * 1000);
    return 0;
}
