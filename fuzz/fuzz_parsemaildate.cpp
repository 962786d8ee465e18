// Date headers from outside: parsing never crashes and always yields a date that formats.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/maildate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vr::TDateTime t = vr::ParseMailDate(text);
    const vr::TDateParts p = vr::DecodeDateTime(t);
    if (p.year < 1 || p.year > 10000 || p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31)
        std::abort();
    (void)vr::FormatMailDate(t);
    (void)vr::FormatStamp(text.substr(0, 64), t);
    return 0;
}
