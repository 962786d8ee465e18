/*
 * Runs the SMTP and IMAP clients against scripted servers on the loopback address and checks how
 * they sign in with an OAuth bearer token. One table of server behaviours drives both protocols;
 * for each row a script plays the server's side and records what the client sent, and the test
 * compares that with the expected command and decoded response. Errors, traces and monitored
 * writes are gathered as well, because the token must reach the server yet appear in none of them.
 * A separate test checks the helper functions without a connection.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakeserver.h"
#include "mail/imapclient.h"
#include "mail/mimecoding.h"
#include "mail/oauthsasl.h"
#include "mail/smtpclient.h"

namespace vr {

using test::TFakeConnection;
using test::TFakeServer;

namespace {

// Runs during static initialization, so the variable is set before main starts the first test;
// false means that setenv failed.
const bool TracesOn = [] { return setenv("VOSTREL_TRACE", "1", 1) == 0; }();

const std::string Token = "ya29.a0AfH6SMC-t0ken";
const std::string InvalidToken =
    EncodeBase64(R"({"status":"invalid_token","scope":"https://mail.google.com/","schemes":"bearer"})");
// The same refusal as InvalidToken, but with a number as its status; both must lead to the same
// words for the user.
const std::string GoogleStyle =
    EncodeBase64(R"({"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"})");

// How a server answers the AUTH or AUTHENTICATE of a token.
struct TBearerCase {
    const char* name;
    std::string mechanisms; // as offered, blank-separated
    std::string challenge;  // '' accepts at once; else sent as the error challenge, then a refusal
    // Never null, since the tests dereference it to see whether it is empty.
    const char* mechanism;  // expected on the command, '' when none should be sent
    // Empty for accepted sign-ins: find("") returns 0, so the check on the error text then holds
    // for any text.
    std::string words;      // expected in the error text
    // Stays false when no mechanism fits, because the token was never sent and so was not refused.
    bool tokenRefused;
};

const TBearerCase Cases[] = {
    {"oauthbearer first", "PLAIN XOAUTH2 OAUTHBEARER", "", "OAUTHBEARER", "", false},
    {"xoauth2 alone", "LOGIN XOAUTH2", "", "XOAUTH2", "", false},
    {"refused token", "OAUTHBEARER", InvalidToken, "OAUTHBEARER", "not valid or has expired", true},
    {"refused, google form", "XOAUTH2", GoogleStyle, "XOAUTH2", "not valid or has expired", true},
    {"narrow scope", "OAUTHBEARER", EncodeBase64(R"({"status":"insufficient_scope","scope":"mail"})"),
     "OAUTHBEARER", "scope is too narrow", true},
    {"not json", "XOAUTH2", EncodeBase64("go away"), "XOAUTH2", "go away", true},
    {"no mechanism", "PLAIN LOGIN", "", "", "offers no OAuth 2.0 sign-in", false},
};

// The decoded initial response the client must send for `mechanism` as user "me@x".
std::string Expected(const std::string& mechanism, int port) {
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // "\x01auth" would be read as \x1a and "uth". The port plays no part in this form.
    if (mechanism == "XOAUTH2")
        return "user=me@x\x01"
               "auth=Bearer " +
               Token + "\x01\x01";
    return "n,a=me@x,\x01host=127.0.0.1\x01port=" + std::to_string(port) +
           "\x01"
           "auth=Bearer " +
           Token + "\x01\x01";
}

// Looks for the token as it stands and for the start of its encoded XOAUTH2 response. Twenty
// Base64 characters hold exactly 15 bytes, here "user=me@x", \x01 and "auth=", so the prefix does
// not depend on the bytes after it, and port 0 will do.
void CheckNoToken(const std::string& text) {
    EXPECT_EQ(text.find(Token), std::string::npos) << text;
    EXPECT_EQ(text.find(EncodeBase64(Expected("XOAUTH2", 0)).substr(0, 20)), std::string::npos) << text;
}

} // namespace

TEST(OAuthSasl, InitialResponsesAndErrorWords) {
    // Comma and equals sign have a meaning of their own in this header, so inside the user name
    // they become =2C and =3D.
    EXPECT_EQ(BearerInitialResponse(TBearerMechanism::OAuthBearer, "a,b=c", "h", 993, "T"),
              "n,a=a=2Cb=3Dc,\x01host=h\x01port=993\x01"
              "auth=Bearer T\x01\x01");
    EXPECT_EQ(BearerInitialResponse(TBearerMechanism::XOAuth2, "u@x", "h", 1, "T"), "user=u@x\x01"
                                                                                    "auth=Bearer T\x01\x01");
    EXPECT_EQ(BearerErrorAcknowledgement(TBearerMechanism::OAuthBearer), "\x01");
    EXPECT_EQ(BearerErrorAcknowledgement(TBearerMechanism::XOAuth2), "");
    // OAUTHBEARER wins although it is offered last: the choice does not follow the server's order.
    EXPECT_EQ(PickBearerMechanism({"XOAUTH2", "OAUTHBEARER"}), TBearerMechanism::OAuthBearer);
    EXPECT_EQ(PickBearerMechanism({"PLAIN"}), TBearerMechanism::None);
    EXPECT_NE(
        BearerErrorText(InvalidToken).find("(the server asks for the scope \"https://mail.google.com/\")"),
        std::string::npos);
    EXPECT_NE(BearerErrorText(EncodeBase64(R"({"status":"odd_thing"})")).find("(odd_thing)"),
              std::string::npos);
    // Text that does not parse as JSON comes back decoded but otherwise unchanged.
    EXPECT_EQ(BearerErrorText(EncodeBase64("[1,2")), "[1,2");
}

TEST(OAuthSasl, SmtpSignsInWithTheToken) {
    // With tracing off the search for the token in the trace would pass without proving anything.
    ASSERT_TRUE(TracesOn);
    for (const auto& k : Cases) {
        SCOPED_TRACE(k.name);
        std::string authLine, response, acknowledgement;
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("220 fake ESMTP\r\n");
            c.ReadLine();
            // The mechanisms are held back until after the handshake, so the client must send a
            // second EHLO over TLS to learn them.
            c.Send("250-fake\r\n250 STARTTLS\r\n");
            c.ReadLine();
            c.Send("220 go ahead\r\n");
            if (!c.StartTls())
                return;
            c.ReadLine();
            c.Send("250-fake\r\n250 AUTH " + k.mechanisms + "\r\n");
            authLine = c.ReadLine();
            if (authLine.rfind("AUTH ", 0) != 0)
                return;
            // The initial response is the last word of the line, as in "AUTH XOAUTH2 <base64>".
            response = DecodeBase64(authLine.substr(authLine.rfind(' ') + 1));
            if (k.challenge.empty()) {
                c.Send("235 2.7.0 Authentication successful\r\n");
                return;
            }
            // An error challenge is not the end of the exchange: the client has to answer it
            // before the server sends the final 535.
            c.Send("334 " + k.challenge + "\r\n");
            acknowledgement = c.ReadLine();
            c.Send("535 5.7.8 Authentication failed\r\n");
        });
        TMailEndpoints e;
        e.smtpHost = "127.0.0.1";
        e.smtpPort = server.Port();
        e.extraCaFile = test::TestCaFile();
        TSmtpClient client;
        client.AccessToken = Token;
        std::string error, seen;
        testing::internal::CaptureStderr();
        const bool ok = ConnectSmtp(
            client, e, "me@x", "", nullptr, nullptr,
            [&](TBlockSocket&, bool writing, const char* b, std::size_t n) {
                // Keeps only what the client writes. The response recorded by the script shows
                // that the token went out, while this text must not contain it.
                if (writing)
                    seen.append(b, n);
            },
            nullptr, error);
        const std::string trace = testing::internal::GetCapturedStderr();
        // Closing comes first, so that a script still waiting in ReadLine, as when no mechanism
        // fits, sees the end of the connection.
        client.Sock.CloseSocket();
        server.Received();
        // An empty challenge is not enough, since the row without a usable mechanism has one too.
        const bool accepted = k.challenge.empty() && *k.mechanism;
        EXPECT_EQ(ok, accepted) << error;
        EXPECT_EQ(client.TokenRefused, k.tokenRefused);
        EXPECT_NE(error.find(k.words), std::string::npos) << error;
        if (*k.mechanism) {
            EXPECT_EQ(authLine.substr(0, authLine.rfind(' ')), "AUTH " + std::string(k.mechanism));
            EXPECT_EQ(response, Expected(k.mechanism, server.Port()));
        } else {
            EXPECT_EQ(authLine, "");
        }
        if (!k.challenge.empty()) {
            // OAUTHBEARER acknowledges the error with a single \x01 byte, XOAUTH2 with an empty
            // line.
            EXPECT_EQ(DecodeBase64(acknowledgement), std::string(k.mechanism) == "OAUTHBEARER" ? "\x01" : "");
            EXPECT_NE(error.find("535 5.7.8"), std::string::npos) << error;
        }
        for (const std::string* text : std::initializer_list<const std::string*>{&trace, &seen, &error})
            CheckNoToken(*text);
    }
}

TEST(OAuthSasl, ImapSignsInWithTheToken) {
    // Each row runs twice, as the response travels on the command line with SASL-IR and on a line
    // of its own without it.
    for (const bool saslIr : {true, false}) {
        for (const auto& k : Cases) {
            SCOPED_TRACE(std::string(k.name) + (saslIr ? " with SASL-IR" : " without SASL-IR"));
            std::string command, response, acknowledgement;
            TFakeServer server([&](TFakeConnection& c) {
                // Here TLS starts before the greeting, unlike the STARTTLS exchange of the SMTP
                // test.
                if (!c.StartTls())
                    return;
                std::string caps = "IMAP4rev1" + std::string(saslIr ? " SASL-IR" : "");
                // Turns "LOGIN XOAUTH2" into " AUTH=LOGIN AUTH=XOAUTH2".
                for (const auto& m : SplitWords(k.mechanisms))
                    caps += " AUTH=" + m;
                c.Send("* OK [CAPABILITY " + caps + "] ready\r\n");
                command = c.ReadLine();
                // The final OK or NO must repeat the client's tag to count as the answer to this
                // command.
                const std::string tag = command.substr(0, command.find(' '));
                if (command.find("AUTHENTICATE") == std::string::npos)
                    return;
                if (saslIr) {
                    response = DecodeBase64(command.substr(command.rfind(' ') + 1));
                } else {
                    // An empty continuation asks for the response that the command could not
                    // carry.
                    c.Send("+ \r\n");
                    response = DecodeBase64(c.ReadLine());
                }
                if (k.challenge.empty()) {
                    c.Send(tag + " OK [CAPABILITY IMAP4rev1 MOVE] Logged in\r\n");
                    return;
                }
                c.Send("+ " + k.challenge + "\r\n");
                acknowledgement = c.ReadLine();
                c.Send(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
            });
            TMailEndpoints e;
            e.imapHost = "127.0.0.1";
            e.imapPort = server.Port();
            e.extraCaFile = test::TestCaFile();
            TImapClient client;
            client.AccessToken = Token;
            std::string error, seen;
            testing::internal::CaptureStderr();
            const bool ok = ConnectImap(
                client, e, "me@x", "", nullptr, nullptr,
                [&](TBlockSocket&, bool writing, const char* b, std::size_t n) {
                    if (writing)
                        seen.append(b, n);
                },
                nullptr, error);
            const std::string trace = testing::internal::GetCapturedStderr();
            client.Sock.CloseSocket();
            server.Received();
            EXPECT_EQ(ok, k.challenge.empty() && *k.mechanism) << error;
            EXPECT_EQ(client.TokenRefused, k.tokenRefused);
            EXPECT_NE(error.find(k.words), std::string::npos) << error;
            if (*k.mechanism) {
                // Tag S1 at the very start shows that AUTHENTICATE is the first command: the
                // capabilities in the greeting were enough.
                EXPECT_EQ(command.rfind("S1 AUTHENTICATE " + std::string(k.mechanism), 0), 0u) << command;
                EXPECT_EQ(response, Expected(k.mechanism, server.Port()));
            }
            // The script's OK carries a CAPABILITY code, and the client must note that it got its
            // capabilities with the login.
            if (ok) {
                EXPECT_TRUE(client.LoginCapabilities);
            }
            if (!k.challenge.empty()) {
                EXPECT_EQ(DecodeBase64(acknowledgement),
                          std::string(k.mechanism) == "OAUTHBEARER" ? "\x01" : "");
                EXPECT_NE(error.find("AUTHENTICATIONFAILED"), std::string::npos) << error;
            }
            for (const std::string* text : std::initializer_list<const std::string*>{&trace, &seen, &error})
                CheckNoToken(*text);
        }
    }
}

} // namespace vr
