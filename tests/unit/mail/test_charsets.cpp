/*
 * Checks the charset functions from name lookup to byte conversion. CharsetFromName turns a mail
 * label into a CharsetId, CharsetName gives the preferred label back, and CharsetAliases lists
 * spellings that are tried directly against iconv. ConvertCharset is then compared byte for byte
 * in both directions, including input it has to repair, because callers get a plain string and no
 * error. The last tests fix the byte order marks and the starting values of the system charset and
 * the header candidates.
 */
#include <gtest/gtest.h>

#include <iconv.h>

#include "mail/charsets.h"

namespace vr {
namespace {

// The lookup ignores case and folds aliases together, so "GBK" and "cp936" give one identifier,
// while "gb2312" keeps its own although its characters have the same bytes in CP936.
TEST(Charsets, NameToIdentifier) {
    const struct {
        const char* name;
        CharsetId id;
    } cases[] = {
        {"utf-8", CharsetId::UTF8},
        {"UTF8", CharsetId::UTF8},
        {"gb2312", CharsetId::GB2312},
        {"GBK", CharsetId::CP936},
        {"cp936", CharsetId::CP936},
        {"Big5", CharsetId::BIG5},
        {"iso-8859-15", CharsetId::ISO_8859_15},
        {"windows-1252", CharsetId::CP1252},
        {"us-ascii", CharsetId::US_ASCII},
        {"shift_jis", CharsetId::SHIFT_JIS},
        {"euc-kr", CharsetId::EUC_KR},
        {"x-kamenicky", CharsetId::CP895},
        {"cp895", CharsetId::CP895},
        {"x-mutf-7", CharsetId::MUTF7},
        {"mUTF-7", CharsetId::MUTF7},
        // Only whole alias words count; anything unknown reads as Latin-1.
        {"UTF-8X", CharsetId::ISO_8859_1},
        {"GB", CharsetId::ISO_8859_1},
        {"", CharsetId::ISO_8859_1},
        {"no-such-set", CharsetId::ISO_8859_1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CharsetFromName(c.name), c.id) << c.name;
}

TEST(Charsets, IdentifierToName) {
    EXPECT_EQ(CharsetName(CharsetId::UTF8), "UTF-8");
    EXPECT_EQ(CharsetName(CharsetId::ISO_8859_1), "ISO-8859-1");
    EXPECT_EQ(CharsetName(CharsetId::GB2312), "GB2312");
    // The preferred name need not match the enumerator: CP936 is written as "GBK", and the loop
    // below proves that "GBK" leads back to CP936.
    EXPECT_EQ(CharsetName(CharsetId::CP936), "GBK");
    EXPECT_EQ(CharsetName(CharsetId::CP895), "CP-895");
    EXPECT_EQ(CharsetName(CharsetId::MUTF7), "mUTF-7");
    // Every preferred name reads back as its own set.
    for (CharsetId id : AllCharsets())
        EXPECT_EQ(CharsetFromName(CharsetName(id)), id) << CharsetName(id);
}

TEST(Charsets, EveryAliasOpensAConverter) {
    // Without this lower bound an empty or shortened list would let the loop pass while checking
    // little or nothing.
    EXPECT_GE(AllCharsets().size(), 95u);
    for (CharsetId id : AllCharsets()) {
        // CP895 is converted by a table of its own and modified UTF-7 is tested separately below,
        // so neither has to be known to iconv.
        if (id == CharsetId::CP895 || id == CharsetId::MUTF7)
            continue;
        for (const std::string& alias : CharsetAliases(id)) {
            // Names read from mail that iconv spells otherwise (Python's two, the IANA forms).
            if (alias == "EUCGB2312_CN" || alias == "BIG5_TW" || alias == "ISO-10646-UCS-2" ||
                alias == "ISO-10646-UCS-4" || alias == "UNICODE-1-1-UTF-7")
                continue;
            // iconv_open reports failure as (iconv_t)-1, not as a null pointer. The check is an
            // EXPECT so that one run names every alias that fails, which is why the close needs
            // its own guard.
            iconv_t cd = iconv_open("UTF-8", alias.c_str());
            EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << alias;
            if (cd != reinterpret_cast<iconv_t>(-1))
                iconv_close(cd);
        }
    }
}

TEST(Charsets, ConvertsBetweenSets) {
    const std::string zhong = "\xE4\xB8\xAD\xE6\x96\x87"; // 中文
    const struct {
        CharsetId set;
        // A std::string and not a char pointer, because the UCS4LE and UTF32 samples contain zero
        // bytes. Built without the explicit length, the UTF32 sample would end at its first byte
        // and be empty.
        std::string bytes;
    } cases[] = {
        {CharsetId::GB2312, "\xD6\xD0\xCE\xC4"},
        {CharsetId::CP936, "\xD6\xD0\xCE\xC4"},
        {CharsetId::GB18030, "\xD6\xD0\xCE\xC4"},
        {CharsetId::BIG5, "\xA4\xA4\xA4\xE5"},
        {CharsetId::UTF16, std::string("\x4E\x2D\x65\x87", 4)},
        {CharsetId::UTF16LE, std::string("\x2D\x4E\x87\x65", 4)},
        {CharsetId::UCS2, std::string("\x4E\x2D\x65\x87", 4)},
        {CharsetId::UCS4LE, std::string("\x2D\x4E\x00\x00\x87\x65\x00\x00", 8)},
        {CharsetId::UTF32, std::string("\0\0\x4E\x2D\0\0\x65\x87", 8)},
        {CharsetId::UTF8, zhong},
    };
    for (const auto& c : cases) {
        // The UTF16 and UCS2 rows also fix the byte order used when none is given: U+4E2D comes
        // out as 4E 2D, high byte first, and no byte order mark is put in front.
        EXPECT_EQ(ConvertCharset(zhong, CharsetId::UTF8, c.set), c.bytes) << CharsetName(c.set);
        EXPECT_EQ(ConvertCharset(c.bytes, c.set, CharsetId::UTF8), zhong) << CharsetName(c.set);
    }
    // A byte order mark decides the order of UTF-16 and is not part of the text.
    EXPECT_EQ(ConvertCharset(std::string("\xFF\xFE\x2D\x4E", 4), CharsetId::UTF16, CharsetId::UTF8),
              "\xE4\xB8\xAD");
    EXPECT_EQ(ConvertCharset("Gr\xFC\xDF", CharsetId::ISO_8859_1, CharsetId::UTF8), "Gr\xC3\xBC\xC3\x9F");
    // Neither side is UTF-8 here. Both sets keep these two letters at EB and E8, so the bytes must
    // come back unchanged.
    EXPECT_EQ(ConvertCharset("\xEB\xE8", CharsetId::CP1250, CharsetId::ISO_8859_2), "\xEB\xE8");
}

TEST(Charsets, NeverFails) {
    // Unholdable characters are transliterated where iconv knows how, dropped otherwise.
    EXPECT_EQ(ConvertCharset("a\xE2\x82\xAC"
                             "b\xE4\xB8\xAD"
                             "c",
                             CharsetId::UTF8, CharsetId::ISO_8859_1),
              "aEURbc");
    EXPECT_EQ(ConvertCharset("x?\xE4\xB8\xADy", CharsetId::UTF8, CharsetId::US_ASCII), "x?y");
    // Invalid input bytes are skipped.
    EXPECT_EQ(ConvertCharset("a\xFF"
                             "b\xC3",
                             CharsetId::UTF8, CharsetId::ISO_8859_1),
              "ab");
    // Only the FF is skipped. Reading resumes at CE, so the second pair CE C4 stays aligned and
    // still gives its character.
    EXPECT_EQ(ConvertCharset("\xD6\xD0\xFF\xCE\xC4", CharsetId::GB2312, CharsetId::UTF8),
              "\xE4\xB8\xAD\xE6\x96\x87");
    // A stateful set is closed even when the input ends in the middle of a character.
    EXPECT_EQ(ConvertCharset("\xE6\x97\xA5\xE6\x97", CharsetId::UTF8, CharsetId::ISO_2022_JP),
              "\x1B$BF|\x1B(B");
    // Reading the result back gives one character: ESC $ B switches to the two-byte set, "F|" is
    // the pair, and ESC ( B returns to ASCII. The cut-off second character left no trace.
    EXPECT_EQ(ConvertCharset("\x1B$BF|\x1B(B", CharsetId::ISO_2022_JP, CharsetId::UTF8), "\xE6\x97\xA5");
    // Same set: returns the input untouched, even when invalid.
    EXPECT_EQ(ConvertCharset("\xFF", CharsetId::UTF8, CharsetId::UTF8), "\xFF");
    EXPECT_EQ(ConvertCharset("", CharsetId::UTF8, CharsetId::CP936), "");
}

TEST(Charsets, KamenickyHasABuiltInTable) {
    const std::string czech =
        "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88"; // Příliš
                                                                                               // žluťoučký
                                                                                               // kůň
    const std::string kam = "P\xA9\xA1li\xA8 \x91lu\x9Fou\x87k\x98 k\x96\xA4";
    // Both directions are compared because the table has to serve as its own inverse for these
    // letters; ASCII letters and spaces keep their values.
    EXPECT_EQ(ConvertCharset(czech, CharsetId::UTF8, CharsetId::CP895), kam);
    EXPECT_EQ(ConvertCharset(kam, CharsetId::CP895, CharsetId::UTF8), czech);
    EXPECT_EQ(ConvertCharset("\xC4\xDB", CharsetId::CP895, CharsetId::UTF8),
              "\xE2\x94\x80\xE2\x96\x88"); // ─█
    // The built-in table follows the same fallback as the iconv sets: the euro sign becomes "EUR"
    // and the Chinese character is dropped.
    EXPECT_EQ(ConvertCharset("a\xE2\x82\xAC\xE4\xB8\xAD", CharsetId::UTF8, CharsetId::CP895), "aEUR");
}

TEST(Charsets, ModifiedUtf7IsAConversionToo) {
    EXPECT_EQ(ConvertCharset("&XfJT0ZABkK5O9g-", CharsetId::MUTF7, CharsetId::UTF8),
              "\xE5\xB7\xB2\xE5\x8F\x91\xE9\x80\x81\xE9\x82\xAE\xE4\xBB\xB6");
    // U+4E2D is the bits 010011 100010 1101; padded with two zero bits they are 19, 34 and 52,
    // which base64 writes as "Ti0" between "&" and "-".
    EXPECT_EQ(ConvertCharset("\xD6\xD0", CharsetId::GB2312, CharsetId::MUTF7), "&Ti0-");
}

TEST(Charsets, ByteOrderMarks) {
    EXPECT_EQ(ByteOrderMark(CharsetId::UTF8), "\xEF\xBB\xBF");
    EXPECT_EQ(ByteOrderMark(CharsetId::UCS2), std::string("\xFE\xFF", 2));
    EXPECT_EQ(ByteOrderMark(CharsetId::UCS2LE), std::string("\xFF\xFE", 2));
    // The length argument is needed, since the mark starts with two zero bytes and would otherwise
    // read as an empty string.
    EXPECT_EQ(ByteOrderMark(CharsetId::UCS4), std::string("\0\0\xFE\xFF", 4));
    EXPECT_EQ(ByteOrderMark(CharsetId::UCS4LE), std::string("\xFF\xFE\0\0", 4));
    EXPECT_EQ(ByteOrderMark(CharsetId::GB2312), "");
    // UTF16 yields no mark although UCS2 does, so the two are not interchangeable for a caller
    // that writes a mark.
    EXPECT_EQ(ByteOrderMark(CharsetId::UTF16), "");
}

TEST(Charsets, SystemAndCandidates) {
    EXPECT_EQ(SystemCharset(), CharsetId::UTF8);
    // SetHeaderCharsetCandidates can replace this list for the whole process, so a test that
    // changes it has to put UTF-8 back before this one runs.
    EXPECT_EQ(HeaderCharsetCandidates(), std::vector<CharsetId>{CharsetId::UTF8});
}

} // namespace
} // namespace vr
