#include "mail/mimecoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include "base/textutil.h"

namespace vr {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

// Two output characters for every 12 input bits: one table look-up per half of a 3-byte group.
constexpr std::array<std::uint16_t, 4096> MakePairTable() {
    std::array<std::uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i) {
        auto hi = static_cast<std::uint8_t>(kAlphabet[i >> 6]);
        auto lo = static_cast<std::uint8_t>(kAlphabet[i & 63]);
        // Stored in memory order: first character first.
        t[i] = static_cast<std::uint16_t>(hi | (lo << 8));
    }
    return t;
}
constexpr auto kPairs = MakePairTable();

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kInvalid;
    for (int i = 0; i < 64; ++i)
        t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    t['='] = kPad;
    return t;
}
constexpr auto kDecode = MakeDecodeTable();

// For the fast loop: the contribution of one character at position `slot` (0-3) of a group to the
// group's three bytes, already in memory order (first byte lowest), so that a group is four look-ups
// OR-ed together. Anything outside the alphabet, "=" included, sets a bit above the three bytes.
constexpr std::uint32_t kNotInGroup = 0x01000000;
constexpr std::array<std::uint32_t, 256> MakeSlotTable(int slot) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const std::uint8_t v = kDecode[static_cast<std::size_t>(c)];
        if (v >= 64) {
            t[static_cast<std::size_t>(c)] = kNotInGroup;
            continue;
        }
        const std::uint32_t bits = std::uint32_t(v) << (18 - 6 * slot);
        t[static_cast<std::size_t>(c)] =
            ((bits >> 16) & 0xFF) | (((bits >> 8) & 0xFF) << 8) | ((bits & 0xFF) << 16);
    }
    return t;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kSlots = {MakeSlotTable(0), MakeSlotTable(1),
                                                                  MakeSlotTable(2), MakeSlotTable(3)};

// Encodes `n` bytes (a multiple of 3) into 4/3 n characters at `w`.
inline char* EncodeTriples(const unsigned char* p, std::size_t n, char* w) {
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        std::memcpy(w, &kPairs[v >> 12], 2);
        std::memcpy(w + 2, &kPairs[v & 0xFFF], 2);
        w += 4;
    }
    return w;
}

// Encodes 6 bytes into 8 characters at `w` with one 8-byte load and one 8-byte store; reads 2 bytes
// past the group, which the caller guarantees are there.
inline void EncodeSix(const unsigned char* p, char* w) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    const std::uint64_t out =
        std::uint64_t(kPairs[(v >> 52) & 0xFFF]) | (std::uint64_t(kPairs[(v >> 40) & 0xFFF]) << 16) |
        (std::uint64_t(kPairs[(v >> 28) & 0xFFF]) << 32) | (std::uint64_t(kPairs[(v >> 16) & 0xFFF]) << 48);
    std::memcpy(w, &out, 8);
}

// Encodes the last 1 or 2 bytes with padding.
inline char* EncodeTail(const unsigned char* p, std::size_t n, char* w) {
    if (n == 0)
        return w;
    std::uint32_t v = std::uint32_t(p[0]) << 16;
    if (n == 2)
        v |= std::uint32_t(p[1]) << 8;
    w[0] = kAlphabet[(v >> 18) & 63];
    w[1] = kAlphabet[(v >> 12) & 63];
    w[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    w[3] = '=';
    return w + 4;
}

inline std::size_t EncodedSize(std::size_t n) {
    return (n + 2) / 3 * 4;
}

inline int HexValue(unsigned char c) {
    return HexDigitValue(static_cast<char>(c));
}

// Appends the decoded quoted-printable text of `s` (without any soft break) at `w`.
char* DecodeQpSpan(std::string_view s, char* w) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
        const char* stop = eq ? eq : end;
        std::memcpy(w, p, static_cast<std::size_t>(stop - p));
        w += stop - p;
        if (!eq)
            break;
        int hi = end - eq > 2 ? HexValue(static_cast<unsigned char>(eq[1])) : -1;
        int lo = hi >= 0 ? HexValue(static_cast<unsigned char>(eq[2])) : -1;
        if (lo >= 0) {
            *w++ = static_cast<char>((hi << 4) | lo);
            p = eq + 3;
        } else {
            *w++ = '=';
            p = eq + 1;
        }
    }
    return w;
}

// The first CR or LF in [p, end), or `end`: one pass over a line for both characters, sixteen bytes
// at a time where the processor allows.
const char* FindLineBreak(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (hits != 0)
            return p + std::countr_zero(static_cast<unsigned>(hits));
    }
