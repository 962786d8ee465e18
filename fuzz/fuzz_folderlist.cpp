// The folder listing (XLIST or LIST) comes from the server: its entries, and the type and flags of each,
// must be read from any bytes without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/imapcommands.h"
#include "mail/imapresponse.h"
#include "responseentries.h"
#include "server/imapjobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vr::TLines entries = ResponseEntries(text);
    for (const vr::TListedFolder& folder : vr::ParseFolderList(entries)) {
        (void)vr::FolderTypeOf(folder);
        (void)vr::HasFlag(folder, "\\Trash");
    }
    return 0;
}
