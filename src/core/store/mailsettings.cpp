#include "store/mailsettings.h"

#include <algorithm>

#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"

namespace vr {

TMailEndpoints LoadMailEndpoints(TDbConnection& db) {
    TMailEndpoints e;
    std::int32_t port = 0;
    GetSettingText(db, CfgSmtpHost, e.smtpHost);
    if (GetSettingInt(db, CfgSmtpPort, port) && port > 0)
        e.smtpPort = port;
    GetSettingText(db, CfgImapHost, e.imapHost);
    if (GetSettingInt(db, CfgImapPort, port) && port > 0)
        e.imapPort = port;
    GetSettingText(db, CfgMailDomain, e.mailDomain);
    GetSettingText(db, CfgExtraCaFile, e.extraCaFile);
    std::string word;
    if (GetSettingText(db, CfgSmtpSecurity, word))
        ParseSecurity(word, e.smtpSecurity);
    if (GetSettingText(db, CfgImapSecurity, word))
        ParseSecurity(word, e.imapSecurity);
    return e;
}

bool SaveMailEndpoints(TDbConnection& db, const TMailEndpoints& e) {
    try {
        TDbTransaction transaction(db);
        const bool ok =
            SetSettingText(db, CfgSmtpHost, e.smtpHost) && SetSettingInt(db, CfgSmtpPort, e.smtpPort) &&
            SetSettingText(db, CfgImapHost, e.imapHost) && SetSettingInt(db, CfgImapPort, e.imapPort) &&
            SetSettingText(db, CfgMailDomain, e.mailDomain) &&
            SetSettingText(db, CfgExtraCaFile, e.extraCaFile) &&
            SetSettingText(db, CfgSmtpSecurity, SecurityWord(e.smtpSecurity)) &&
            SetSettingText(db, CfgImapSecurity, SecurityWord(e.imapSecurity));
        if (!ok)
            return false; // the transaction rolls back as it goes
        transaction.Commit();
        return true;
    } catch (const TDbError&) {
        return false;
    }
}

int QueueConnections(const TStoreContext& app, int requested, int setting, int fallback) {
    int n = requested;
    if (n <= 0) {
        n = fallback;
        std::int32_t value = 0;
        if (TDbConnection* db = app.Connection(); db && GetSettingInt(*db, setting, value) && value > 0)
            n = value;
    }
    // The provider's own limit on IMAP connections bounds the fetch queue's, whatever was asked for.
    if (setting == CfgFetchConnections)
        if (const int cap = FetchConnectionCap(ProviderLimits(app.Endpoints())); cap > 0)
            n = std::min(n, cap);
    return std::clamp(n, 1, MaxQueueConnections);
}

} // namespace vr
