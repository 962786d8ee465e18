/*
 * Converts mailbox names between UTF-8 and the IMAP form. Decoding copies the bytes outside a run
 * as they are and collects the run's sextets into UTF-16 units, which become UTF-8 only once the
 * run has ended, so a surrogate pair is complete by then. Encoding goes through UTF-32 to UTF-16
 * units and on to sextets. Both directions move bits through a small accumulator with a count of
 * the bits not yet used.
 */
#include "mail/mutf7.h"

#include <cstdint>
#include <vector>

#include "mail/charsets.h"

namespace vr {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of Alphabet: 0 to 63, or -1 for any other character, '-' included, which is how the
// decoder finds the end of a run.
int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

void AppendUnits(std::string& out, const std::vector<char16_t>& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half of the pair gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
}

} // namespace

std::string DecodeModifiedUtf7(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] != '&') {
            out += name[i++];
            continue;
        }
        ++i;
        if (i < name.size() && name[i] == '-') {
            out += '&';
            ++i;
            continue;
        }
        std::vector<char16_t> units;
        std::uint32_t bits = 0;
        int count = 0;
        while (i < name.size()) {
            const int v = SextetOf(name[i]);
            if (v < 0)
                break;
            // Only the low `count` bits are still wanted; older ones drop out at the top. Three
            // sextets make 18 bits: one unit, with 2 bits left over.
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
            }
            ++i;
        }
        if (i < name.size() && name[i] == '-')
            ++i;
        // Fewer than 16 bits left over make no unit and are dropped as padding.
        AppendUnits(out, units);
    }
    return out;
}

std::string EncodeModifiedUtf7(std::string_view utf8) {
    const std::u32string wide = [&] {
        std::u32string w;
        // The charset unit's strict decoder, through its UTF-32 form.
        const std::string raw = ConvertCharset(utf8, CharsetId::UTF8, CharsetId::UTF32BE);
        for (std::size_t k = 0; k + 3 < raw.size(); k += 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + k);
            w += static_cast<char32_t>((static_cast<char32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) |
                                       b[3]);
        }
        return w;
    }();
    std::string out;
    std::size_t i = 0;
    while (i < wide.size()) {
        const char32_t c = wide[i];
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
            if (c == '&')
                out += '-';
            ++i;
            continue;
        }
        std::vector<char16_t> units;
        while (i < wide.size() && !(wide[i] >= 0x20 && wide[i] <= 0x7E)) {
            const char32_t cp = wide[i++];
            if (cp >= 0x10000) {
                units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(cp));
            }
        }
        out += '&';
        std::uint32_t bits = 0;
        int count = 0;
        for (char16_t u : units) {
            bits = (bits << 16) | u;
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += Alphabet[(bits >> count) & 0x3F];
            }
        }
        // Zeros fill up the last sextet. U+00E9 alone gives sextets 0 and 14 and leaves 4 bits,
        // 1001, which become 100100 = 36: "&AOk-".
        if (count > 0)
            out += Alphabet[(bits << (6 - count)) & 0x3F];
        out += '-';
    }
    return out;
}

} // namespace vr
