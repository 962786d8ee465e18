#include <gtest/gtest.h>

#include <algorithm>

#include "base/tdatetime.h"
#include "fakeimap.h"
#include "fakeserver.h"
#include "mail/imapclient.h"
#include "mail/imapcommands.h"
#include "net/deflatestream.h"

namespace vr {

using test::TFakeConnection;
using test::TFakeServer;

namespace {

std::string TagOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// Reads one command and answers it with `untagged` (each line as given) and "<tag> OK done".
std::string Answer(TFakeConnection& c, const std::string& untagged, const std::string& status = "OK done") {
    const std::string line = c.ReadLine();
    c.Send(untagged + TagOf(line) + " " + status + "\r\n");
    return line;
}

const char* const Caps = "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN\r\n";

void Client(TImapClient& client, int port) {
    client.TargetHost = "127.0.0.1";
    client.TargetPort = std::to_string(port);
}

} // namespace

TEST(ImapClient, JoinLiteralsAndTakeLiteral) {
    const std::string literal(342, 'h');
    const TLines raw = {"* 1 FETCH (UID 7 RFC822.HEADER {342}", literal, ")", "* 2 FETCH (FLAGS ())"};
    EXPECT_EQ(JoinLiterals(raw),
              (TLines{"* 1 FETCH (UID 7 RFC822.HEADER " + literal + ")", "* 2 FETCH (FLAGS ())"}));
    TLines lines = {"old"};
    TakeLiteral({"* 1 FETCH (RFC822 {12}", "a: 1\r\n\r\nbody\r\n", ")"}, lines);
    EXPECT_EQ(lines, (TLines{"a: 1", "", "body"}));
    TakeLiteral({"* 1 FETCH (RFC822 {12}"}, lines); // a brace line as the last entry has no literal
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(QuoteImapString("pa\"ss\\word"), "\"pa\\\"ss\\\\word\"");
}

TEST(ImapClient, LoginSendsQuotedCredentialsAndReadsCapabilities) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("* OK Waiting for authentication process to respond..\r\n");
        c.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        Answer(c, "* CAPABILITY IMAP4rev1  IDLE XLIST\r\n");
        Answer(c, "", "OK [CAPABILITY IMAP4rev1 IDLE] Logged in");
        Answer(c, "* BYE Logging out\r\n");
    });
    TImapClient client;
    Client(client, server.Port());
    client.UserName = "me@x";
    client.Password = "pa\"ss\\word";
    ASSERT_TRUE(client.Login());
    EXPECT_FALSE(client.AuthDone);
    // What the login's answer listed replaces what CAPABILITY said before it.
    EXPECT_TRUE(client.LoginCapabilities);
    EXPECT_EQ(client.IMAPcap, (TLines{"IMAP4rev1", "IDLE"}));
    EXPECT_EQ(client.FindCapability("id"), "IDLE");
    EXPECT_EQ(client.FindCapability("XLIST"), "");
    EXPECT_EQ(client.ResultString, "S2 OK [CAPABILITY IMAP4rev1 IDLE] Logged in");
    EXPECT_TRUE(client.Logout());
    EXPECT_EQ(server.Received(),
              (TLines{"S1 CAPABILITY", "S2 LOGIN \"me@x\" \"pa\\\"ss\\\\word\"", "S3 LOGOUT"}));
}

TEST(ImapClient, CapabilitiesInTheGreetingAndLoginAnswerSaveRoundTrips) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready\r\n");
        Answer(c, "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n", "OK Logged in");
    });
    TImapClient client;
    Client(client, server.Port());
    client.UserName = "u";
    client.Password = "p";
    ASSERT_TRUE(client.Login());
    EXPECT_TRUE(client.LoginCapabilities);
    EXPECT_EQ(client.IMAPcap, (TLines{"IMAP4rev1", "MOVE", "UIDPLUS"}));
    client.Sock.CloseSocket();
    EXPECT_EQ(server.Received(), (TLines{"S1 LOGIN \"u\" \"p\""}));

    // A greeting whose list lacks IMAP4rev1 ends the session before LOGIN, as a CAPABILITY answer does.
    TFakeServer old([](TFakeConnection& c) {
        c.Send("* OK [CAPABILITY IMAP2] ready\r\n");
        c.ReadLine();
    });
    TImapClient refused;
    Client(refused, old.Port());
    EXPECT_FALSE(refused.Login());
    refused.Sock.CloseSocket();
    EXPECT_TRUE(old.Received().empty());
}

