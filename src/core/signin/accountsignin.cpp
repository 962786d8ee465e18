/*
 * Keeps the accounts' OAuth sign-ins as one JSON setting in the store and hands out access tokens,
 * renewing them when they run out. A login starts in ConnectWithSignIn, which asks TokenFor for a
 * token, runs the caller's connect and, if the server refused the token, forces one renewal and
 * connects again. The tokens held in memory are shared by threads and guarded by one mutex, while
 * changes to the stored record go through a database transaction. Store, memory and keyring all
 * use the account key made by SignInKey, so an account must pass through it before any lookup.
 */
#include "signin/accountsignin.h"

#include <nlohmann/json.hpp>

#include "base/textutil.h"
#include "base/vr_const.h"
#include "mail/mailclient.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"

namespace vr {

namespace {

nlohmann::json LoadAll(TDbConnection& db) {
    // The setting is one object with a member per account key. Parsing runs with exceptions off,
    // so empty or broken text gives a discarded value, which is no object and counts as no
    // sign-ins.
    std::string text;
    GetSettingText(db, CfgSignIns, text);
    auto all = nlohmann::json::parse(text, nullptr, false);
    return all.is_object() ? all : nlohmann::json::object();
}

// A member that is absent or not a string reads as '', so an incomplete record still loads.
std::string Field(const nlohmann::json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TSignIn FromJson(const std::string& account, const nlohmann::json& j) {
    // The values are matched to TSignIn by position, so this order must follow the order of its
    // fields.
    return {account,
            Field(j, "provider"),
            Field(j, "clientid"),
            Field(j, "clientsecret"),
            Field(j, "tokenurl"),
            Field(j, "scope"),
            Field(j, "refreshtoken")};
}

// Read, change and write back in one transaction, so that two processes signing in at once keep both.
bool Change(TDbConnection& db, const std::function<void(nlohmann::json&)>& change) {
    try {
        TDbTransaction transaction(db);
        nlohmann::json all = LoadAll(db);
        change(all);
        // A refused write returns before Commit, so the change is not committed.
        if (!SetSettingText(db, CfgSignIns, all.dump()))
            return false;
        transaction.Commit();
        return true;
    } catch (const TDbError&) {
        return false;
    }
}

// A token counts as used up this long before its end, so that it does not expire during a login.
// One given for 3600 s is handed out for somewhat less than 3540 s.
constexpr auto Margin = std::chrono::seconds(60);

} // namespace

std::string SignInKey(const std::string& account) {
    return LowerAscii(TrimBlanks(account));
}

std::vector<TSignIn> ListSignIns(TDbConnection& db) {
    std::vector<TSignIn> out;
    const nlohmann::json all = LoadAll(db);
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it->is_object())
            out.push_back(FromJson(it.key(), *it));
    return out;
}

// The account in `signIn` comes back as the stored key, not as the caller spelled it; TokenFor
// relies on that for its map and keyring lookups.
bool FindSignIn(TDbConnection& db, const std::string& account, TSignIn& signIn) {
    const nlohmann::json all = LoadAll(db);
    const auto it = all.find(SignInKey(account));
    if (it == all.end() || !it->is_object())
        return false;
    signIn = FromJson(it.key(), *it);
    return true;
}

bool SaveSignIn(TDbConnection& db, const TSignIn& s) {
    return Change(db, [&](nlohmann::json& all) {
        // The whole entry is replaced, not merged. Only the place of the refresh token is written
        // here, not the token itself.
        all[SignInKey(s.account)] = {
            {"provider", s.provider}, {"clientid", s.clientId}, {"clientsecret", s.clientSecret},
            {"tokenurl", s.tokenUrl}, {"scope", s.scope},       {"refreshtoken", s.kept}};
    });
}

bool RemoveSignIn(TDbConnection& db, const std::string& account) {
    // Erasing a key that is not there changes nothing and still counts as success once the write
    // is committed.
    return Change(db, [&](nlohmann::json& all) { all.erase(SignInKey(account)); });
}

bool TAccessTokens::Keep(TDbConnection& db, TSignIn signIn, const TTokenGrant& grant, std::string& notice,
                         std::string& error) {
    signIn.account = SignInKey(signIn.account);
    // Checked before anything is touched, so a grant without a refresh token leaves an existing
    // sign-in as it was.
    if (grant.refreshToken.empty()) {
        error = "The provider gave no refresh token; check that the app registration allows offline access";
        return false;
    }
    std::lock_guard lock(m_);
    THeld& held = held_[signIn.account];
    std::string why;
    if (keeper_.Keep(signIn.account, SecretRefreshToken, grant.refreshToken, why)) {
        signIn.kept = "keyring";
        // A token left from an earlier session-only sign-in is dropped, as the keyring now has the
        // current one.
        held.refreshToken.clear();
    } else {
        signIn.kept = "session";
        held.refreshToken = grant.refreshToken;
        notice = why + ". The sign-in lasts only while this program runs; start a keyring (such as "
                       "gnome-keyring) to keep it.";
    }
    held.accessToken = grant.accessToken;
    // A lifetime that is missing or not positive is taken as one hour. The steady clock keeps the
    // deadline right when the system time is changed.
    held.until =
        std::chrono::steady_clock::now() + std::chrono::seconds(grant.expiresIn > 0 ? grant.expiresIn : 3600);
    if (!SaveSignIn(db, signIn)) {
        error = "The store refused to record the sign-in";
        return false;
    }
    return true;
}

bool TAccessTokens::TokenFor(TDbConnection& db, const std::string& account, bool renew, std::string& token,
                             std::string& error, bool* lost) {
    token.clear();
    if (lost)
        *lost = false;
    TSignIn signIn;
    // An account without a sign-in is no failure: the result is true with an empty token, which
    // tells ConnectWithSignIn to log in with the password.
    if (!FindSignIn(db, account, signIn))
        return true;
    // One renewal at a time: a provider that turns refresh tokens over would otherwise see the old one twice.
    std::lock_guard lock(m_);
    THeld& held = held_[signIn.account];
    const auto now = std::chrono::steady_clock::now();
    // With 90 s left the token is reused; with exactly 60 s left it is renewed, because the
    // comparison is strict. `renew` skips this, since a server may refuse a token whose time is
    // not over.
    if (!renew && !held.accessToken.empty() && held.until - Margin > now) {
        token = held.accessToken;
        return true;
    }
    std::string refresh = held.refreshToken, why;
    if (signIn.kept == "keyring") {
        if (auto found = keeper_.Find(signIn.account, SecretRefreshToken, why))
            refresh = std::move(*found);
    }
    // This is also where a session sign-in made by another process ends: its record is in the
    // store, but its refresh token was only in that process's memory.
    if (refresh.empty()) {
        error = "The sign-in of " + signIn.account + " has no refresh token here (" +
                (signIn.kept == "keyring" ? (why.empty() ? std::string("the keyring holds none") : why)
                                          : std::string("it was kept only for the program that signed in")) +
                "); sign in again (vostrel-cli account login " + signIn.account + ")";
        if (lost)
            *lost = true;
        return false;
    }
    TOAuthProvider provider;
    PresetProvider(signIn.provider, provider);
    // The stored client fields and endpoint are set after the preset, so they win over what it
    // filled in.
    provider.clientId = signIn.clientId;
    provider.clientSecret = signIn.clientSecret;
    provider.tokenUrl = signIn.tokenUrl;
    const TTokenReply reply = RefreshAccessToken(provider, refresh);
    if (!reply.ok) {
        error = "Renewing the access token of " + signIn.account + " failed: " + reply.message;
        if (reply.error == "invalid_grant")
            error += " (vostrel-cli account login " + signIn.account + ", or 登录 in the settings)";
        // Without this, a later call with `renew` false could hand out the very token that a
        // server had just refused.
        held.accessToken.clear();
        // A refusal by the provider is final; an unreachable or busy provider may answer later.
        if (lost)
            *lost = !reply.error.empty() && reply.error != "temporarily_unavailable" &&
                    reply.error != "server_error";
        return false;
    }
    held.accessToken = reply.grant.accessToken;
    // `now` was taken before the request, so the time the request took counts against the token: a
    // 3600 s token that arrived after 5 s is held for 3595 s.
    held.until = now + std::chrono::seconds(reply.grant.expiresIn > 0 ? reply.grant.expiresIn : 3600);
    if (!reply.grant.refreshToken.empty() && reply.grant.refreshToken != refresh) {
        // The provider turned the refresh token over: keep the new one where the old one was.
        if (signIn.kept != "keyring" ||
            !keeper_.Keep(signIn.account, SecretRefreshToken, reply.grant.refreshToken, why))
            held.refreshToken = reply.grant.refreshToken;
    }
    token = held.accessToken;
    return true;
}

bool TAccessTokens::Forget(TDbConnection& db, const std::string& account) {
    const std::string key = SignInKey(account);
    {
        // The lock covers only the map, so the keyring and store calls below do not hold up other
        // threads asking for tokens.
        std::lock_guard lock(m_);
        held_.erase(key);
    }
    keeper_.Remove(key, SecretRefreshToken);
    return RemoveSignIn(db, key);
}

bool ConnectWithSignIn(const TStoreContext& app, TMailClient& client, const std::string& account,
                       const std::function<bool(std::string& error)>& connect, std::string& error) {
    TAccessTokens* tokens = app.AccessTokens();
    TDbConnection* db = app.Connection();
    // Both are reset first, so that a client used again does not log in with the token of an
    // earlier attempt.
    client.AccessToken.clear();
    client.SignInLost = false;
    if (!tokens || !db)
        return connect(error);
    if (!tokens->TokenFor(*db, account, false, client.AccessToken, error, &client.SignInLost))
        return false;
    if (client.AccessToken.empty())
        return connect(error);
    if (connect(error))
        return true;
    // Only a refused token earns a second try; a broken link or another failure goes back to the
    // caller with connect's own error.
    if (!client.TokenRefused)
        return false;
    // The server refused a token that looked fresh (revoked, or its clock differs): renew once.
    std::string renewError;
    // The old token is already cleared when this fails, and the user gets both reasons, the
    // server's refusal and the failed renewal.
    if (!tokens->TokenFor(*db, account, true, client.AccessToken, renewError, &client.SignInLost)) {
        error += "\n" + renewError;
        return false;
    }
    // The first refusal is wiped, so that a successful second try does not return true with an
    // error text.
    error.clear();
    return connect(error);
}

bool PasswordAtHand(TMailClient& client, const std::string& passwordProblem, std::string& error) {
    if (passwordProblem.empty())
        return true;
    error = passwordProblem;
    client.SignInLost = true;
    return false;
}

} // namespace vr
