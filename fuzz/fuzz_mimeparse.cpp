// Received mails from outside: parsing and extracting never crash, never read past the input, and an
// extracted attachment's name is always a plain file name that stays inside the folder it is saved to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/mailparts.h"

namespace {

void DecodeAll(vr::TMimePart& part) {
    part.DecodeBody();
    for (auto& child : part.SubParts)
        DecodeAll(*child);
}

bool SafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        vr::TMimeMessage message;
        vr::TextToLines(text, message.Lines);
        message.Parse();
        for (auto& child : message.Root.SubParts) {
            std::string bytes, name;
            if (vr::ExtractFilePart(*child, bytes, name) && !SafeName(name))
                std::abort();
        }
        std::string bytes, name;
        if (vr::ExtractFilePart(message.Root, bytes, name) && !SafeName(name))
            std::abort();
        vr::TLines lines;
        vr::ReadTextPart(message, "{X}", lines);
    }
    {
        // Every part decoded, whatever its encoding, and the tree rendered back.
        vr::TMimeMessage message;
        vr::TextToLines(text, message.Lines);
        message.Parse();
        DecodeAll(message.Root);
        message.Root.RenderLines();
    }
    return 0;
}
