#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "authserver.h"
#include "base/vr_const.h"
#include "fakeserver.h"
#include "mail/imapclient.h"
#include "mail/mimecoding.h"
#include "signin/accountsignin.h"
#include "signin/loopbackredirect.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"
#include "testsupport.h"

namespace vr {

using test::TAuthServer;

namespace {

// A keyring in memory; `available` false plays a desktop without a Secret Service.
struct TMemoryKeeper : TSecretKeeper {
    bool available = true;
    std::map<std::string, std::string> secrets;
    bool Keep(const std::string& account, const std::string& kind, const std::string& secret,
              std::string& error) override {
        if (!available) {
            error = "The desktop keyring (Secret Service) is not available: none here";
            return false;
        }
        secrets[account + "/" + kind] = secret;
        return true;
    }
    std::optional<std::string> Find(const std::string& account, const std::string& kind,
                                    std::string&) override {
        const auto it = secrets.find(account + "/" + kind);
        return it == secrets.end() ? std::nullopt : std::optional(it->second);
    }
    bool Remove(const std::string& account, const std::string& kind) override {
        return secrets.erase(account + "/" + kind) > 0;
    }
};

// Approves the device code as `user` once the client has polled `polls` times in all.
std::thread ApproveLater(const TAuthServer& server, const std::string& userCode, const std::string& user,
                         bool deny = false, int polls = 2) {
    return std::thread([&server, userCode, user, deny, polls] {
        while (server.Stat("device_polls") < polls)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::map<std::string, std::string> form = {{"user_code", userCode}, {"user", user}};
        if (deny)
            form["deny"] = "1";
        server.Post("/control/approve", form);
    });
}

TTokenGrant DeviceGrant(const TAuthServer& server, const std::string& user) {
    TDeviceAuthorization device;
    std::string error;
    EXPECT_TRUE(StartDeviceAuthorization(server.Provider(), device, error)) << error;
    server.Post("/control/approve", {{"user_code", device.userCode}, {"user", user}});
    const TTokenReply reply = AwaitDeviceApproval(server.Provider(), device, nullptr);
    EXPECT_TRUE(reply.ok) << reply.message;
    return reply.grant;
}

// A store context with a store, the access tokens over a memory keyring, and no folders.
struct TSignInContext : TStoreContext {
    test::TTempDir dir;
    std::unique_ptr<TDbConnection> db = test::MakeStore(dir.Path());
    TMemoryKeeper keeper;
    std::unique_ptr<TAccessTokens> tokens = std::make_unique<TAccessTokens>(keeper);
    TDbConnection* Connection() const override { return db.get(); }
    std::string OutboxFolder() const override { return {}; }
    std::string InboxFolder() const override { return {}; }
    std::string ArchiverPath() const override { return {}; }
    TMailEndpoints Endpoints() const override { return {}; }
    std::string CipherKey() const override { return "k"; }
    void RefreshViews() const override {}
    void ShowStatusText(const std::string&) const override {}
    TAccessTokens* AccessTokens() const override { return tokens.get(); }
};

TSignIn SignInAt(const TAuthServer& server, const std::string& account) {
    const TOAuthProvider p = server.Provider();
    return {account, p.name, p.clientId, p.clientSecret, p.tokenUrl, p.scope, ""};
}

} // namespace

TEST(SignIn, DeviceFlowWaitsForApprovalAndSlowsDownWhenTold) {
    TAuthServer server({"--slow-down"});
    TDeviceAuthorization device;
    std::string error;
    ASSERT_TRUE(StartDeviceAuthorization(server.Provider(), device, error)) << error;
    EXPECT_EQ(device.interval, 1);
    EXPECT_TRUE(std::regex_match(device.userCode, std::regex("[0-9]{4}-[0-9]{4}")));
    EXPECT_NE(device.verificationUri.find("/device-page"), std::string::npos);
    std::thread approve = ApproveLater(server, device.userCode, "me@example.org");
    const auto start = std::chrono::steady_clock::now();
    const TTokenReply reply = AwaitDeviceApproval(server.Provider(), device, nullptr);
    approve.join();
    ASSERT_TRUE(reply.ok) << reply.message;
    EXPECT_EQ(reply.grant.accessToken.rfind("at-", 0), 0u);
    EXPECT_EQ(reply.grant.refreshToken.rfind("rt-", 0), 0u);
    EXPECT_EQ(reply.grant.expiresIn, 3600);
    // The second poll was told slow_down: the third came 5 s later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));

    // A refused approval and a wrong client end with words for the user.
    ASSERT_TRUE(StartDeviceAuthorization(server.Provider(), device, error));
    std::thread deny = ApproveLater(server, device.userCode, "", true, server.Stat("device_polls") + 1);
    const TTokenReply denied = AwaitDeviceApproval(server.Provider(), device, nullptr);
    deny.join();
    EXPECT_FALSE(denied.ok);
    EXPECT_EQ(denied.error, "access_denied");
    EXPECT_NE(denied.message.find("refused in the browser"), std::string::npos) << denied.message;
    TOAuthProvider stranger = server.Provider();
    stranger.clientId = "nobody";
    EXPECT_FALSE(StartDeviceAuthorization(stranger, device, error));
    EXPECT_NE(error.find("does not accept the client ID"), std::string::npos) << error;
    // A stop ends the wait.
    ASSERT_TRUE(StartDeviceAuthorization(server.Provider(), device, error));
    EXPECT_EQ(AwaitDeviceApproval(server.Provider(), device, [] { return true; }).error, "stopped");
}

TEST(SignIn, EndpointsOnlyOverHttpsOrThisMachine) {
    TOAuthProvider p;
    PresetProvider("custom", p);
    p.clientId = "x";
    for (const char* url : {"http://auth.example.org/token", "ftp://127.0.0.1/token", ""}) {
        SCOPED_TRACE(url);
        p.tokenUrl = url;
        const TTokenReply reply = RefreshAccessToken(p, "rt");
        EXPECT_FALSE(reply.ok);
        EXPECT_FALSE(reply.message.empty());
    }
}

// The test plays the browser: it opens the authorization URL, posts the consent and follows the
// redirect to the loopback listener, once as it comes and once with another state.
TEST(SignIn, BrowserFlowWithPkceAndLoopbackRedirect) {
    TAuthServer server;
    for (const bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "wrong state" : "right state");
        std::thread browser;
        std::string redirectAnswer;
        long redirectStatus = 0;
        const TTokenReply reply = RunBrowserSignIn(
            server.Provider(), "me@example.org",
            [&](const std::string& url) {
                browser = std::thread([&, url] {
                    const std::string page = server.Get(url);
                    std::map<std::string, std::string> form;
                    const std::regex field("name=\"([a-z_]+)\" value=\"([^\"]*)\"");
                    for (std::sregex_iterator it(page.begin(), page.end(), field), end; it != end; ++it)
                        form[(*it)[1]] = std::regex_replace((*it)[2].str(), std::regex("&amp;"), "&");
                    form["consent"] = "yes";
                    EXPECT_EQ(form["code_challenge_method"], "S256");
                    EXPECT_EQ(form["login_hint"], "me@example.org");
                    EXPECT_EQ(form["redirect_uri"].rfind("http://127.0.0.1:", 0), 0u);
                    std::string target;
                    long status = 0;
                    server.Post("/authorize", form, &status, &target);
                    EXPECT_EQ(status, 302);
                    if (forged)
                        target = std::regex_replace(target, std::regex("state=[^&]*"), "state=forged");
                    // A request for another path first, as browsers ask for an icon.
                    server.Get(form["redirect_uri"] + "favicon.ico");
                    redirectAnswer = server.Get(target, &redirectStatus);
                });
            },
            nullptr, 20);
        browser.join();
        EXPECT_EQ(reply.ok, !forged) << reply.message;
        if (forged) {
            EXPECT_EQ(redirectStatus, 400);
            EXPECT_NE(reply.message.find("wrong state"), std::string::npos) << reply.message;
        } else {
            EXPECT_EQ(redirectStatus, 200);
            EXPECT_NE(redirectAnswer.find("Signed in"), std::string::npos);
            EXPECT_EQ(reply.grant.refreshToken.rfind("rt-", 0), 0u);
        }
    }
}

