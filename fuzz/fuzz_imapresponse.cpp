// IMAP response entries as a server might send them: literal joining, literal taking and the response
// parsers must hold up against any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/textutil.h"
#include "mail/imapresponse.h"
#include "responseentries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vr::TLines entries = ResponseEntries(text);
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
