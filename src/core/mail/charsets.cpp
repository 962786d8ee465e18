#include "mail/charsets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iconv.h>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/textutil.h"
#include "mail/mutf7.h"

namespace vr {

namespace {

struct TCharsetEntry {
    CharsetId id;
    const char* aliases;             // space-separated upper-case alias words, the preferred MIME name first
    const char* iconvName = nullptr; // converter name when it is not the first alias
};

// The alias words are those iconv knows for each set, so every one can open a converter.
constexpr TCharsetEntry Entries[] = {
    {CharsetId::ISO_8859_1,
     "ISO-8859-1 ISO8859-1 ISO_8859-1 ISO88591 8859_1 LATIN1 L1 CP819 IBM819 ISO-IR-100"},
    {CharsetId::ISO_8859_2, "ISO-8859-2 ISO8859-2 ISO_8859-2 ISO88592 8859_2 LATIN2 L2 ISO-IR-101"},
    {CharsetId::ISO_8859_3, "ISO-8859-3 ISO8859-3 ISO_8859-3 ISO88593 8859_3 LATIN3 L3 ISO-IR-109"},
    {CharsetId::ISO_8859_4, "ISO-8859-4 ISO8859-4 ISO_8859-4 ISO88594 8859_4 LATIN4 L4 ISO-IR-110"},
    {CharsetId::ISO_8859_5, "ISO-8859-5 ISO8859-5 ISO_8859-5 ISO88595 8859_5 CYRILLIC ISO-IR-144"},
    {CharsetId::ISO_8859_6,
     "ISO-8859-6 ISO8859-6 ISO_8859-6 ISO88596 8859_6 ARABIC ECMA-114 ASMO-708 ISO-IR-127"},
    {CharsetId::ISO_8859_7, "ISO-8859-7 ISO8859-7 ISO_8859-7 ISO88597 8859_7 GREEK GREEK8 ECMA-118 ELOT_928"},
    {CharsetId::ISO_8859_8, "ISO-8859-8 ISO8859-8 ISO_8859-8 ISO88598 8859_8 HEBREW ISO-IR-138"},
    {CharsetId::ISO_8859_9, "ISO-8859-9 ISO8859-9 ISO_8859-9 ISO88599 8859_9 LATIN5 L5 ISO-IR-148"},
    {CharsetId::ISO_8859_10, "ISO-8859-10 ISO8859-10 ISO_8859-10 ISO885910 LATIN6 L6 ISO-IR-157"},
    {CharsetId::ISO_8859_11, "ISO-8859-11 ISO8859-11 ISO885911"},
    {CharsetId::ISO_8859_13, "ISO-8859-13 ISO8859-13 ISO885913 LATIN7 L7 ISO-IR-179"},
    {CharsetId::ISO_8859_14, "ISO-8859-14 ISO8859-14 ISO_8859-14 ISO885914 LATIN8 L8 ISO-IR-199"},
    {CharsetId::ISO_8859_15, "ISO-8859-15 ISO8859-15 ISO_8859-15 ISO885915 LATIN-9 LATIN9 ISO-IR-203"},
    {CharsetId::ISO_8859_16, "ISO-8859-16 ISO8859-16 ISO_8859-16 ISO885916 LATIN10 L10 ISO-IR-226"},
    {CharsetId::CP1250, "WINDOWS-1250 CP1250 MS-EE"},
    {CharsetId::CP1251, "WINDOWS-1251 CP1251 MS-CYRL"},
    {CharsetId::CP1252, "WINDOWS-1252 CP1252 MS-ANSI"},
    {CharsetId::CP1253, "WINDOWS-1253 CP1253 MS-GREEK"},
    {CharsetId::CP1254, "WINDOWS-1254 CP1254 MS-TURK"},
    {CharsetId::CP1255, "WINDOWS-1255 CP1255 MS-HEBR"},
    {CharsetId::CP1256, "WINDOWS-1256 CP1256 MS-ARAB"},
    {CharsetId::CP1257, "WINDOWS-1257 CP1257 WINBALTRIM"},
    {CharsetId::CP1258, "WINDOWS-1258 CP1258"},
    {CharsetId::KOI8_R, "KOI8-R CSKOI8R"},
    {CharsetId::KOI8_U, "KOI8-U"},
    {CharsetId::KOI8_RU, "KOI8-RU"},
    {CharsetId::KOI8_T, "KOI8-T"},
    {CharsetId::CP437, "IBM437 CP437 437 CSPC8CODEPAGE437"},
    {CharsetId::CP737, "CP737"},
    {CharsetId::CP775, "IBM775 CP775"},
    {CharsetId::CP850, "IBM850 CP850 850"},
    {CharsetId::CP851, "IBM851 CP851 851"},
    {CharsetId::CP852, "IBM852 CP852 852"},
    {CharsetId::CP855, "IBM855 CP855 855"},
    {CharsetId::CP856, "IBM856 CP856 856"},
    {CharsetId::CP857, "IBM857 CP857 857"},
    {CharsetId::CP858, "IBM858 CP858 858"},
    {CharsetId::CP860, "IBM860 CP860 860"},
    {CharsetId::CP861, "IBM861 CP861 861"},
    {CharsetId::CP862, "IBM862 CP862 862"},
    {CharsetId::CP863, "IBM863 CP863 863"},
    {CharsetId::CP864, "IBM864 CP864 864"},
    {CharsetId::CP865, "IBM865 CP865 865"},
    {CharsetId::CP866, "IBM866 CP866 866"},
    {CharsetId::CP869, "IBM869 CP869 869 CP-GR"},
    {CharsetId::CP874, "WINDOWS-874 CP874 IBM874"},
    {CharsetId::CP895, "CP-895 KAMENICKY", ""}, // iconv has none: built-in table
    {CharsetId::CP1125, "CP1125"},
    {CharsetId::CP1133, "IBM1133 CP1133"},
    {CharsetId::MAC, "MACINTOSH MAC CSMACINTOSH"},
    {CharsetId::MACCE, "MAC-CENTRALEUROPE"},
    {CharsetId::MACCYRILLIC, "MAC-CYRILLIC MACCYRILLIC"},
    {CharsetId::MACUKRAINIAN, "MACUKRAINIAN"},
    {CharsetId::MACICELAND, "MAC-IS MACIS"},
    {CharsetId::MACUK, "MAC-UK MACUK"},
    {CharsetId::MACSAMI, "MAC-SAMI"},
    {CharsetId::US_ASCII, "US-ASCII ASCII ANSI_X3.4-1968 ISO646-US US IBM367 CP367 CSASCII"},
    {CharsetId::TIS620, "TIS-620 TIS620"},
    {CharsetId::VISCII, "VISCII"},
    {CharsetId::TCVN, "TCVN TCVN-5712 TCVN5712-1"},
    {CharsetId::ARMSCII8, "ARMSCII-8"},
    {CharsetId::GEORGIAN_PS, "GEORGIAN-PS"},
    {CharsetId::GEORGIAN_ACADEMY, "GEORGIAN-ACADEMY"},
    {CharsetId::PT154, "PT154"},
    {CharsetId::RK1048, "RK1048"},
    {CharsetId::HP_ROMAN8, "HP-ROMAN8 ROMAN8 R8"},
    {CharsetId::CP037, "IBM037 CP037 EBCDIC-CP-US"},
    {CharsetId::CP500, "IBM500 CP500"},
    {CharsetId::CP1026, "IBM1026 CP1026"},
    {CharsetId::CP1047, "IBM1047 CP1047"},
    {CharsetId::UCS2, "ISO-10646-UCS-2 UCS-2 UCS-2BE CSUNICODE", "UCS-2BE"},
    {CharsetId::UCS2LE, "UCS-2LE UNICODELITTLE"},
    {CharsetId::UCS4, "ISO-10646-UCS-4 UCS-4 UCS-4BE CSUCS4", "UCS-4BE"},
    {CharsetId::UCS4LE, "UCS-4LE"},
    {CharsetId::UTF16, "UTF-16 UTF16"},
    {CharsetId::UTF16BE, "UTF-16BE"},
    {CharsetId::UTF16LE, "UTF-16LE"},
    {CharsetId::UTF32, "UTF-32 UTF32"},
    {CharsetId::UTF32BE, "UTF-32BE"},
    {CharsetId::UTF32LE, "UTF-32LE"},
    {CharsetId::UTF7, "UTF-7 UTF7 UNICODE-1-1-UTF-7"},
    {CharsetId::UTF8, "UTF-8 UTF8"},
    {CharsetId::MUTF7, "UTF-7-IMAP", ""}, // own codec
    // EUCGB2312_CN and BIG5_TW are what Python's mail package writes for these two sets.
    {CharsetId::GB2312, "GB2312 EUC-CN EUCCN CSGB2312 EUCGB2312_CN"},
    {CharsetId::CP936, "GBK CP936 MS936 WINDOWS-936"},
    {CharsetId::GB18030, "GB18030"},
    {CharsetId::BIG5, "BIG5 BIG-5 BIG-FIVE BIGFIVE CN-BIG5 BIG5_TW"},
    {CharsetId::BIG5_HKSCS, "BIG5-HKSCS BIG5HKSCS"},
    {CharsetId::EUC_TW, "EUC-TW EUCTW"},
    {CharsetId::ISO_2022_CN, "ISO-2022-CN CSISO2022CN"},
    {CharsetId::ISO_2022_CN_EXT, "ISO-2022-CN-EXT"},
    {CharsetId::SHIFT_JIS, "SHIFT_JIS SHIFT-JIS SJIS MS_KANJI CSSHIFTJIS"},
    {CharsetId::CP932, "WINDOWS-31J CP932 MS932"},
    {CharsetId::EUC_JP, "EUC-JP EUCJP UJIS"},
    {CharsetId::EUC_JP_MS, "EUC-JP-MS"},
    {CharsetId::ISO_2022_JP, "ISO-2022-JP CSISO2022JP"},
    {CharsetId::ISO_2022_JP_2, "ISO-2022-JP-2"},
    {CharsetId::ISO_2022_JP_3, "ISO-2022-JP-3"},
    {CharsetId::EUC_KR, "EUC-KR EUCKR CSEUCKR"},
    {CharsetId::CP949, "CP949 UHC"},
    {CharsetId::ISO_2022_KR, "ISO-2022-KR CSISO2022KR"},
    {CharsetId::JOHAB, "JOHAB CP1361"},
};

const TCharsetEntry* FindEntry(CharsetId id) {
    for (const auto& e : Entries)
        if (e.id == id)
            return &e;
    return nullptr;
}

// The converter name; output avoids the forms that write a byte order mark, which has its own routine.
std::string IconvName(CharsetId id, bool output) {
    if (output) {
        if (id == CharsetId::UTF16)
            return "UTF-16BE";
        if (id == CharsetId::UTF32)
            return "UTF-32BE";
    }
    const TCharsetEntry* e = FindEntry(id);
    if (!e)
        return {};
    if (e->iconvName)
        return e->iconvName;
    const char* sp = e->aliases;
    while (*sp && *sp != ' ')
        ++sp;
    return std::string(e->aliases, sp);
}

// The size of one code unit, so that skipping bad input keeps the alignment of wide sets.
std::size_t UnitSize(CharsetId id) {
    switch (id) {
    case CharsetId::UCS2:
    case CharsetId::UCS2LE:
    case CharsetId::UTF16:
    case CharsetId::UTF16BE:
    case CharsetId::UTF16LE:
        return 2;
    case CharsetId::UCS4:
    case CharsetId::UCS4LE:
    case CharsetId::UTF32:
    case CharsetId::UTF32BE:
    case CharsetId::UTF32LE:
        return 4;
    default:
        return 1;
    }
}

class TIconv {
public:
    TIconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~TIconv() {
        if (ok())
            iconv_close(cd_);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

const iconv_t NoConverter = reinterpret_cast<iconv_t>(-1);

// Opening a converter costs far more than converting a header, so each thread keeps the ones it used
// (a few dozen pairs at most). Handed out in the initial shift state; NoConverter when iconv has none.
iconv_t Converter(const std::string& to, const std::string& from) {
    thread_local std::map<std::string, std::unique_ptr<TIconv>> cache;
    auto& slot = cache[to + '\n' + from];
    if (!slot)
        slot = std::make_unique<TIconv>(to, from);
    if (!slot->ok())
        return NoConverter;
    iconv(slot->get(), nullptr, nullptr, nullptr, nullptr);
    return slot->get();
}

// Strict UTF-8 decoding; every byte that does not start a valid sequence is skipped.
std::u32string DecodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out += c;
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0, min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            ++i;
            continue;
        }
        if (i + len > n) {
            ++i;
            continue;
        }
        bool good = true;
        for (int k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                good = false;
                break;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (!good || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ++i;
            continue;
        }
        out += cp;
        i += len;
    }
    return out;
}

std::string EncodeUtf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        AppendUtf8(out, c);
    return out;
}

// Runs iconv over the whole input. `onBad` is told the input offset of a sequence it could not take
// and returns how many input bytes to skip (0 stops).
template <typename F> std::string RunIconv(iconv_t cd, std::string_view in, F onBad) {
    std::string out(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    std::size_t used = 0;
    while (true) {
        char* dst = out.data() + used;
        std::size_t dstLeft = out.size() - used;
        const std::size_t r =
            srcLeft ? iconv(cd, &src, &srcLeft, &dst, &dstLeft) : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        const int err = errno;
        used = out.size() - dstLeft;
        if (r != static_cast<std::size_t>(-1)) {
            if (srcLeft == 0 && src != nullptr) {
                src = nullptr; // flush the shift state of stateful sets
                continue;
            }
            break;
        }
        if (err == E2BIG) {
            out.resize(out.size() * 2 + 64);
            continue;
        }
        if (err == EILSEQ && srcLeft) {
            const std::size_t skip = std::min(onBad(in.size() - srcLeft, out, used), srcLeft);
            if (skip == 0)
                break;
            src += skip;
            srcLeft -= skip;
            if (out.size() < used + 64)
                out.resize(used * 2 + 64);
            continue;
        }
        if (err == EINVAL && src != nullptr) {
            // An incomplete sequence at the end is dropped; the shift state is still closed.
            src = nullptr;
            srcLeft = 0;
            continue;
        }
        break;
    }
    out.resize(used);
    return out;
}

// The converter name for reading this text.
std::string InputName(std::string_view text, CharsetId from) {
    // Without a byte order mark, UTF-16 and UTF-32 are big-endian (RFC 2781); iconv would take the
    // machine's order.
    if (from == CharsetId::UTF16 && !(text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")))
        return "UTF-16BE";
    if (from == CharsetId::UTF32 && !(text.starts_with(std::string_view("\0\0\xFE\xFF", 4)) ||
                                      text.starts_with(std::string_view("\xFF\xFE\0\0", 4))))
        return "UTF-32BE";
    return IconvName(from, false);
}

std::u32string DecodeWith(std::string_view text, CharsetId from, bool& ok) {
    ok = true;
    if (from == CharsetId::UTF8)
        return DecodeUtf8(text);
    const std::string name = InputName(text, from);
    if (name.empty()) {
        ok = false;
        return {};
    }
    iconv_t cd = Converter("UCS-4LE", name);
    if (cd == NoConverter) {
        ok = false;
        return {};
    }
    const std::size_t unit = UnitSize(from);
    std::string raw = RunIconv(cd, text, [unit](std::size_t, std::string&, std::size_t&) { return unit; });
    std::u32string out(raw.size() / 4, U'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + i * 4);
        out[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<char32_t>(b[3]) << 24);
    }
    return out;
}

std::string EncodeWith(const std::u32string& text, CharsetId to, bool& ok) {
    ok = true;
    if (to == CharsetId::UTF8)
        return EncodeUtf8(text);
    const std::string name = IconvName(to, true);
    if (name.empty()) {
        ok = false;
        return {};
    }
    iconv_t cd = Converter(name, "UCS-4LE");
    if (cd == NoConverter) {
        ok = false;
        return {};
    }
    std::string raw(text.size() * 4, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (int k = 0; k < 4; ++k)
            raw[i * 4 + k] = static_cast<char>((text[i] >> (8 * k)) & 0xFF);
    }
    iconv_t translit = NoConverter;
    bool triedTranslit = false;
    // A character the set cannot hold: transliterate it alone; a bare question mark means iconv found
    // no transliteration, and the character is dropped instead.
    auto onBad = [&](std::size_t at, std::string& out, std::size_t& used) -> std::size_t {
        if (!triedTranslit)
            translit = Converter(name + "//TRANSLIT", "UCS-4LE"), triedTranslit = true;
        if (translit != NoConverter && at % 4 == 0) {
            std::string one =
                RunIconv(translit, std::string_view(raw).substr(at, 4),
                         [](std::size_t, std::string&, std::size_t&) -> std::size_t { return 0; });
            if (!one.empty() && one != "?") {
                out.resize(used);
                out += one;
                used = out.size();
            }
        }
        return 4 - at % 4;
    };
    return RunIconv(cd, raw, onBad);
}

// Kamenicky (code page 895): Czech and Slovak letters in 0x80-0xAF, code page 437 above.
constexpr char16_t KamenickyHigh[48] = {
    0x010C, 0x00FC, 0x00E9, 0x010F, 0x00E4, 0x010E, 0x0164, 0x010D, 0x011B, 0x011A, 0x0139, 0x00CD,
    0x013E, 0x013A, 0x00C4, 0x00C1, 0x00C9, 0x017E, 0x017D, 0x00F4, 0x00F6, 0x00D3, 0x016F, 0x00DA,
    0x00FD, 0x00D6, 0x00DC, 0x0160, 0x013D, 0x00DD, 0x0158, 0x0165, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x0148, 0x0147, 0x016E, 0x00D4, 0x0161, 0x0159, 0x0155, 0x0154, 0x00BC, 0x00A7, 0x00AB, 0x00BB,
};

const std::array<char32_t, 256>& KamenickyTable() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        for (int i = 0; i < 0x80; ++i)
            t[i] = static_cast<char32_t>(i);
        for (int i = 0; i < 48; ++i)
            t[0x80 + i] = KamenickyHigh[i];
        std::string upper;
        for (int i = 0xB0; i < 0x100; ++i)
            upper += static_cast<char>(i);
        bool ok = false;
        const std::u32string cp437 = DecodeWith(upper, CharsetId::CP437, ok);
        for (std::size_t i = 0; i < cp437.size() && i < 0x50; ++i)
            t[0xB0 + i] = cp437[i];
        return t;
    }();
    return table;
}

std::mutex candidatesLock;
std::vector<CharsetId> candidates{CharsetId::UTF8};

// Characters outside the table are transliterated to ASCII where iconv can, dropped otherwise.
std::string EncodeKamenicky(const std::u32string& text) {
    const auto& table = KamenickyTable();
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        const auto* hit = std::find(table.begin(), table.end(), c);
        if (hit != table.end()) {
            out += static_cast<char>(hit - table.begin());
            continue;
        }
        bool ok = false;
        const std::string ascii = EncodeWith(std::u32string(1, c), CharsetId::US_ASCII, ok);
        if (ok)
            out += ascii;
    }
    return out;
}

} // namespace

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

