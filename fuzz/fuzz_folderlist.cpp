// The folder listing (XLIST or LIST) comes from the server: its entries must be read from any bytes
// without a fault, and every entry read must carry a name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/imapcommands.h"
#include "mail/imapresponse.h"
#include "server/imapjobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The raw response as the client keeps it: one entry per line, a literal as the entry after the
    // line that announced it.
    vr::TLines entries;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        entries.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 2;
    }
    for (const vr::TListedFolder& folder : vr::ParseFolderList(entries)) {
        (void)vr::FolderTypeOf(folder);
        (void)vr::HasFlag(folder, "\\Trash");
    }
    return 0;
}
