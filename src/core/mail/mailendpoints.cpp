#include "mail/mailendpoints.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace vr {

namespace {
TMailEndpoints Endpoints(const char* smtpHost, int smtpPort, TMailSecurity smtpSecurity, const char* imapHost,
                         const char* domain) {
    TMailEndpoints e;
    e.smtpHost = smtpHost;
    e.smtpPort = smtpPort;
    e.smtpSecurity = smtpSecurity;
    e.imapHost = imapHost;
    e.imapPort = 993;
    e.imapSecurity = TMailSecurity::Tls;
    e.mailDomain = domain;
    return e;
}

constexpr auto Tls = TMailSecurity::Tls;
constexpr auto StartTls = TMailSecurity::StartTls;
constexpr std::int64_t MB = 1024 * 1024;
constexpr std::int64_t DecimalMB = 1000 * 1000;

// Each figure with the page that documents it. QQ邮箱 and 163邮箱 publish no figures for clients that
// could be cited here: they have none (the server's own SIZE still counts).
TProviderLimits GmailLimits() {
    TProviderLimits l;
    l.smtpMessageBytes = 35882577;   // smtp.gmail.com's SIZE; https://support.google.com/mail/answer/6584
    l.appendMessageBytes = 35651584; // imap.gmail.com's APPENDLIMIT (34 MiB)
    l.imapConnections = 15;          // https://support.google.com/mail/answer/7126229
    l.mailsPerDay = 500;             // personal accounts; https://support.google.com/mail/answer/22839
    // https://support.google.com/a/answer/1071518 (Gmail bandwidth limits: IMAP per day)
    l.imapBytesDownPerDay = 2500 * DecimalMB;
    l.imapBytesUpPerDay = 500 * DecimalMB;
    return l;
}

TProviderLimits MicrosoftLimits() {
    TProviderLimits l;
    // https://learn.microsoft.com/office365/servicedescriptions/exchange-online-service-description/exchange-online-limits
    l.smtpMessageBytes = 35 * MB;   // the default largest message sent
    l.appendMessageBytes = 45 * MB; // the default largest message stored by IMAP
    l.mailsPerDay = 10000;          // recipients per day
    return l;
}

TProviderLimits YahooLimits() {
    TProviderLimits l;
    // Yahoo Help (help.yahoo.com), "Limits in Yahoo Mail": 25 MB a message, 10,000 mails a folder for
    // IMAP clients to see them all.
    l.smtpMessageBytes = 25 * MB;
    l.appendMessageBytes = 25 * MB;
    l.mailsPerFolder = 10000;
    return l;
}

TProviderLimits ICloudLimits() {
    TProviderLimits l;
    // https://support.apple.com/102198 (mailbox size and message sending limits in iCloud)
    l.smtpMessageBytes = 20 * MB;
    l.appendMessageBytes = 20 * MB;
    l.mailsPerDay = 1000;
    return l;
}

std::string Megabytes(std::int64_t bytes) {
    const std::int64_t tenths = (bytes * 10 + MB / 2) / MB;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        text += '.'; // one piece at a time: GCC 12 warns falsely about "." + std::to_string(...)
        text += std::to_string(tenths % 10);
    }
    text += " MB";
    return text;
}
} // namespace

const char* SecurityWord(TMailSecurity security) {
    return security == TMailSecurity::Tls ? "tls" : "starttls";
}

bool ParseSecurity(const std::string& text, TMailSecurity& security) {
    std::string word;
    for (const char c : text)
        word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word != "tls" && word != "starttls")
        return false;
    security = word == "tls" ? TMailSecurity::Tls : TMailSecurity::StartTls;
    return true;
}

int PortNumber(const std::string& text) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536 ? port : 0;
}

const std::vector<TMailPreset>& MailPresets() {
    static const std::vector<TMailPreset> presets = {
        // SMTP over implicit TLS where the provider offers it, as RFC 8314 prefers; Outlook.com offers
        // only STARTTLS on 587.
        {"Gmail", Endpoints("smtp.gmail.com", 465, Tls, "imap.gmail.com", "gmail.com"),
         "Gmail 不接受账户密码登录, 需要应用专用密码: 先为 Google 账户开启两步验证, 再到 "
         "https://myaccount.google.com/apppasswords 生成, 用它代替密码.",
         GmailLimits()},
        {"Outlook.com",
         Endpoints("smtp-mail.outlook.com", 587, StartTls, "outlook.office365.com", "outlook.com"),
         "Outlook.com 不接受密码登录, 只接受 OAuth 2.0: 登录方式选 OAuth 2.0, 填写客户端 ID 后点 \"登录\" "
         "(或 vostrel-cli account login).",
         MicrosoftLimits()},
        {"Yahoo", Endpoints("smtp.mail.yahoo.com", 465, Tls, "imap.mail.yahoo.com", "yahoo.com"),
         "Yahoo 需要应用密码: 在账户安全设置中生成, 用它代替密码.", YahooLimits()},
        // iCloud offers SMTP only on 587 with STARTTLS.
        {"iCloud", Endpoints("smtp.mail.me.com", 587, StartTls, "imap.mail.me.com", "icloud.com"),
         "iCloud 需要 App 专用密码: 在 https://account.apple.com 的登录与安全中生成, 用它代替密码.",
         ICloudLimits()},
        {"QQ邮箱", Endpoints("smtp.qq.com", 465, Tls, "imap.qq.com", "qq.com"),
         "QQ邮箱需要在设置中开启 IMAP/SMTP 服务, 用生成的授权码代替密码."},
        {"163邮箱", Endpoints("smtp.163.com", 465, Tls, "imap.163.com", "163.com"),
         "163邮箱需要在设置中开启 IMAP/SMTP 服务, 用客户端授权码代替密码."},
        {"自定义", TMailEndpoints{}, ""},
    };
    return presets;
}

