#include "mailserversenv.h"

#include <cstdlib>
#include <fstream>

namespace vr::test {

TMailServersEnv ReadMailServersEnv(const std::string& path) {
    TMailServersEnv env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos && line.size() >= eq + 3)
            env[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
    return env;
}

TMailEndpoints MailServersEndpoints(const TMailServersEnv& env) {
    const auto get = [&](const char* key) {
        const auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
    };
    TMailEndpoints e;
    e.smtpHost = get("VOSTREL_SMTP_HOST");
    e.smtpPort = std::atoi(get("VOSTREL_SMTP_PORT").c_str());
    e.imapHost = get("VOSTREL_IMAP_HOST");
    e.imapPort = std::atoi(get("VOSTREL_IMAP_PORT").c_str());
    e.mailDomain = get("VOSTREL_MAIL_DOMAIN");
    e.extraCaFile = get("VOSTREL_CA_FILE");
    return e;
}

} // namespace vr::test
