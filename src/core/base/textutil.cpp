#include "base/textutil.h"

#include <charconv>

namespace vr {

std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsBlank(text[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        if (end > pos)
            words.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = UpperChar(c);
    return out;
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = LowerChar(c);
    return out;
}

std::int64_t ToInt64(std::string_view text, std::int64_t fallback) {
    std::int64_t v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [p, ec] = std::from_chars(first, last, v);
    return first != last && ec == std::errc() && p == last ? v : fallback;
}

void AppendHex(std::string_view bytes, bool upperCase, std::string& out) {
    const char* digits = upperCase ? UpperHexDigits : LowerHexDigits;
    out.reserve(out.size() + bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
}

std::string BytesToHex(std::string_view bytes) {
    std::string out;
    AppendHex(bytes, false, out);
    return out;
}

} // namespace vr
