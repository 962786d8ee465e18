#pragma once
// The routines with which the program builds and reads the parts of its own mails: the text part, one
// part per attached file, and finding them again in a received mail by their private header lines.
#include <string>
#include <string_view>
#include <vector>

#include "mail/mimemessage.h"

namespace vr {

// A text/plain part in UTF-8, quoted-printable, inline, made from `lines` (each followed by a line
// break). The caller appends its private header line to the returned part's Headers.
TMimePart& AddTextPart(TMimeMessage& message, TMimePart* parent, const TLines& lines);

// A Base64 attachment part holding the bytes of the file at `path`, named after its last component.
// The caller appends its private header lines. Throws std::system_error when the file cannot be read.
TMimePart& AddFilePart(TMimeMessage& message, TMimePart* parent, const std::string& path);
// The same part without the file's bytes (Content and Body stay empty), for a composer that writes the
// Base64 lines itself with AppendFileBase64Lines.
TMimePart& AddFilePartHeaders(TMimeMessage& message, TMimePart* parent, const std::string& path);

// Appends the Base64 lines of the file at `path` to `out`, cut as EncodeBody cuts them and each
// followed by CR LF, and gives the SHA-256 of the file's bytes as 64 lower-case hex digits. The file is
// read once, piece by piece: each piece feeds the hash and the encoder while it is in the cache.
// Throws std::system_error when the file cannot be read.
std::string AppendFileBase64Lines(const std::string& path, std::string& out);
// The pieces it reads: whole Base64 lines, just under 128 KiB, so a piece stays in the cache between
// the hash and the encoder and the allocator hands the same block out again for every file.
inline constexpr std::size_t FilePieceBytes = Base64LineBytes * 2427;

// Finds the child of the root whose private text-part header equals `id`, decodes it as UTF-8 and
// loads its lines (a leading byte order mark is not part of the text). False when no child matches.
bool ReadTextPart(TMimeMessage& message, std::string_view id, TLines& lines);

// For a part that carries the private attachment header: decodes it, hands its bytes over to `bytes`
// (the part's Content is empty afterwards) and gives its UTF-8 file name. False for any other part and
// for a part whose name is not a safe plain file name.
bool ExtractFilePart(TMimePart& part, std::string& bytes, std::string& fileName);

// One child of a received mail's top multipart as it lies in the mail's text: its header lines read
// (Headers unfolded and the fields set; Body, Content and SubParts stay empty) and where its body is.
struct TPartSpan {
    TMimePart Part;
    std::string_view Body; // from after the blank line to the line break before the next delimiter
};

// Reads the top header block of the mail `text` into `header` and finds the children of its top
// multipart without cutting the mail into lines: a body of megabytes is only walked through once to
// find where it ends. `parts` is empty when the mail is no multipart. The spans point into `text`.
// False when the mail holds more than MimePartLimit children: `parts` then has the first ones only.
bool ScanMailParts(std::string_view text, TMailHeader& header, std::vector<TPartSpan>& parts);

// ReadTextPart and ExtractFilePart on the scanned children of a mail. ExtractFilePart decodes a Base64
// body in one pass straight from the mail's text.
bool ReadTextPart(std::vector<TPartSpan>& parts, std::string_view id, TLines& lines);
bool ExtractFilePart(TPartSpan& part, std::string& bytes, std::string& fileName);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// The longest file name, in bytes, that the usual file systems take.
inline constexpr std::size_t MaxFileNameBytes = 255;

// What keeps a file name from being written as it is on the receiving side (which keeps only what
// follows the last '/' or '\\').
enum class TFileNameFault { None, NoName, Separator, Control, NotUtf8, TooLong };
TFileNameFault FileNameFault(std::string_view name);

// The last component of `name` (either separator) as a file name inside a folder of ours: each control
// character (C0, DEL, C1) and each byte that is not part of valid UTF-8 becomes '_', and a name longer
// than MaxFileNameBytes is cut, its extension kept. Empty for an empty name, "." and "..", which name no
// file: nothing can be written outside the folder.
std::string SafeFileName(std::string_view name);

} // namespace vr
