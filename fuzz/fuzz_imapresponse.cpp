// IMAP response entries as a server might send them: literal joining, literal taking and the response
// parsers must hold up against any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/textutil.h"
#include "mail/imapresponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vr::TLines entries;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        entries.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 2;
    }
    const vr::TLines joined = vr::JoinLiterals(entries);
    if (joined.size() > entries.size())
        __builtin_trap();
    vr::TLines lines;
    vr::TakeLiteral(entries, lines);
    (void)vr::ParseSelect(joined);
    (void)vr::ParseFetchSize(joined);
    (void)vr::ParseSearch(joined);
    (void)vr::ParseCapabilities(joined);
    if (auto at = vr::FindFetchLiteral(entries, "RFC822", 7, true); at && *at >= entries.size())
        __builtin_trap();
    for (const auto& line : entries) {
        (void)vr::LiteralSizeOf(line);
        (void)vr::CapabilityCodeOf(line);
    }
    return 0;
}