TEST(SignIn, AccessTokensAreHeldRenewedAndRefusedInWords) {
    TAuthServer server;
    TSignInContext app;
    std::string notice, error, token;
    const TTokenGrant grant = DeviceGrant(server, "me@example.org");
    ASSERT_TRUE(app.tokens->Keep(*app.db, SignInAt(server, "Me@Example.org"), grant, notice, error)) << error;
    EXPECT_TRUE(notice.empty());
    // Stored: where the token is, never the token.
    TSignIn stored;
    ASSERT_TRUE(FindSignIn(*app.db, "ME@example.ORG", stored));
    EXPECT_EQ(stored.account, "me@example.org");
    EXPECT_EQ(stored.kept, "keyring");
    EXPECT_EQ(app.keeper.secrets["me@example.org/refresh-token"], grant.refreshToken);
    std::string settings;
    GetSettingText(*app.db, CfgSignIns, settings);
    EXPECT_EQ(settings.find(grant.refreshToken), std::string::npos);
    EXPECT_EQ(settings.find(grant.accessToken), std::string::npos);

    ASSERT_TRUE(app.tokens->TokenFor(*app.db, "me@example.org", false, token, error));
    EXPECT_EQ(token, grant.accessToken);
    EXPECT_EQ(server.Stat("refreshes"), 0);
    ASSERT_TRUE(app.tokens->TokenFor(*app.db, "me@example.org", true, token, error)) << error;
    EXPECT_NE(token, grant.accessToken);
    EXPECT_EQ(server.Stat("refreshes"), 1);
    // An account without a sign-in logs in with its password.
    ASSERT_TRUE(app.tokens->TokenFor(*app.db, "other@example.org", false, token, error));
    EXPECT_EQ(token, "");

    // A second program (a new TAccessTokens) finds the refresh token in the keyring.
    TAccessTokens second(app.keeper);
    ASSERT_TRUE(second.TokenFor(*app.db, "me@example.org", false, token, error)) << error;
    EXPECT_EQ(server.Stat("refreshes"), 2);

    server.Post("/control/revoke", {{"user", "me@example.org"}});
    EXPECT_FALSE(app.tokens->TokenFor(*app.db, "me@example.org", true, token, error));
    EXPECT_NE(error.find("no longer valid"), std::string::npos) << error;
    EXPECT_NE(error.find("account login me@example.org"), std::string::npos) << error;

    ASSERT_TRUE(app.tokens->Forget(*app.db, "me@example.org"));
    EXPECT_FALSE(FindSignIn(*app.db, "me@example.org", stored));
    EXPECT_TRUE(app.keeper.secrets.empty());
}