std::size_t FindMailPreset(const TMailEndpoints& endpoints) {
    const auto& presets = MailPresets();
    for (std::size_t i = 0; i + 1 < presets.size(); ++i) {
        const TMailEndpoints& p = presets[i].endpoints;
        if (p.smtpHost == endpoints.smtpHost && p.imapHost == endpoints.imapHost &&
            p.mailDomain == endpoints.mailDomain)
            return i;
    }
    return presets.size() - 1;
}

const TProviderLimits& ProviderLimits(const TMailEndpoints& endpoints) {
    return MailPresets()[FindMailPreset(endpoints)].limits;
}

std::int64_t SmtpMessageLimit(std::int64_t serverSize, const TProviderLimits& limits) {
    if (serverSize <= 0)
        return std::max<std::int64_t>(limits.smtpMessageBytes, 0);
    return limits.smtpMessageBytes > 0 ? std::min(serverSize, limits.smtpMessageBytes) : serverSize;
}

std::int64_t DailySendCap(const TProviderLimits& limits) {
    return limits.mailsPerDay > 0 ? limits.mailsPerDay - limits.mailsPerDay / 10 : 0;
}

int FetchConnectionCap(const TProviderLimits& limits) {
    return limits.imapConnections > 0 ? std::max(limits.imapConnections - 1, 1) : 0;
}

std::vector<std::string> DescribeLimits(const TProviderLimits& l) {
    std::vector<std::string> lines;
    if (l.smtpMessageBytes > 0 || l.appendMessageBytes > 0) {
        std::string line = "邮件大小上限:";
        if (l.smtpMessageBytes > 0)
            line += " SMTP " + Megabytes(l.smtpMessageBytes);
        if (l.appendMessageBytes > 0)
            line += std::string(l.smtpMessageBytes > 0 ? "," : "") + " IMAP APPEND " +
                    Megabytes(l.appendMessageBytes);
        lines.push_back(line);
    }
    if (l.imapConnections > 0)
        lines.push_back("IMAP 同时连接: " + std::to_string(l.imapConnections));
    if (l.mailsPerDay > 0)
        lines.push_back("每日发信: " + std::to_string(l.mailsPerDay) + " 封 (发送队列每日最多 " +
                        std::to_string(DailySendCap(l)) + " 封)");
    if (l.mailsPerFolder > 0)
        lines.push_back("每个邮件夹最多: " + std::to_string(l.mailsPerFolder) + " 封");
    if (l.imapBytesDownPerDay > 0 || l.imapBytesUpPerDay > 0)
        lines.push_back("IMAP 每日流量: 下载 " + std::to_string(l.imapBytesDownPerDay / DecimalMB) +
                        " MB, 上传 " + std::to_string(l.imapBytesUpPerDay / DecimalMB) + " MB");
    return lines;
}

std::vector<TEndpointOverride> EndpointEnvironment() {
    std::vector<TEndpointOverride> list;
    for (const char* name :
         {"VOSTREL_SMTP_HOST", "VOSTREL_SMTP_PORT", "VOSTREL_SMTP_SECURITY", "VOSTREL_IMAP_HOST",
          "VOSTREL_IMAP_PORT", "VOSTREL_IMAP_SECURITY", "VOSTREL_MAIL_DOMAIN", "VOSTREL_CA_FILE"}) {
        const char* v = std::getenv(name);
        list.push_back({name, v ? v : ""});
    }
    return list;
}

void ApplyEndpointEnvironment(TMailEndpoints& e) {
    const auto env = EndpointEnvironment();
    std::string* texts[] = {&e.smtpHost, nullptr, nullptr,       &e.imapHost,
                            nullptr,     nullptr, &e.mailDomain, &e.extraCaFile};
    int* ports[] = {nullptr, &e.smtpPort, nullptr, nullptr, &e.imapPort, nullptr, nullptr, nullptr};
    TMailSecurity* securities[] = {nullptr, nullptr,         &e.smtpSecurity, nullptr,
                                   nullptr, &e.imapSecurity, nullptr,         nullptr};
    for (std::size_t i = 0; i < env.size(); ++i) {
        const std::string& value = env[i].value;
        if (value.empty())
            continue;
        if (texts[i])
            *texts[i] = value;
        else if (const int port = ports[i] ? PortNumber(value) : 0)
            *ports[i] = port;
        else if (TMailSecurity security; securities[i] && ParseSecurity(value, security))
            *securities[i] = security;
    }
}

} // namespace vr
