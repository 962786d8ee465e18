#pragma once
// Where an account gets its OAuth 2.0 tokens: the presets for Google and Microsoft and a custom provider
// whose endpoints the user gives, with the client ID (and secret) from the user's own app registration.
#include <string>
#include <vector>

namespace vr {

class TDbConnection;

// Settings numbers: the accounts' sign-ins (one JSON object keyed by address, no token in it), and per
// provider six fields from its first number on: client ID, client secret, then for the custom provider
// its authorization, device and token endpoints and its scope.
inline constexpr int CfgSignIns = 1100;
inline constexpr int CfgOAuthGoogle = 1110;
inline constexpr int CfgOAuthMicrosoft = 1120;
inline constexpr int CfgOAuthCustom = 1130;

struct TOAuthProvider {
    std::string name; // "google", "microsoft" or "custom"
    std::string authorizeUrl;
    std::string deviceUrl; // '' when the provider has no device authorization
    std::string tokenUrl;
    std::string scope; // blank-separated; asks for IMAP and SMTP access and a refresh token
    std::string clientId;
    std::string clientSecret; // only where the provider needs one
    // Where the user gets the client ID, in a sentence or two.
    std::string help;
};

// The provider named `name` with its endpoints; the client fields empty. Nothing for an unknown name.
bool PresetProvider(const std::string& name, TOAuthProvider& provider);
const std::vector<std::string>& ProviderNames();

// The provider with the client fields (and, for "custom", the endpoints) stored in the settings table
// laid over the preset; false for an unknown name.
bool LoadProvider(TDbConnection& db, const std::string& name, TOAuthProvider& provider);
// Stores the client fields (and the endpoints of "custom"); false when the store refused.
bool SaveProvider(TDbConnection& db, const TOAuthProvider& provider);

// The provider whose endpoints suit a mail domain (gmail.com: google; outlook.com, hotmail.com,
// live.com: microsoft); '' when none is known.
std::string ProviderForAddress(const std::string& address);

} // namespace vr
