#pragma once
// The SMTP and IMAP endpoints the mail clients connect to, the providers offered in the settings, and
// the environment variables that move them for tests and scripts.
#include <string>
#include <vector>

namespace vr {

// Where the mail service lives. Gmail by default; settings and environment variables may move it.
struct TMailEndpoints {
    std::string smtpHost = "smtp.gmail.com";
    int smtpPort = 587;
    std::string imapHost = "imap.gmail.com";
    int imapPort = 993;
    std::string mailDomain = "gmail.com";
    std::string extraCaFile; // PEM file with further trusted CAs, empty for none

    bool operator==(const TMailEndpoints&) const = default;
};

// A mail provider the settings offer: its endpoints and what a user must know to log in there.
struct TMailPreset {
    std::string name;
    TMailEndpoints endpoints;
    std::string note; // '' when nothing special is needed
};

// Gmail first (the default), the custom entry last (its endpoints are whatever the user types).
const std::vector<TMailPreset>& MailPresets();
// The preset whose hosts, ports and domain these are; the custom entry's index when none matches.
std::size_t FindMailPreset(const TMailEndpoints& endpoints);

// The environment variables that override the endpoints, in the order of the fields.
struct TEndpointOverride {
    const char* variable;
    std::string value; // '' when the variable is not set
};
std::vector<TEndpointOverride> EndpointEnvironment();
// The text as a port number from 1 to 65535; 0 for anything else.
int PortNumber(const std::string& text);
// Applies the variables that are set (a port only when it is a number from 1 to 65535).
void ApplyEndpointEnvironment(TMailEndpoints& endpoints);

} // namespace vr
