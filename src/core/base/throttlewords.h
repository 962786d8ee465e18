#pragma once
// What a server's refusal says about waiting: providers name a pause of their own ("Request is
// throttled. Suggested Backoff Time: 299961 milliseconds"), or refuse a login for a limit rather than
// for the password ("[LIMIT] Too many open connections"). Read so that the queues wait as asked and
// never answer a limit with another password try.
#include <cstdint>
#include <string>
#include <string_view>

namespace vr {

// The milliseconds of a "Suggested Backoff Time: N milliseconds" in `words` (any case), bounded to an
// hour; 0 when the words name none.
std::int64_t SuggestedBackoffMs(std::string_view words);

// The refusal is about a limit of the server (RFC 5530 [LIMIT] or [UNAVAILABLE], too many connections,
// throttling, a named backoff), not about the credentials.
bool IsLimitRefusal(std::string_view words);

// The server's words on one line: the tag of an IMAP answer and line ends dropped.
std::string RefusalWords(std::string_view answer);

// The wall-clock time `ms` from now, as the log lines show when a pause ends ("2026-12-18 12:00:05").
std::string ClockAfterMs(std::int64_t ms);

} // namespace vr
