#pragma once
// The token endpoint and the device authorization endpoint of an OAuth 2.0 provider (RFC 6749, RFC 8628),
// over libcurl, with the answers read as JSON. Every call blocks; `stopped`, where taken, is asked at
// least every 200 ms and ends the wait.
#include <cstdint>
#include <functional>
#include <string>

#include "signin/oauthprovider.h"

namespace vr {

struct TTokenGrant {
    std::string accessToken;
    std::string refreshToken;   // '' when the provider sent none (the old one stays good)
    std::int64_t expiresIn = 0; // seconds; 0 when not told
};

struct TTokenReply {
    bool ok = false;
    std::string error;   // the OAuth error code ("invalid_grant", ...) when the provider refused
    std::string message; // when not ok: what went wrong, in words for the user
    TTokenGrant grant;
};

struct TDeviceAuthorization {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete; // '' when the provider sent none
    int interval = 5;                    // seconds between polls
    std::int64_t expiresIn = 1800;
};

using TStopAsk = std::function<bool()>;

// A new access token for a refresh token.
TTokenReply RefreshAccessToken(const TOAuthProvider& provider, const std::string& refreshToken);
// The tokens for an authorization code got through the loopback redirect.
TTokenReply ExchangeAuthorizationCode(const TOAuthProvider& provider, const std::string& code,
                                      const std::string& redirectUri, const std::string& codeVerifier);
// Asks for a device code and a user code; false with `error` set when the provider refused.
bool StartDeviceAuthorization(const TOAuthProvider& provider, TDeviceAuthorization& device,
                              std::string& error);
// Polls the token endpoint until the user approved, refused, the code expired, or `stopped`.
TTokenReply AwaitDeviceApproval(const TOAuthProvider& provider, const TDeviceAuthorization& device,
                                const TStopAsk& stopped);

// PKCE (RFC 7636): a fresh random code verifier, and its S256 challenge.
std::string MakeCodeVerifier();
std::string CodeChallengeOf(const std::string& verifier);
// A random text for the state parameter.
std::string MakeState();
// The authorization URL for the loopback redirect, with PKCE and `state`; `loginHint` preselects the
// account where the provider understands it.
std::string AuthorizationUrl(const TOAuthProvider& provider, const std::string& redirectUri,
                             const std::string& state, const std::string& codeChallenge,
                             const std::string& loginHint);

// An OAuth error code and its description in words for the user.
std::string TokenErrorWords(const std::string& error, const std::string& description);

} // namespace vr