#endif
    while (p < end && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

// Shared part of uudecode and xxdecode: `value` maps a character to its 6-bit value or -1.
template <typename F> bool DecodeSixBitLine(std::string_view line, std::string& out, F value) {
    if (line.empty() || StartsWithNoCase(line, "BEGIN ") || StartsWithNoCase(line, "END"))
        return false;
    int n = value(static_cast<unsigned char>(line[0]));
    if (n < 0)
        return false;
    std::size_t want = static_cast<std::size_t>(n);
    std::size_t i = 1;
    std::size_t done = 0;
    while (done < want && i < line.size()) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int c = i < line.size() ? value(static_cast<unsigned char>(line[i])) : 0;
            ++i;
            v = (v << 6) | static_cast<std::uint32_t>(c < 0 ? 0 : c);
        }
        for (int k = 0; k < 3 && done < want; ++k, ++done)
            out.push_back(static_cast<char>((v >> (16 - 8 * k)) & 0xFF));
    }
    return true;
}

struct TFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

} // namespace

void EncodeBase64(std::string_view data, std::string& out) {
    std::size_t old = out.size();
    out.resize(old + EncodedSize(data.size()));
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t whole = data.size() / 3 * 3;
    char* w = EncodeTriples(p, whole, out.data() + old);
    EncodeTail(p + whole, data.size() - whole, w);
}

std::string EncodeBase64(std::string_view data) {
    std::string out;
    EncodeBase64(data, out);
    return out;
}

void EncodeBase64Lines(std::string_view data, std::size_t groupBytes, TLines& lines) {
    if (groupBytes == 0 || groupBytes % 3 != 0)
        groupBytes = 54;
    lines.reserve(lines.size() + (data.size() + groupBytes - 1) / groupBytes);
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    // Encoded on the stack first: constructing the line from it is one copy, where a zero-filled line
    // would be written twice.
    std::string chunk(groupBytes / 3 * 4, '\0');
    while (left >= groupBytes) {
        EncodeTriples(p, groupBytes, chunk.data());
        lines.emplace_back(chunk);
        p += groupBytes;
        left -= groupBytes;
    }
    if (left > 0) {
        std::string& line = lines.emplace_back(EncodedSize(left), '\0');
        std::size_t whole = left / 3 * 3;
        EncodeTail(p + whole, left - whole, EncodeTriples(p, whole, line.data()));
    }
}

std::size_t Base64LinesSize(std::size_t n) {
    return EncodedSize(n) + (n + Base64LineBytes - 1) / Base64LineBytes * 2;
}

char* EncodeBase64LinesTo(std::string_view data, char* w) {
    static_assert(Base64LineBytes == 9 * 6);
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    // Whole lines in groups of six bytes; the last group of a line reads two bytes of the next one, so
    // this loop stops while two more bytes are there.
    while (left >= Base64LineBytes + 2) {
        for (int g = 0; g < 9; ++g)
            EncodeSix(p + 6 * g, w + 8 * g);
        std::memcpy(w + 72, "\r\n", 2);
        w += 74;
        p += Base64LineBytes;
        left -= Base64LineBytes;
    }
    while (left > 0) {
        const std::size_t n = std::min(left, Base64LineBytes);
        const std::size_t whole = n / 3 * 3;
        w = EncodeTail(p + whole, n - whole, EncodeTriples(p, whole, w));
        std::memcpy(w, "\r\n", 2);
        w += 2;
        p += n;
        left -= n;
    }
    return w;
}

void AppendBase64Lines(std::string_view data, std::string& out) {
    const std::size_t old = out.size();
    out.resize(old + Base64LinesSize(data.size()));
    EncodeBase64LinesTo(data, out.data() + old);
}