TEST(ImapClient, GreetingAndCapabilityRules) {
    struct Case {
        const char* name;
        std::string greeting;
        std::string capabilityStatus;
        std::string caps;
        bool ok;
        bool authDone;
        TLines sent;
    };
    const Case cases[] = {
        {"bye greeting", "* BYE too busy", "", "", false, false, {}},
        {"no IMAP4rev1",
         "* OK hi",
         "OK done",
         "* CAPABILITY IMAP4 IDLE\r\n",
         false,
         false,
         {"S1 CAPABILITY"}},
        {"capability fails",
         "* OK hi",
         "NO broken",
         "",
         true,
         false,
         {"S1 CAPABILITY", "S2 LOGIN \"u\" \"p\""}},
        {"preauth",
         "* PREAUTH welcome",
         "OK done",
         Caps,
         true,
         true,
         {"S1 CAPABILITY", "S2 LOGIN \"u\" \"p\""}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send(k.greeting + "\r\n");
            if (k.capabilityStatus.empty()) {
                c.ReadLine();
                return;
            }
            Answer(c, k.caps, k.capabilityStatus);
            if (k.ok)
                Answer(c, "");
            else
                c.ReadLine();
        });
        TImapClient client;
        Client(client, server.Port());
        client.UserName = std::string(1, 'u');
        client.Password = std::string(1, 'p');
        EXPECT_EQ(client.Login(), k.ok);
        EXPECT_EQ(client.AuthDone, k.authDone);
        EXPECT_FALSE(client.LoginCapabilities); // the login's answer listed nothing
        client.Sock.CloseSocket();
        EXPECT_EQ(server.Received(), k.sent);
    }
}

TEST(ImapClient, ResponsesWithLiteralsForeignTagsAndParsedItems) {
    const std::string header = "Subject: hi\r\nFrom: a@b\r\n\r\n";
    TFakeServer server([&](TFakeConnection& c) {
        c.Send("* OK hi\r\n");
        Answer(c, Caps);
        Answer(c, "");
        Answer(c, "* 3 EXISTS\r\n* 1 RECENT\r\n* OK [UIDVALIDITY 3000000001] UIDs valid\r\n* FLAGS ()\r\n");
        Answer(c, "* STATUS \"INBOX\" (UIDVALIDITY 3000000001)\r\n");
        Answer(c, "* STATUS \"Sent\" (MESSAGES 4)\r\n");
        Answer(c, "* 2 FETCH (UID 12 RFC822.SIZE 5242880)\r\n");
        Answer(c, ""); // an unknown UID: no FETCH line
        Answer(c, "* 2 FETCH (UID 12 RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" + header +
                      ")\r\nS9 OK not ours\r\n* 2 FETCH (FLAGS (\\Seen))\r\n");
        Answer(c, "* SEARCH 5 12 4000000000\r\n");
        Answer(c, "* SEARCH\r\n");
        Answer(c, "* 1 FETCH (X {abc}\r\n");
    });
    TImapClient client;
    Client(client, server.Port());
    client.UID = true;
    ASSERT_TRUE(client.Login());
    EXPECT_TRUE(client.SelectFolder("INBOX"));
    EXPECT_EQ(client.SelectedFolder, "INBOX");
    EXPECT_EQ(client.SelectedCount, 3);
    EXPECT_EQ(client.SelectedRecent, 1);
    EXPECT_EQ(client.SelectedUIDvalidity, 3000000001LL);
    EXPECT_EQ(client.FolderStatus("INBOX", "uidvalidity"), 3000000001LL);
    EXPECT_EQ(client.FolderStatus("Sent", "UIDVALIDITY"), -1);
    EXPECT_EQ(client.FetchSize(12), 5242880);
    EXPECT_EQ(client.FetchSize(99), -1);
    TLines lines;
    EXPECT_TRUE(client.FetchHeader(12, lines));
    EXPECT_EQ(lines, (TLines{"Subject: hi", "From: a@b", ""}));
    EXPECT_EQ(client.FullResult.size(), 5u); // announcing line, literal, ")", foreign completion, FLAGS
    EXPECT_EQ(client.FullResult[3], "S9 OK not ours");
    EXPECT_EQ(client.ResultString, "S8 OK done");
    EXPECT_TRUE(client.Search("ALL", lines));
    EXPECT_EQ(lines, (TLines{"5", "12", "4000000000"}));
    EXPECT_TRUE(client.Search("UNSEEN", lines));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(client.Command("NOOP"), "OK");
    EXPECT_EQ(client.FullResult, TLines{"* 1 FETCH (X {abc}"}); // no literal read
    client.Sock.CloseSocket();
    const auto sent = server.Received();
    ASSERT_EQ(sent.size(), 11u);
    EXPECT_EQ(sent[2], "S3 SELECT \"INBOX\"");
    EXPECT_EQ(sent[3], "S4 STATUS \"INBOX\" (UIDVALIDITY)");
    EXPECT_EQ(sent[5], "S6 UID FETCH 12 (RFC822.SIZE)");
    EXPECT_EQ(sent[7], "S8 UID FETCH 12 (RFC822.HEADER)");
    EXPECT_EQ(sent[9], "S10 UID SEARCH UNSEEN");
}

