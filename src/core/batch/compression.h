#pragma once
// How hard the archiver packs a 7z batch: one of the fixed levels the user picks, or 自动, which looks at
// small samples of the chosen files, measures how well and how fast each level packs them, and takes the
// level whose packing plus sending ends first at the link's rate. The volumes are 7z volumes at any
// level; the receiving side needs nothing to know which one was used.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vr {

// The archiver's level (-mx<level>) of every fixed choice; 自动 is this value instead.
inline constexpr int CompressionAuto = -1;
// Today's level, the one every batch was packed with before the choice existed.
inline constexpr int CompressionNormal = 5;
// The log line's word: "压缩: 快速".
inline constexpr const char* rs_compression = "压缩";

struct TCompressionOption {
    const char* caption; // as the window lists it
    const char* word;    // as the command line takes it
    int level;           // -mx<level>, or CompressionAuto
};
// 自动, 不压缩, 快速, 标准, 最大: the window's order; the first is the default.
const std::vector<TCompressionOption>& CompressionOptions();
// The caption of a level ("标准" for 5); "-mx<level>" for a level the list does not hold.
std::string CompressionCaption(int level);
// The level of a command-line word (auto, store, fast, normal, max) or of a caption; false when unknown.
bool CompressionFromWord(const std::string& word, int& level);

// The link rate 自动 assumes before the send queue has sent anything: attachment bytes per second.
inline constexpr double DefaultLinkRate = 1000000;

// What the samples showed for one archiver level.
struct TLevelSample {
    int level = 0;
    double ratio = 1;      // packed bytes per source byte
    double cpuPerByte = 0; // processor seconds per source byte of the measuring library
};

// The estimate for one level over the whole batch.
struct TLevelEstimate {
    int level = 0;
    double volumeBytes = 0;
    double packSeconds = 0;
    double sendSeconds = 0;
    double Total() const { return packSeconds + sendSeconds; }
};

struct TCompressionChoice {
    int level = CompressionNormal;
    std::int64_t sourceBytes = 0;
    std::int64_t sampleBytes = 0; // bytes read for the samples
    double savingFast = 0;        // share the samples shrink at 快速
    double compressedShare = 0;   // share of the samples that were compressed already
    double linkRate = DefaultLinkRate;
    bool defaultRate = true;               // no send was recorded yet
    double seconds = 0;                    // what the choice itself took
    std::vector<TLevelEstimate> estimates; // 不压缩, 快速, 标准, 最大

    // "压缩: 快速 (样本可压缩 3%, ...)": what was chosen and why, for the batch's log.
    std::string LogLine() const;
};

// The estimate of every level from the samples' figures, and the level that ends first. Levels without
// figures are left out; storing (level 0) is always estimated. Pure arithmetic, so tests feed it figures.
void EstimateLevels(const std::vector<TLevelSample>& samples, std::int64_t sourceBytes, double linkRate,
                    TCompressionChoice& choice);

// True when a file's first bytes show a format whose content is compressed already (photos, videos,
// music, archives, compressed streams); only the content counts, never the name.
bool IsCompressedFormat(const std::string& head);

// 自动's choice for a 7z batch of these folders (all their files) and files: samples of at most a few
// hundred KiB spread over the data by position, packed at each level by liblzma. `linkRate` is the send
// queue's recent rate, nothing before the first send. A stop request ends it early with today's level.
TCompressionChoice ChooseCompression(const std::vector<std::string>& folders,
                                     const std::vector<std::string>& files, std::optional<double> linkRate,
                                     std::stop_token stop = {});

} // namespace vr
