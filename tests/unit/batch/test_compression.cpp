/*
 * Checks how a compression level is chosen, either from a word or by weighing packing time against
 * sending time. EstimateLevels gets fixed samples, so its choice can be checked exactly.
 * ChooseCompression measures real files in a temporary folder, where speeds vary with the machine,
 * so several of its checks are bounds or tolerances. IsCompressedFormat is tested apart, on the
 * first bytes of files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "batch/compression.h"
#include "testsupport.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// Ordinary text lines, as people keep them.
std::string Text(std::size_t bytes) {
    // The multiplier scatters the numbers, so lines differ while their words repeat: the text
    // packs well, and is the same on each run. The final resize may cut the last line short.
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += "line " + std::to_string(i) + " of an ordinary text, number " +
                std::to_string(i * 7919 % 100003) + "\n";
    text.resize(bytes);
    return text;
}

} // namespace

TEST(Compression, WordsCaptionsAndLevels) {
    // The Chinese captions are accepted as well as the English words.
    struct Case {
        const char* word;
        int level;
    } cases[] = {{"auto", CompressionAuto}, {"store", 0}, {"fast", 1}, {"normal", 5}, {"max", 9},
                 {"自动", CompressionAuto}, {"快速", 1}};
    for (const Case& c : cases) {
        // 42 is no valid level, so it shows whether the call wrote its result; below it shows that
        // a failed call leaves the variable alone.
        int level = 42;
        EXPECT_TRUE(CompressionFromWord(c.word, level)) << c.word;
        EXPECT_EQ(level, c.level) << c.word;
    }
    int level = 42;
    EXPECT_FALSE(CompressionFromWord("ultra", level));
    EXPECT_FALSE(CompressionFromWord("", level));
    EXPECT_EQ(level, 42);
    EXPECT_EQ(CompressionOptions().front().level, CompressionAuto); // the default comes first
    EXPECT_EQ(CompressionCaption(0), "不压缩");
    EXPECT_EQ(CompressionCaption(5), "标准");
    EXPECT_EQ(CompressionCaption(9), "最大");
}

TEST(Compression, TheLevelThatPacksAndSendsSoonestWins) {
    // Figures like those of liblzma on random data and on text.
    const std::vector<TLevelSample> random = {{1, 1.0, 1.6e-7}, {5, 1.0, 1.8e-7}, {9, 1.0, 1.8e-7}};
    // Each sample holds the level, the share of the size that is left, and the packing seconds per
    // byte.
    const std::vector<TLevelSample> text = {{1, 0.10, 4e-8}, {5, 0.07, 2e-7}, {9, 0.065, 2.3e-7}};
    // That is 104857600 bytes. For text at 20e3 bytes/s, level 1 takes about 4 s to pack and 524 s
    // to send, level 9 about 24 s and 341 s, so 9 wins. At 1e9 bytes/s sending everything unpacked
    // takes 0.1 s, less than any packing, so 0 wins.
    const std::int64_t bytes = 100 << 20;
    struct Case {
        const char* name;
        const std::vector<TLevelSample>& samples;
        double rate;
        int level;
    } cases[] = {
        {"random at the default rate", random, DefaultLinkRate, 0},
        {"random over a slow link", random, 10e3, 0},
        {"text at the default rate", text, DefaultLinkRate, 1},
        {"text over a slow link", text, 20e3, 9},
        {"text over a fast local link", text, 1e9, 0},
    };
    for (const Case& c : cases) {
        TCompressionChoice choice;
        EstimateLevels(c.samples, bytes, c.rate, choice);
        EXPECT_EQ(choice.level, c.level) << c.name;
        // Three samples give four estimates: level 0 is added in front, with the full size as its
        // volume.
        ASSERT_EQ(choice.estimates.size(), 4u) << c.name;
        EXPECT_EQ(choice.estimates[0].level, 0);
        EXPECT_DOUBLE_EQ(choice.estimates[0].volumeBytes, static_cast<double>(bytes));
        for (const TLevelEstimate& e : choice.estimates)
            EXPECT_LE(choice.estimates[0].packSeconds, e.packSeconds) << c.name << " " << e.level;
    }
    TCompressionChoice choice;
    EstimateLevels(text, bytes, DefaultLinkRate, choice);
    // Level 1 leaves 0.10 of the text, so it saves 0.9, shown as 90% in the log line.
    EXPECT_NEAR(choice.savingFast, 0.9, 1e-9);
    const std::string line = choice.LogLine();
    EXPECT_EQ(line.rfind("压缩: 快速 (样本可压缩 90%, ", 0), 0u) << line;
    EXPECT_NE(line.find("发送速率 1.0 MB/s (默认)"), std::string::npos) << line;
}

TEST(Compression, CompressedFormatsAreKnownByTheirContent) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes; as a C string the MP4 head would be empty. Some literals
    // are split because a hex escape would swallow a following hex digit, such as the f of ftyp.
    // WebP and WAV both start with RIFF and differ only from the ninth byte on.
    struct Case {
        const char* name;
        std::string head;
        bool compressed;
    } cases[] = {
        {"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, true},
        {"PNG", "\x89PNG\r\n\x1A\n\x00\x00"s, true},
        {"MP4",
         "\x00\x00\x00\x20"
         "ftypisom"s,
         true},
        {"HEIC",
         "\x00\x00\x00\x18"
         "ftypheic"s,
         true},
        {"WebP", "RIFF\x10\x00\x00\x00WEBPVP8 "s, true},
        {"ZIP (docx)", "PK\x03\x04\x14\x00"s, true},
        {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, true},
        {"gzip", "\x1F\x8B\x08\x00"s, true},
        {"xz",
         "\xFD"
         "7zXZ\x00\x00"s,
         true},
        {"zstd", "\x28\xB5\x2F\xFD"s, true},
        {"MP3 frame", "\xFF\xFB\x90\x64"s, true},
        {"WAV is raw sound", "RIFF\x10\x00\x00\x00WAVEfmt "s, false},
        {"text", "line 1 of a text"s, false},
        {"ELF program",
         "\x7F"
         "ELF\x02\x01\x01"s,
         false},
        {"a JPEG's start cut short", "\xFF\xD8"s, false},
        {"nothing", ""s, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsCompressedFormat(c.head), c.compressed) << c.name;
}

TEST(Compression, AutoMeasuresSamplesOfTheFiles) {
    TTempDir dir;
    WriteFile(dir / "random" / "a.bin", RandomBytes(3u << 20, 1));
    WriteFile(dir / "text" / "notes.txt", Text(3u << 20));
    WriteFile(dir / "mixed" / "notes.txt", Text(2u << 20));
    WriteFile(dir / "mixed" / "sub" / "b.bin", RandomBytes(2u << 20, 2));
    // A name says nothing: text named like a photo is text, a photo named like text is a photo.
    WriteFile(dir / "named" / "photo.jpg", Text(1u << 20));
    // These four bytes are the start of a JPEG, the same as in the table above.
    WriteFile(dir / "named" / "notes.txt", "\xFF\xD8\xFF\xE0" + RandomBytes(1u << 20, 3));
    const auto folder = [&](const char* name) { return std::vector<std::string>{(dir / name).string()}; };

    // Without a given rate the default one is used, and defaultRate records that.
    const TCompressionChoice random = ChooseCompression(folder("random"), {}, std::nullopt);
    EXPECT_LE(random.level, 1) << random.LogLine();
    EXPECT_EQ(random.sourceBytes, 3 << 20);
    EXPECT_DOUBLE_EQ(random.compressedShare, 1.0);
    EXPECT_TRUE(random.defaultRate);

    const TCompressionChoice text = ChooseCompression(folder("text"), {}, std::nullopt);
    EXPECT_GE(text.level, 1) << text.LogLine();
    EXPECT_GT(text.savingFast, 0.5) << text.LogLine();
    // Over a slow link the stronger levels pay.
    EXPECT_GE(ChooseCompression(folder("text"), {}, 5000.0).level, 5);

    const TCompressionChoice mixed = ChooseCompression(folder("mixed"), {}, std::nullopt);
    EXPECT_EQ(mixed.level, 1) << mixed.LogLine();
    // Half of the 4 MiB is random data; the tolerance is wide because the share comes from
    // samples.
    EXPECT_NEAR(mixed.compressedShare, 0.5, 0.15) << mixed.LogLine();
    EXPECT_EQ(mixed.sourceBytes, 4 << 20);
    // A few hundred KiB are read, never the whole data.
    EXPECT_GT(mixed.sampleBytes, 0);
    // At most 256 KiB of the 4 MiB is read, a sixteenth.
    EXPECT_LE(mixed.sampleBytes, 256 * 1024);

    const TCompressionChoice named = ChooseCompression(
        {}, {(dir / "named" / "photo.jpg").string(), (dir / "named" / "notes.txt").string()}, std::nullopt);
    EXPECT_NEAR(named.compressedShare, 0.5, 0.01) << named.LogLine();

    // Nothing to read: today's level, and a line that says so.
    const TCompressionChoice none = ChooseCompression({(dir / "gone").string()}, {}, std::nullopt);
    // With no sample there is nothing to weigh, so the choice falls back to the normal level
    // instead of failing.
    EXPECT_EQ(none.level, CompressionNormal);
    EXPECT_EQ(none.LogLine(), "压缩: 标准 (没有可读的样本)");
}

} // namespace vr::test