TEST(ImapClient, ServerClosingMidLiteralEndsTheCommand) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("* OK hi\r\n");
        Answer(c, Caps);
        Answer(c, "");
        c.ReadLine();
        c.Send("* 1 FETCH (RFC822 {100000}\r\nonly a little");
    });
    TImapClient client;
    Client(client, server.Port());
    ASSERT_TRUE(client.Login());
    TLines lines;
    const std::int64_t start = TickCountMs();
    EXPECT_FALSE(client.FetchMessage(1, lines));
    EXPECT_LT(TickCountMs() - start, 30000); // not the 60 s timeout: the close ends the wait
    EXPECT_EQ(client.ResultString, "");
    EXPECT_EQ(client.Sock.LastError(), SockErrClosed);
    EXPECT_EQ(client.FullResult, (TLines{"* 1 FETCH (RFC822 {100000}", "only a little"}));
}

// A fetch cut inside the message hands over what came; the rest is asked for from that byte on, and a
// server without partial fetches answers so that the caller can fetch the whole message again.
TEST(ImapClient, ACutFetchGoesOnFromTheBytesThatCame) {
    const std::string message = "Subject: hi\r\n\r\n0123456789abcdef\r\n";
    const std::string rest = message.substr(20);
    struct Case {
        const char* name;
        std::string answer; // to the partial fetch
        bool ok;
        std::string result;
    };
    const Case cases[] = {
        {"rest", "* 2 FETCH (UID 7 BODY[]<20> {" + std::to_string(rest.size()) + "}\r\n" + rest + ")\r\n",
         true, "S3 OK done"},
        {"refused", "", false, "S3 BAD no partial fetch here"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server(
            [&](TFakeConnection& c) {
                c.Send("* OK hi\r\n");
                Answer(c, Caps);
                Answer(c, "");
                const std::string command = c.ReadLine();
                if (command.find("RFC822") != std::string::npos)
                    c.Send("* 2 FETCH (UID 7 RFC822 {" + std::to_string(message.size()) + "}\r\n" +
                           message.substr(0, 20)); // then the link breaks
                else
                    c.Send(k.answer + k.result + "\r\n");
            },
            2);
        TImapClient cut;
        Client(cut, server.Port());
        cut.UID = true;
        ASSERT_TRUE(cut.Login());
        std::string text;
        EXPECT_FALSE(cut.FetchMessage(7, text, static_cast<std::int64_t>(message.size())));
        EXPECT_EQ(cut.TakeCutData(), message.substr(0, 20));
        EXPECT_EQ(cut.TakeCutData(), "");

        TImapClient again;
        Client(again, server.Port());
        again.UID = true;
        ASSERT_TRUE(again.Login());
        EXPECT_EQ(again.FetchMessageRest(7, 20, static_cast<std::int64_t>(rest.size()), text), k.ok);
        EXPECT_EQ(again.ResultString, k.result);
        EXPECT_EQ(text, k.ok ? rest : "");
        EXPECT_EQ(again.TakeCutData(), "");
        again.Sock.CloseSocket();
        EXPECT_EQ(server.Received().back(),
                  "S3 UID FETCH 7 (BODY.PEEK[]<20." + std::to_string(rest.size()) + ">)");
    }
}

TEST(ImapClient, LineBreaksInFieldsNeverReachTheServer) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("* OK hi\r\n");
        Answer(c, Caps);
        Answer(c, "");
        Answer(c, "");
    });
    TImapClient client;
    Client(client, server.Port());
    ASSERT_TRUE(client.Login());
    EXPECT_FALSE(client.SelectFolder("INBOX\"\r\nS9 DELETE \"Trash"));
    EXPECT_EQ(client.FolderStatus("a\nb", "MESSAGES"), -1);
    EXPECT_EQ(client.Command("NOOP"), "OK");
    client.Sock.CloseSocket();
    EXPECT_EQ(server.Received(), (TLines{"S1 CAPABILITY", "S2 LOGIN \"\" \"\"", "S3 NOOP"}));
}