TEST(SignIn, WithoutAKeyringTheSignInLastsForTheRun) {
    TAuthServer server;
    TSignInContext app;
    app.keeper.available = false;
    std::string notice, error, token;
    const TTokenGrant grant = DeviceGrant(server, "me@example.org");
    ASSERT_TRUE(app.tokens->Keep(*app.db, SignInAt(server, "me@example.org"), grant, notice, error)) << error;
    EXPECT_NE(notice.find("not available"), std::string::npos) << notice;
    EXPECT_NE(notice.find("only while this program runs"), std::string::npos) << notice;
    ASSERT_TRUE(app.tokens->TokenFor(*app.db, "me@example.org", true, token, error)) << error;
    TAccessTokens later(app.keeper);
    EXPECT_FALSE(later.TokenFor(*app.db, "me@example.org", false, token, error));
    EXPECT_NE(error.find("sign in again"), std::string::npos) << error;
}

// A server that refuses the first token: the login renews it once and logs in with the new one.
TEST(SignIn, RefusedTokenIsRenewedOnceBeforeTheLoginFails) {
    TAuthServer server;
    TSignInContext app;
    std::string notice, error;
    ASSERT_TRUE(app.tokens->Keep(*app.db, SignInAt(server, "me@example.org"),
                                 DeviceGrant(server, "me@example.org"), notice, error));
    int logins = 0;
    test::TFakeServer imap(
        [&](test::TFakeConnection& c) {
            if (!c.StartTls())
                return;
            c.Send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] ready\r\n");
            const std::string line = c.ReadLine();
            const std::string tag = line.substr(0, line.find(' '));
            if (++logins == 1) {
                c.Send("+ " + EncodeBase64(R"({"status":"invalid_token"})") + "\r\n");
                c.ReadLine();
                c.Send(tag + " NO [AUTHENTICATIONFAILED] failed\r\n");
                return;
            }
            c.Send(tag + " OK Logged in\r\n");
        },
        2);
    TMailEndpoints e;
    e.imapHost = "127.0.0.1";
    e.imapPort = imap.Port();
    e.extraCaFile = test::TestCaFile();
    TImapClient client;
    const int before = server.Stat("refreshes");
    const bool ok = ConnectWithSignIn(
        app, client, "me@example.org",
        [&](std::string& why) {
            return ConnectImap(client, e, "me@example.org", "", nullptr, nullptr, nullptr, nullptr, why);
        },
        error);
    client.Sock.CloseSocket();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(server.Stat("refreshes"), before + 1);
}

} // namespace vr
