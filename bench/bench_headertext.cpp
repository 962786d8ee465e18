// Header text: decoding encoded words in several charsets, and encoding subjects, ours against GMime
// doing the same work in the same run. Prints "<name> ratio=<GMime's time / ours>" per comparison
// (above 1.0: we are faster), then the figures.
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mail/headertext.h"

using Clock = std::chrono::steady_clock;

namespace {

// Every time printed is the fastest of 7 rounds, and one round goes 20000 times through a whole
// list. With the 8 entries of kEncoded that makes 160000 decoded texts per round.
constexpr int kRounds = 7;
constexpr int kLoops = 20000;

// The second and seventh entries are folded: a newline and a space stand between two encoded
// words. RFC 2047 drops such white space on decoding, so the two words must join without a gap.
// The last entry has nothing to decode and times the plain path.
const std::vector<std::string> kEncoded = {
    "=?utf-8?b?5oql5ZGKIDIwMjQgZmluYWwuN3ouMDAxIHdpdGggw7xu?=",
    "Re: [1/3] =?utf-8?b?5oql5ZGKIDIwMjQgZmluYWwuN3ouMDAxIHdpdGggw7xu?=\n =?utf-8?q?icode?=",
    "=?gbk?b?1tDOxLi9vP7D+7PGsuLK1Lex83c=?=",
    "=?gb2312?q?=D6=D0=CE=C4=B8=BD=BC=FE=C3=FB=B3=C6=B2=E2=CA=D4?=",
    "=?big5?b?wWPF6aSkpOW2bKXz?=",
    "=?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?=",
    "=?utf-8?b?6L+Z5piv5LiA5Liq5b6I6ZW/55qE5Li76aKY77yM55So5p2l5rWL6K+V5oqY6KGM?=\n "
    "=?utf-8?b?5ZCO55qE57yW56CB6K+N5piv5ZCm6IO95aSf6KKr5q2j56Gu5Zyw6Kej56CB5Zue?=",
    "Plain ASCII subject without any encoded word at all",
};

const std::vector<std::string> kPlain = {
    "[1/3] 报告 2024 final.7z.001",
    "这是一个很长的主题，用来测试折行后的编码词是否能够被正确地解码回来。",
    "Grüße aus Köln: Urlaubsfotos (Teil 2/5)",
    "Plain ASCII subject without specials",
};

// Keeps the minimum, since other load on the machine can make a round slower but hardly faster.
// The start value of 1e300 lets the first round replace it.
double BestMs(const std::function<std::size_t()>& work) {
    double best = 1e300;
    std::size_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = Clock::now();
        sink += work();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Using the sum keeps the compiler from discarding the work as unused. Each round adds a
    // multiple of 20000, so the sum is not 42 and nothing is printed.
    if (sink == 42)
        std::puts("");
    return best;
}

// Both times cover the same number of texts, so their quotient is the speed ratio: ours 50 ms
// against 100 ms prints 2.00.
void Report(const char* name, double ours, double peer, std::size_t items) {
    std::printf("%s ratio=%.2f\n", name, peer / ours);
    std::printf("  ours %.1f ms, GMime %.1f ms for %zu texts\n", ours, peer, items);
}

} // namespace

int main() {
    g_mime_init();
    GMimeParserOptions* parseOptions = g_mime_parser_options_get_default();
    GMimeFormatOptions* formatOptions = g_mime_format_options_get_default();

    // Both sides must agree on the text before their speed means anything.
    for (const auto& e : kEncoded) {
        char* peer = g_mime_utils_header_decode_text(parseOptions, e.c_str());
        // The comparison is by content, and a mismatch prints a note without stopping the run.
        if (vr::DecodeHeaderText(e) != peer)
            std::printf("  note: texts differ for %s\n", e.c_str());
        g_free(peer);
    }

    const double oursDecode = BestMs([] {
        std::size_t n = 0;
        for (int i = 0; i < kLoops; ++i)
            for (const auto& e : kEncoded)
                n += vr::DecodeHeaderText(e).size();
        return n;
    });
    const double peerDecode = BestMs([&] {
        std::size_t n = 0;
        for (int i = 0; i < kLoops; ++i)
            for (const auto& e : kEncoded) {
                char* s = g_mime_utils_header_decode_text(parseOptions, e.c_str());
                // GMime returns a C string, so its length has to be counted here. That scan and
                // the g_free are part of the peer's time.
                n += std::char_traits<char>::length(s);
                g_free(s);
            }
        return n;
    });
    Report("headertext_decode", oursDecode, peerDecode, kLoops * kEncoded.size());

    const double oursEncode = BestMs([] {
        std::size_t n = 0;
        for (int i = 0; i < kLoops; ++i)
            for (const auto& p : kPlain)
                n += vr::EncodeHeaderText(p).size();
        return n;
    });
    const double peerEncode = BestMs([&] {
        std::size_t n = 0;
        for (int i = 0; i < kLoops; ++i)
            for (const auto& p : kPlain) {
                char* s = g_mime_utils_header_encode_text(formatOptions, p.c_str(), "utf-8");
                n += std::char_traits<char>::length(s);
                g_free(s);
            }
        return n;
    });
    Report("headertext_encode", oursEncode, peerEncode, kLoops * kPlain.size());

    g_mime_shutdown();
    return 0;
}
