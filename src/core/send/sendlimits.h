#pragma once
// Sending within a provider's limits: which refusals mean the account's sending quota is used up (the
// queue then pauses instead of retrying), and the number of mails an account may send in 24 hours,
// counted from the sent times in the store.
#include <cstdint>
#include <string>

#include "base/tdatetime.h"

namespace vr {

class TDbConnection;
class TStoreContext;

inline constexpr const char* rs_sendmail_quota_paused = "超出发送限额, 暂停发送";
inline constexpr const char* rs_sendmail_daily_limit = "已达到每日发送上限, 暂停发送";
inline constexpr const char* rs_sendmail_retry_at = "再试时间";

inline constexpr std::int64_t DefaultQuotaPauseSeconds = 3600;

struct TSendLimits {
    std::int64_t dailyLimit = 0; // mails per sender and 24 hours; 0: none
    std::int64_t quotaPauseSeconds = DefaultQuotaPauseSeconds;
};

// Settings 1030 (daily limit; 0 or less for none) and 1031 (pause after a quota refusal, in seconds);
// without 1030 the provider's documented daily limit less a tenth (DailySendCap), none for a server
// whose provider publishes none.
TSendLimits ReadSendLimits(const TStoreContext& app);

// A reply that says the account may send no more for now: Gmail's 550 5.4.5 and 452 4.5.3 ("Daily user
// sending limit exceeded") and 452 4.3.1 (insufficient system storage).
bool IsQuotaRefusal(int code, int enh1, int enh2, int enh3);
// A reply that says the recipient's mailbox is full (X.2.2, RFC 3463): the sender's quota is fine.
bool IsMailboxFull(int code, int enh1, int enh2, int enh3);

// The mails of `sender` sent in the 24 hours before `now`. When they reach `limit` (above 0), true with
// the moment the oldest of them that must age out does: sending may go on then.
bool DailyLimitReached(TDbConnection& db, const std::string& sender, std::int64_t limit, TDateTime now,
                       std::int64_t& sentInDay, TDateTime& resumeAt);

// "yyyy-mm-dd hh:nn:ss", as the pause lines show the time of the next try.
std::string RetryStamp(TDateTime t);

} // namespace vr
