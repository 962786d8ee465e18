/*
 * Runs the vostrel-cli account commands as child processes and checks where the secrets of a login
 * end up: in the desktop keyring, or nowhere lasting when no Secret Service answers. A login
 * blocks until its device code is approved, so the fixture approves it from a second thread while
 * the command runs. The test process then looks at the result from outside, through its own
 * keyring object, the raw bytes of the store and further commands. Tests that need a real keyring
 * skip themselves unless VOSTREL_TEST_KEYRING is set; the others run anywhere.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../store/storefixture.h"
#include "authserver.h"
#include "signin/accountsignin.h"
#include "signin/desktopkeyring.h"

namespace vr::test {

namespace fs = std::filesystem;

namespace {

// These tests need a Secret Service of their own: tests/support/inkeyring.sh runs them in a private
// D-Bus session with a fresh gnome-keyring.
bool InKeyring() {
    return std::getenv("VOSTREL_TEST_KEYRING") != nullptr;
}

// The program folder's vostrel-cli with a store of its own.
class CliAccount : public StoreTest {
protected:
    std::string cli;
    CliAccount() {
        fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        cli = (dir / "vostrel-cli").string();
    }
    // `account login` against the test server, approving the device code once it is polled.
    TRun Login(const TAuthServer& server, const std::string& environment = "") {
        // RunCommand returns only when the login has ended, so the approval has to come from
        // another thread. It waits up to 100 times 100 ms, about 10 seconds, for the first poll,
        // then posts the approval even if none was seen.
        std::thread approve([&] {
            for (int i = 0; i < 100 && server.Stat("device_polls") < 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.Post("/control/approve", {{"user", "me@example.org"}});
        });
        // The environment text stands before the command as a shell assignment, so it holds for
        // this one child and leaves the test process as it was.
        const TRun r =
            RunCommand(environment + " " + cli + " account login me@example.org --provider custom" +
                       " --client-id vostrel-test --device-url " + server.Url("/device") + " --token-url " +
                       server.Url("/token") + " --scope mail 2>&1");
        // Joined before the return because the thread uses the caller's server by reference, and
        // destroying a joinable std::thread ends the program.
        approve.join();
        return r;
    }
    // Every byte of the store's files.
    std::string StoreBytes() {
        std::string all;
        for (const auto& e : fs::directory_iterator(dir.Path() / "db"))
            all += ReadFile(e.path());
        return all;
    }
};

} // namespace

TEST(Keyring, KeepsFindsAndRemovesASecret) {
    if (!InKeyring())
        GTEST_SKIP() << "needs tests/support/inkeyring.sh";
    TDesktopKeyring keyring;
    std::string error;
    ASSERT_TRUE(keyring.Keep("me@example.org", SecretPassword, "pa55 wörd", error)) << error;
    EXPECT_EQ(keyring.Find("me@example.org", SecretPassword, error).value_or(""), "pa55 wörd");
    // A secret is found by account and kind together: the same account with another kind, or
    // another account with the same kind, gives nothing.
    EXPECT_FALSE(keyring.Find("me@example.org", SecretRefreshToken, error).has_value());
    EXPECT_FALSE(keyring.Find("other@example.org", SecretPassword, error).has_value());
    EXPECT_TRUE(keyring.Remove("me@example.org", SecretPassword));
    EXPECT_FALSE(keyring.Find("me@example.org", SecretPassword, error).has_value());
}

TEST_F(CliAccount, LoginKeepsTheRefreshTokenInTheKeyringAndOnlyAReferenceInTheStore) {
    if (!InKeyring())
        GTEST_SKIP() << "needs tests/support/inkeyring.sh";
    TAuthServer server;
    const TRun login = Login(server);
    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("and enter the code "), std::string::npos) << login.output;
    EXPECT_NE(login.output.find(
                  "Signed in as me@example.org (custom); the refresh token is kept in the desktop keyring"),
              std::string::npos)
        << login.output;
    EXPECT_EQ(RunCommand(cli + " account list").output, "me@example.org\tcustom\tkeyring\n");

    // Another program finds the refresh token in the keyring; the store holds neither token.
    TDesktopKeyring keyring;
    std::string error, token;
    const auto refresh = keyring.Find("me@example.org", SecretRefreshToken, error);
    ASSERT_TRUE(refresh.has_value()) << error;
    TAccessTokens tokens(keyring);
    ASSERT_TRUE(tokens.TokenFor(*db, "me@example.org", false, token, error)) << error;
    // With start position 0, rfind can match only at the very beginning: "at-1" gives 0, "xat-1"
    // gives npos.
    EXPECT_EQ(token.rfind("at-", 0), 0u);
    // Read after TokenFor, so an access token written to the store by that call would show up too.
    const std::string bytes = StoreBytes();
    EXPECT_EQ(bytes.find(*refresh), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);
    // Also proves that the byte search can find stored text, without which the two misses above
    // would mean little.
    EXPECT_NE(bytes.find("vostrel-test"), std::string::npos); // the client ID is a setting

    const TRun logout = RunCommand(cli + " account logout me@example.org 2>&1");
    EXPECT_EQ(logout.status, 0) << logout.output;
    EXPECT_FALSE(keyring.Find("me@example.org", SecretRefreshToken, error).has_value());
    EXPECT_EQ(RunCommand(cli + " account list").output, "");
    // The first logout removed the account, so a second one has to fail.
    EXPECT_NE(RunCommand(cli + " account logout me@example.org 2>&1").status, 0);
}

TEST_F(CliAccount, WithoutASecretServiceTheLoginSaysSoAndLastsForTheRun) {
    TAuthServer server;
    // The bus address names a socket that does not exist, so this test needs no keyring guard,
    // even inside a session that has one.
    const TRun login = Login(server, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    ASSERT_EQ(login.status, 0) << login.output;
    EXPECT_NE(login.output.find("The desktop keyring (Secret Service) is not available"), std::string::npos)
        << login.output;
    EXPECT_NE(login.output.find("kept for this run only"), std::string::npos) << login.output;
    EXPECT_EQ(RunCommand(cli + " account list").output, "me@example.org\tcustom\tthis run only\n");
}

TEST_F(CliAccount, LoginExplainsTheStepsAndRefusesBadUsage) {
    const TRun help = RunCommand(cli + " account login --help");
    EXPECT_EQ(help.status, 0);
    for (const char* words : {"device", "--client-id", "keyring", "--browser", "README"})
        EXPECT_NE(help.output.find(words), std::string::npos) << words;
    // Status 2 marks wrong usage: no address, a name without a domain, an option that list does
    // not take.
    EXPECT_EQ(RunCommand(cli + " account login 2>&1").status, 2);
    EXPECT_EQ(RunCommand(cli + " account login nobody 2>&1").status, 2);
    EXPECT_EQ(RunCommand(cli + " account list --provider google 2>&1").status, 2);
    // Well-formed usage that lacks a client ID gets status 1 instead, with words on how to obtain
    // one.
    const TRun noClient = RunCommand(cli + " account login me@gmail.com 2>&1");
    EXPECT_EQ(noClient.status, 1);
    EXPECT_NE(noClient.output.find("no client ID yet"), std::string::npos) << noClient.output;
    EXPECT_NE(noClient.output.find("Desktop app"), std::string::npos) << noClient.output;
}

} // namespace vr::test
