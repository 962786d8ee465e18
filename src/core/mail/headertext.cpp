#include "mail/headertext.h"

#include <cstdint>

#include "base/textutil.h"
#include "mail/mimecoding.h"
#include "mail/mutf7.h"

namespace vr {

namespace {

// Encoded words longer than this break the 75-character limit of a word and, for long runs without
// spaces, the line limit of the header; such runs are cut at a character boundary.
constexpr std::size_t MaxWordText = 63;

bool IsSpecial(unsigned char c) {
    switch (c) {
    case '=':
    case '(':
    case ')':
    case '[':
    case ']':
    case '<':
    case '>':
    case ':':
    case ';':
    case ',':
    case '/':
    case '?':
    case '\\':
    case '@':
    case '"':
        return true;
    default:
        return c < 0x20 || c >= 0x7F;
    }
}

std::string QDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
                   HexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The candidate whose round trip keeps the sample, else the one that keeps most of it.
CharsetId ChooseHeaderCharset(std::string_view text, CharsetId source) {
    const std::vector<CharsetId> candidates = HeaderCharsetCandidates();
    if (candidates.empty())
        return CharsetId::ISO_8859_1;
    const std::string_view sample = text.substr(0, 1024);
    CharsetId best = candidates.front();
    std::size_t bestLength = 0;
    bool haveBest = false;
    for (CharsetId c : candidates) {
        const std::string back = ConvertCharset(ConvertCharset(sample, source, c), c, source);
        if (back == sample)
            return c;
        if (!haveBest || back.size() > bestLength) {
            best = c;
            bestLength = back.size();
            haveBest = true;
        }
    }
    return best;
}

// Sets whose every byte is a character, and UTF-8, whose character starts are plain to see.
bool CanCutWords(CharsetId id) {
    return id < CharsetId::UCS2 || id == CharsetId::UTF8;
}

} // namespace

bool NeedsEncodedWord(std::string_view text) {
    for (char c : text)
        if (IsSpecial(static_cast<unsigned char>(c)))
            return true;
    return false;
}

std::string EncodeHeaderText(std::string_view text, CharsetId source) {
    if (!NeedsEncodedWord(text))
        return std::string(text);
    const CharsetId charset = ChooseHeaderCharset(text, source);
    const std::string bytes = ConvertCharset(text, source, charset);
    const std::string prefix = "=?" + CharsetName(charset) + "?Q?";
    const bool cut = CanCutWords(charset);

    std::string out;
    std::string word;
    auto close = [&] {
        if (!out.empty())
            out += ' ';
        out += prefix;
        out += word;
        out += "?=";
        word.clear();
    };
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        const bool escaped = c == '_' || IsSpecial(c);
        if (cut && !word.empty() && (charset != CharsetId::UTF8 || (c & 0xC0) != 0x80)) {
            // The whole character must fit: a UTF-8 lead byte tells how many bytes follow.
            std::size_t bytesOfCharacter = 1;
            if (charset == CharsetId::UTF8 && c >= 0xC0)
                bytesOfCharacter = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (word.size() + (escaped ? 3 : 1) * bytesOfCharacter > MaxWordText)
                close();
        }
        if (c == ' ') {
            word += '_';
            if (word.size() > 32)
                close();
        } else if (escaped) {
            word += '=';
            word += UpperHexDigits[c >> 4];
            word += UpperHexDigits[c & 0x0F];
        } else {
            word += ch;
        }
    }
    if (!word.empty())
        close();
    return out;
}

std::string EncodeAddress(std::string_view entry, CharsetId source) {
    std::string_view address = entry;
    std::string name;
    const auto open = entry.find('<');
    const auto shut = open == std::string_view::npos ? open : entry.find('>', open + 1);
    if (shut != std::string_view::npos) {
        address = entry.substr(open + 1, shut - open - 1);
        const std::string rest = std::string(entry.substr(0, open)) + std::string(entry.substr(shut + 1));
        for (char c : rest)
            if (c != '"')
                name += c;
        name = std::string(TrimBlanks(name));
    }
    // Line breaks or other control bytes in an address would start a new header line.
    std::string bare;
    for (char c : TrimBlanks(address))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            bare += c;
    if (name.empty())
        return bare;
    std::string out = "\"";
    out += EncodeHeaderText(name, source);
    out += "\" <";
    out += bare;
    out += '>';
    return out;
}

std::string EncodeUtf8Word(std::string_view text) {
    return "=?utf-8?B?" + EncodeBase64(text) + "?=";
}

std::string DecodeHeaderText(std::string_view text, CharsetId target) {
    std::string out;
    // Adjacent words in one charset are converted together, so a character split across two words by
    // the sender still comes out whole.
    std::string pending;
    CharsetId pendingCharset = target;
    auto flush = [&] {
        if (!pending.empty())
            out += ConvertCharset(pending, pendingCharset, target);
        pending.clear();
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find("=?", pos);
        if (start == std::string_view::npos)
            break;
        std::size_t end = std::string_view::npos;
        int marks = 0;
        for (std::size_t k = start + 2; k < text.size(); ++k) {
            if (text[k] != '?')
                continue;
            if (marks >= 2 && k + 1 < text.size() && text[k + 1] == '=') {
                end = k;
                break;
            }
            ++marks;
        }
        if (end == std::string_view::npos)
            break;

        const std::string_view before = text.substr(pos, start - pos);
        if (!TrimBlanks(before).empty()) {
            flush();
            out += before;
        }
        const std::string_view word = text.substr(start + 2, end - start - 2);
        const std::size_t q1 = word.find('?');
        const std::size_t q2 = word.find('?', q1 + 1);
        const std::string_view letter = word.substr(q1 + 1, q2 - q1 - 1);
        const std::string_view encoded = word.substr(q2 + 1);
        const char kind = letter.size() == 1 ? static_cast<char>(letter[0] & ~0x20) : '\0';
        pos = end + 2;
        if (kind != 'B' && kind != 'Q') {
            flush();
            out += text.substr(start, pos - start);
            continue;
        }
        std::string_view name = word.substr(0, q1);
        name = name.substr(0, name.find('*'));
        const CharsetId charset = CharsetFromName(name);
        // Wide sets are taken word by word: each word may carry its own byte order mark.
        const bool wide = charset >= CharsetId::UCS2 && charset <= CharsetId::UTF32LE;
        if (charset != pendingCharset || wide)
            flush();
        pendingCharset = charset;
        pending += kind == 'B' ? DecodeBase64(encoded) : QDecode(encoded);
        if (wide)
            flush();
    }
    flush();
    out += text.substr(pos);
    return out;
}

std::string DecodeFolderName(std::string_view name) {
    return DecodeModifiedUtf7(name);
}

} // namespace vr