// ConnectImap over implicit TLS against a fake that trusts the test certificate: the refusal, a
// greeting that is no greeting, an untrusted certificate and a silent server each give words a user can
// act on.
TEST(ImapClient, ConnectImapReportsWhyItFailed) {
    struct Case {
        const char* name;
        bool trusted;
        std::string greeting; // '' sends nothing
        std::string error;    // expected in the error text
        bool silentAfterGreeting = false;
    };
    const Case cases[] = {
        {"refused", true, "* OK hi", "S2 NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"bye", true, "* BYE too busy", "* BYE too busy"},
        {"untrusted", false, "", "certificate verification failed"},
        {"silent", true, "", "Connection timed out"},
        // A link that stalls after the greeting: the login is not sent into it to wait once more.
        {"stalled after the greeting", true, "* OK hi", "Connection timed out", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server([&](TFakeConnection& c) {
            if (!c.StartTls())
                return;
            if (k.greeting.empty()) {
                c.ReadLine();
                return;
            }
            c.Send(k.greeting + "\r\n");
            if (k.silentAfterGreeting) {
                c.ReadLine();
                c.ReadLine();
                return;
            }
            Answer(c, Caps);
            Answer(c, "", "NO [AUTHENTICATIONFAILED] Authentication failed.");
        });
        TImapClient client;
        client.Timeout = 500;
        TMailEndpoints e;
        e.imapHost = "127.0.0.1";
        e.imapPort = server.Port();
        if (k.trusted)
            e.extraCaFile = test::TestCaFile();
        std::string error;
        EXPECT_FALSE(ConnectImap(client, e, "u", "secret", nullptr, nullptr, nullptr, nullptr, error));
        EXPECT_NE(error.find(k.error), std::string::npos) << error;
        if (!k.trusted) {
            EXPECT_NE(error.find(test::TestCertSubject), std::string::npos) << error;
        }
        EXPECT_EQ(error.find("secret"), std::string::npos);
        client.Sock.CloseSocket();
        if (k.silentAfterGreeting) {
            EXPECT_EQ(server.Received(), std::vector<std::string>{"S1 CAPABILITY"});
        }
    }
}

// 163 Mail refuses SELECT until the client has sent ID; the ID goes out once, right behind LOGIN, with
// the program's name and version only. A server that does not offer ID gets none ("IDLE" is not "ID").
TEST(ImapClient, SendsIdOnceWhereOfferedSoThatSelectIsAllowed) {
    for (const std::string caps : {"ID IDLE", "IDLE"}) {
        SCOPED_TRACE(caps);
        test::TFakeImapServer server({{"INBOX", "", 7, 1, {}}}, caps);
        server.RefuseSelectUntilId();
        TImapClient client;
        TMailEndpoints e;
        e.imapHost = "127.0.0.1";
        e.imapPort = server.Port();
        e.extraCaFile = test::TestCaFile();
        std::string error;
        ASSERT_TRUE(ConnectImap(client, e, "u@x", "p", nullptr, nullptr, nullptr, nullptr, error)) << error;
        const bool offered = caps.starts_with("ID ");
        EXPECT_EQ(client.SelectFolder("INBOX"), offered) << client.ResultString;
        client.Logout();
        std::vector<std::string> ids;
        for (const auto& c : server.Commands())
            if (c.starts_with("ID "))
                ids.push_back(c);
        EXPECT_EQ(ids, offered ? std::vector<std::string>{ImapIdCommand()} : std::vector<std::string>{});
        EXPECT_TRUE(ImapIdCommand().starts_with("ID (\"name\" \"Vostrel\" \"version\" \""));
        EXPECT_EQ(ImapIdCommand().find("u@x"), std::string::npos);
    }
}

// With STARTTLS chosen the credentials go out only once the connection is TLS: a server that does not
// offer STARTTLS (or whose offer was stripped on the way) or refuses it gets no LOGIN, and the
// capabilities are asked again over TLS. Implicit TLS against a plain-text port names the other choice.
TEST(ImapClient, StartTlsComesBeforeAnyCredential) {
    struct Case {
        const char* name;
        std::string caps;
        std::string starttls; // the answer to STARTTLS; '' when it is not offered
        bool ok;
        std::string words; // in the error
    };
    const Case cases[] = {
        {"upgraded", "IMAP4rev1 STARTTLS LOGINDISABLED", "OK Begin TLS", true, ""},
        {"not offered or stripped", "IMAP4rev1 AUTH=PLAIN", "", false, "no STARTTLS"},
        {"refused", "IMAP4rev1 STARTTLS", "NO not now", false, "refused STARTTLS"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK [CAPABILITY " + k.caps + "] ready\r\n");
            if (k.starttls.empty()) {
                c.ReadLine();
                return;
            }
            const std::string line = c.ReadLine();
            c.Send(TagOf(line) + " " + k.starttls + "\r\n");
            if (!k.ok || !c.StartTls()) {
                c.ReadLine();
                return;
            }
            Answer(c, "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
            Answer(c, "");
            c.ReadLine();
        });
        TImapClient client;
        TMailEndpoints e;
        e.imapHost = "127.0.0.1";
        e.imapPort = server.Port();
        e.imapSecurity = TMailSecurity::StartTls;
        e.extraCaFile = test::TestCaFile();
        std::string error;
        EXPECT_EQ(ConnectImap(client, e, "u", "secret", nullptr, nullptr, nullptr, nullptr, error), k.ok)
            << error;
        EXPECT_EQ(client.Sock.IsTls(), k.ok);
        EXPECT_EQ(client.TlsMissing, !k.ok);
        if (!k.ok) {
            EXPECT_NE(error.find(k.words), std::string::npos) << error;
        }
        client.Sock.CloseSocket();
        const auto received = server.Received();
        const bool loggedIn = std::any_of(received.begin(), received.end(),
                                          [](const auto& l) { return l.find("LOGIN") != std::string::npos; });
        EXPECT_EQ(loggedIn, k.ok);
        if (k.ok) {
            EXPECT_EQ(received, (TLines{"S1 STARTTLS", "S2 CAPABILITY", "S3 LOGIN \"u\" \"secret\""}));
        }
    }

    TFakeServer plain([](TFakeConnection& c) {
        c.Send("* OK ready\r\n");
        c.ReadLine();
    });
    TImapClient client;
    TMailEndpoints e;
    e.imapHost = "127.0.0.1";
    e.imapPort = plain.Port();
    std::string error;
    EXPECT_FALSE(ConnectImap(client, e, "u", "secret", nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find("choose STARTTLS"), std::string::npos) << error;
}

TEST(ImapClient, LoginPasswordStaysOutOfTraceAndMonitor) {
    ASSERT_EQ(setenv("VOSTREL_TRACE", "1", 1), 0);
    const std::string password = "Pa55\"w\\ord";
    TFakeServer server([](TFakeConnection& c) {
        c.Send("* OK hi\r\n");
        Answer(c, Caps);
        Answer(c, "");
    });
    TImapClient client;
    Client(client, server.Port());
    client.UserName = "me@x";
    client.Password = password;
    std::string seen;
    client.Sock.OnMonitor = [&](TBlockSocket&, bool writing, const char* b, std::size_t n) {
        if (writing)
            seen.append(b, n);
    };
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client.Login());
    const std::string trace = testing::internal::GetCapturedStderr();
    client.Sock.CloseSocket();
    for (const std::string* text : std::initializer_list<const std::string*>{&trace, &seen}) {
        EXPECT_NE(text->find("S2 LOGIN \"me@x\" ***"), std::string::npos) << *text;
        EXPECT_EQ(text->find("Pa55"), std::string::npos) << *text;
    }
    EXPECT_EQ(server.Received()[1], "S2 LOGIN \"me@x\" " + QuoteImapString(password));
}

// A fetch succeeds only with the data of the asked message; UIDs above 2^31 travel as they are.
TEST(ImapClient, FetchNeedsTheDataOfTheAskedMessage) {
    const std::string header = "Subject: hi\r\n\r\n";
    const std::string lit = "{" + std::to_string(header.size()) + "}\r\n" + header;
    struct Case {
        const char* name;
        std::string untagged;
        bool ok;
    };
    const Case cases[] = {
        {"uid before", "* 2 FETCH (UID 4000000000 RFC822.HEADER " + lit + ")\r\n", true},
        {"uid after", "* 2 FETCH (RFC822.HEADER " + lit + " UID 4000000000 FLAGS (\\Seen))\r\n", true},
        {"nothing (expunged)", "", false},
        {"another message", "* 3 FETCH (UID 4000000001 RFC822.HEADER " + lit + ")\r\n", false},
        {"no uid", "* 2 FETCH (RFC822.HEADER " + lit + ")\r\n", false},
        {"NIL", "* 2 FETCH (UID 4000000000 RFC822.HEADER NIL)\r\n", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK hi\r\n");
            Answer(c, Caps);
            Answer(c, "");
            Answer(c, k.untagged);
        });
        TImapClient client;
        Client(client, server.Port());
        client.UID = true;
        ASSERT_TRUE(client.Login());
        TLines lines = {"old"};
        EXPECT_EQ(client.FetchHeader(4000000000LL, lines), k.ok);
        EXPECT_EQ(lines, k.ok ? (TLines{"Subject: hi", ""}) : TLines{});
        if (!k.ok) {
            EXPECT_NE(client.FailureText().find("no RFC822.HEADER data"), std::string::npos);
        }
        client.Sock.CloseSocket();
        EXPECT_EQ(server.Received()[2], "S3 UID FETCH 4000000000 (RFC822.HEADER)");
    }
}

// A response that passes a limit ends the command and the connection before the data is read.
TEST(ImapClient, OversizedResponsesAreCutOff) {
    struct Case {
        const char* name;
        std::string untagged;
        std::int64_t knownSize;
        std::string words;
    };
    std::string manyLines;
    for (int i = 0; i < 50; ++i)
        manyLines += "* " + std::to_string(i) + " EXISTS\r\n";
    const Case cases[] = {
        {"literal over the ceiling", "* 1 FETCH (UID 7 RFC822 {2000}\r\n", -1, "announced 2000 bytes"},
        {"literal over the known size", "* 1 FETCH (UID 7 RFC822 {500000}\r\n", 1000, "announced 500000"},
        {"too many lines", manyLines, -1, "more than 20 lines"},
        {"too many bytes", "* OK " + std::string(5000, 'x') + "\r\n", -1, "longer than 4096 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK hi\r\n");
            Answer(c, Caps);
            Answer(c, "");
            c.ReadLine();
            c.Send(k.untagged);
            c.ReadLine();
        });
        TImapClient client;
        Client(client, server.Port());
        client.UID = true;
        client.MaxLiteralBytes = 1000;
        client.MaxResponseLines = 20;
        client.MaxResponseBytes = 4096;
        ASSERT_TRUE(client.Login());
        TLines lines;
        EXPECT_FALSE(client.FetchMessage(7, lines, k.knownSize));
        EXPECT_NE(client.FailureText().find(k.words), std::string::npos) << client.FailureText();
        EXPECT_FALSE(client.Sock.Connected());
    }
}

