#pragma once
// Modified UTF-7 of IMAP mailbox names: "&" opens a run of modified Base64 over UTF-16, "-" closes it,
// and "&-" stands for "&".
#include <string>
#include <string_view>

namespace vr {

// To UTF-8. Never fails: a run that is not closed ends the name, bad characters in a run end the run,
// and unpaired surrogates become U+FFFD.
std::string DecodeModifiedUtf7(std::string_view name);
// From UTF-8 (invalid bytes are skipped).
std::string EncodeModifiedUtf7(std::string_view utf8);

} // namespace vr
