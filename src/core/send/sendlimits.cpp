#include "send/sendlimits.h"

#include "base/textutil.h"
#include "base/vr_const.h"
#include "mail/maildate.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"

namespace vr {

TSendLimits ReadSendLimits(const TStoreContext& app) {
    TSendLimits limits;
    limits.dailyLimit = DailySendCap(ProviderLimits(app.Endpoints()));
    TDbConnection* db = app.Connection();
    if (!db)
        return limits;
    std::int32_t value = 0;
    if (GetSettingInt(*db, CfgDailySendLimit, value))
        limits.dailyLimit = value > 0 ? value : 0;
    if (GetSettingInt(*db, CfgQuotaPauseSeconds, value) && value > 0)
        limits.quotaPauseSeconds = value;
    return limits;
}

bool IsQuotaRefusal(int code, int enh1, int enh2, int enh3) {
    struct TQuotaReply {
        int code, e1, e2, e3;
    };
    static constexpr TQuotaReply replies[] = {{550, 5, 4, 5}, {452, 4, 5, 3}, {452, 4, 3, 1}};
    for (const TQuotaReply& r : replies)
        if (code == r.code && enh1 == r.e1 && enh2 == r.e2 && enh3 == r.e3)
            return true;
    return false;
}

bool IsMailboxFull(int code, int enh1, int enh2, int enh3) {
    return code >= 400 && code < 600 && (enh1 == 4 || enh1 == 5) && enh2 == 2 && enh3 == 2;
}

bool DailyLimitReached(TDbConnection& db, const std::string& sender, std::int64_t limit, TDateTime now,
                       std::int64_t& sentInDay, TDateTime& resumeAt) {
    sentInDay = 0;
    if (limit <= 0)
        return false;
    const TDateTime dayAgo = now - 1.0;
    const char* sent = " from mailmess where batchtype = ? and sendfrom = ? and donetime > ? ";
    auto count =
        db.Select(std::string("select count(*) as n") + sent, {std::int64_t{BatchTypeSend}, sender, dayAgo});
    if (!count || count->Empty())
        return false;
    sentInDay = count->AsInt64(0, "n");
    if (sentInDay < limit)
        return false;
    // Sending may go on once enough of them are older than a day: the (sent - limit + 1)-th oldest.
    auto oldest = db.Select(std::string("select donetime") + sent + " order by donetime limit 1 offset " +
                                std::to_string(sentInDay - limit),
                            {std::int64_t{BatchTypeSend}, sender, dayAgo});
    resumeAt = oldest && !oldest->Empty() ? oldest->AsDateTime(0, "donetime") + 1.0 : now + 1.0;
    return true;
}

std::string RetryStamp(TDateTime t) {
    return FormatStamp("yyyy-mm-dd hh:nn:ss", t);
}

} // namespace vr
