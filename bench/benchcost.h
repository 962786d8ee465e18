#pragma once
// What the network benchmarks share: wall and CPU time of our code and of a program run (curl, 7za,
// our command), and the report line "<name> ratio=<curl's time / ours>" with the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace vr::bench {

struct TCost {
    double wall = 0, cpu = 0; // seconds
};

inline double CpuOf(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs `f` (which returns false on failure) in this process; all its threads count for the CPU time.
template <class F> TCost Ours(F&& f) {
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
        std::fprintf(stderr, "our client failed\n");
        std::exit(1);
    }
    const auto t1 = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &b);
    return {std::chrono::duration<double>(t1 - t0).count(), CpuOf(b) - CpuOf(a)};
}

// Runs a program (args[0], looked up on PATH) to its end; a failure ends the benchmark. With `output`
// set, standard output and error go to that file, which is shown when the program fails.
inline TCost Spawn(const std::vector<std::string>& args, const std::string& output = "") {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        std::fprintf(stderr, "cannot run %s\n", args[0].c_str());
        std::exit(1);
    }
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    const auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        if (!output.empty()) {
            std::ifstream in(output);
            std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        }
        std::exit(1);
    }
    return {std::chrono::duration<double>(t1 - t0).count(), CpuOf(r)};
}

inline TCost Curl(const std::vector<std::string>& args) {
    return Spawn(args);
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void Report(const char* name, const std::vector<TCost>& ours, const std::vector<TCost>& curl,
                   double mb) {
    std::vector<double> ow, oc, cw, cc;
    for (const auto& c : ours) {
        ow.push_back(c.wall);
        oc.push_back(c.cpu);
    }
    for (const auto& c : curl) {
        cw.push_back(c.wall);
        cc.push_back(c.cpu);
    }
    const double w1 = Median(ow), w2 = Median(cw), c1 = Median(oc), c2 = Median(cc);
    std::printf("%s ratio=%.2f\n", name, w2 / w1);
    std::printf("%s-cpu ratio=%.2f\n", name, c1 > 0 ? c2 / c1 : 0.0);
    std::printf(
        "  %s: ours %.1f ms (%.1f MB/s, cpu %.1f ms), curl %.1f ms (%.1f MB/s, cpu %.1f ms), median of %zu\n",
        name, w1 * 1e3, mb / w1, c1 * 1e3, w2 * 1e3, mb / w2, c2 * 1e3, ours.size());
}

inline double MedianWall(const std::vector<TCost>& costs) {
    std::vector<double> v;
    for (const auto& c : costs)
        v.push_back(c.wall);
    return Median(v);
}

// "<name> ratio=<the peer's wall time / ours>" for runs whose peer is a whole program, so that only the
// wall time compares.
inline void ReportWall(const char* name, const std::vector<TCost>& ours, const std::vector<TCost>& peer,
                       double mb) {
    const double o = MedianWall(ours), p = MedianWall(peer);
    std::printf("%s ratio=%.2f\n  %s: ours %.2f s (%.2f MB/s), peer %.2f s (%.2f MB/s), median of %zu\n",
                name, p / o, name, o, mb / o, p, mb / p, ours.size());
    std::fflush(stdout);
}

} // namespace vr::bench