CharsetId CharsetFromName(std::string_view name) {
    const std::string up = UpperAscii(name);
    if (up.find("KAMENICKY") != std::string::npos || up.find("895") != std::string::npos)
        return CharsetId::CP895;
    if (up.find("MUTF-7") != std::string::npos)
        return CharsetId::MUTF7;
    static const std::unordered_map<std::string, CharsetId> byAlias = [] {
        std::unordered_map<std::string, CharsetId> m;
        for (const auto& e : Entries)
            for (auto& w : SplitWords(e.aliases))
                m.emplace(std::move(w), e.id); // the first entry that lists a word keeps it
        return m;
    }();
    const auto hit = byAlias.find(up);
    return hit == byAlias.end() ? CharsetId::ISO_8859_1 : hit->second;
}

std::string CharsetName(CharsetId id) {
    if (id == CharsetId::CP895)
        return "CP-895";
    if (id == CharsetId::MUTF7)
        return "mUTF-7";
    const TCharsetEntry* e = FindEntry(id);
    return e ? SplitWords(e->aliases).front() : "ISO-8859-1";
}

const std::vector<CharsetId>& AllCharsets() {
    static const std::vector<CharsetId> all = [] {
        std::vector<CharsetId> v;
        for (const auto& e : Entries)
            v.push_back(e.id);
        return v;
    }();
    return all;
}

