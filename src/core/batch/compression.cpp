#include "batch/compression.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/vr_const.h"

namespace vr {

namespace {

// Source bytes per second the archiver reads and writes as volumes, whatever the level.
constexpr double ArchiverCopyRate = 200e6;

// The archiver's processor seconds per byte against liblzma's on the samples, by level, as measured on
// random and on text data (the geometric mean of both): 7-Zip's encoder works on the whole stream with
// its full dictionary, the samples are short.
struct TLevelWork {
    int level;
    double work;
};
constexpr TLevelWork ArchiverWork[] = {{1, 0.9}, {5, 1.5}, {9, 2.0}};

// The archiver keeps two threads busy at every compressing level.
double ArchiverThreads() {
    return std::clamp(static_cast<double>(std::thread::hardware_concurrency()), 1.0, 2.0);
}

std::string Megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
    return text;
}

std::string Percent(double share) {
    return std::to_string(static_cast<int>(std::clamp(share, 0.0, 1.0) * 100 + 0.5)) + "%";
}

} // namespace

const std::vector<TCompressionOption>& CompressionOptions() {
    static const std::vector<TCompressionOption> options = {{"自动", "auto", CompressionAuto},
                                                            {"不压缩", "store", 0},
                                                            {"快速", "fast", 1},
                                                            {"标准", "normal", CompressionNormal},
                                                            {"最大", "max", 9}};
    return options;
}

std::string CompressionCaption(int level) {
    for (const TCompressionOption& o : CompressionOptions())
        if (o.level == level)
            return o.caption;
    return "-mx" + std::to_string(level);
}

bool CompressionFromWord(const std::string& word, int& level) {
    for (const TCompressionOption& o : CompressionOptions())
        if (word == o.word || word == o.caption) {
            level = o.level;
            return true;
        }
    return false;
}

void EstimateLevels(const std::vector<TLevelSample>& samples, std::int64_t sourceBytes, double linkRate,
                    TCompressionChoice& choice) {
    const double bytes = static_cast<double>(sourceBytes);
    const double rate = linkRate > 0 ? linkRate : DefaultLinkRate;
    choice.sourceBytes = sourceBytes;
    choice.linkRate = rate;
    choice.estimates.clear();
    auto add = [&](int level, double ratio, double computeSeconds) {
        TLevelEstimate e;
        e.level = level;
        e.volumeBytes = bytes * ratio;
        e.packSeconds = bytes / ArchiverCopyRate + computeSeconds;
        e.sendSeconds = e.volumeBytes / rate;
        choice.estimates.push_back(e);
    };
    add(0, 1.0, 0);
    for (const TLevelWork& w : ArchiverWork) {
        const auto s = std::find_if(samples.begin(), samples.end(),
                                    [&](const TLevelSample& x) { return x.level == w.level; });
        if (s != samples.end())
            add(w.level, std::min(s->ratio, 1.0), bytes * s->cpuPerByte * w.work / ArchiverThreads());
        if (s != samples.end() && s->level == 1)
            choice.savingFast = 1.0 - std::min(s->ratio, 1.0);
    }
    // The first of equal ones: the lighter level, which also leaves the processor free sooner.
    const auto best = std::min_element(
        choice.estimates.begin(), choice.estimates.end(),
        [](const TLevelEstimate& a, const TLevelEstimate& b) { return a.Total() < b.Total(); });
    choice.level = best->level;
}

std::string TCompressionChoice::LogLine() const {
    std::string line = std::string(rs_compression) + Sep + CompressionCaption(level) + " (";
    if (estimates.size() <= 1)
        return line + "没有可读的样本)";
    line += "样本可压缩 " + Percent(savingFast) + ", 已压缩的数据 " + Percent(compressedShare) +
            ", 发送速率 " + Megabytes(linkRate) + "/s" + (defaultRate ? " (默认)" : "") +
            "; 预计 体积 打包+发送:";
    const char* sep = " ";
    for (const TLevelEstimate& e : estimates) {
        line += sep + CompressionCaption(e.level) + " " + Megabytes(e.volumeBytes) + " " +
                Seconds(e.packSeconds) + "+" + Seconds(e.sendSeconds);
        sep = ", ";
    }
    char cost[64];
    std::snprintf(cost, sizeof cost, "; 样本 %lld KiB, 用时 %.2f s)",
                  static_cast<long long>(sampleBytes / 1024), seconds);
    return line + cost;
}

} // namespace vr
