// 自动's measurements: samples spread over the chosen files, recognised by their content or packed by
// liblzma with the settings of each archiver level.
#include <fcntl.h>
#include <lzma.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "batch/compression.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

// 16 samples of 16 KiB: 256 KiB read in all, whatever the size of the batch.
constexpr std::size_t SampleCount = 16;
constexpr std::size_t SampleBytes = 16 * 1024;
// A sample whose first 4 KiB shrink by less than 2 % at 快速 is taken as incompressible: the levels are
// measured on one such sample only, for their speed.
constexpr std::size_t ProbeBytes = 4 * 1024;
constexpr double IncompressibleRatio = 0.98;

struct TSource {
    std::string path;
    std::int64_t size = 0;
    std::int64_t start = 0; // position of its first byte in all the data
};

struct TSample {
    std::string bytes;
    bool compressed = false; // recognised by content, or found incompressible at 快速
    std::map<int, TLevelSample> measured;
};

// The files 7-Zip will pack, in the order it gets them: folders (all their files) first, then files.
std::vector<TSource> ListSources(const std::vector<std::string>& folders,
                                 const std::vector<std::string>& files, std::stop_token stop) {
    std::vector<TSource> sources;
    std::int64_t at = 0;
    auto add = [&](const fs::path& path) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec || size == 0)
            return;
        sources.push_back({path.string(), static_cast<std::int64_t>(size), at});
        at += static_cast<std::int64_t>(size);
    };
    for (const std::string& folder : folders) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
            if (it->is_regular_file(ec))
                add(it->path());
        }
    }
    for (const std::string& file : files)
        add(file);
    return sources;
}

// `length` bytes of `path` from `offset`; fewer at its end, nothing when it cannot be read.
std::string ReadAt(const std::string& path, std::int64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset) + got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// liblzma with the settings 7-Zip gives its level: 快速 a fast hash-chain search, 标准 and 最大 the
// binary-tree search with the normal parser, 最大 with longer matches and deeper searches. The
// dictionary only needs to cover the sample.
lzma_options_lzma LevelOptions(int level) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, static_cast<std::uint32_t>(std::min(level, 9)));
    o.dict_size = 64 * 1024;
    o.lc = 3;
    o.lp = 0;
    o.pb = 2;
    const bool fast = level < 5;
    o.mode = fast ? LZMA_MODE_FAST : LZMA_MODE_NORMAL;
    o.mf = fast ? LZMA_MF_HC4 : LZMA_MF_BT4;
    o.nice_len = level < 7 ? 32 : 64;
    o.depth = (16 + o.nice_len / 2) >> (fast ? 1 : 0);
    return o;
}

// The sample packed at `level`: its ratio and liblzma's processor time per byte.
TLevelSample Measure(const std::string& bytes, int level) {
    lzma_options_lzma options = LevelOptions(level);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(lzma_stream_buffer_bound(bytes.size()), '\0');
    std::size_t written = 0;
    const double t0 = ThreadCpuSeconds();
    const lzma_ret r = lzma_raw_buffer_encode(
        filters, nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
        reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size());
    const double cpu = ThreadCpuSeconds() - t0;
    const double n = static_cast<double>(bytes.size());
    // A sample liblzma refuses counts as incompressible.
    return {level, r == LZMA_OK ? static_cast<double>(written) / n : 1.0, cpu / n};
}

constexpr int MeasuredLevels[] = {1, 5, 9};

} // namespace

bool IsCompressedFormat(const std::string& head) {
    struct TMagic {
        std::size_t offset;
        std::string_view bytes;
    };
    using namespace std::string_view_literals;
    static const TMagic magics[] = {
        {0, "\xFF\xD8\xFF"sv},       // JPEG
        {0, "\x89PNG\r\n\x1A\n"sv},  // PNG
        {0, "GIF8"sv},               // GIF
        {8, "WEBP"sv},               // WebP (RIFF)
        {8, "AVI "sv},               // AVI (RIFF)
        {4, "ftyp"sv},               // MP4, MOV, M4A, HEIC, AVIF, 3GP
        {0, "\x1A\x45\xDF\xA3"sv},   // Matroska, WebM
        {0, "ID3"sv},                // MP3 with tags
        {0, "OggS"sv},               // Ogg
        {0, "fLaC"sv},               // FLAC
        {0, "PK\x03\x04"sv},         // ZIP and its kin (docx, xlsx, odt, jar, apk, epub)
        {0, "7z\xBC\xAF\x27\x1C"sv}, // 7z
        {0, "Rar!\x1A\x07"sv},       // RAR
        {0, "\x1F\x8B"sv},           // gzip
        {0, "BZh"sv},                // bzip2
        {0, "\xFD"
            "7zXZ\x00"sv},                       // xz
        {0, "\x28\xB5\x2F\xFD"sv},               // zstd
        {0, "\x04\x22\x4D\x18"sv},               // LZ4
        {0, "wOF2"sv},                           // WOFF2
        {0, "MSCF"sv},                           // Cabinet
        {0, "\x00\x00\x00\x0CjP  \r\n\x87\n"sv}, // JPEG 2000
    };
    for (const TMagic& m : magics)
        if (head.size() >= m.offset + m.bytes.size() && head.compare(m.offset, m.bytes.size(), m.bytes) == 0)
            return true;
    // MPEG audio without tags: a frame of layer III (MP3) or an AAC stream's header.
    static const unsigned char frames[] = {0xFB, 0xFA, 0xF3, 0xF2, 0xE3, 0xE2, 0xF1, 0xF9};
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
           std::find(std::begin(frames), std::end(frames), static_cast<unsigned char>(head[1])) !=
               std::end(frames);
}

