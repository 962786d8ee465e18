#pragma once
// Volume sizes that fit the SMTP server: the size a mail carrying one volume takes on the wire, the
// largest volume that stays under the server's SIZE limit ("自动"), and the check that refuses a chosen
// size the server would refuse at DATA.
#include <cstdint>
#include <string>
#include <vector>

namespace vr {

struct TNewBatchInput;

inline constexpr const char* rs_volume_auto_chosen = "自动分卷大小";
inline constexpr const char* rs_volume_too_big = "分卷大小超过服务器的邮件大小限制";
inline constexpr const char* rs_server_limit_too_small = "服务器的邮件大小限制太小";
// Smallest volume "自动" will choose; below it the server's limit is refused as too small.
inline constexpr std::int64_t SmallestAutoVolume = 65536;

// Bytes the Base64 lines of `volumeBytes` take in a composed mail (72 characters and CR LF per 54 bytes).
std::int64_t EncodedVolumeBytes(std::int64_t volumeBytes);
// What a mail of this batch takes besides its attachment's lines: headers and private lines, the text
// part with the body in quoted-printable, boundaries, and what the server adds (Received, envelope).
std::int64_t MailOverheadBytes(const TNewBatchInput& input);
// The largest volume whose mail stays under `serverLimit` bytes (the SIZE of the server's EHLO reply)
// and whose attachment stays at or under AttachmentCeiling; FallbackVolumeSize when the server announces
// no limit (0); 0 when even SmallestAutoVolume would not fit.
std::int64_t AutoVolumeSize(std::int64_t serverLimit, std::int64_t overhead);
// True when a mail carrying a volume of `volumeBytes` stays under `serverLimit` (0: no limit).
bool VolumeFits(std::int64_t volumeBytes, std::int64_t serverLimit, std::int64_t overhead);

// The check step's part of the volume size, once the server's SIZE limit is known: "自动" becomes the
// chosen size, a fixed size that would not fit is refused. Lines for the log go to `lines` (the chosen
// size, or why the batch was refused). Other packing modes pass unchanged.
bool FitVolumeToServer(TNewBatchInput& input, std::int64_t serverLimit, std::vector<std::string>& lines);

} // namespace vr
