#pragma once
// How a transfer's figures read in the windows, the command line and the run's closing log line.
#include <cstdint>
#include <string>

namespace vr {

// The time left as the progress strip shows it: "59s", "5m07s", "1h02m03s"; four blanks when the
// seconds are not positive.
std::string FormatTimeLeft(std::int64_t seconds);

// A rate with its unit, in units of 1024 with one decimal: "800 B/s", "512.0 kB/s", "19.0 MB/s".
std::string FormatRate(std::int64_t bytesPerSecond);

} // namespace vr
