#pragma once
// Small text helpers for protocol and header text. ASCII rules throughout: letter case is changed for
// a-z only, and a blank is any byte up to the space (tabs and line ends included).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The helpers below are small and run per line or per byte in the MIME and protocol code: they stay
// inline here so that those loops do not pay a call for each.

inline bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}
inline char UpperChar(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
inline char LowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Text as lines, without their line ends.
using TLines = std::vector<std::string>;

// The text without blanks at either end, or at its right end only.
inline std::string_view TrimRightBlanks(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1]))
        --n;
    return s.substr(0, n);
}
inline std::string_view TrimBlanks(std::string_view s) {
    s = TrimRightBlanks(s);
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.substr(i);
}
// Blank-separated words, empty words dropped.
std::vector<std::string> SplitWords(std::string_view text);

std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (UpperChar(s[i]) != UpperChar(prefix[i]))
            return false;
    return true;
}
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// True when the text is one or more of the digits 0-9 and nothing else.
inline bool IsDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
// The whole text as a decimal number (an optional leading minus), else `fallback`.
std::int64_t ToInt64(std::string_view text, std::int64_t fallback);

inline constexpr char UpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char LowerHexDigits[] = "0123456789abcdef";
// The value of one hexadecimal digit (either case), -1 for any other character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
// Two hexadecimal digits per byte, upper- or lower-case, appended to `out`.
void AppendHex(std::string_view bytes, bool upperCase, std::string& out);
std::string BytesToHex(std::string_view bytes); // lower-case

// The value of a header line: the text after its first colon, trimmed ('' without a colon).
inline std::string_view HeaderValue(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : TrimBlanks(line.substr(colon + 1));
}
// True when the text holds CR, LF or NUL, which would end or break a protocol command line.
inline bool HasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at `at`; 0 when the bytes there are
// none (a stray continuation byte, a cut or overlong sequence, a surrogate, a value past U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view s, std::size_t at);

// A text as one log line: every control character shown escaped (\n, \r, \t, \x1B; C1 controls and the
// Unicode line and paragraph separators as \u0085, \u2028), so that text from a mail, a server or a file
// name can never make one log entry look like two. Line ends at the very end are dropped.
std::string LogLineText(std::string_view text);

} // namespace vr
