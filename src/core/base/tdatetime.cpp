#include "base/tdatetime.h"

#include <cmath>

namespace vr {

namespace {
// Days from 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr std::int64_t EpochOffset = 25569; // 1970-01-01 as a day number
} // namespace

std::int64_t DaysSinceEpoch(int year, int month, int day) {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + EpochOffset;
}

TDateTime EncodeDateTime(const TDateParts& p) {
    const double frac = (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.msec) / 86400000.0;
    const auto days = static_cast<double>(DaysSinceEpoch(p.year, p.month, p.day));
    // Before the epoch the fraction still counts forward from midnight, stored on the negative side.
    return days >= 0 ? days + frac : days - frac;
}

TDateParts DecodeDateTime(TDateTime t) {
    TDateParts p;
    double whole = std::trunc(t);
    double frac = std::fabs(t - whole);
    auto ms = static_cast<std::int64_t>(std::llround(frac * 86400000.0));
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += t >= 0 ? 1 : -1;
    }
    CivilFromDays(static_cast<std::int64_t>(whole) - EpochOffset, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3600000);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.msec = static_cast<int>(ms % 1000);
    return p;
}

TDateTime FromUnixTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return EncodeDateTime(
        {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0});
}

std::time_t ToUnixTime(TDateTime t) {
    const TDateParts p = DecodeDateTime(t);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TDateTime FromSystemClock(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(tp);
    const auto ms = duration_cast<milliseconds>(tp - secs).count();
    TDateParts p = DecodeDateTime(FromUnixTime(system_clock::to_time_t(secs)));
    p.msec = static_cast<int>(ms);
    return EncodeDateTime(p);
}

TDateTime Now() {
    return FromSystemClock(std::chrono::system_clock::now());
}

std::int64_t TickCountMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool FitsPackedFileDate(TDateTime t) {
    return t >= static_cast<double>(DaysSinceEpoch(1980, 1, 1)) &&
           t < static_cast<double>(DaysSinceEpoch(2108, 1, 1));
}

std::int32_t PackedFileDate(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    constexpr int FirstYear = 80, LastYear = 80 + 127; // years since 1900
    const auto hold = [&tm](int year, int month, int day, int hour, int minute, int second) {
        tm.tm_year = year, tm.tm_mon = month, tm.tm_mday = day;
        tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second;
    };
    if (tm.tm_year < FirstYear)
        hold(FirstYear, 0, 1, 0, 0, 0);
    else if (tm.tm_year > LastYear)
        hold(LastYear, 11, 31, 23, 59, 59);
    const auto date =
        static_cast<std::uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    const auto time = static_cast<std::uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return static_cast<std::int32_t>((date << 16) | time);
}

TDateTime PackedFileDateToDateTime(std::int32_t packed) {
    const auto v = static_cast<std::uint32_t>(packed);
    TDateParts p;
    p.year = static_cast<int>((v >> 25) + 1980);
    p.month = static_cast<int>((v >> 21) & 0x0F);
    p.day = static_cast<int>((v >> 16) & 0x1F);
    p.hour = static_cast<int>((v >> 11) & 0x1F);
    p.minute = static_cast<int>((v >> 5) & 0x3F);
    p.second = static_cast<int>((v & 0x1F) * 2);
    return EncodeDateTime(p);
}

} // namespace vr
