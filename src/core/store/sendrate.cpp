#include "store/sendrate.h"

#include <cstdio>
#include <string>

#include "base/vr_const.h"
#include "store/dbaccess.h"

namespace vr {

namespace {

struct TSums {
    double bytes = 0;
    double ms = 0;
};

// The row's text "<bytes> <milliseconds>"; nothing when it is missing or not two positive numbers.
std::optional<TSums> ReadSums(TDbConnection& db) {
    std::string text;
    if (!GetSettingText(db, CfgRecentSendRate, text))
        return std::nullopt;
    TSums s;
    if (std::sscanf(text.c_str(), "%lf %lf", &s.bytes, &s.ms) != 2 || !(s.bytes > 0) || !(s.ms > 0))
        return std::nullopt;
    return s;
}

} // namespace

bool RecordSend(TDbConnection& db, std::int64_t bytes, std::int64_t milliseconds) {
    if (bytes <= 0 || milliseconds <= 0)
        return true;
    try {
        // Read and written as one unit: a second program sending on the same store adds its mails too.
        TDbTransaction transaction(db);
        TSums s = ReadSums(db).value_or(TSums{});
        s.bytes = s.bytes * SendRateFade + static_cast<double>(bytes);
        s.ms = s.ms * SendRateFade + static_cast<double>(milliseconds);
        char text[64];
        std::snprintf(text, sizeof text, "%.0f %.0f", s.bytes, s.ms);
        if (!SetSettingText(db, CfgRecentSendRate, text))
            return false;
        transaction.Commit();
        return true;
    } catch (const TDbError&) {
        return false;
    }
}

std::optional<double> RecentSendRate(TDbConnection& db) {
    const auto s = ReadSums(db);
    if (!s)
        return std::nullopt;
    return s->bytes * 1000.0 / s->ms;
}

} // namespace vr
