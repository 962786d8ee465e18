#pragma once
// Small text helpers for protocol and header text. ASCII rules throughout: letter case is changed for
// a-z only, and a blank is any byte up to the space (tabs and line ends included).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// Text as lines, without their line ends.
using TLines = std::vector<std::string>;

// The text without blanks at either end, or at its right end only.
std::string_view TrimBlanks(std::string_view s);
std::string_view TrimRightBlanks(std::string_view s);
// Blank-separated words, empty words dropped.
std::vector<std::string> SplitWords(std::string_view text);

std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);

// True when the text is one or more of the digits 0-9 and nothing else.
bool IsDigits(std::string_view s);
// The whole text as a decimal number (an optional leading minus), else `fallback`.
std::int64_t ToInt64(std::string_view text, std::int64_t fallback);

inline constexpr char UpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char LowerHexDigits[] = "0123456789abcdef";
// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);
// Two hexadecimal digits per byte, upper- or lower-case, appended to `out`.
void AppendHex(std::string_view bytes, bool upperCase, std::string& out);
std::string BytesToHex(std::string_view bytes); // lower-case

// The value of a header line: the text after its first colon, trimmed ('' without a colon).
std::string_view HeaderValue(std::string_view line);
// True when the text holds CR, LF or NUL, which would end or break a protocol command line.
bool HasLineBreak(std::string_view text);

} // namespace vr
