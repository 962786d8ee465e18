#include "mail/maildate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <vector>

#include "base/textutil.h"

namespace vr {

namespace {

constexpr std::array<const char*, 7> DayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TNamedZone {
    std::string_view name;
    int minutes;
};

// The zones of RFC 822 and common regional abbreviations, with their fixed offsets.
constexpr TNamedZone NamedZones[] = {
    {"UT", 0},     {"UTC", 0},     {"GMT", 0},     {"Z", 0},      {"WET", 0},    {"WEST", 60},  {"BST", 60},
    {"CET", 60},   {"MET", 60},    {"CEST", 120},  {"MEST", 120}, {"EET", 120},  {"EEST", 180}, {"MSK", 180},
    {"EST", -300}, {"EDT", -240},  {"CST", -360},  {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480},
    {"PDT", -420}, {"AKST", -540}, {"AKDT", -480}, {"HST", -600}, {"AST", -240}, {"ADT", -180}, {"NST", -210},
    {"NDT", -150}, {"HKT", 480},   {"SGT", 480},   {"AWST", 480}, {"JST", 540},  {"KST", 540},  {"ACST", 570},
    {"ACDT", 630}, {"AEST", 600},  {"AEDT", 660},  {"NZST", 720}, {"NZDT", 780},
};

// The offset from UTC in minutes that the C library applies at that local time.
int LocalOffsetMinutes(TDateTime local) {
    const std::time_t t = ToUnixTime(local);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int>(tm.tm_gmtoff / 60);
}

int ToInt(std::string_view s) {
    int v = 0;
    for (char c : s.substr(0, 9))
        v = v * 10 + (c - '0');
    return v;
}

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// "+hhmm", "-hhmm", "+hh:mm" or "+hh"; false for anything else.
bool ReadNumericZone(std::string_view token, int& minutes) {
    if (token.size() < 3 || (token[0] != '+' && token[0] != '-'))
        return false;
    char digits[4];
    std::size_t count = 0;
    for (char c : token.substr(1)) {
        if (c == ':')
            continue;
        if (c < '0' || c > '9' || count == 4)
            return false;
        digits[count++] = c;
    }
    if (count != 2 && count != 4)
        return false;
    const int hours = ToInt({digits, 2});
    const int mins = count == 4 ? ToInt({digits + 2, 2}) : 0;
    if (hours > 23 || mins > 59)
        return false;
    // "-0000" is UTC too: the sender only withholds its own zone.
    minutes = (hours * 60 + mins) * (token[0] == '-' ? -1 : 1);
    return true;
}

} // namespace

std::string FormatMailDate(TDateTime local) {
    const TDateParts p = DecodeDateTime(local);
    const std::int64_t days = DaysSinceEpoch(p.year, p.month, p.day);
    // Day 0 (1899-12-30) was a Saturday.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 6) % 7);
    const int offset = LocalOffsetMinutes(local);
    const int magnitude = offset < 0 ? -offset : offset;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%.2d%.2d", DayNames[weekday], p.day,
                  MonthNames[static_cast<std::size_t>(p.month - 1)].data(), p.year, p.hour, p.minute,
                  p.second, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return buf;
}

TDateTime ParseMailDate(std::string_view text) {
    // Tokens: runs of characters other than blanks and commas, with comments in parentheses left out.
    // They are views into the text: a listing parses thousands of dates.
    std::vector<std::string_view> tokens;
    int depth = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        // A ")" outside a comment is part of its token.
        if (depth == 0 && c != '(' && c != ' ' && c != '\t' && c != ',' && c != '\r' && c != '\n')
            continue;
        if (i > begin && depth == 0)
            tokens.push_back(text.substr(begin, i - begin));
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        begin = i + 1;
    }
    // The old "05-Mar-24" form is three tokens.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view t = tokens[i];
        const auto a = t.find('-'), b = t.rfind('-');
        if (a == 0 || a == std::string_view::npos || a == b || !IsDigits(t.substr(0, a)) ||
            !IsDigits(t.substr(b + 1)) || t.substr(a + 1, b - a - 1).empty() ||
            !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(a) + 1,
                         t.begin() + static_cast<std::ptrdiff_t>(b),
                         [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
            continue;
        tokens[i] = t.substr(0, a);
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      {t.substr(a + 1, b - a - 1), t.substr(b + 1)});
        i += 2;
    }

