#include "base/lunardate.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include <erfa.h>
#include <erfam.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>

#include "base/vr_const.h"

namespace vr {

const std::vector<std::string> SolarTermNames = {
    "立春", "雨水", "惊蛰", "春分", "清明", "谷雨", "立夏", "小满", "芒种", "夏至", "小暑", "大暑",
    "立秋", "处暑", "白露", "秋分", "寒露", "霜降", "立冬", "小雪", "大雪", "冬至", "小寒", "大寒"};

namespace {

constexpr int ChinaOffsetHours = 8;
constexpr double MjdUnixEpoch = 40587; // 1970-01-01
constexpr double SynodicDegreesPerDay = 360.0 / 29.530589;

// The modified Julian day number of a Gregorian date; nothing for a date that does not exist.
std::optional<std::int64_t> DayNumber(int year, int month, int day) {
    double mjd0 = 0, mjd = 0;
    if (eraCal2jd(year, month, day, &mjd0, &mjd) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(mjd);
}

// TT minus UTC in days on a day, from the leap-second table (its last value for later years).
double TTMinusUtc(std::int64_t dayNumber) {
    int y = 0, m = 0, d = 0;
    double fd = 0, taiMinusUtc = 37;
    if (eraJd2cal(ERFA_DJM0, static_cast<double>(dayNumber), &y, &m, &d, &fd) != 0 ||
        eraDat(y, m, d, 0.0, &taiMinusUtc) < 0)
        taiMinusUtc = 37;
    return (ERFA_TTMTAI + taiMinusUtc) / ERFA_DAYSEC;
}

// The moment China's day begins (00:00 UTC+8), in terrestrial time as a modified Julian date.
double ChinaMidnightTT(std::int64_t dayNumber) {
    return static_cast<double>(dayNumber) - ChinaOffsetHours / 24.0 + TTMinusUtc(dayNumber);
}

// The China day on which a moment in terrestrial time falls.
std::int64_t ChinaDayOf(double mjdTT) {
    const double china = mjdTT + ChinaOffsetHours / 24.0;
    return static_cast<std::int64_t>(std::floor(china - TTMinusUtc(static_cast<std::int64_t>(china))));
}

// Longitude on the true ecliptic and equinox of date, in degrees, of a geocentric direction given in
// the celestial reference frame.
double LongitudeOfDate(double gcrs[3], double mjdTT) {
    double rnpb[3][3], eq[3];
    eraPnm06a(ERFA_DJM0, mjdTT, rnpb);
    eraRxp(rnpb, gcrs, eq);
    double dpsi = 0, deps = 0;
    eraNut06a(ERFA_DJM0, mjdTT, &dpsi, &deps);
    const double eps = eraObl06(ERFA_DJM0, mjdTT) + deps;
    const double y = eq[1] * std::cos(eps) + eq[2] * std::sin(eps);
    return eraAnp(std::atan2(y, eq[0])) * ERFA_DR2D;
}

// The Sun's apparent geocentric longitude, in degrees.
double SunLongitude(double mjdTT) {
    double pvh[2][3], pvb[2][3];
    eraEpv00(ERFA_DJM0, mjdTT, pvh, pvb);
    double sun[3] = {-pvh[0][0], -pvh[0][1], -pvh[0][2]};
    double dist = 0, dir[3];
    eraPn(sun, &dist, dir);
    // Annual aberration from the Earth's barycentric velocity, in units of the speed of light.
    double v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = pvb[1][i] * ERFA_AULT / ERFA_DAYSEC;
    double seen[3];
    eraAb(dir, v, dist, std::sqrt(1.0 - eraPdp(v, v)), seen);
    return LongitudeOfDate(seen, mjdTT);
}

// How far the Moon is ahead of the Sun in longitude, in degrees from -180 to 180.
double MoonElongation(double mjdTT) {
    double moon[2][3];
    eraMoon98(ERFA_DJM0, mjdTT, moon);
    return eraAnpm((LongitudeOfDate(moon[0], mjdTT) - SunLongitude(mjdTT)) * ERFA_DD2R) * ERFA_DR2D;
}

// The last new moon before a moment, in terrestrial time.
double NewMoonBefore(double mjdTT) {
    double e = MoonElongation(mjdTT);
    if (e < 0)
        e += 360.0;
    double t = mjdTT - e / SynodicDegreesPerDay;
    for (int i = 0; i < 5; ++i)
        t -= MoonElongation(t) / SynodicDegreesPerDay;
    return t;
}

// The month and leap flag of ICU's Chinese calendar at noon of a China day.
std::optional<TLunarDay> CalendarMonth(std::int64_t dayNumber) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::SimpleTimeZone china(ChinaOffsetHours * 3600 * 1000, "UTC+8");
    std::unique_ptr<icu::Calendar> cal(
        icu::Calendar::createInstance(china, icu::Locale("zh_CN@calendar=chinese"), status));
    if (U_FAILURE(status) || !cal)
        return std::nullopt;
    const double noonUtc = static_cast<double>(dayNumber) - MjdUnixEpoch + (12.0 - ChinaOffsetHours) / 24.0;
    cal->setTime(noonUtc * 86400000.0, status);
    TLunarDay out;
    out.month = cal->get(UCAL_MONTH, status) + 1;
    out.leap = cal->get(UCAL_IS_LEAP_MONTH, status) != 0;
    out.day = cal->get(UCAL_DATE, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return out;
}

} // namespace

std::optional<TLunarDay> LunarDate(int year, int month, int day) {
    const auto today = DayNumber(year, month, day);
    if (!today)
        return std::nullopt;
    // A lunar month begins on the China day of its new moon. ICU's own new moons can be minutes off,
    // which moves a month's first day when the new moon is close to midnight (6 February 2027), so the
    // day is counted from a precise new moon and ICU names the month from the middle of it.
    const std::int64_t firstDay = ChinaDayOf(NewMoonBefore(ChinaMidnightTT(*today + 1)));
    auto out = CalendarMonth(firstDay + 14);
    if (!out)
        return std::nullopt;
    out->day = static_cast<int>(*today - firstDay + 1);
    if (out->month < 1 || out->month > 12 || out->day < 1 || out->day > 30)
        return std::nullopt;
    return out;
}

int SolarTermOf(int year, int month, int day) {
    const auto today = DayNumber(year, month, day);
    if (!today)
        return -1;
    const double from = SunLongitude(ChinaMidnightTT(*today));
    double to = SunLongitude(ChinaMidnightTT(*today + 1));
    if (to < from)
        to += 360.0;
    // A term falls where the longitude reaches a multiple of 15 degrees; the Sun moves about one degree
    // a day, so at most one falls within a day.
    const int fromStep = static_cast<int>(std::floor(from / 15.0));
    const int toStep = static_cast<int>(std::floor(to / 15.0));
    if (fromStep == toStep)
        return -1;
    // 立春 is at 315 degrees, the 21st step.
    return (toStep + 3) % 24;
}

std::string LunarStatusText(int year, int month, int day) {
    const auto lunar = LunarDate(year, month, day);
    if (!lunar)
        return {};
    std::string text = LunarMonthNames[static_cast<size_t>(lunar->month - 1)];
    if (lunar->leap)
        text += "闰";
    text += LunarDayNames[static_cast<size_t>(lunar->day - 1)];
    if (const int term = SolarTermOf(year, month, day); term >= 0)
        text += " " + SolarTermNames[static_cast<size_t>(term)];
    return text;
}

} // namespace vr