char* TBase64Decoder::Feed(std::string_view text, char* w) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        if (count_ == 0) {
            // Whole groups of four alphabet characters, the common case. While at least two groups are
            // left, a group's bytes go out in one 4-byte store; its fourth byte is overwritten by the
            // next group, and stays within what the input allows however that group turns out.
            if constexpr (std::endian::native == std::endian::little) {
                while (end - p >= 8) {
                    const std::uint32_t v =
                        kSlots[0][p[0]] | kSlots[1][p[1]] | kSlots[2][p[2]] | kSlots[3][p[3]];
                    if (v & kNotInGroup)
                        break;
                    std::memcpy(w, &v, 4);
                    w += 3;
                    p += 4;
                }
            }
            while (end - p >= 4) {
                std::uint32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
                if ((a | b | c | d) & 0xC0)
                    break;
                std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
                w[0] = static_cast<char>(v >> 16);
                w[1] = static_cast<char>(v >> 8);
                w[2] = static_cast<char>(v);
                w += 3;
                p += 4;
            }
            if (p >= end)
                break;
        }
        std::uint8_t v = kDecode[*p++];
        if (v < 64) {
            bits_ = (bits_ << 6) | v;
            if (++count_ == 4) {
                w[0] = static_cast<char>(bits_ >> 16);
                w[1] = static_cast<char>(bits_ >> 8);
                w[2] = static_cast<char>(bits_);
                w += 3;
                bits_ = 0;
                count_ = 0;
            }
        } else if (v == kPad && count_ > 0) {
            if (count_ == 2) {
                *w++ = static_cast<char>(bits_ >> 4);
            } else if (count_ == 3) {
                *w++ = static_cast<char>(bits_ >> 10);
                *w++ = static_cast<char>(bits_ >> 2);
            }
            bits_ = 0;
            count_ = 0;
        }
    }
    return w;
}

void TBase64Decoder::Feed(std::string_view text, std::string& out) {
    std::size_t old = out.size();
    out.resize(old + (text.size() + 4) / 4 * 3 + 3);
    char* w = Feed(text, out.data() + old);
    out.resize(static_cast<std::size_t>(w - out.data()));
}

char* TBase64Decoder::Finish(char* w) {
    if (count_ == 2) {
        *w++ = static_cast<char>(bits_ >> 4);
    } else if (count_ == 3) {
        *w++ = static_cast<char>(bits_ >> 10);
        *w++ = static_cast<char>(bits_ >> 2);
    }
    bits_ = 0;
    count_ = 0;
    return w;
}

void TBase64Decoder::Finish(std::string& out) {
    char buf[4];
    char* w = Finish(buf);
    out.append(buf, static_cast<std::size_t>(w - buf));
}

std::string DecodeBase64(std::string_view text) {
    std::string out;
    TBase64Decoder d;
    d.Feed(text, out);
    d.Finish(out);
    return out;
}

