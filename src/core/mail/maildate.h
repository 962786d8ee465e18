#pragma once
// The Date header in both directions, and the number and date-time forms the windows show.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/tdatetime.h"

namespace vr {

// "Tue, 5 Mar 2024 14:03:09 +0800": English names, the local offset in force at that time ("+0000"
// for UTC).
std::string FormatMailDate(TDateTime local);

// Tolerant reading of a Date header, shifted to local time. Tokens in any order; comments in
// parentheses are ignored; numeric ("+0800"; "-0000" is UTC) and named zones, a value without any zone
// is local time; two-digit years; a day past the month's end is clipped. Missing parts default to
// 1980-01-01 00:00:00.
TDateTime ParseMailDate(std::string_view text);

// Digits grouped by threes with the user's thousands separator, no decimals.
std::string FormatCount(std::int64_t value);
std::string FormatCount(std::int64_t value, std::string_view separator);
// The thousands separator of the user's numeric locale (LC_ALL, LC_NUMERIC, LANG), "," when the locale
// has none.
std::string UserThousandsSeparator();

// A date-time rendered with a pattern: yyyy (yyy), yy (y), mm (m) month, dd (d) day, hh (h) hour,
// nn (n) minute, ss (s) second, zzz milliseconds; doubled letters are zero-padded; text in single or
// double quotes and every other character are copied.
std::string FormatStamp(std::string_view pattern, TDateTime t);
// The current local time with a pattern.
std::string FormatNowStamp(std::string_view pattern);
// "mm-dd hh:nn", with "yy-" in front when the year is not the current one.
std::string FormatShortStamp(TDateTime t);

} // namespace vr