TCompressionChoice ChooseCompression(const std::vector<std::string>& folders,
                                     const std::vector<std::string>& files, std::optional<double> linkRate,
                                     std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    TCompressionChoice choice;
    choice.defaultRate = !linkRate || !(*linkRate > 0);
    const std::vector<TSource> sources = ListSources(folders, files, stop);
    const std::int64_t total = sources.empty() ? 0 : sources.back().start + sources.back().size;

    // Samples at evenly spread positions of all the data, so each stands for the same share of it.
    std::vector<TSample> samples;
    std::map<std::size_t, bool> recognised; // by source index
    for (std::size_t k = 0; total > 0 && k < SampleCount && !stop.stop_requested(); ++k) {
        const auto at =
            static_cast<std::int64_t>((2 * k + 1) * static_cast<double>(total) / (2 * SampleCount));
        const auto it = std::upper_bound(sources.begin(), sources.end(), at,
                                         [](std::int64_t v, const TSource& s) { return v < s.start; }) -
                        1;
        const auto index = static_cast<std::size_t>(it - sources.begin());
        if (!recognised.contains(index))
            recognised[index] = IsCompressedFormat(ReadAt(it->path, 0, 16));
        const std::int64_t room =
            std::max<std::int64_t>(it->size - static_cast<std::int64_t>(SampleBytes), 0);
        const std::int64_t from = std::clamp<std::int64_t>(at - it->start - SampleBytes / 2, 0, room);
        TSample s;
        s.bytes = ReadAt(it->path, from, SampleBytes);
        s.compressed = recognised[index];
        if (!s.bytes.empty())
            samples.push_back(std::move(s));
    }

    // A short probe at 快速 on every sample not recognised; all levels on those that shrink.
    TSample* incompressible = nullptr;
    for (TSample& s : samples) {
        if (stop.stop_requested())
            break;
        if (!s.compressed)
            s.compressed = Measure(s.bytes.substr(0, ProbeBytes), 1).ratio >= IncompressibleRatio;
        if (s.compressed) {
            if (!incompressible)
                incompressible = &s;
            continue;
        }
        for (int level : MeasuredLevels)
            s.measured[level] = Measure(s.bytes, level);
    }
    // Incompressible data costs the archiver time too: one such sample gives the speed of each level.
    if (incompressible)
        for (int level : MeasuredLevels)
            incompressible->measured[level] = Measure(incompressible->bytes, level);

    std::vector<TLevelSample> figures;
    if (!samples.empty() && !stop.stop_requested()) {
        for (int level : MeasuredLevels) {
            TLevelSample f{level, 0, 0};
            for (const TSample& s : samples) {
                const TLevelSample& m =
                    s.compressed ? incompressible->measured.at(level) : s.measured.at(level);
                f.ratio += s.compressed ? 1.0 : m.ratio;
                f.cpuPerByte += m.cpuPerByte;
            }
            f.ratio /= static_cast<double>(samples.size());
            f.cpuPerByte /= static_cast<double>(samples.size());
            figures.push_back(f);
        }
        for (const TSample& s : samples) {
            choice.sampleBytes += static_cast<std::int64_t>(s.bytes.size());
            choice.compressedShare += s.compressed ? 1.0 / static_cast<double>(samples.size()) : 0.0;
        }
    }
    if (figures.empty()) {
        // Nothing could be measured: today's level.
        choice.sourceBytes = total;
        choice.level = CompressionNormal;
        choice.estimates.clear();
    } else {
        EstimateLevels(figures, total, choice.defaultRate ? DefaultLinkRate : *linkRate, choice);
    }
    choice.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return choice;
}

} // namespace vr
