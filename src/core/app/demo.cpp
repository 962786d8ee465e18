#include "app/demo.h"

#include <fstream>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "store/mailsettings.h"

namespace vr {

std::map<std::string, std::string> ReadShellSettings(const std::filesystem::path& file) {
    std::map<std::string, std::string> settings;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line.size() < eq + 3 || line[eq + 1] != '\'' ||
            line.back() != '\'')
            continue;
        const std::string_view raw = std::string_view(line).substr(eq + 2, line.size() - eq - 3);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw.substr(i, 4) == "'\\''") { // a quote, as a shell writes it inside quotes
                value += '\'';
                i += 3;
            } else {
                value += raw[i];
            }
        }
        settings[line.substr(0, eq)] = value;
    }
    return settings;
}

namespace {
std::string UserPart(const std::string& address) {
    return address.substr(0, address.find('@'));
}
} // namespace

bool StartDemo(TVRAPP& app, std::string& error) {
    const auto file = app.ProgramFolder() / DemoSettingsFile;
    auto settings = ReadShellSettings(file);
    TMailEndpoints e;
    e.smtpHost = settings["VOSTREL_SMTP_HOST"];
    e.smtpPort = PortNumber(settings["VOSTREL_SMTP_PORT"]);
    e.imapHost = settings["VOSTREL_IMAP_HOST"];
    e.imapPort = PortNumber(settings["VOSTREL_IMAP_PORT"]);
    e.mailDomain = settings["VOSTREL_MAIL_DOMAIN"];
    e.extraCaFile = settings["VOSTREL_CA_FILE"];
    TDemoAccount account{settings["VOSTREL_TEST_USER1"], settings["VOSTREL_TEST_PASSWORD1"],
                         settings["VOSTREL_TEST_USER2"], settings["VOSTREL_TEST_PASSWORD2"]};
    if (e.smtpHost.empty() || e.imapHost.empty() || e.smtpPort <= 0 || e.imapPort <= 0 ||
        account.sender.empty() || account.receiver.empty()) {
        error = "no demo servers in " + file.string();
        return false;
    }
    try {
        TDbConnection db(app.DatabasePath());
        TDbTransaction transaction(db);
        if (!SaveMailEndpoints(db, e) || !SetSettingText(db, CfgLastSender, UserPart(account.sender)) ||
            !SetSettingText(db, CfgLastLoginUser, UserPart(account.receiver))) {
            error = db.LastError();
            return false;
        }
        transaction.Commit();
    } catch (const TDbError& x) {
        error = x.what();
        return false;
    }
    app.SetDemo(std::move(account));
    return true;
}

} // namespace vr
