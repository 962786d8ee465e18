#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fakeserver.h"
#include "mail/mimecoding.h"
#include "mail/smtpclient.h"
#include "mail/smtpreply.h"

namespace vr {

using test::TFakeConnection;
using test::TFakeServer;

namespace {

// Traces on for this program, so that the tests can prove that no secret reaches them.
const bool TracesOn = [] { return setenv("VOSTREL_TRACE", "1", 1) == 0; }();

// A small SMTP server answering each command from its settings; it records what the client sent.
// By default it offers STARTTLS first and the mechanisms only over TLS, as real submission servers do.
struct TSmtpFake {
    std::string greeting = "220 fake ESMTP";
    std::string starttls = "220 2.0.0 Ready to start TLS"; // '' offers no STARTTLS
    std::string ehlo = "250-fake\r\n250-AUTH CRAM-MD5 LOGIN\r\n250 SIZE 1000";
    std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    std::string cramReply = "235 2.7.0 Authentication successful";
    std::string loginReply = "235 2.7.0 Authentication successful";
    std::vector<std::string> data; // the lines of the last DATA, dot-stuffing kept

    void operator()(TFakeConnection& c) {
        c.Send(greeting + "\r\n");
        bool tls = false;
        for (;;) {
            const std::string line = c.ReadLine();
            if (c.Closed())
                return;
            const std::string cmd = line.substr(0, line.find(' '));
            if (cmd == "EHLO" && !ehlo.empty() && !tls && !starttls.empty())
                c.Send("250-fake\r\n250-PIPELINING\r\n250 STARTTLS\r\n");
            else if (cmd == "EHLO")
                c.Send(ehlo.empty() ? "502 5.5.2 Error: command not recognized\r\n" : ehlo + "\r\n");
            else if (cmd == "STARTTLS") {
                c.Send(starttls + "\r\n");
                if (starttls.rfind("220", 0) != 0 || !c.StartTls())
                    continue;
                tls = true;
            } else if (cmd == "HELO")
                c.Send("250 fake\r\n");
            else if (line == "AUTH CRAM-MD5") {
                c.Send("334 " + EncodeBase64(challenge) + "\r\n");
                c.ReadLine();
                c.Send(cramReply + "\r\n");
            } else if (cmd == "AUTH" && line.rfind("AUTH PLAIN ", 0) == 0) {
                c.Send(loginReply + "\r\n");
            } else if (line == "AUTH LOGIN") {
                c.Send("334 VXNlcm5hbWU6\r\n");
                c.ReadLine();
                c.Send("334 UGFzc3dvcmQ6\r\n");
                c.ReadLine();
                c.Send(loginReply + "\r\n");
            } else if (cmd == "MAIL" || cmd == "RCPT" || cmd == "NOOP")
                c.Send("250 2.1.0 Ok\r\n");
            else if (cmd == "DATA") {
                c.Send("354 End data with <CR><LF>.<CR><LF>\r\n");
                data = c.ReadUntil(".");
                c.Send("250 2.0.0 Ok: queued\r\n");
            } else if (cmd == "QUIT") {
                c.Send("221 2.0.0 Bye\r\n");
                return;
            } else
                c.Send("502 5.5.2 Error: command not recognized\r\n");
        }
    }
};

TMailEndpoints Local(int port) {
    TMailEndpoints e;
    e.smtpHost = "127.0.0.1";
    e.smtpPort = port;
    e.extraCaFile = test::TestCaFile();
    return e;
}

// Connects and logs in as "u" with "p" to the fake server, without hooks.
bool ConnectTo(TSmtpClient& client, const TFakeServer& server, std::string& error) {
    return ConnectSmtp(client, Local(server.Port()), "u", "p", nullptr, nullptr, nullptr, nullptr, error);
}

std::vector<std::string> Commands(const std::vector<std::string>& received, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : received)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

} // namespace

TEST(SmtpClient, CramMd5ResponseMatchesTheRfcExample) {
    EXPECT_EQ(CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(EncodeBase64("tim b913a602c7eda7a495b4e6e7334d3890"),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_EQ(DecodeBase64("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"),
              "<1896.697170952@postoffice.reston.mci.net>");
}

TEST(SmtpClient, AuthenticationFollowsTheOfferedMechanisms) {
    struct Case {
        const char* name;
        std::string ehlo;
        std::string cramReply;
        bool authDone;
        std::vector<std::string> auths; // AUTH commands in order
    };
    const Case cases[] = {
        {"cram", "250-fake\r\n250 AUTH CRAM-MD5 LOGIN", "235 2.7.0 ok", true, {"AUTH CRAM-MD5"}},
        // One mechanism per attempt: no LOGIN with the same password after a refused CRAM-MD5.
        {"cram refused", "250-fake\r\n250 AUTH LOGIN CRAM-MD5", "535 5.7.8 bad", false, {"AUTH CRAM-MD5"}},
        {"plain and login", "250-fake\r\n250 AUTH PLAIN LOGIN", "", true, {"AUTH LOGIN"}},
        {"old form", "250-fake\r\n250-AUTH=LOGIN\r\n250 8BITMIME", "", true, {"AUTH LOGIN"}},
        {"plain only",
         "250-fake\r\n250 AUTH PLAIN XOAUTH2",
         "",
         true,
         {"AUTH PLAIN " + EncodeBase64(std::string("\0tim\0tanstaaftanstaaf", 21))}},
        {"nothing usable", "250-fake\r\n250 AUTH XOAUTH2 OAUTHBEARER", "", false, {}},
        {"ehlo refused", "", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSmtpFake fake;
        fake.ehlo = c.ehlo;
        fake.cramReply = c.cramReply;
        TFakeServer server(std::ref(fake));
        TSmtpClient client;
        std::string error;
        const bool ok = ConnectSmtp(client, Local(server.Port()), "tim", "tanstaaftanstaaf", nullptr, nullptr,
                                    nullptr, nullptr, error);
        EXPECT_EQ(ok, c.authDone);
        EXPECT_EQ(client.AuthDone, c.authDone);
        EXPECT_EQ(client.ESMTP, !c.ehlo.empty());
        EXPECT_EQ(error.empty(), c.authDone);
        if (!c.authDone && !c.ehlo.empty() && c.cramReply.empty()) {
            EXPECT_NE(error.find("no login method"), std::string::npos) << error;
            EXPECT_NE(error.find("XOAUTH2 OAUTHBEARER"), std::string::npos) << error;
        }
        if (c.ehlo.empty()) { // HELO only: no STARTTLS, so no password goes out
            EXPECT_NE(error.find("no TLS"), std::string::npos) << error;
        }
        client.Quit();
        const auto received = server.Received();
        EXPECT_EQ(Commands(received, "AUTH "), c.auths);
        if (c.ehlo.empty()) {
            EXPECT_TRUE(client.ESMTPcap.empty());
            EXPECT_EQ(Commands(received, "HELO ").size(), 1u);
        }
        if (!c.auths.empty() && c.auths[0] == "AUTH CRAM-MD5") {
            // The line after AUTH CRAM-MD5 is the RFC 2195 answer to the fake's challenge.
            auto at = std::find(received.begin(), received.end(), "AUTH CRAM-MD5");
            ASSERT_NE(at + 1, received.end());
            EXPECT_EQ(*(at + 1), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
        }
    }
}

TEST(SmtpClient, RepliesAndEnhancedCodes) {
    struct Case {
        std::string reply;
        int code;
        int e1, e2, e3;
        std::string text;
        std::size_t lines;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"550 5.1.1 <x@y>: Recipient address rejected", 550, 5, 1, 1,
         "Permanent Failure-Bad destination mailbox address", 1,
         "550 5.1.1 <x@y>: Recipient address rejected"},
        {"250 2.1.5 Ok", 250, 2, 1, 5, "Success-Destination mailbox address valid", 1, "250 2.1.5 Ok"},
        // Without an enhanced code: the reply code's class and the server's own words.
        {"250 Ok", 250, 0, 0, 0, "Success-Ok", 1, "250 Ok"},
        {"535 Authentication credentials invalid", 535, 0, 0, 0,
         "Permanent Failure-Authentication credentials invalid", 1, "535 Authentication credentials invalid"},
        {"452 4.3.1 Insufficient system storage", 452, 4, 3, 1,
         "Persistent Transient Failure-Mail system full", 1, "452 4.3.1 Insufficient system storage"},
        {"250-first\r\n250 second", 250, 0, 0, 0, "Success-first second", 2, "250 second"},
        {"554 5.9.9 odd", 554, 5, 9, 9, "Permanent Failure-odd", 1, "554 5.9.9 odd"},
        {"250 0.1.1 zero class", 250, 0, 0, 0, "Success-0.1.1 zero class", 1, "250 0.1.1 zero class"},
        {"535 5.7.8 Error: authentication failed", 535, 5, 7, 8,
         "Permanent Failure-Error: authentication failed", 1, "535 5.7.8 Error: authentication failed"},
        {"535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 Learn more", 535, 5, 7, 8,
         "Permanent Failure-Username and Password not accepted. Learn more", 2, "535 5.7.8 Learn more"},
        {"ok", 0, 0, 0, 0, "ok", 1, "ok"},
    };
    TFakeServer server([&](TFakeConnection& c) {
        for (const auto& k : cases)
            c.Send(k.reply + "\r\n");
        c.ReadLine();
    });
    TSmtpClient client;
    ASSERT_TRUE(client.Sock.Connect("127.0.0.1", server.PortText()));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reply);
        EXPECT_EQ(client.ReadReply(), k.code);
        EXPECT_EQ(client.ResultCode, k.code);
        EXPECT_EQ(client.EnhCode1, k.e1);
        EXPECT_EQ(client.EnhCode2, k.e2);
        EXPECT_EQ(client.EnhCode3, k.e3);
        EXPECT_EQ(client.EnhancedCodeText(), k.text);
        EXPECT_EQ(client.FullResult.size(), k.lines);
        EXPECT_EQ(client.ResultString, k.last);
    }
    client.Sock.CloseSocket();
}

TEST(SmtpClient, SendDataStuffsDotsAndGroupsWrites) {
    TSmtpFake fake;
    TFakeServer server(std::ref(fake));
    TSmtpClient client;
    std::vector<std::string> writes;
    std::string error;
    ASSERT_TRUE(ConnectTo(client, server, error));
    EXPECT_TRUE(client.ESMTPSize);
    EXPECT_EQ(client.MaxSize, 1000);
    client.Sock.OnMonitor = [&](TBlockSocket&, bool writing, const char* b, std::size_t n) {
        if (writing)
            writes.emplace_back(b, n);
    };
    ASSERT_TRUE(client.SendMailFrom("u@x", 123));
    ASSERT_TRUE(client.SendRcptTo("v@x"));
    const std::string long1(1000, 'a'), long2(1000, 'b'), long3(1000, 'c');
    std::vector<std::string> lines = {long1, long2, long3, ".", ".abc", "a.b"};
    for (int i = 0; i < 40; ++i)
        lines.push_back("short line " + std::to_string(i) + " of some fifty characters.....");
    lines.push_back("x\r\n.\r\nQUIT"); // a line break inside a line must not end the data
    writes.clear();
    ASSERT_TRUE(client.SendData(lines));
    EXPECT_EQ(client.ResultCode, 250);
    client.Sock.OnMonitor = nullptr;
    client.Quit();
    const auto received = server.Received();
    EXPECT_EQ(Commands(received, "MAIL FROM:"), std::vector<std::string>{"MAIL FROM:<u@x> SIZE=123"});
    std::vector<std::string> expected = {long1, long2, long3, "..", "..abc", "a.b"};
    expected.insert(expected.end(), lines.begin() + 6, lines.end() - 1);
    expected.insert(expected.end(), {"x", "..", "QUIT", "."});
    EXPECT_EQ(fake.data, expected);
    // Writes: DATA, each 1000-character line alone, the short lines grouped below 1500 characters (plus
    // the line end of the last line added), then the end line.
    ASSERT_GE(writes.size(), 6u);
    EXPECT_EQ(writes[0], "DATA\r\n");
    EXPECT_EQ(writes[1], long1 + "\r\n");
    EXPECT_EQ(writes[2], long2 + "\r\n");
    EXPECT_EQ(writes[3].substr(0, 1011), long3 + "\r\n..\r\n..abc");
    EXPECT_EQ(writes.back(), ".\r\n");
    for (std::size_t i = 3; i + 1 < writes.size(); ++i) {
        EXPECT_LE(writes[i].size(), 1501u);
        if (i + 2 < writes.size()) {
            EXPECT_GT(writes[i].size(), 1400u);
        }
    }
}

// With PIPELINING the envelope goes out in one flight: the fake answers nothing before it has read MAIL,
// every RCPT and DATA, so a client that waited for a reply in between would stall. Every reply is
// read; a refusal ends in RSET, and a DATA accepted after a refusal never delivers an empty mail.
TEST(SmtpClient, PipelinedEnvelopeGoesInOneFlight) {
    struct Case {
        const char* name;
        std::vector<std::string> replies; // MAIL, RCPT a, RCPT b, DATA
        bool accepted;
        int refused;
        int code;
        std::vector<std::string> after; // what the client sent after DATA
    };
    const Case cases[] = {
        {"all accepted", {"250 ok", "250 ok", "250 ok", "354 go"}, true, -1, 354, {"x", ".", "RSET"}},
        {"second recipient refused",
         {"250 ok", "250 ok", "550 5.1.1 no such user", "554 5.5.1 no valid recipients"},
         false,
         1,
         550,
         {"RSET"}},
        {"sender refused", {"553 5.7.1 not yours", "503 no", "503 no", "503 no"}, false, -1, 553, {"RSET"}},
        // The server takes DATA though a recipient was refused: the data is never ended, or the other
        // recipient would get an empty mail; the connection goes.
        {"data taken after a refusal, one recipient accepted",
         {"250 ok", "550 5.1.1 no such user", "250 ok", "354 go"},
         false,
         0,
         550,
         {}},
        // With no recipient accepted the single dot of RFC 2920 ends it, then RSET.
        {"data taken after every recipient was refused",
         {"250 ok", "550 5.1.1 no", "550 5.1.1 no", "354 go"},
         false,
         0,
         550,
         {".", "RSET"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeServer server([&](TFakeConnection& conn) {
            conn.Send("220 fake ESMTP\r\n");
            for (std::string line = conn.ReadLine(); !conn.Closed() && line.rfind("MAIL", 0) != 0;
                 line = conn.ReadLine())
                conn.Send(line.rfind("EHLO", 0) == 0 ? "250-fake\r\n250 PIPELINING\r\n" : "502 no\r\n");
            for (int i = 0; i < 3; ++i)
                conn.ReadLine(); // two RCPT and DATA, all before any reply
            std::string replies;
            for (const auto& r : c.replies)
                replies += r + "\r\n";
            conn.Send(replies);
            for (std::string line = conn.ReadLine(); !conn.Closed(); line = conn.ReadLine())
                conn.Send(line == "." ? "250 queued\r\n" : line == "RSET" ? "250 ok\r\n" : "");
        });
        TSmtpClient client;
        client.PrepareLogin("", "", "127.0.0.1", server.Port(), test::TestCaFile(), nullptr, nullptr, nullptr,
                            nullptr);
        ASSERT_TRUE(client.Login());
        ASSERT_TRUE(client.Pipelining());
        int refused = -2;
        EXPECT_EQ(client.SendEnvelopePipelined("u@x", 0, {"a@x", "b@x"}, refused), c.accepted);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(client.ResultCode, c.code);
        if (c.accepted) {
            EXPECT_TRUE(client.SendDataText("x\r\n"));
        }
        if (client.Sock.Connected() && client.Sock.LastError() == 0)
            client.Reset();
        client.Sock.CloseSocket();
        const auto received = server.Received();
        const auto data = std::find(received.begin(), received.end(), "DATA");
        ASSERT_NE(data, received.end());
        EXPECT_EQ(std::vector<std::string>(data + 1, received.end()), c.after);
    }
}

// A mail joined into one text reaches the server as the same lines: every line that begins with a dot
// stuffed, wherever it stands (first, last, alone, between large writes), and a text without a last
// line break still ends its last line before the end line.
TEST(SmtpClient, SendDataOfATextStuffsDotsAtEveryLineStart) {
    TLines big;
    for (int i = 0; i < 12000; ++i)
        big.push_back((i % 997 == 0 ? "." : "") + std::string(60, static_cast<char>('a' + i % 26)));
    struct Case {
        const char* name;
        std::string text;
        TLines data; // as the server reads it
    };
    const Case cases[] = {
        {"dots", ".first\r\na.b\r\n.\r\n..\r\nlast\r\n.\r\n", {"..first", "a.b", "..", "...", "last", ".."}},
        {"no last line break", "one\r\n.two", {"one", "..two"}},
        {"empty", "", {}},
        {"larger than the socket's writes", LinesToText(big),
         [&] {
             TLines stuffed = big;
             for (auto& line : stuffed)
                 if (line[0] == '.')
                     line.insert(0, ".");
             return stuffed;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSmtpFake fake;
        TFakeServer server(std::ref(fake));
        TSmtpClient client;
        std::string error;
        ASSERT_TRUE(ConnectTo(client, server, error));
        ASSERT_TRUE(client.SendMailFrom("u@x", 0));
        ASSERT_TRUE(client.SendRcptTo("v@x"));
        const std::int64_t before = client.Sock.BytesSent();
        int meanwhile = 0;
        ASSERT_TRUE(client.SendData(c.text, [&] { ++meanwhile; }));
        EXPECT_EQ(meanwhile, 1);
        EXPECT_EQ(client.ResultCode, 250);
        const std::int64_t sent = client.Sock.BytesSent() - before;
        client.Quit();
        server.Received();
        TLines expected = c.data;
        expected.push_back(".");
        EXPECT_EQ(fake.data, expected);
        EXPECT_GE(sent, static_cast<std::int64_t>(c.text.size()));
    }
}

TEST(SmtpClient, CommandsSmuggledBeforeTheTlsHandshakeFailTheSession) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("220 fake ESMTP\r\n");
        c.ReadLine();
        c.Send("250-fake\r\n250 STARTTLS\r\n");
        c.ReadLine();
        c.Send("220 2.0.0 Ready to start TLS\r\n250 AUTH PLAIN\r\n"); // a reply before the handshake
        c.ReadLine();
    });
    TSmtpClient client;
    std::string error;
    EXPECT_FALSE(ConnectTo(client, server, error));
    EXPECT_EQ(client.Sock.LastError(), SockErrTls);
    EXPECT_FALSE(client.Sock.IsTls());
    client.Sock.CloseSocket();
}

TEST(SmtpClient, LineBreaksInFieldsNeverReachTheServer) {
    TSmtpFake fake;
    TFakeServer server(std::ref(fake));
    TSmtpClient client;
    std::string error;
    ASSERT_TRUE(ConnectTo(client, server, error));
    EXPECT_FALSE(client.SendMailFrom("u@x>\r\nRCPT TO:<evil@x", 0));
    EXPECT_EQ(client.ResultCode, 0);
    EXPECT_FALSE(client.SendRcptTo("v@x\nDATA"));
    EXPECT_TRUE(client.Noop());
    client.Quit();
    const auto received = server.Received();
    EXPECT_TRUE(Commands(received, "MAIL").empty());
    EXPECT_TRUE(Commands(received, "RCPT").empty());
    EXPECT_TRUE(Commands(received, "DATA").empty());
}

TEST(SmtpClient, PasswordsStayOutOfTracesMonitorAndErrors) {
    ASSERT_TRUE(TracesOn);
    const std::string password = "Pa55\"w\\ord";
    TSmtpFake fake;
    fake.ehlo = "250-fake\r\n250 AUTH LOGIN";
    fake.loginReply = "535 5.7.8 Error: authentication failed";
    TFakeServer server(std::ref(fake));
    TSmtpClient client;
    std::string seen, error;
    testing::internal::CaptureStderr();
    const bool ok = ConnectSmtp(
        client, Local(server.Port()), "user@x", password, nullptr, nullptr,
        [&](TBlockSocket&, bool writing, const char* b, std::size_t n) {
            if (writing)
                seen.append(b, n);
        },
        nullptr, error);
    client.Quit();
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("535 5.7.8 Error: authentication failed"), std::string::npos);
    EXPECT_NE(trace.find("AUTH LOGIN"), std::string::npos); // tracing was on
    for (const std::string& secret : {password, EncodeBase64(password)}) {
        EXPECT_EQ(trace.find(secret), std::string::npos);
        EXPECT_EQ(seen.find(secret), std::string::npos);
        EXPECT_EQ(error.find(secret), std::string::npos);
    }
    const auto received = server.Received();
    EXPECT_NE(std::find(received.begin(), received.end(), EncodeBase64(password)), received.end());
}

// The password goes out only over TLS: a server without STARTTLS, or one that answers STARTTLS with 454,
// gets no AUTH command, and the error says why.
TEST(SmtpClient, NoPasswordWithoutTls) {
    struct Case {
        const char* name;
        std::string starttls;
        std::string words; // expected in the error text
    };
    const Case cases[] = {
        {"no STARTTLS offered", "", "no TLS"},
        {"STARTTLS refused", "454 4.7.0 TLS not available due to local problem",
         "454 4.7.0 TLS not available"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TSmtpFake fake;
        fake.starttls = k.starttls;
        TFakeServer server(std::ref(fake));
        TSmtpClient client;
        std::string error;
        EXPECT_FALSE(ConnectTo(client, server, error));
        EXPECT_FALSE(client.AuthDone);
        EXPECT_NE(error.find(k.words), std::string::npos) << error;
        client.Quit();
        EXPECT_TRUE(Commands(server.Received(), "AUTH").empty());
    }
}

// Implicit TLS (465) works from the first byte with no STARTTLS; each choice against a port of the
// other kind fails with words that name the other choice.
TEST(SmtpClient, BothKindsOfTls) {
    TSmtpFake fake;
    fake.starttls.clear();
    TFakeServer implicit([&](TFakeConnection& c) {
        if (c.StartTls())
            fake(c);
    });
    TMailEndpoints e = Local(implicit.Port());
    e.smtpSecurity = TMailSecurity::Tls;
    TSmtpClient client;
    std::string error;
    ASSERT_TRUE(ConnectSmtp(client, e, "u", "p", nullptr, nullptr, nullptr, nullptr, error)) << error;
    EXPECT_TRUE(client.Sock.IsTls());
    client.Quit();
    EXPECT_TRUE(Commands(implicit.Received(), "STARTTLS").empty());

    TSmtpFake plainFake;
    TFakeServer plain(std::ref(plainFake));
    e = Local(plain.Port());
    e.smtpSecurity = TMailSecurity::Tls;
    TSmtpClient wrong;
    EXPECT_FALSE(ConnectSmtp(wrong, e, "u", "p", nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find("choose STARTTLS"), std::string::npos) << error;

    TFakeServer waiting([](TFakeConnection& c) { c.ReadLine(); }); // waits for a handshake
    TSmtpClient starttls;
    starttls.Timeout = 300;
    EXPECT_FALSE(
        ConnectSmtp(starttls, Local(waiting.Port()), "u", "p", nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find("choose TLS"), std::string::npos) << error;
    starttls.Sock.CloseSocket();
}

// When no reply explains a failure, the socket's reason does: a timeout, or the subject of a
// certificate the client does not trust.
TEST(SmtpClient, LoginErrorsCarryTheSocketsReason) {
    {
        TFakeServer server([](TFakeConnection& c) { c.ReadLine(); }); // never greets
        TSmtpClient client;
        client.Timeout = 300;
        std::string error;
        EXPECT_FALSE(ConnectTo(client, server, error));
        EXPECT_NE(error.find("sent no greeting in time"), std::string::npos) << error;
        client.Sock.CloseSocket();
    }
    {
        // The link breaks inside the EHLO reply, before its STARTTLS line: a broken connection, which
        // the queues take up again, not a server without TLS, which they give up on.
        TFakeServer server([](TFakeConnection& c) {
            c.Send("220 fake ESMTP\r\n");
            c.ReadLine();
            c.Send("250-fake\r\n250-PIPELINING\r\n");
        });
        TSmtpClient client;
        std::string error;
        EXPECT_FALSE(ConnectTo(client, server, error));
        EXPECT_FALSE(client.TlsMissing) << error;
        EXPECT_NE(client.Sock.LastError(), 0) << error;
    }
    {
        TSmtpFake fake;
        TFakeServer server(std::ref(fake));
        TSmtpClient client;
        TMailEndpoints untrusted = Local(server.Port());
        untrusted.extraCaFile.clear();
        std::string error;
        EXPECT_FALSE(ConnectSmtp(client, untrusted, "u", "p", nullptr, nullptr, nullptr, nullptr, error));
        EXPECT_NE(error.find("certificate verification failed"), std::string::npos) << error;
        EXPECT_NE(error.find(test::TestCertSubject), std::string::npos) << error;
        EXPECT_EQ(error.find("Ready to start TLS"), std::string::npos) << error;
    }
}

// A reply with too many lines or bytes ends the command with an error and the connection.
TEST(SmtpClient, OverlongRepliesAreCutOff) {
    struct Case {
        const char* name;
        std::string reply;
        std::string words;
    };
    std::string manyLines;
    for (int i = 0; i < 600; ++i)
        manyLines += "250-line " + std::to_string(i) + "\r\n";
    const Case cases[] = {
        {"lines", manyLines + "250 end\r\n", "more than 512 lines"},
        {"bytes", "250 " + std::string(70000, 'x') + "\r\n", "longer than 65536 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send(k.reply);
            c.ReadLine();
        });
        TSmtpClient client;
        ASSERT_TRUE(client.Sock.Connect("127.0.0.1", server.PortText()));
        EXPECT_EQ(client.ReadReply(), 0);
        EXPECT_NE(client.FailureText().find(k.words), std::string::npos) << client.FailureText();
        EXPECT_FALSE(client.Sock.Connected());
    }
}

TEST(SmtpReply, CapabilitiesAndSizes) {
    const TLines ehlo = {"250-smtp.example.com at your service", "250-SIZE 35882577", "250-8BITMIME",
                         "250-AUTH LOGIN PLAIN XOAUTH2", "250 SMTPUTF8"};
    EXPECT_EQ(ParseCapabilityLines(ehlo),
              (TLines{"SIZE 35882577", "8BITMIME", "AUTH LOGIN PLAIN XOAUTH2", "SMTPUTF8"}));
    EXPECT_EQ(ParseCapabilityLines({"250 only"}), TLines{});
    struct Case {
        const char* cap;
        std::int64_t size;
    };
    for (const Case& c : {Case{"SIZE 35882577", 35882577}, Case{"SIZE", 0}, Case{"SIZE x", 0},
                          Case{"SIZE -5", 0}, Case{"SIZE 4294967296", 4294967296LL}}) {
        SCOPED_TRACE(c.cap);
        EXPECT_EQ(SizeCapabilityValue(c.cap), c.size);
    }
    EXPECT_TRUE(ReplyContinues("250-x"));
    EXPECT_FALSE(ReplyContinues("250 x-y"));
    EXPECT_FALSE(ReplyContinues("25-"));
    EXPECT_EQ(ReplyText({"250-first", "250 2.1.0 second", "250"}), "first second");
}

} // namespace vr