std::string EscapeQuotedPrintable(std::string_view line) {
    std::string out;
    out.reserve(line.size() + line.size() / 4 + 4);
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        bool lastSpace = c == ' ' && i + 1 == line.size();
        if (c == '=' || c < 0x20 || c >= 0x7F || lastSpace) {
            out.push_back('=');
            out.push_back(UpperHexDigits[c >> 4]);
            out.push_back(UpperHexDigits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void CutQuotedPrintable(std::string_view escaped, std::size_t maxLen, bool softBreakAtEnd, TLines& lines) {
    if (maxLen == 0)
        maxLen = 78;
    std::size_t pos = 0;
    bool any = false;
    while (escaped.size() - pos >= maxLen) {
        std::string_view window = escaped.substr(pos, maxLen);
        std::size_t eq = window.rfind('=');
        std::size_t sp = window.rfind(' ');
        std::size_t cut = eq;
        if (sp != std::string_view::npos && (cut == std::string_view::npos || sp > cut))
            cut = sp;
        if (cut == std::string_view::npos || cut == 0)
            cut = maxLen;
        std::string& piece = lines.emplace_back(escaped.substr(pos, cut));
        pos += cut;
        any = true;
        if (pos < escaped.size() || softBreakAtEnd)
            piece.push_back('=');
    }
    if (pos < escaped.size() || !any) {
        std::string& piece = lines.emplace_back(escaped.substr(pos));
        if (softBreakAtEnd)
            piece.push_back('=');
    }
}

bool EndsWithSoftBreak(std::string_view line) {
    const std::size_t last = line.find_last_not_of(" \t");
    return last != std::string_view::npos && line[last] == '=';
}

void DecodeQuotedPrintable(const TLines& lines, std::string& out) {
    std::size_t total = 0;
    for (const auto& l : lines)
        total += l.size() + 2;
    std::size_t old = out.size();
    out.resize(old + total);
    char* w = out.data() + old;
    for (const auto& line : lines) {
        std::string_view s(line);
        if (EndsWithSoftBreak(s)) {
            w = DecodeQpSpan(s.substr(0, s.find_last_of('=')), w);
        } else {
            w = DecodeQpSpan(s, w);
            *w++ = '\r';
            *w++ = '\n';
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

bool DecodeUuLine(std::string_view line, std::string& out) {
    return DecodeSixBitLine(line, out, [](unsigned char c) -> int {
        if (c < 0x20 || c > 0x60)
            return -1;
        return (c - 0x20) & 0x3F;
    });
}

bool DecodeXxLine(std::string_view line, std::string& out) {
    static constexpr std::string_view kXx =
        "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return DecodeSixBitLine(line, out, [](unsigned char c) -> int {
        std::size_t i = kXx.find(static_cast<char>(c));
        return i == std::string_view::npos ? -1 : static_cast<int>(i);
    });
}

void TextToLines(std::string_view text, TLines& lines) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* stop = FindLineBreak(p, end);
        lines.emplace_back(p, stop);
        if (stop == end)
            break;
        // CR LF is one break; a CR or LF alone is one as well.
        p = stop + (stop + 1 < end && stop[0] == '\r' && stop[1] == '\n' ? 2 : 1);
    }
}

void AppendLinesText(const TLines& lines, std::string& out, std::string_view lineBreak) {
    std::size_t total = out.size();
    for (const auto& l : lines)
        total += l.size() + lineBreak.size();
    // Reserved, not resized: a resize would first zero the whole text (megabytes for a mail with an
    // attachment), only for the lines to overwrite it.
    out.reserve(total);
    for (const auto& l : lines) {
        out.append(l);
        out.append(lineBreak);
    }
}

std::string LinesToText(const TLines& lines, std::string_view lineBreak) {
    std::string out;
    AppendLinesText(lines, out, lineBreak);
    return out;
}

void LoadLinesFromFile(const std::string& path, TLines& lines) {
    TFilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    if (std::fseek(f.get(), 0, SEEK_END) == 0) {
        long size = std::ftell(f.get());
        if (size > 0)
            lines.reserve(lines.size() + static_cast<std::size_t>(size) / 72 + 64);
        std::fseek(f.get(), 0, SEEK_SET);
    }
    // Read in blocks and split as we go, so the whole file is never held beside its lines.
    // The buffer is not zeroed first: every byte is read into before it is used.
    std::size_t capacity = 1 << 20;
    auto buf = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t carry = 0;
    for (;;) {
        std::size_t got = std::fread(buf.get() + carry, 1, capacity - carry, f.get());
        if (got == 0) {
            if (std::ferror(f.get()))
                throw std::system_error(errno, std::generic_category(), "cannot read " + path);
            break;
        }
        std::size_t have = carry + got;
        std::string_view view(buf.get(), have);
        // Keep the last unfinished line (and a CR that may be the first half of CR LF) for the next block.
        std::size_t lastNl = view.rfind('\n');
        if (lastNl == std::string_view::npos) {
            if (have == capacity) {
                auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
                std::memcpy(bigger.get(), buf.get(), have);
                buf = std::move(bigger);
                capacity *= 2;
            }
            carry = have;
            continue;
        }
        TextToLines(view.substr(0, lastNl + 1), lines);
        carry = have - lastNl - 1;
        std::memmove(buf.get(), buf.get() + lastNl + 1, carry);
    }
    if (carry > 0)
        TextToLines(std::string_view(buf.get(), carry), lines);
}

void SaveLinesToFile(const std::string& path, const TLines& lines) {
    TFilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f)
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    constexpr std::size_t kBlock = 1 << 20;
    std::string buf;
    buf.reserve(kBlock + 1024);
    auto flush = [&] {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f.get()) != buf.size())
            throw std::system_error(errno, std::generic_category(), "cannot write " + path);
        buf.clear();
    };
    for (const auto& l : lines) {
        buf.append(l);
        buf.append("\r\n");
        if (buf.size() >= kBlock)
            flush();
    }
    flush();
    if (std::fflush(f.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

std::string LoadTextFromFile(const std::string& path) {
    TFilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string bytes;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) {
        const long size = std::ftell(f.get());
        if (size > 0)
            bytes.resize(static_cast<std::size_t>(size));
        std::fseek(f.get(), 0, SEEK_SET);
    }
    // The size is only a hint: a file that changes meanwhile is read to its real end.
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size())
            bytes.resize(bytes.size() + (1 << 16));
        const std::size_t got = std::fread(bytes.data() + have, 1, bytes.size() - have, f.get());
        have += got;
        if (got == 0)
            break;
    }
    if (std::ferror(f.get()))
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    bytes.resize(have);
    return bytes;
}

void SaveTextToFile(const std::string& path, std::string_view text) {
    struct TFd {
        int fd;
        ~TFd() {
            if (fd >= 0)
                ::close(fd);
        }
    } file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    while (!text.empty()) {
        const ssize_t wrote = ::write(file.fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            throw std::system_error(wrote < 0 ? errno : EIO, std::generic_category(), "cannot write " + path);
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fdatasync(file.fd) != 0 || ::close(std::exchange(file.fd, -1)) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

} // namespace vr