// Several commands in flight: each Await ends at its own completion in whatever order the server answers,
// and a connection lost with commands in flight fails them all without waiting.
TEST(ImapClient, CommandsInFlightAreMatchedByTheirTags) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("* OK hi\r\n");
        const std::string a = c.ReadLine(), b = c.ReadLine(), d = c.ReadLine();
        c.Send("* 2 EXISTS\r\n" + TagOf(b) + " OK second\r\n* 1 EXISTS\r\n" + TagOf(a) + " NO first\r\n" +
               TagOf(d) + " OK third\r\n");
        c.ReadLine();
        c.ReadLine(); // and goes away without an answer
    });
    TImapClient client;
    Client(client, server.Port());
    ASSERT_TRUE(client.Connect());
    client.Sock.ReadLine(5000);
    const std::string a = client.Send("CHECK"), b = client.Send("NOOP"), d = client.Send("NOOP");
    EXPECT_EQ(client.Await(a), "NO");
    EXPECT_EQ(client.FullResult, (TLines{"* 2 EXISTS", "* 1 EXISTS"}));
    EXPECT_EQ(client.Await(b), "OK");
    EXPECT_EQ(client.ResultString, b + " OK second");
    EXPECT_TRUE(client.FullResult.empty());
    EXPECT_EQ(client.Await(d), "OK");
    EXPECT_EQ(client.Await(d), ""); // a command is awaited once

    const std::string e = client.Send("NOOP"), f = client.Send("NOOP");
    EXPECT_EQ(client.Await(e), "");
    EXPECT_EQ(client.Await(f), "");
    EXPECT_FALSE(client.Sock.Connected());
}

