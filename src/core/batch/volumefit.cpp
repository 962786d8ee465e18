#include "batch/volumefit.h"

#include <algorithm>

#include "base/vr_const.h"
#include "batch/newbatch.h"

namespace vr {

namespace {

constexpr std::int64_t BytesPerLine = 54;   // input bytes of one Base64 line
constexpr std::int64_t LineOnWire = 72 + 2; // its characters and CR LF
// Header lines, the private lines with their Base64 info texts and SHA-256, boundaries and part
// headers, and what the server counts besides the data (its Received line, the envelope): about 3 KiB,
// taken four times over.
constexpr std::int64_t FixedOverhead = 16384;

std::string Bytes(std::int64_t n) {
    return std::to_string(n) + " Bytes";
}

} // namespace

std::int64_t EncodedVolumeBytes(std::int64_t volumeBytes) {
    const std::int64_t lines = (volumeBytes + BytesPerLine - 1) / BytesPerLine;
    return (volumeBytes + 2) / 3 * 4 + lines * 2;
}

std::int64_t MailOverheadBytes(const TNewBatchInput& input) {
    // Quoted-printable turns each byte into at most three characters, plus a soft break every 75; a
    // subject and recipients in encoded words grow less than that.
    const auto text =
        static_cast<std::int64_t>(input.subject.size() + input.body.size() + input.recipientText.size() +
                                  input.userName.size() + input.domain.size());
    return FixedOverhead + 4 * text;
}

std::int64_t AutoVolumeSize(std::int64_t serverLimit, std::int64_t overhead) {
    if (serverLimit <= 0)
        return FallbackVolumeSize;
    // Strictly under the limit: the room left after the overhead, less one byte.
    const std::int64_t room = serverLimit - overhead - 1;
    const std::int64_t size = std::min(room / LineOnWire * BytesPerLine, AttachmentCeiling);
    return size >= SmallestAutoVolume ? size : 0;
}

bool VolumeFits(std::int64_t volumeBytes, std::int64_t serverLimit, std::int64_t overhead) {
    return serverLimit <= 0 || EncodedVolumeBytes(volumeBytes) + overhead < serverLimit;
}

bool FitVolumeToServer(TNewBatchInput& input, std::int64_t serverLimit, std::vector<std::string>& lines) {
    if (input.packMode != PackSevenZipVolumes)
        return true;
    const std::int64_t overhead = MailOverheadBytes(input);
    if (input.volumeSize == VolumeSizeAuto) {
        const std::int64_t size = AutoVolumeSize(serverLimit, overhead);
        if (size == 0) {
            lines.push_back(std::string(rs_server_limit_too_small) + LogSep + Bytes(serverLimit));
            return false;
        }
        input.volumeSize = size;
        lines.push_back(std::string(rs_volume_auto_chosen) + LogSep + Bytes(size));
        return true;
    }
    if (VolumeFits(input.volumeSize, serverLimit, overhead))
        return true;
    lines.push_back(std::string(rs_volume_too_big) + LogSep + Bytes(input.volumeSize) + " > " +
                    Bytes(serverLimit));
    return false;
}

} // namespace vr
