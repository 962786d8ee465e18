#include <gtest/gtest.h>

#include <cstdlib>

#include "mail/mailendpoints.h"

namespace vr {
namespace {

TEST(PortNumber, TakesOnlyWholeNumbersOfAPortsRange) {
    const struct {
        const char* text;
        int port;
    } cases[] = {{"25", 25}, {"1", 1},     {"65535", 65535}, {"0", 0}, {"65536", 0},
                 {"-25", 0}, {"25abc", 0}, {" 25", 0},       {"", 0},  {"99999999999", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PortNumber(c.text), c.port) << c.text;
}

TEST(MailEndpoints, SecurityFromTheEnvironmentAndPresetsByHost) {
    TMailSecurity security = TMailSecurity::Tls;
    EXPECT_TRUE(ParseSecurity("STARTTLS", security));
    EXPECT_EQ(security, TMailSecurity::StartTls);
    EXPECT_TRUE(ParseSecurity("tls", security));
    EXPECT_EQ(security, TMailSecurity::Tls);
    EXPECT_FALSE(ParseSecurity("ssl", security));
    EXPECT_STREQ(SecurityWord(TMailSecurity::StartTls), "starttls");

    // A port alone keeps the security as it was; a word that is neither is ignored.
    setenv("VOSTREL_SMTP_PORT", "465", 1);
    setenv("VOSTREL_SMTP_SECURITY", "tls", 1);
    setenv("VOSTREL_IMAP_PORT", "143", 1);
    setenv("VOSTREL_IMAP_SECURITY", "plain", 1);
    TMailEndpoints e;
    ApplyEndpointEnvironment(e);
    EXPECT_EQ(e.smtpPort, 465);
    EXPECT_EQ(e.smtpSecurity, TMailSecurity::Tls);
    EXPECT_EQ(e.imapPort, 143);
    EXPECT_EQ(e.imapSecurity, TMailSecurity::Tls);
    setenv("VOSTREL_IMAP_SECURITY", "StartTLS", 1);
    ApplyEndpointEnvironment(e);
    EXPECT_EQ(e.imapSecurity, TMailSecurity::StartTls);
    for (const char* v :
         {"VOSTREL_SMTP_PORT", "VOSTREL_SMTP_SECURITY", "VOSTREL_IMAP_PORT", "VOSTREL_IMAP_SECURITY"})
        unsetenv(v);

    // The presets take SMTP with TLS on 465 where the provider offers it; a preset is found by its
    // hosts and domain whatever the port and security.
    const auto& presets = MailPresets();
    EXPECT_EQ(presets[0].name, "Gmail");
    EXPECT_EQ(presets[0].endpoints.smtpPort, 465);
    EXPECT_EQ(presets[0].endpoints.smtpSecurity, TMailSecurity::Tls);
    EXPECT_EQ(FindMailPreset(TMailEndpoints{}), 0u); // the default: Gmail on 587 with STARTTLS
    TMailEndpoints other;
    other.imapHost = "imap.example.org";
    EXPECT_EQ(FindMailPreset(other), presets.size() - 1);
}

TEST(MailEndpoints, ProviderLimitsBoundSizeConnectionsAndDailySends) {
    const TProviderLimits& gmail = ProviderLimits(TMailEndpoints{});
    EXPECT_EQ(gmail.smtpMessageBytes, 35882577);
    EXPECT_EQ(gmail.appendMessageBytes, 35651584);
    EXPECT_EQ(gmail.imapConnections, 15);
    EXPECT_EQ(gmail.imapBytesDownPerDay, 2500000000);
    EXPECT_EQ(gmail.imapBytesUpPerDay, 500000000);
    EXPECT_EQ(DailySendCap(gmail), 450);
    EXPECT_EQ(FetchConnectionCap(gmail), 14);
    TMailEndpoints custom;
    custom.smtpHost = "127.0.0.1";
    EXPECT_EQ(ProviderLimits(custom), TProviderLimits{});
    EXPECT_EQ(DailySendCap(TProviderLimits{}), 0);
    EXPECT_EQ(FetchConnectionCap(TProviderLimits{}), 0);
    EXPECT_TRUE(DescribeLimits(TProviderLimits{}).empty());

    // The smaller of the server's SIZE and the documented limit, either when the other is unknown.
    const struct {
        std::int64_t server, documented, expected;
    } sizes[] = {{0, 0, 0}, {1000, 0, 1000}, {0, 2000, 2000}, {3000, 2000, 2000}, {1000, 2000, 1000}};
    for (const auto& c : sizes) {
        TProviderLimits l;
        l.smtpMessageBytes = c.documented;
        EXPECT_EQ(SmtpMessageLimit(c.server, l), c.expected) << c.server << " " << c.documented;
    }

    bool icloud = false;
    for (const auto& p : MailPresets())
        if (p.name == "iCloud") {
            icloud = true;
            EXPECT_EQ(p.limits.mailsPerDay, 1000);
            EXPECT_EQ(p.limits.smtpMessageBytes, 20 * 1024 * 1024);
            EXPECT_EQ(DescribeLimits(p.limits),
                      (std::vector<std::string>{"邮件大小上限: SMTP 20 MB, IMAP APPEND 20 MB",
                                                "每日发信: 1000 封 (发送队列每日最多 900 封)"}));
        }
    EXPECT_TRUE(icloud);
}

} // namespace
} // namespace vr
