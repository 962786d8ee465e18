// Signing in with OAuth 2.0 tokens at the local Dovecot (IMAP) and Postfix (submission through Dovecot's
// SASL), which check the tokens at the test authorization server of scripts/mailservers.sh.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "mail/imapclient.h"
#include "mail/smtpclient.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "signin/accountsignin.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"
#include "testsupport.h"

namespace vr {

namespace {

// libcurl calls this once for each chunk that arrives, so it appends. Returning anything other
// than the full byte count would make libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// POSTs a form to the test authorization server (GET without one).
std::string AuthServer(const std::string& path, const std::string& form = "") {
    // The handle is released by the deleter on every way out, a thrown exception included.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    const std::string url = test::ServerSetting("VOSTREL_OAUTH_URL") + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Without a form the request stays libcurl's default GET; setting the post fields is what
    // turns it into a POST.
    if (!form.empty())
        curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, form.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl.get());
    return body;
}

// The server's count runs on across tests, so callers compare two readings instead of expecting a
// fixed number. A reply that is not JSON makes the parse throw, which fails the running test.
int Refreshes() {
    return nlohmann::json::parse(AuthServer("/control/stats"))["refreshes"].get<int>();
}

// Holds the secrets in a map for the life of one fixture object, so nothing reaches a real key
// store. Keeping a secret under a pair already present replaces the old one.
struct TMemoryKeeper : TSecretKeeper {
    std::map<std::string, std::string> secrets;
    bool Keep(const std::string& a, const std::string& k, const std::string& s, std::string&) override {
        secrets[a + k] = s;
        return true;
    }
    std::optional<std::string> Find(const std::string& a, const std::string& k, std::string&) override {
        const auto it = secrets.find(a + k);
        // A missing secret is reported as nullopt and leaves the error text untouched.
        return it == secrets.end() ? std::nullopt : std::optional(it->second);
    }
    bool Remove(const std::string& a, const std::string& k) override { return secrets.erase(a + k) > 0; }
};

// The fixture is its own store context, which lets the helpers hand *this to ConnectWithSignIn.
// GoogleTest builds a new object for each test, so a sign-in made in one test is not seen by the
// next.
class OAuthLogin : public testing::Test, public TStoreContext {
protected:
    // Member order matters: destruction runs backwards, so the database connection is closed
    // before its folder goes, and the keeper outlives the tokens object built on it.
    test::TTempDir dir;
    std::unique_ptr<TDbConnection> db = test::MakeStore(dir.Path());
    TMemoryKeeper keeper;
    TAccessTokens tokens{keeper};
    TMailEndpoints endpoints;
    std::string user1 = test::ServerSetting("VOSTREL_TEST_USER1");
    std::string user2 = test::ServerSetting("VOSTREL_TEST_USER2");

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_OAUTH_URL").empty())
            GTEST_FAIL() << "no authorization server in " << VOSTREL_MAILSERVERS_ENV;
        endpoints = test::MailServersEndpoints(test::ReadMailServersEnv(VOSTREL_MAILSERVERS_ENV));
    }
    TDbConnection* Connection() const override { return db.get(); }
    std::string OutboxFolder() const override { return {}; }
    std::string InboxFolder() const override { return {}; }
    std::string ArchiverPath() const override { return {}; }
    TMailEndpoints Endpoints() const override { return endpoints; }
    std::string CipherKey() const override { return "k"; }
    void RefreshViews() const override {}
    void ShowStatusText(const std::string&) const override {}
    // The interface asks for a mutable pointer from a const method. The cast is well defined
    // because the fixture object itself is not const.
    TAccessTokens* AccessTokens() const override { return const_cast<TAccessTokens*>(&tokens); }

