#pragma once
// The OAuth 2.0 sign-ins of the accounts and the access tokens they give. The store keeps, per account,
// the provider, its client fields and token endpoint and where the refresh token is kept; the refresh
// token itself lives in the desktop keyring, or, without one, in this process only. Access tokens are
// never stored: they are renewed before they expire and once more after a server refused one.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/secretkeeper.h"
#include "signin/tokenendpoint.h"

namespace vr {

class TDbConnection;
class TMailClient;
class TStoreContext;

struct TSignIn {
    std::string account; // the address, lower case
    std::string provider;
    std::string clientId;
    std::string clientSecret;
    std::string tokenUrl;
    std::string scope;
    std::string kept; // where the refresh token is: "keyring" or "session"
};

// The stored sign-ins; FindSignIn is false when the account has none.
std::vector<TSignIn> ListSignIns(TDbConnection& db);
bool FindSignIn(TDbConnection& db, const std::string& account, TSignIn& signIn);
bool SaveSignIn(TDbConnection& db, const TSignIn& signIn);
bool RemoveSignIn(TDbConnection& db, const std::string& account);

class TAccessTokens {
public:
    explicit TAccessTokens(TSecretKeeper& keeper) : keeper_(keeper) {}

    // Records the sign-in that `grant` came from: the refresh token goes to the keyring, or, when none
    // is available, stays for this process only and `notice` says so. False with `error` when the
    // store refused or the grant holds no refresh token.
    bool Keep(TDbConnection& db, TSignIn signIn, const TTokenGrant& grant, std::string& notice,
              std::string& error);
    // An access token for the account: true with `token` '' when the account has no sign-in. The token
    // held is given while it has a minute left and `renew` is false; else it is renewed with the refresh
    // token. False with `error` in words for the user when that fails; `lost` then tells whether the
    // sign-in itself is gone (refused by the provider or no refresh token here) rather than the provider
    // out of reach.
    bool TokenFor(TDbConnection& db, const std::string& account, bool renew, std::string& token,
                  std::string& error, bool* lost = nullptr);
    // Removes the sign-in, its refresh token and the token held.
    bool Forget(TDbConnection& db, const std::string& account);

private:
    struct THeld {
        std::string accessToken;
        std::chrono::steady_clock::time_point until;
        std::string refreshToken; // only when kept for the session
    };
    TSecretKeeper& keeper_;
    std::mutex m_;
    std::map<std::string, THeld> held_;
};

std::string SignInKey(const std::string& account); // lower case

// Logs `client` in through `connect`: with the account's access token when it has a sign-in, renewing
// the token once when the server refused it; with the password as before when it has none. The client's
// SignInLost tells when the user must sign in again.
bool ConnectWithSignIn(const TStoreContext& app, TMailClient& client, const std::string& account,
                       const std::function<bool(std::string& error)>& connect, std::string& error);

// False, with `error` and the client's SignInLost set, when a batch's password could not be recalled
// (`passwordProblem` says why): a login without it would only be refused, and the user has to give it
// again before any later try can log in.
bool PasswordAtHand(TMailClient& client, const std::string& passwordProblem, std::string& error);

} // namespace vr
