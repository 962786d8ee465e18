#include "mail/mailendpoints.h"

#include <charconv>
#include <cstdlib>

namespace vr {

namespace {
TMailEndpoints Endpoints(const char* smtpHost, int smtpPort, const char* imapHost, int imapPort,
                         const char* domain) {
    TMailEndpoints e;
    e.smtpHost = smtpHost;
    e.smtpPort = smtpPort;
    e.imapHost = imapHost;
    e.imapPort = imapPort;
    e.mailDomain = domain;
    return e;
}
} // namespace

int PortNumber(const std::string& text) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536 ? port : 0;
}

const std::vector<TMailPreset>& MailPresets() {
    static const std::vector<TMailPreset> presets = {
        {"Gmail", TMailEndpoints{},
         "Gmail 不接受账户密码登录, 需要应用专用密码: 先为 Google 账户开启两步验证, 再到 "
         "https://myaccount.google.com/apppasswords 生成, 用它代替密码."},
        {"Outlook.com", Endpoints("smtp-mail.outlook.com", 587, "outlook.office365.com", 993, "outlook.com"),
         "Outlook.com 不接受密码登录, 只接受 OAuth 2.0: 登录方式选 OAuth 2.0, 填写客户端 ID 后点 \"登录\" "
         "(或 vostrel-cli account login)."},
        {"Yahoo", Endpoints("smtp.mail.yahoo.com", 587, "imap.mail.yahoo.com", 993, "yahoo.com"),
         "Yahoo 需要应用密码: 在账户安全设置中生成, 用它代替密码."},
        {"QQ邮箱", Endpoints("smtp.qq.com", 587, "imap.qq.com", 993, "qq.com"),
         "QQ邮箱需要在设置中开启 IMAP/SMTP 服务, 用生成的授权码代替密码."},
        {"163邮箱", Endpoints("smtp.163.com", 25, "imap.163.com", 993, "163.com"),
         "163邮箱需要在设置中开启 IMAP/SMTP 服务, 用客户端授权码代替密码."},
        {"自定义", TMailEndpoints{}, ""},
    };
    return presets;
}

std::size_t FindMailPreset(const TMailEndpoints& endpoints) {
    const auto& presets = MailPresets();
    for (std::size_t i = 0; i + 1 < presets.size(); ++i) {
        const TMailEndpoints& p = presets[i].endpoints;
        if (p.smtpHost == endpoints.smtpHost && p.smtpPort == endpoints.smtpPort &&
            p.imapHost == endpoints.imapHost && p.imapPort == endpoints.imapPort &&
            p.mailDomain == endpoints.mailDomain)
            return i;
    }
    return presets.size() - 1;
}

std::vector<TEndpointOverride> EndpointEnvironment() {
    std::vector<TEndpointOverride> list;
    for (const char* name : {"VOSTREL_SMTP_HOST", "VOSTREL_SMTP_PORT", "VOSTREL_IMAP_HOST",
                             "VOSTREL_IMAP_PORT", "VOSTREL_MAIL_DOMAIN", "VOSTREL_CA_FILE"}) {
        const char* v = std::getenv(name);
        list.push_back({name, v ? v : ""});
    }
    return list;
}

void ApplyEndpointEnvironment(TMailEndpoints& e) {
    const auto env = EndpointEnvironment();
    std::string* texts[] = {&e.smtpHost, nullptr, &e.imapHost, nullptr, &e.mailDomain, &e.extraCaFile};
    int* ports[] = {nullptr, &e.smtpPort, nullptr, &e.imapPort, nullptr, nullptr};
    for (std::size_t i = 0; i < env.size(); ++i) {
        if (env[i].value.empty())
            continue;
        if (texts[i])
            *texts[i] = env[i].value;
        else if (const int port = PortNumber(env[i].value))
            *ports[i] = port;
    }
}

} // namespace vr
