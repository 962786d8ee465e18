#include "base/transferrate.h"

#include <cstdio>
#include <iterator>

namespace vr {

std::string FormatTimeLeft(std::int64_t seconds) {
    if (seconds <= 0)
        return "    ";
    const std::int64_t hours = seconds / 3600, minutes = seconds % 3600 / 60;
    std::string text = hours > 0 ? std::to_string(hours) + "h" : "";
    char part[32];
    if (minutes > 0 || hours > 0) {
        std::snprintf(part, sizeof part, "%2dm", static_cast<int>(minutes));
        text += part;
    }
    std::snprintf(part, sizeof part, "%2ds", static_cast<int>(seconds % 60));
    text += part;
    for (char& c : text)
        if (c == ' ')
            c = '0';
    if (text[0] == '0')
        text.erase(0, 1);
    return text;
}

std::string FormatRate(std::int64_t bytesPerSecond) {
    if (bytesPerSecond < 1024)
        return std::to_string(bytesPerSecond < 0 ? 0 : bytesPerSecond) + " B/s";
    static const char* const units[] = {"kB/s", "MB/s", "GB/s", "TB/s"};
    double value = static_cast<double>(bytesPerSecond) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

} // namespace vr
