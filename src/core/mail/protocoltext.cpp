/*
 * Trims, splits and checks protocol text by byte value, without regard to the locale.
 */
#include "mail/protocoltext.h"

#include <charconv>

#include "mail/mimecoding.h"

namespace vr {

std::string Trim(std::string_view text) {
    return std::string(TrimBlanks(text));
}

std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and
        // would count as a blank.
        while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 32)
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && static_cast<unsigned char>(text[end]) > 32)
            ++end;
        if (end > pos)
            words.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

std::int64_t ToInt64(std::string_view text, std::int64_t fallback) {
    std::int64_t v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [p, ec] = std::from_chars(first, last, v);
    // Empty text, "12a" and a number beyond 64 bits all give the fallback.
    return first != last && ec == std::errc() && p == last ? v : fallback;
}

bool HasLineBreak(std::string_view text) {
    // The length is given because a plain literal would end at the NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace vr