// A mail's SELECT and UID FETCH go out in one flight: the server reads both before it answers either. A
// folder selected already under the mail's UIDVALIDITY is not selected again; a failed SELECT or another
// UIDVALIDITY refuses whatever the FETCH brought, and the next fetch selects again.
TEST(ImapClient, AFetchFromAFolderSelectsInTheSameFlight) {
    using R = TImapClient::TFolderFetch;
    const std::string mail = "Subject: x\r\n\r\nbody\r\n";
    const auto data = [&](const std::string& uid, const std::string& item, const std::string& text) {
        return "* 1 FETCH (UID " + uid + " " + item + " {" + std::to_string(text.size()) + "}\r\n" + text +
               ")\r\n";
    };
    struct Case {
        const char* name;
        std::string selectUntagged, selectStatus, fetchStatus;
        R want;
    };
    const Case cases[] = {
        {"fetched", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n", "OK selected", "OK done", R::Fetched},
        {"select refused", "", "NO no such folder", "BAD no folder selected", R::NotSelected},
        {"another uidvalidity", "* OK [UIDVALIDITY 8] ok\r\n", "OK selected", "OK done", R::OtherFolder},
        {"fetch refused", "* OK [UIDVALIDITY 7] ok\r\n", "OK selected", "NO [UNAVAILABLE] busy", R::Failed},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        bool oneFlight = false;
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK hi\r\n");
            Answer(c, Caps);
            Answer(c, "");
            const std::string select = c.ReadLine(), fetch = c.ReadLine();
            oneFlight = fetch.find(" UID FETCH 5 ") != std::string::npos;
            // The FETCH's data comes even where the client must drop it.
            c.Send(k.selectUntagged + TagOf(select) + " " + k.selectStatus + "\r\n" +
                   (k.fetchStatus.starts_with("OK") ? data("5", "RFC822", mail) : "") + TagOf(fetch) + " " +
                   k.fetchStatus + "\r\n");
            for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
                if (line.find(" SELECT ") != std::string::npos)
                    c.Send("* OK [UIDVALIDITY 7] ok\r\n" + TagOf(line) + " OK selected\r\n");
                else if (line.find("BODY.PEEK[]<3.") != std::string::npos)
                    c.Send(data("6", "BODY[]<3>", mail.substr(3)) + TagOf(line) + " OK done\r\n");
                else
                    c.Send(data("6", "RFC822", mail) + TagOf(line) + " OK done\r\n");
            }
        });
        TImapClient client;
        Client(client, server.Port());
        ASSERT_TRUE(client.Login());
        std::string text = "old";
        EXPECT_EQ(client.FetchFromFolder("INBOX", 7, 5, text, static_cast<std::int64_t>(mail.size())),
                  k.want);
        EXPECT_EQ(text, k.want == R::Fetched ? mail : "");
        // The answer that refused it.
        if (k.want == R::NotSelected) {
            EXPECT_EQ(client.ResultString, "S3 " + k.selectStatus);
        }
        if (k.want == R::Failed) {
            EXPECT_EQ(client.ResultString, "S4 " + k.fetchStatus);
        }
        EXPECT_TRUE(oneFlight);
        // The next mail of the folder, and the rest of a cut one.
        EXPECT_EQ(client.FetchFromFolder("INBOX", 7, 6, text), R::Fetched);
        EXPECT_EQ(text, mail);
        const auto size = static_cast<std::int64_t>(mail.size());
        EXPECT_EQ(client.FetchFromFolder("INBOX", 7, 6, text, size, 3), R::Fetched);
        EXPECT_EQ(text, mail.substr(3));
        EXPECT_TRUE(client.SelectUnlessOpen("INBOX", 7));
        client.Sock.CloseSocket();

        const TLines got = server.Received();
        TLines commands;
        for (std::size_t i = 2; i < got.size(); ++i)
            commands.push_back(got[i].substr(got[i].find(' ') + 1));
        const std::string rest = "UID FETCH 6 (BODY.PEEK[]<3." + std::to_string(mail.size() - 3) + ">)";
        // Once selected under the asked UIDVALIDITY the folder is not selected again.
        TLines want = {"SELECT \"INBOX\"", "UID FETCH 5 (RFC822)"};
        if (k.want != R::Fetched)
            want.push_back("SELECT \"INBOX\"");
        want.insert(want.end(), {"UID FETCH 6 (RFC822)", rest});
        EXPECT_EQ(commands, want);
    }
}