    int year = -1, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int zone = 0;
    bool haveZone = false, haveTime = false;
    for (std::string_view token : tokens) {
        // Zones such as "GMT+0800" or "UTC-05:00".
        for (const std::string_view pre : {"GMT", "UTC", "UT"}) {
            if (token.size() > pre.size() + 1 && StartsWithNoCase(token, pre) &&
                (token[pre.size()] == '+' || token[pre.size()] == '-')) {
                token.remove_prefix(pre.size());
                break;
            }
        }
        int minutes = 0;
        if (!haveZone && ReadNumericZone(token, minutes)) {
            haveZone = true;
            zone = minutes;
            continue;
        }
        if (!haveTime && token.find(':') != std::string_view::npos) {
            int parts[3] = {0, 0, 0};
            int n = 0;
            bool good = true;
            std::size_t pos = 0;
            while (pos <= token.size() && n < 3) {
                const std::size_t next = std::min(token.find(':', pos), token.size());
                const std::string_view piece = token.substr(pos, next - pos);
                if (!IsDigits(piece) || piece.size() > 2) {
                    good = false;
                    break;
                }
                parts[n++] = ToInt(piece);
                pos = next + 1;
            }
            if (good && n >= 2 && pos > token.size() && parts[0] < 24 && parts[1] < 60 && parts[2] <= 60) {
                haveTime = true;
                hour = parts[0];
                minute = parts[1];
                second = std::min(parts[2], 59);
            }
            continue;
        }
        if (IsDigits(token)) {
            if (token.size() > 9)
                continue;
            const int v = ToInt(token);
            if (day == 0 && v >= 1 && v < 32 && token.size() <= 2) {
                day = v;
            } else if (year < 0) {
                year = v < 32 ? v + 2000 : v < 1000 ? v + 1900 : v;
            }
            continue;
        }
        if (!haveZone) {
            const auto z = std::find_if(std::begin(NamedZones), std::end(NamedZones),
                                        [&](const TNamedZone& nz) { return EqualsNoCase(token, nz.name); });
            if (z != std::end(NamedZones)) {
                haveZone = true;
                zone = z->minutes;
                continue;
            }
        }
        if (month == 0 && token.size() >= 3) {
            for (std::size_t m = 0; m < MonthNames.size(); ++m)
                if (StartsWithNoCase(token, MonthNames[m])) {
                    month = static_cast<int>(m) + 1;
                    break;
                }
        }
    }
    if (year < 0)
        year = 1980;
    year = std::clamp(year, 1, 9999);
    if (month == 0)
        month = 1;
    if (day == 0)
        day = 1;
    day = std::min(day, DaysInMonth(year, month));

    const TDateTime stated = EncodeDateTime({year, month, day, hour, minute, second, 0});
    if (!haveZone)
        return stated; // no zone at all: taken as the local time
    const std::int64_t utc = (DaysSinceEpoch(year, month, day) - 25569) * 86400 + hour * 3600 + minute * 60 +
                             second - static_cast<std::int64_t>(zone) * 60;
    return FromUnixTime(static_cast<std::time_t>(utc));
}

std::string FormatCount(std::int64_t value, std::string_view separator) {
    // Built from the magnitude as unsigned, so the smallest value has no overflow.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out.append(digits, 0, lead);
    for (std::size_t i = lead; i < digits.size(); i += 3) {
        out += separator;
        out.append(digits, i, 3);
    }
    return value < 0 ? "-" + out : out;
}

std::string UserThousandsSeparator() {
    static const std::string separator = [] {
        std::string sep;
        if (locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr))) {
            if (const char* s = nl_langinfo_l(THOUSEP, loc))
                sep = s;
            freelocale(loc);
        }
        return sep.empty() ? std::string(",") : sep;
    }();
    return separator;
}

std::string FormatCount(std::int64_t value) {
    return FormatCount(value, UserThousandsSeparator());
}

std::string FormatStamp(std::string_view pattern, TDateTime t) {
    const TDateParts p = DecodeDateTime(t);
    std::string out;
    // As "%0*d" would write it, without the cost of a formatted print for every field.
    auto number = [&out](int v, int width) {
        char buf[16];
        const long long magnitude = v < 0 ? -static_cast<long long>(v) : v;
        char* end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
        const int sign = v < 0 ? 1 : 0;
        if (sign)
            out += '-';
        out.append(static_cast<std::size_t>(std::max(0, width - sign - static_cast<int>(end - buf))), '0');
        out.append(buf, end);
    };
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '"' || c == '\'') {
            const std::size_t end = pattern.find(c, i + 1);
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
            out.append(pattern.substr(i + 1, stop - i - 1));
            i = stop + 1;
            continue;
        }
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        std::size_t run = 1;
        while (i + run < pattern.size() &&
               (pattern[i + run] == c || pattern[i + run] == static_cast<char>(lower - 'a' + 'A')))
            ++run;
        switch (lower) {
        case 'y':
            if (run >= 3)
                number(p.year, 4);
            else
                number(p.year % 100, 2);
            break;
        case 'm':
            number(p.month, run >= 2 ? 2 : 1);
            break;
        case 'd':
            number(p.day, run >= 2 ? 2 : 1);
            break;
        case 'h':
            number(p.hour, run >= 2 ? 2 : 1);
            break;
        case 'n':
            number(p.minute, run >= 2 ? 2 : 1);
            break;
        case 's':
            number(p.second, run >= 2 ? 2 : 1);
            break;
        case 'z':
            number(p.msec, run >= 3 ? 3 : 1);
            break;
        default:
            out.append(pattern.substr(i, run));
            break;
        }
        i += run;
    }
    return out;
}

std::string FormatNowStamp(std::string_view pattern) {
    return FormatStamp(pattern, Now());
}

std::string FormatShortStamp(TDateTime t) {
    const bool thisYear = DecodeDateTime(t).year == DecodeDateTime(Now()).year;
    return FormatStamp(thisYear ? "mm-dd hh:nn" : "yy-mm-dd hh:nn", t);
}

} // namespace vr