    // Signs `user` in through the device flow, approving the code at once.
    void SignIn(const std::string& user) {
        TOAuthProvider p;
        // The preset is loaded first so that the test server's values below have the last word.
        PresetProvider("custom", p);
        p.deviceUrl = test::ServerSetting("VOSTREL_OAUTH_URL") + "/device";
        p.tokenUrl = test::ServerSetting("VOSTREL_OAUTH_URL") + "/token";
        p.clientId = test::ServerSetting("VOSTREL_OAUTH_CLIENT");
        p.scope = "mail";
        TDeviceAuthorization device;
        std::string error, notice;
        // A failed ASSERT leaves only this helper; the calling test carries on and fails at its
        // logins.
        ASSERT_TRUE(StartDeviceAuthorization(p, device, error)) << error;
        // The approval needs the user code from the step above and comes before the wait, which
        // then has a granted code to pick up.
        AuthServer("/control/approve", "user_code=" + device.userCode + "&user=" + user);
        const TTokenReply reply = AwaitDeviceApproval(p, device, nullptr);
        ASSERT_TRUE(reply.ok) << reply.message;
        ASSERT_TRUE(tokens.Keep(*db, {user, p.name, p.clientId, "", p.tokenUrl, p.scope, ""}, reply.grant,
                                notice, error))
            << error;
    }
    // The password stays empty, so the login rests on the stored token. Connecting is passed as a
    // callback on the same client, so it can be run again once a refused token has been renewed.
    bool Imap(const std::string& user, std::string& error) {
        TImapClient client;
        const bool ok = ConnectWithSignIn(
            *this, client, user,
            [&](std::string& why) {
                return ConnectImap(client, endpoints, user, "", nullptr, nullptr, nullptr, nullptr, why);
            },
            error);
        if (ok)
            client.Logout();
        return ok;
    }
    bool Smtp(const std::string& user, std::string& error) {
        TSmtpClient client;
        const bool ok = ConnectWithSignIn(
            *this, client, user,
            [&](std::string& why) {
                return ConnectSmtp(client, endpoints, user, "", nullptr, nullptr, nullptr, nullptr, why);
            },
            error);
        if (ok)
            client.Quit();
        return ok;
    }
};

} // namespace

TEST_F(OAuthLogin, TokensLogInAndAnExpiredOneIsRenewedOnTheWay) {
    SignIn(user1);
    std::string error;
    // Read after SignIn, so the difference counts only what the two logins cause.
    const int before = Refreshes();
    EXPECT_TRUE(Imap(user1, error)) << error;
    EXPECT_TRUE(Smtp(user1, error)) << error;
    EXPECT_EQ(Refreshes(), before); // the token of the sign-in served both

    // The provider ends every access token early: each server refuses once, the token is renewed.
    for (const char* server : {"IMAP", "SMTP"}) {
        SCOPED_TRACE(server);
        // Repeated in each round, because the token renewed for IMAP would otherwise still be good
        // for SMTP and no renewal would follow.
        AuthServer("/control/expire", "all=1");
        const int expired = Refreshes();
        EXPECT_TRUE(std::string(server) == "IMAP" ? Imap(user1, error) : Smtp(user1, error)) << error;
        // Exactly one more: if the count was 3 after the expiry, it must now be 4. An unchanged
        // count would mean the expired token was still accepted, a higher one that a single login
        // renewed repeatedly.
        EXPECT_EQ(Refreshes(), expired + 1);
    }

    // Revoked: the renewal fails with words for the user and the sign-in counts as lost.
    AuthServer("/control/revoke", "user=" + user1);
    // A client of its own instead of Imap(), whose client is gone on return, because SignInLost is
    // read afterwards.
    TImapClient client;
    EXPECT_FALSE(ConnectWithSignIn(
        *this, client, user1,
        [&](std::string& why) {
            return ConnectImap(client, endpoints, user1, "", nullptr, nullptr, nullptr, nullptr, why);
        },
        error));
    EXPECT_TRUE(client.SignInLost);
    // The message must carry both the words for the user and the server's own response code.
    EXPECT_NE(error.find("no longer valid"), std::string::npos) << error;
    EXPECT_NE(error.find("AUTHENTICATIONFAILED"), std::string::npos) << error;
}

// A token is only good for the user it was issued to; the refusal is told in words.
TEST_F(OAuthLogin, AnotherUsersTokenIsRefused) {
    SignIn(user2);
    std::string token, error;
    // The token is taken out by hand and set on the clients directly, so ConnectWithSignIn plays
    // no part and the servers' first refusal is what the checks see.
    ASSERT_TRUE(tokens.TokenFor(*db, user2, false, token, error));
    for (const bool smtp : {false, true}) {
        SCOPED_TRACE(smtp ? "SMTP" : "IMAP");
        // Held by the base class so that the checks after the branches serve both protocols.
        std::unique_ptr<TMailClient> client;
        bool ok = false;
        if (smtp) {
            auto c = std::make_unique<TSmtpClient>();
            // Set before connecting, since the login happens inside ConnectSmtp.
            c->AccessToken = token;
            ok = ConnectSmtp(*c, endpoints, user1, "", nullptr, nullptr, nullptr, nullptr, error);
            client = std::move(c);
        } else {
            auto c = std::make_unique<TImapClient>();
            c->AccessToken = token;
            ok = ConnectImap(*c, endpoints, user1, "", nullptr, nullptr, nullptr, nullptr, error);
            client = std::move(c);
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(client->TokenRefused);
        EXPECT_NE(error.find("The server refused the access token"), std::string::npos) << error;
        // The refusal text may be shown or logged, so the token itself must not appear in it.
        EXPECT_EQ(error.find(token), std::string::npos) << error;
    }
}

} // namespace vr