// COMPRESS=DEFLATE: once the server accepted it both directions are compressed, the bytes the server
// sent right behind its OK included, and a literal of any size comes whole. A server that does not
// offer it, or refuses it, keeps the session as it was.
TEST(ImapClient, ACompressedSessionReadsAndWritesPlainText) {
    const std::string header = std::string(150000, 'x') + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string caps, answer; // "" : COMPRESS is not asked for
        bool compressed;
    };
    const Case cases[] = {
        {"accepted", "COMPRESS=DEFLATE", "OK DEFLATE active", true},
        {"refused", "COMPRESS=DEFLATE", "NO [COMPRESSIONACTIVE] already", false},
        {"not understood", "COMPRESS=DEFLATE", "BAD unknown command", false},
        {"not offered", "", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TLines plainCommands;
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK hi\r\n");
            Answer(c, "* CAPABILITY IMAP4rev1 " + k.caps + "\r\n");
            Answer(c, "");
            if (!k.answer.empty()) {
                const std::string line = c.ReadLine();
                if (!k.compressed) {
                    c.Send(TagOf(line) + " " + k.answer + "\r\n");
                } else {
                    TDeflateStream zip;
                    std::string wire;
                    zip.Pack("* OK [ALERT] right behind the OK\r\n", wire);
                    c.Send(TagOf(line) + " " + k.answer + "\r\n" + wire);
                    // The client's commands, inflated, and the answers compressed.
                    std::string plain;
                    for (int answered = 0; answered < 2;) {
                        const std::string got = c.ReadBytes();
                        if (got.empty())
                            return;
                        zip.Feed(got);
                        char buf[4096];
                        for (std::ptrdiff_t n; (n = zip.Unpack(buf, sizeof buf)) > 0;)
                            plain.append(buf, static_cast<std::size_t>(n));
                        for (std::size_t nl; (nl = plain.find("\r\n")) != std::string::npos;) {
                            const std::string command = plain.substr(0, nl);
                            plain.erase(0, nl + 2);
                            plainCommands.push_back(command);
                            wire.clear();
                            zip.Pack(command.find("FETCH") != std::string::npos
                                         ? "* 1 FETCH (UID 9 RFC822.HEADER {" +
                                               std::to_string(header.size()) + "}\r\n" + header + ")\r\n" +
                                               TagOf(command) + " OK done\r\n"
                                         : TagOf(command) + " OK noop\r\n",
                                     wire);
                            c.Send(wire);
                            ++answered;
                        }
                    }
                    return;
                }
            }
            for (std::string line = c.ReadLine(); !line.empty(); line = c.ReadLine()) {
                plainCommands.push_back(line);
                c.Send(line.find("FETCH") != std::string::npos
                           ? "* 1 FETCH (UID 9 RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" +
                                 header + ")\r\n" + TagOf(line) + " OK done\r\n"
                           : TagOf(line) + " OK noop\r\n");
            }
        });
        TImapClient client;
        Client(client, server.Port());
        client.UID = true;
        ASSERT_TRUE(client.Login());
        EXPECT_EQ(client.Compress(), k.compressed);
        EXPECT_EQ(client.Sock.Deflating(), k.compressed);
        EXPECT_TRUE(client.Noop());
        if (k.compressed) {
            EXPECT_EQ(client.FullResult, (TLines{"* OK [ALERT] right behind the OK"}));
        }
        TLines lines;
        EXPECT_TRUE(client.FetchHeader(9, lines));
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string(150000, 'x'));
        client.Sock.CloseSocket();
        const TLines want = k.answer.empty() ? TLines{"S3 NOOP", "S4 UID FETCH 9 (RFC822.HEADER)"}
                                             : TLines{"S4 NOOP", "S5 UID FETCH 9 (RFC822.HEADER)"};
        EXPECT_EQ(plainCommands, want);
    }
}

