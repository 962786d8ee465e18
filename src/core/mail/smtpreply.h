#pragma once
// What an SMTP server answers, read as plain text: reply codes, enhanced status codes (RFC 3463) and
// their readable text, multi-line replies and EHLO capabilities, as pure functions over the reply's
// lines so that each rule can be tested with the raw lines a server sends.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/textutil.h"

namespace vr {

// True when another line of the same reply follows: the fourth character is a hyphen.
bool ReplyContinues(std::string_view line);
// The three-digit code at the start of the first line; 0 when there is none.
int ReplyCodeOf(std::string_view firstLine);

struct TEnhancedCode {
    int cls = 0, subject = 0, detail = 0; // all 0 when the reply had none
};
TEnhancedCode ParseEnhancedCode(std::string_view firstLine);

// The server's own words: every line without its reply code and enhanced code, joined by blanks.
std::string ReplyText(const TLines& reply);
// "Permanent Failure-Bad destination mailbox address" and the like. For a code the table does not
// know, and for a reply without an enhanced code (whose reply code then gives the class), the server's
// own words stand after the class instead.
std::string EnhancedCodeDescription(TEnhancedCode code, const TLines& reply);

// The EHLO capability lines: every line but the first, without its first four characters.
TLines ParseCapabilityLines(const TLines& ehloReply);
// The number of a "SIZE <n>" capability; 0 when it is missing or not a number.
std::int64_t SizeCapabilityValue(std::string_view capability);

} // namespace vr
