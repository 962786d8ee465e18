#pragma once
// Source files for the benchmarks that pack and send: random bytes the archiver cannot shrink, and
// ordinary text lines it can.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vr::bench {

inline void WriteRandom(const std::filesystem::path& file, std::size_t bytes, std::mt19937_64& rng) {
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < bytes; n += block.size() * 8) {
        for (auto& w : block)
            w = rng();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(bytes - n, block.size() * 8)));
    }
}

inline void WriteText(const std::filesystem::path& file, std::size_t bytes) {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0, i = 0; n < bytes; ++i) {
        const std::string line = "line " + std::to_string(i) + " of an ordinary text, number " +
                                 std::to_string(i * 7919 % 100003) + "\n";
        out << line;
        n += line.size();
    }
}

} // namespace vr::bench
