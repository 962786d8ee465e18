#pragma once
// Body transfer encodings of the MIME model: Base64, quoted-printable, uuencode and xxencode, and the
// helpers that turn a byte buffer into a list of lines and back. Every routine works on whole buffers
// and appends to a caller's buffer, so that a multi-megabyte volume is encoded or decoded in one pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/textutil.h"

namespace vr {

// Standard Base64 ("=" padding, no line breaks) of `data`, appended to `out`.
void EncodeBase64(std::string_view data, std::string& out);
std::string EncodeBase64(std::string_view data);

// Base64 of `data` cut into groups of `groupBytes` bytes, one line per group (the last may be shorter),
// appended to `lines`. 54 bytes give lines of 72 characters.
void EncodeBase64Lines(std::string_view data, std::size_t groupBytes, TLines& lines);

// The bytes of one Base64 line of a mail body: 54 give 72 characters.
inline constexpr std::size_t Base64LineBytes = 54;
// The same lines as one text, each followed by CR LF (the bytes EncodeBase64Lines gives once the lines
// are joined for the wire), written at `w`, which has room for Base64LinesSize(data.size()) characters;
// returns the new end. Fed in pieces whose sizes are multiples of Base64LineBytes, it cuts the lines
// as it would cut the whole.
std::size_t Base64LinesSize(std::size_t n);
char* EncodeBase64LinesTo(std::string_view data, char* w);
void AppendBase64Lines(std::string_view data, std::string& out);

// Decodes Base64 text that may arrive in pieces (one body line after the other). Characters outside the
// alphabet are skipped; "=" ends the current group, so padded texts joined together still decode.
class TBase64Decoder {
public:
    // Appends the bytes of `text` to `out`.
    void Feed(std::string_view text, std::string& out);
    // Flushes an unfinished group (a text without its padding) into `out`.
    void Finish(std::string& out);
    // The same on a raw buffer: writes at `w` and returns the new end. Over all calls the decoder
    // writes at most 3 bytes per 4 characters fed, plus 2.
    char* Feed(std::string_view text, char* w);
    char* Finish(char* w);

private:
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

std::string DecodeBase64(std::string_view text);

// Quoted-printable escape of one text line: "=", bytes 0x00-0x1F and 0x7F-0xFF become "=" and two
// upper-case hex digits; spaces stay, except a space at the very end of the line, which would not
// survive transport.
std::string EscapeQuotedPrintable(std::string_view line);

// Cuts an escaped line into pieces no longer than `maxLen` plus a soft break "=" on every piece but the
// last; the cut falls before the last "=" or space within the first `maxLen` characters. With
// `softBreakAtEnd` the last piece gets a soft break as well (binary data that must not gain a line
// break). The pieces are appended to `lines`.
void CutQuotedPrintable(std::string_view escaped, std::size_t maxLen, bool softBreakAtEnd, TLines& lines);

// Decodes quoted-printable lines as one text: every line ends with CR LF unless it ends with a soft
// break ("=" followed by nothing but blanks). A malformed escape is kept as written.
// True when a quoted-printable line ends with a soft break: "=" followed by nothing but blanks.
bool EndsWithSoftBreak(std::string_view line);
void DecodeQuotedPrintable(const TLines& lines, std::string& out);

// One line of uuencode or xxencode; "begin", "end" and empty lines give nothing. Returns false for a
// line that is not encoded data.
bool DecodeUuLine(std::string_view line, std::string& out);
bool DecodeXxLine(std::string_view line, std::string& out);

// Calls `piece` with each line of `line` when it holds line breaks itself (CR LF, LF or a lone CR): a
// break at its very end makes no empty last line. A line without a break is one piece. This is how a
// line becomes lines on the wire, where every line must end in CR LF.
template <class F> void ForEachLineOf(std::string_view line, F&& piece) {
    std::size_t pos = 0;
    while (pos <= line.size()) {
        const std::size_t br = line.find_first_of("\r\n", pos);
        if (br == std::string_view::npos) {
            piece(line.substr(pos));
            return;
        }
        piece(line.substr(pos, br - pos));
        pos = br + (line[br] == '\r' && br + 1 < line.size() && line[br + 1] == '\n' ? 2 : 1);
        if (pos == line.size())
            return;
    }
}

// Splits `text` at CR LF, LF or a lone CR, appending the lines to `lines`. A line break at the very end
// does not make an empty last line.
void TextToLines(std::string_view text, TLines& lines);
// Every line followed by `lineBreak`, the last one included.
std::string LinesToText(const TLines& lines, std::string_view lineBreak = "\r\n");
void AppendLinesText(const TLines& lines, std::string& out, std::string_view lineBreak = "\r\n");

// A mail file (.eml): lines without terminators on one side, CR LF after every line on the disk.
// Both throw std::system_error when the file cannot be read or written.
void LoadLinesFromFile(const std::string& path, TLines& lines);
void SaveLinesToFile(const std::string& path, const TLines& lines);

// A whole file as it is on the disk, and the same the other way: SaveTextToFile has the bytes on the
// disk (fdatasync) before it returns, so a file renamed afterwards never turns out cut after a crash.
// Both throw std::system_error when the file cannot be read or written.
std::string LoadTextFromFile(const std::string& path);
void SaveTextToFile(const std::string& path, std::string_view text);

} // namespace vr
