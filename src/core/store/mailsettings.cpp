#include "store/mailsettings.h"

#include "base/vr_const.h"
#include "store/dbaccess.h"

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

} // namespace vr
