#include "signin/oauthprovider.h"

#include "base/textutil.h"
#include "base/vr_const.h"
#include "store/dbaccess.h"

namespace vr {

namespace {

// The settings numbers of one provider's fields, in the order id, secret, authorize, device, token, scope.
struct TProviderSettings {
    const char* name;
    int first;
};
constexpr TProviderSettings Settings[] = {
    {"google", CfgOAuthGoogle}, {"microsoft", CfgOAuthMicrosoft}, {"custom", CfgOAuthCustom}};

int FirstSetting(const std::string& name) {
    for (const auto& s : Settings)
        if (name == s.name)
            return s.first;
    return 0;
}

} // namespace

const std::vector<std::string>& ProviderNames() {
    static const std::vector<std::string> names = {"google", "microsoft", "custom"};
    return names;
}

bool PresetProvider(const std::string& name, TOAuthProvider& p) {
    p = TOAuthProvider{};
    p.name = name;
    if (name == "google") {
        p.authorizeUrl = "https://accounts.google.com/o/oauth2/v2/auth";
        p.deviceUrl = "https://oauth2.googleapis.com/device/code";
        p.tokenUrl = "https://oauth2.googleapis.com/token";
        p.scope = "https://mail.google.com/";
        p.help = "Google Cloud Console, APIs & Services, Credentials: create an OAuth client ID of type "
                 "\"Desktop app\" and copy its client ID and client secret.";
        return true;
    }
    if (name == "microsoft") {
        p.authorizeUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
        p.deviceUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode";
        p.tokenUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
        p.scope = "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
                  "https://outlook.office.com/SMTP.Send";
        p.help = "Microsoft Entra admin center, App registrations: register an app for personal and work "
                 "accounts, add the redirect URI http://localhost under \"Mobile and desktop "
                 "applications\", allow public client flows, and copy its application (client) ID.";
        return true;
    }
    if (name == "custom") {
        p.help = "Your provider's documentation: the authorization, device and token endpoints, the scopes "
                 "for IMAP and SMTP, and the client ID of an app registered there.";
        return true;
    }
    return false;
}

bool LoadProvider(TDbConnection& db, const std::string& name, TOAuthProvider& p) {
    if (!PresetProvider(name, p))
        return false;
    const int first = FirstSetting(name);
    GetSettingText(db, first, p.clientId);
    GetSettingText(db, first + 1, p.clientSecret);
    if (name == "custom") {
        GetSettingText(db, first + 2, p.authorizeUrl);
        GetSettingText(db, first + 3, p.deviceUrl);
        GetSettingText(db, first + 4, p.tokenUrl);
        GetSettingText(db, first + 5, p.scope);
    }
    return true;
}

bool SaveProvider(TDbConnection& db, const TOAuthProvider& p) {
    const int first = FirstSetting(p.name);
    if (first == 0)
        return false;
    try {
        TDbTransaction transaction(db);
        bool ok = SetSettingText(db, first, p.clientId) && SetSettingText(db, first + 1, p.clientSecret);
        if (p.name == "custom")
            ok = ok && SetSettingText(db, first + 2, p.authorizeUrl) &&
                 SetSettingText(db, first + 3, p.deviceUrl) && SetSettingText(db, first + 4, p.tokenUrl) &&
                 SetSettingText(db, first + 5, p.scope);
        if (!ok)
            return false;
        transaction.Commit();
        return true;
    } catch (const TDbError&) {
        return false;
    }
}

std::string ProviderForAddress(const std::string& address) {
    const std::string domain = LowerAscii(address.substr(address.rfind('@') + 1));
    if (domain == "gmail.com" || domain == "googlemail.com")
        return "google";
    if (domain == "outlook.com" || domain == "hotmail.com" || domain == "live.com" || domain == "msn.com")
        return "microsoft";
    return {};
}

} // namespace vr
