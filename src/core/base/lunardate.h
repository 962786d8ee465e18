#pragma once
// The Chinese lunar date and the solar terms the status-bar clock shows. Both are reckoned in China's
// time (UTC+8), whatever the machine's zone, so a date reads the same everywhere.
#include <optional>
#include <string>
#include <vector>

namespace vr {

struct TLunarDay {
    int month = 0; // 1 to 12
    bool leap = false;
    int day = 0; // 1 to 30
};

// The lunar month, leap flag and day of a Gregorian date; nothing when the calendar cannot say.
std::optional<TLunarDay> LunarDate(int year, int month, int day);

// The index of the solar term that falls on a Gregorian date (0 "立春" ... 23 "大寒"), or -1.
int SolarTermOf(int year, int month, int day);

// "立春", "雨水", ... "大寒", by index.
extern const std::vector<std::string> SolarTermNames;

// The status-bar text of a date: month name, "闰" for a leap month, day name, and a blank and the
// solar term's name on the day a term falls. Empty when the lunar date cannot be found.
std::string LunarStatusText(int year, int month, int day);

} // namespace vr
