// A hostile IMAP server against the client with the limits it ships with: absurd literals, a line
// without end, a flood of untagged lines, and numbers above 2^31. Each ends in a clear error (or the
// right value) with memory bounded far below what the server announced or sent.
#include <gtest/gtest.h>

#include <fstream>

#include "fakeserver.h"
#include "faultharness.h"
#include "mail/imapclient.h"

namespace vr::test {

namespace {

std::string TagOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// The process's peak resident memory, in MiB.
long PeakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

// Greets, answers CAPABILITY and LOGIN, then runs `attack` on the next command's tag.
TFakeServer::TScript Hostile(std::function<void(TFakeConnection&, const std::string& tag)> attack) {
    return [attack](TFakeConnection& c) {
        c.Send("* OK hostile\r\n");
        for (const char* caps : {"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n", ""}) {
            const std::string tag = TagOf(c.ReadLine());
            c.Send(std::string(caps) + tag + " OK done\r\n");
        }
        attack(c, TagOf(c.ReadLine()));
    };
}

} // namespace

TEST(HostileServers, AbsurdAnswersEndInAClearErrorWithBoundedMemory) {
    struct Case {
        const char* name;
        std::function<void(TFakeConnection&, const std::string&)> attack;
        const char* said; // part of the client's failure text
    };
    const std::string mb(1024 * 1024, 'x');
    const Case cases[] = {
        {"a literal of 4 GiB",
         [](TFakeConnection& c, const std::string&) {
             c.Send("* 1 FETCH (UID 7 RFC822 {4294967295}\r\n");
             c.ReadLine();
         },
         "4294967295"},
        {"a line without end",
         [&](TFakeConnection& c, const std::string&) {
             c.Send("* 1 FETCH (UID 7 FLAGS (");
             for (int i = 0; i < 64; ++i)
                 c.Send(mb);
         },
         ""},
        {"a million untagged lines",
         [](TFakeConnection& c, const std::string& tag) {
             std::string lines;
             for (int i = 0; i < 1000; ++i)
                 lines += "* " + std::to_string(i) + " EXISTS\r\n";
             for (int i = 0; i < 1000; ++i)
                 c.Send(lines);
             c.Send(tag + " OK done\r\n");
         },
         "lines"},
    };
    const long before = PeakMiB();
    int good = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TFakeServer server(Hostile(k.attack));
        TImapClient client;
        client.TargetHost = "127.0.0.1";
        client.TargetPort = server.PortText();
        client.UserName = "user";
        client.Password = "secret";
        client.Timeout = 10000;
        ASSERT_TRUE(client.Login());
        client.UID = true;
        TLines lines;
        const bool fetched = client.FetchMessage(7, lines);
        EXPECT_FALSE(fetched);
        EXPECT_NE(client.FailureText().find(k.said), std::string::npos) << client.FailureText();
        // The attack ended the session: nothing more is read from that server.
        EXPECT_FALSE(client.Sock.Connected());
        good += !fetched && client.FailureText().find(k.said) != std::string::npos;
        std::printf("%s: %s\n", k.name, client.FailureText().c_str());
    }
    // What the client held at most, beyond what the test program held before: far below the 4 GiB
    // announced and the 64 MiB line.
    EXPECT_LT(PeakMiB() - before, 200) << "peak " << PeakMiB() << " MiB";
    PrintFigure("hostile-server", good, static_cast<int>(std::size(cases)),
                "peak memory +" + std::to_string(PeakMiB() - before) + " MiB");
}

TEST(HostileServers, UidValidityAndUidsAbove2To31AreReadWhole) {
    TFakeServer server(Hostile([](TFakeConnection& c, const std::string& tag) {
        c.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 4294967295] ok\r\n" + tag + " OK [READ-WRITE] done\r\n");
        const std::string search = TagOf(c.ReadLine());
        c.Send("* SEARCH 2147483648 4294967295\r\n" + search + " OK done\r\n");
    }));
    TImapClient client;
    client.TargetHost = "127.0.0.1";
    client.TargetPort = server.PortText();
    client.UserName = "user";
    client.Password = "secret";
    ASSERT_TRUE(client.Login());
    ASSERT_TRUE(client.SelectFolder("INBOX"));
    EXPECT_EQ(client.SelectedUIDvalidity, 4294967295);
    TLines uids;
    client.UID = true;
    ASSERT_TRUE(client.Search("ALL", uids));
    EXPECT_EQ(uids, (TLines{"2147483648", "4294967295"}));
}

} // namespace vr::test
