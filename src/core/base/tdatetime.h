#pragma once
// Date-times as the store keeps them: days since 1899-12-30 as a double, the fraction being the local
// time of day.
#include <chrono>
#include <cstdint>
#include <ctime>

namespace vr {

using TDateTime = double;

struct TDateParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
};

// Whole days since 1899-12-30 of a proleptic Gregorian date.
std::int64_t DaysSinceEpoch(int year, int month, int day);
TDateTime EncodeDateTime(const TDateParts& p);
TDateParts DecodeDateTime(TDateTime t);

// The current local time.
TDateTime Now();
// Conversions between a local day number and POSIX time (seconds since 1970 UTC).
TDateTime FromUnixTime(std::time_t t);
std::time_t ToUnixTime(TDateTime t);
TDateTime FromSystemClock(std::chrono::system_clock::time_point tp);

// A file's date stamp in the packed file-date form (local time; high word: years since 1980 << 9 |
// month << 5 | day, low word: hour << 11 | minute << 5 | seconds / 2), and that stamp as a date-time.
// The form holds 1980-01-01 to 2107-12-31 23:59:58: a date outside is held to the nearer end, never
// wrapped into the range.
std::int32_t PackedFileDate(std::time_t t);
TDateTime PackedFileDateToDateTime(std::int32_t packed);
// Whether the packed form holds the date (a local date-time) as it is.
bool FitsPackedFileDate(TDateTime t);

// A steady millisecond counter for intervals (the tick count).
std::int64_t TickCountMs();

} // namespace vr
