// Header text from outside: decoding never crashes, and encoding any valid UTF-8 decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/headertext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)vr::DecodeHeaderText(text, vr::CharsetId::UTF8);
    (void)vr::DecodeHeaderText(text, vr::CharsetId::CP936);
    const bool validUtf8 =
        vr::ConvertCharset(vr::ConvertCharset(text, vr::CharsetId::UTF8, vr::CharsetId::UTF32),
                           vr::CharsetId::UTF32, vr::CharsetId::UTF8) == text;
    if (validUtf8 && vr::DecodeHeaderText(vr::EncodeHeaderText(text)) != text)
        std::abort();
    (void)vr::EncodeAddress(text);
    return 0;
}
