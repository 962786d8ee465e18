#include "base/throttlewords.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/textutil.h"

namespace vr {

namespace {

bool Has(const std::string& lower, std::string_view part) {
    return lower.find(part) != std::string::npos;
}

} // namespace

std::int64_t SuggestedBackoffMs(std::string_view words) {
    const std::string lower = LowerAscii(words);
    constexpr std::string_view Key = "suggested backoff time:";
    std::size_t at = lower.find(Key);
    if (at == std::string::npos)
        return 0;
    at += Key.size();
    while (at < lower.size() && lower[at] == ' ')
        ++at;
    std::int64_t ms = 0;
    bool digits = false;
    for (; at < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at])); ++at) {
        digits = true;
        ms = std::min<std::int64_t>(ms * 10 + (lower[at] - '0'), 3600000);
    }
    if (!digits)
        return 0;
    while (at < lower.size() && lower[at] == ' ')
        ++at;
    // Microsoft names milliseconds; a bare number is read the same way, seconds are named as such.
    if (lower.compare(at, 3, "sec") == 0 ||
        (lower.compare(at, 1, "s") == 0 && lower.compare(at, 2, "ms") != 0))
        ms = std::min<std::int64_t>(ms * 1000, 3600000);
    return std::max<std::int64_t>(ms, 1);
}

bool IsLimitRefusal(std::string_view words) {
    const std::string lower = LowerAscii(words);
    return Has(lower, "[limit]") || Has(lower, "[unavailable]") || Has(lower, "too many") ||
           Has(lower, "throttl") || Has(lower, "suggested backoff");
}

std::string RefusalWords(std::string_view answer) {
    std::string words(answer);
    // An IMAP tag ("S12 NO ...") is ours, not the server's words.
    if (const std::size_t blank = words.find(' ');
        blank != std::string::npos && blank > 0 && words[0] == 'S' &&
        std::all_of(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(blank),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        words.erase(0, blank + 1);
    for (char& c : words)
        if (c == '\r' || c == '\n')
            c = ' ';
    while (!words.empty() && words.back() == ' ')
        words.pop_back();
    return words;
}

std::string ClockAfterMs(std::int64_t ms) {
    const std::time_t at = std::time(nullptr) + static_cast<std::time_t>((ms + 999) / 1000);
    std::tm local{};
    localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace vr
