// Stored password texts read back from the store: any text gives half as many bytes and deciphers
// without error; hexadecimal text survives the trip to bytes and back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/textutil.h"
#include "store/zuncipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string bytes = vr::HexToBytes(text);
    if (bytes.size() != size / 2)
        std::abort();
    if (vr::DecryptPassword(text, "DuvediZoduz").size() != size / 2)
        std::abort();
    const std::string even = text.substr(0, size / 2 * 2);
    if (even.find_first_not_of("0123456789abcdef") == std::string::npos && vr::BytesToHex(bytes) != even)
        std::abort();
    if (vr::DecryptPassword(vr::EncryptPassword(text, text), text) != text)
        std::abort();
    return 0;
}
