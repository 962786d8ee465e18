#pragma once
// What the program's own mails carry besides their MIME structure: the subject prefix and the
// information texts of the private header fields, by which the receiving side recognises them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vr {

// Values of the mail information text (header DIVADOVOVUZ), from the mail row and its batch row.
struct TMailInfo {
    std::int32_t BatchId = 0;         // BI
    std::int32_t PackType = 0;        // PT
    std::int32_t ZipType = 0;         // ZM
    std::int32_t MailCount = 0;       // MC
    std::int32_t MailSeq = 0;         // MS
    std::int32_t PreLen = 0;          // PL
    std::int32_t MailAttachSize = 0;  // MZ
    std::int64_t BatchSrcSize = 0;    // BSZ
    std::int64_t BatchAttachSize = 0; // BZ

    bool operator==(const TMailInfo&) const = default;
};

// Values of the attachment information text (header VOSTRELAINFO), from the attachment row.
struct TAttachInfo {
    std::int32_t ZipType = 0;  // ZM
    std::int32_t FileSize = 0; // AZ
    std::int32_t FileAge = 0;  // AA, the packed file date stamp (held to its range, 1980 to 2107)
    // AT, the file's true date in seconds since 1970 UTC, only where the packed stamp cannot hold it:
    // the mails of all other files stay as they always were, and a reader that knows no AT reads AA.
    std::optional<std::int64_t> FileTime;

    bool operator==(const TAttachInfo&) const = default;
};

// The Message-ID (without angle brackets) of the program mail with this mail GUID: the GUID without its
// braces, at the domain MessageIdDomain. Every send of the mail, a resend after a kill too, carries the
// same id, so a provider that drops a second mail of one id drops our extra copies, and a listing can
// tell copies apart from mails. The domain is ours alone: it names neither the user nor the machine, and
// the id can be made from the GUID without the sending account. Empty for a GUID that holds anything
// but letters, digits and hyphens inside its braces (never one the program made).
std::string MessageIdOfMail(std::string_view mailGuid);
inline constexpr std::string_view MessageIdDomain = "vostrel.invalid";

// A file's modification time in UTC: seconds since 1970-01-01 (negative before) and the nanoseconds
// within that second (0 to 999999999).
struct TFileStamp {
    std::int64_t Seconds = 0;
    std::int32_t Nanoseconds = 0;

    bool operator==(const TFileStamp&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS.fffffffffZ" (RFC 3339 in UTC; the fraction without its trailing zeros, left out
// when it is 0). Empty for a time outside the years 1 to 9999.
std::string FormatFileStamp(const TFileStamp& stamp);
// Reads that form (1 to 9 fraction digits); false for anything else, a date that does not exist
// included.
bool ParseFileStamp(std::string_view text, TFileStamp& stamp);

// "[" sequence "/" count "] ".
std::string MakeSubjectPrefix(int sequence, int count);
// A parity mail's: "[冗余 " index "/" count "] ", index from 1 over the batch's parity mails.
std::string MakeParitySubjectPrefix(int index, int count);

// Base64 (one line) of the nine "KEY=value" lines, each ended by CR LF.
std::string BuildInfoText(const TMailInfo& mail);
// Base64 of the four lines ZM, AS (= position, from 1), AZ, AA, and a fifth, AT, when FileTime is set.
std::string BuildAttachmentInfoText(const TAttachInfo& attachment, int position);

// Reads an attachment information text into `attachment` and `position`. False when a value is
// missing or not a decimal number; values read before that stay. AT is optional: FileTime stays empty
// without a readable one.
bool ParseAttachmentInfoText(std::string_view text, TAttachInfo& attachment, int& position);

// Reads a mail information text into `mail`. False when a required value is missing or not a decimal
// number of its width; values read before that stay in `mail`. BSZ is optional (0 when missing).
bool ParseInfoText(std::string_view text, TMailInfo& mail);

} // namespace vr
