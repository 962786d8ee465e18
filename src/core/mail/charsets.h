#pragma once
// Character sets the program speaks: their identifiers and names, conversion between them over iconv,
// byte order marks, and the process-wide list of charsets tried for header text.
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The enumeration order matters: header charset candidates are tried in this order.
enum class CharsetId {
    ISO_8859_1,
    ISO_8859_2,
    ISO_8859_3,
    ISO_8859_4,
    ISO_8859_5,
    ISO_8859_6,
    ISO_8859_7,
    ISO_8859_8,
    ISO_8859_9,
    ISO_8859_10,
    ISO_8859_11,
    ISO_8859_13,
    ISO_8859_14,
    ISO_8859_15,
    ISO_8859_16,
    CP1250,
    CP1251,
    CP1252,
    CP1253,
    CP1254,
    CP1255,
    CP1256,
    CP1257,
    CP1258,
    KOI8_R,
    KOI8_U,
    KOI8_RU,
    KOI8_T,
    CP437,
    CP737,
    CP775,
    CP850,
    CP851,
    CP852,
    CP855,
    CP856,
    CP857,
    CP858,
    CP860,
    CP861,
    CP862,
    CP863,
    CP864,
    CP865,
    CP866,
    CP869,
    CP874,
    CP895, // Kamenicky
    CP1125,
    CP1133,
    MAC,
    MACCE,
    MACCYRILLIC,
    MACUKRAINIAN,
    MACICELAND,
    MACUK,
    MACSAMI,
    US_ASCII,
    TIS620,
    VISCII,
    TCVN,
    ARMSCII8,
    GEORGIAN_PS,
    GEORGIAN_ACADEMY,
    PT154,
    RK1048,
    HP_ROMAN8,
    CP037,
    CP500,
    CP1026,
    CP1047,
    UCS2,
    UCS2LE,
    UCS4,
    UCS4LE,
    UTF16,
    UTF16BE,
    UTF16LE,
    UTF32,
    UTF32BE,
    UTF32LE,
    UTF7,
    UTF8,
    MUTF7, // modified UTF-7 of IMAP folder names
    GB2312,
    CP936,
    GB18030,
    BIG5,
    BIG5_HKSCS,
    EUC_TW,
    ISO_2022_CN,
    ISO_2022_CN_EXT,
    SHIFT_JIS,
    CP932,
    EUC_JP,
    EUC_JP_MS,
    ISO_2022_JP,
    ISO_2022_JP_2,
    ISO_2022_JP_3,
    EUC_KR,
    CP949,
    ISO_2022_KR,
    JOHAB,
};

// Name to identifier: upper-cased; "KAMENICKY" or "895" anywhere means CP895, "MUTF-7" anywhere
// means modified UTF-7, otherwise the name must equal one whole alias word. Unknown names give
// ISO-8859-1.
CharsetId CharsetFromName(std::string_view name);
// The name the program writes: the preferred MIME name, "CP-895" and "mUTF-7" for the two specials.
std::string CharsetName(CharsetId id);
// Every identifier in enumeration order, and the alias words of one (the first is the preferred name).
const std::vector<CharsetId>& AllCharsets();
std::vector<std::string> CharsetAliases(CharsetId id);

// Converts text between two sets. Never fails: characters the target cannot hold are transliterated
// where possible and dropped otherwise, invalid input bytes are skipped, and the text passes through
// unchanged when no converter exists for the pair. Kamenicky has a built-in table. Returns the input
// when from equals to.
std::string ConvertCharset(std::string_view text, CharsetId from, CharsetId to);

// The set of the machine's own text: UTF-8.
CharsetId SystemCharset();

// The byte order mark written before a text body in that set (empty for sets without one).
std::string ByteOrderMark(CharsetId id);

// Charsets tried, in enumeration order, when header text must be encoded. The application context
// sets them once at start-up.
std::vector<CharsetId> HeaderCharsetCandidates();
void SetHeaderCharsetCandidates(std::vector<CharsetId> candidates);

// Code points and UTF-8, shared by the encoders.
void AppendUtf8(std::string& out, char32_t cp);

} // namespace vr
