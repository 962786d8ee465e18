#pragma once
// Small text helpers of the SMTP and IMAP clients (ASCII rules, as the protocols use).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The text without blanks (bytes up to the space) at either end.
std::string Trim(std::string_view text);
// Blank-separated words, blanks trimmed, empty words dropped.
std::vector<std::string> SplitWords(std::string_view text);
// The whole text as a decimal number (an optional leading minus), else `fallback`.
std::int64_t ToInt64(std::string_view text, std::int64_t fallback);
// True when the text holds CR, LF or NUL, which would end or break a command line.
bool HasLineBreak(std::string_view text);

} // namespace vr