std::vector<std::string> CharsetAliases(CharsetId id) {
    const TCharsetEntry* e = FindEntry(id);
    return e ? SplitWords(e->aliases) : std::vector<std::string>{};
}

std::string ConvertCharset(std::string_view text, CharsetId from, CharsetId to) {
    if (from == to || text.empty())
        return std::string(text);
    if (from == CharsetId::MUTF7) {
        std::string utf8 = DecodeModifiedUtf7(text);
        return to == CharsetId::UTF8 ? utf8 : ConvertCharset(utf8, CharsetId::UTF8, to);
    }
    if (to == CharsetId::MUTF7)
        return EncodeModifiedUtf7(from == CharsetId::UTF8 ? std::string(text)
                                                          : ConvertCharset(text, from, CharsetId::UTF8));
    // Clean text in one pass; the careful path below only when something has to be skipped or replaced.
    if (from != CharsetId::CP895 && to != CharsetId::CP895) {
        const std::string fromName = InputName(text, from), toName = IconvName(to, true);
        if (iconv_t direct = Converter(toName, fromName); direct != NoConverter) {
            bool clean = true;
            std::string out = RunIconv(direct, text, [&clean](std::size_t, std::string&, std::size_t&) {
                clean = false;
                return std::size_t{0};
            });
            if (clean)
                return out;
        }
    }
    bool ok = true;
    std::u32string wide;
    if (from == CharsetId::CP895) {
        const auto& table = KamenickyTable();
        wide.reserve(text.size());
        for (char c : text)
            wide += table[static_cast<unsigned char>(c)];
    } else {
        wide = DecodeWith(text, from, ok);
        if (!ok)
            return std::string(text);
    }
    if (to == CharsetId::CP895)
        return EncodeKamenicky(wide);
    std::string out = EncodeWith(wide, to, ok);
    return ok ? out : std::string(text);
}

CharsetId SystemCharset() {
    return CharsetId::UTF8;
}

std::string ByteOrderMark(CharsetId id) {
    switch (id) {
    case CharsetId::UTF8:
        return "\xEF\xBB\xBF";
    case CharsetId::UCS2:
        return std::string("\xFE\xFF", 2);
    case CharsetId::UCS2LE:
        return std::string("\xFF\xFE", 2);
    case CharsetId::UCS4:
        return std::string("\x00\x00\xFE\xFF", 4);
    case CharsetId::UCS4LE:
        return std::string("\xFF\xFE\x00\x00", 4);
    default:
        return {};
    }
}

std::vector<CharsetId> HeaderCharsetCandidates() {
    std::lock_guard lock(candidatesLock);
    return candidates;
}

void SetHeaderCharsetCandidates(std::vector<CharsetId> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::lock_guard lock(candidatesLock);
    candidates = std::move(list);
}

} // namespace vr
