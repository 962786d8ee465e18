#pragma once
// The two SASL mechanisms that carry an OAuth 2.0 access token: XOAUTH2 (the older form that Google and
// Microsoft offer) and OAUTHBEARER (RFC 7628). Pure builders and readers without I/O; the SMTP and
// IMAP clients send what they build.
#include <string>
#include <vector>

namespace vr {

enum class TBearerMechanism { None, OAuthBearer, XOAuth2 };

// The mechanism to use among those a server offers (upper-case names): OAUTHBEARER, the standard one,
// before XOAUTH2; None when neither is offered.
TBearerMechanism PickBearerMechanism(const std::vector<std::string>& offered);
const char* BearerMechanismName(TBearerMechanism mechanism);

// The client's first message of the mechanism, before Base64. OAUTHBEARER carries the host and port
// the client connected to, as RFC 7628 asks.
std::string BearerInitialResponse(TBearerMechanism mechanism, const std::string& userName,
                                  const std::string& host, int port, const std::string& token);
// What the client answers to the server's error challenge so that the server ends the exchange with
// its failure reply, before Base64: a single ^A for OAUTHBEARER, nothing for XOAUTH2.
std::string BearerErrorAcknowledgement(TBearerMechanism mechanism);

// The server's error challenge (Base64 of a JSON object with "status", "scope" and maybe
// "openid-configuration") in plain words for the user; the raw text when it is no such object.
std::string BearerErrorText(const std::string& challengeBase64);

} // namespace vr