TEST(ImapResponse, ParsersOverRawLines) {
    EXPECT_EQ(LiteralSizeOf("* 1 FETCH (RFC822 {342}"), 342u);
    for (const char* line : {"* 1 FETCH (X {abc}", "{}", "* OK }", "{-1}", "x {99999999999999999999}"})
        EXPECT_FALSE(LiteralSizeOf(line)) << line;
    EXPECT_EQ(StatusWordOf("S5 ok [READ-WRITE] done"), "OK");
    EXPECT_EQ(StatusWordOf("S5"), "");

    const TSelectInfo select =
        ParseSelect({"* FLAGS (\\Answered)", "* 172 EXISTS", "* 1 RECENT",
                     "* OK [UIDVALIDITY 3857529045] UIDs valid", "* OK [UIDNEXT 4392]"});
    EXPECT_EQ(select.count, 172);
    EXPECT_EQ(select.recent, 1);
    EXPECT_EQ(select.uidValidity, 3857529045LL);

    struct SizeCase {
        TLines lines;
        std::int64_t size;
    };
    const SizeCase sizes[] = {
        {{"* 2 FETCH (UID 12 RFC822.SIZE 5242880)"}, 5242880},
        {{"* 2 FETCH (FLAGS (\\Seen))", "* 2 fetch (rfc822.size 44 UID 12)"}, 44},
        {{"* 2 FETCH (RFC822.SIZE)"}, -1},
        {{}, -1},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(ParseFetchSize(c.lines), c.size);

    EXPECT_EQ(ParseSearch({"* SEARCH 2 84 4294967295", "* 3 EXISTS", "* search 9"}),
              (TLines{"2", "84", "4294967295", "9"}));
    EXPECT_TRUE(ParseSearch({"* SEARCH"}).empty());
    EXPECT_EQ(ParseCapabilities({"* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN", "* OK x"}),
              (TLines{"IMAP4rev1", "STARTTLS", "AUTH=PLAIN"}));
    EXPECT_EQ(CapabilityCodeOf("* OK [CAPABILITY IMAP4rev1 SASL-IR] Dovecot ready."),
              (TLines{"IMAP4rev1", "SASL-IR"}));
    EXPECT_EQ(CapabilityCodeOf("S2 OK [capability IMAP4rev1 MOVE] Logged in"), (TLines{"IMAP4rev1", "MOVE"}));
    for (const char* line : {"* OK ready", "* OK [ALERT] x", "* OK [CAPABILITY IMAP4rev1 no end", "S2 OK"})
        EXPECT_FALSE(CapabilityCodeOf(line)) << line;

    const TLines raw = {"* 5 FETCH (FLAGS (\\Seen))", "* 6 FETCH (RFC822 {3}", "abc", " UID 77)"};
    EXPECT_EQ(FindFetchLiteral(raw, "RFC822", 77, true), 2u);
    EXPECT_EQ(FindFetchLiteral(raw, "RFC822", 6, false), 2u);
    EXPECT_FALSE(FindFetchLiteral(raw, "RFC822", 7, true));
    EXPECT_FALSE(FindFetchLiteral(raw, "RFC822.HEADER", 77, true));
}

} // namespace vr
