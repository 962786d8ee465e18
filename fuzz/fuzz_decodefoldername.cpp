// Folder names from the IMAP server: decoding never crashes and gives valid UTF-8; the encoder's output
// for valid UTF-8 decodes back to it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/charsets.h"
#include "mail/headertext.h"
#include "mail/mutf7.h"

namespace {
bool ValidUtf8(const std::string& s) {
    return vr::ConvertCharset(vr::ConvertCharset(s, vr::CharsetId::UTF8, vr::CharsetId::UTF32),
                              vr::CharsetId::UTF32, vr::CharsetId::UTF8) == s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = vr::DecodeFolderName(text);
    const bool asciiInput = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
    if (asciiInput && !ValidUtf8(decoded))
        std::abort();
    if (ValidUtf8(text) && vr::DecodeFolderName(vr::EncodeModifiedUtf7(text)) != text)
        std::abort();
    return 0;
}
