#pragma once
// The send queue's recent sending rate, kept in the store so that a new batch can weigh packing time
// against sending time: bytes and milliseconds of the mails sent, as two sums that fade with every mail,
// so the latest mails count most. One settings row; nothing else of the store changes.
#include <cstdint>
#include <optional>

namespace vr {

class TDbConnection;

// How much of the sums each new mail leaves standing: about the last ten mails count.
inline constexpr double SendRateFade = 0.9;

// Adds one sent mail: `bytes` of attachment, sent in `milliseconds` (from MAIL FROM to the server's
// acceptance). Nothing is recorded for an empty mail or a time that is not positive. False when the
// store refused the write (the rate is only a hint; nothing depends on it being there).
bool RecordSend(TDbConnection& db, std::int64_t bytes, std::int64_t milliseconds);
// Attachment bytes per second over the recent sends; nothing before the first send (or when the row
// cannot be read).
std::optional<double> RecentSendRate(TDbConnection& db);

} // namespace vr
