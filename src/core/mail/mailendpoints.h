#pragma once
// The SMTP and IMAP endpoints the mail clients connect to, the providers offered in the settings, and
// the environment variables that move them for tests and scripts.
#include <cstdint>
#include <string>
#include <vector>

namespace vr {

// How a connection is protected (RFC 8314): TLS from its first byte ("implicit TLS", SMTP 465, IMAP 993),
// or plain text made TLS by STARTTLS before anything else (SMTP 587 or 25, IMAP 143). Either way the
// credentials go out only over TLS.
enum class TMailSecurity { Tls, StartTls };
// "tls" or "starttls", as the settings and the environment write them.
const char* SecurityWord(TMailSecurity security);
// Reads "tls" or "starttls" (any letter case); false for anything else.
bool ParseSecurity(const std::string& text, TMailSecurity& security);

// Where the mail service lives. Gmail by default; settings and environment variables may move it.
struct TMailEndpoints {
    std::string smtpHost = "smtp.gmail.com";
    int smtpPort = 587;
    std::string imapHost = "imap.gmail.com";
    int imapPort = 993;
    std::string mailDomain = "gmail.com";
    std::string extraCaFile; // PEM file with further trusted CAs, empty for none
    TMailSecurity smtpSecurity = TMailSecurity::StartTls;
    TMailSecurity imapSecurity = TMailSecurity::Tls;

    bool operator==(const TMailEndpoints&) const = default;
};

// What a provider documents about the use of one account; 0 where it publishes no figure. The queues
// and the volume size read their limits from here, never from figures of their own.
struct TProviderLimits {
    std::int64_t smtpMessageBytes = 0;   // the largest message SMTP takes
    std::int64_t appendMessageBytes = 0; // the largest message IMAP APPEND takes
    int imapConnections = 0;             // IMAP connections of one account at once
    std::int64_t mailsPerDay = 0;        // mails one account may send in 24 hours
    std::int64_t mailsPerFolder = 0;     // mails one folder may hold
    std::int64_t imapBytesDownPerDay = 0;
    std::int64_t imapBytesUpPerDay = 0;

    bool operator==(const TProviderLimits&) const = default;
};

// A mail provider the settings offer: its endpoints, what a user must know to log in there, and its
// documented limits.
struct TMailPreset {
    std::string name;
    TMailEndpoints endpoints;
    std::string note; // '' when nothing special is needed
    TProviderLimits limits;
};

// Gmail first (the default), the custom entry last (its endpoints are whatever the user types).
const std::vector<TMailPreset>& MailPresets();
// The preset whose hosts and domain these are (its ports and security may differ: a provider serves both
// kinds of TLS); the custom entry's index when none matches.
std::size_t FindMailPreset(const TMailEndpoints& endpoints);

// The documented limits of the provider whose endpoints these are; none (all 0) for another server.
const TProviderLimits& ProviderLimits(const TMailEndpoints& endpoints);
// The message size the volumes must fit: the smaller of the server's SIZE and the provider's documented
// SMTP limit (either 0 when not known); 0 when neither is known.
std::int64_t SmtpMessageLimit(std::int64_t serverSize, const TProviderLimits& limits);
// The mails the send queue sends in 24 hours: nine tenths of the provider's daily limit, leaving room
// for the user's own mail; 0 (none) when the provider publishes none.
std::int64_t DailySendCap(const TProviderLimits& limits);
// The IMAP connections the fetch queue may open at once: one fewer than the provider allows (the server
// mailbox window needs one too); 0 when the provider publishes no limit.
int FetchConnectionCap(const TProviderLimits& limits);
// The limits in words for the settings view, one line each; empty when none is known.
std::vector<std::string> DescribeLimits(const TProviderLimits& limits);

// The environment variables that override the endpoints, in the order of the fields.
struct TEndpointOverride {
    const char* variable;
    std::string value; // '' when the variable is not set
};
std::vector<TEndpointOverride> EndpointEnvironment();
// The text as a port number from 1 to 65535; 0 for anything else.
int PortNumber(const std::string& text);
// Applies the variables that are set (a port only when it is a number from 1 to 65535, a security only
// when it is "tls" or "starttls").
void ApplyEndpointEnvironment(TMailEndpoints& endpoints);

} // namespace vr
