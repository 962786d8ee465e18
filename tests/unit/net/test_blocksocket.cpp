#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/tdatetime.h"
#include "fakeserver.h"
#include "net/blocksocket.h"

namespace vr {

using test::TFakeConnection;
using test::TFakeServer;

TEST(BlockSocket, LinesAndExactReadsWithByteCounts) {
    const std::string literal(300000, 'x');
    TFakeServer server([&](TFakeConnection& c) {
        c.Send("one\r\ntwo\nthree\r\n" + literal + "rest\r\n");
        c.ReadLine();
    });
    TBlockSocket s;
    s.ConvertLineEnd = true;
    std::vector<std::pair<TSocketEvent, std::string>> events;
    std::int64_t counted = 0;
    s.OnStatus = [&](TBlockSocket&, TSocketEvent r, const std::string& v) {
        events.emplace_back(r, v);
        if (r == TSocketEvent::ReadCount)
            counted += std::stoll(v);
    };
    bool afterConnect = false;
    s.OnAfterConnect = [&](TBlockSocket& sender) { afterConnect = sender.PeerPort() == server.Port(); };
    ASSERT_TRUE(s.Connect("127.0.0.1", server.PortText()));
    EXPECT_TRUE(afterConnect);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].first, TSocketEvent::ResolvingBegin);
    EXPECT_EQ(events[0].second, "127.0.0.1:" + server.PortText());
    EXPECT_EQ(s.ReadLine(5000), "one");
    EXPECT_EQ(s.ReadLine(5000), "two");
    EXPECT_EQ(s.ReadLine(5000), "three");
    EXPECT_EQ(s.ReadExact(literal.size(), 5000), literal);
    EXPECT_EQ(s.ReadLine(5000), "rest");
    EXPECT_EQ(s.LastError(), 0);
    EXPECT_TRUE(s.WriteText("bye\r\n"));
    EXPECT_EQ(counted, s.BytesReceived());
    EXPECT_EQ(counted, static_cast<std::int64_t>(16 + literal.size() + 6));
    EXPECT_EQ(s.BytesSent(), 5);
}

TEST(BlockSocket, StopFlagFromHeartbeatEndsAWaitWithinOneBeat) {
    TFakeServer server([](TFakeConnection& c) { c.ReadLine(); }); // silent until the client leaves
    TBlockSocket s;
    s.HeartbeatRate = 50;
    int beats = 0;
    std::int64_t stoppedAt = 0;
    s.OnHeartbeat = [&](TBlockSocket& sender) {
        if (++beats == 4) {
            sender.StopFlag = true;
            stoppedAt = TickCountMs();
        }
    };
    ASSERT_TRUE(s.Connect("127.0.0.1", server.PortText()));
    const std::int64_t start = TickCountMs();
    EXPECT_EQ(s.ReadLine(60000), "");
    const std::int64_t end = TickCountMs();
    EXPECT_EQ(s.LastError(), SockErrAborted);
    EXPECT_EQ(beats, 4);
    EXPECT_GE(end - start, 150);
    EXPECT_LE(end - stoppedAt, 5000); // one beat on an idle machine; far below the 60 s wait anyway
    // The flag stays set: the next operation fails at once.
    EXPECT_FALSE(s.WriteText("x\r\n"));
    s.CloseSocket();
}

TEST(BlockSocket, TimeoutAndClosedPeerAreErrors) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("partial");
        c.ReadLine(); // the client's "go"
    });
    TBlockSocket s;
    std::string lastError;
    s.OnStatus = [&](TBlockSocket&, TSocketEvent r, const std::string& v) {
        if (r == TSocketEvent::Error)
            lastError = v;
    };
    ASSERT_TRUE(s.Connect("127.0.0.1", server.PortText()));
    const std::int64_t start = TickCountMs();
    EXPECT_EQ(s.ReadLine(300), "");
    EXPECT_EQ(s.LastError(), SockErrTimeout);
    EXPECT_LT(TickCountMs() - start, 20000);
    EXPECT_FALSE(lastError.empty());
    s.WriteText("go\r\n");
    EXPECT_EQ(s.ReadLine(5000), "");
    EXPECT_EQ(s.LastError(), SockErrClosed);
}

// The time limit counts waiting without progress, not the whole transfer: a block and a line that
// arrive in pieces over more than the limit are read whole as long as each piece comes in time.
TEST(BlockSocket, SlowButSteadyTransfersDoNotTimeOut) {
    const std::string block(8 * 40000, 'b');
    TFakeServer server([&](TFakeConnection& c) {
        for (std::size_t at = 0; at < block.size(); at += 40000) {
            c.Send(block.substr(at, 40000));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (int i = 0; i < 8; ++i) {
            c.Send("piece ");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        c.Send("end\r\n");
        c.ReadLine();
    });
    TBlockSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", server.PortText()));
    const int limit = 1500; // each piece comes within it; all of them take longer
    EXPECT_EQ(s.ReadExact(block.size(), limit), block);
    EXPECT_EQ(s.ReadLine(limit).size(), 8 * 6 + 3u);
    EXPECT_EQ(s.LastError(), 0) << s.ErrorText();
    s.CloseSocket();
}

TEST(BlockSocket, ABrokenRecordBehindGoodDataIsReportedWithOpenSslsReason) {
    TFakeServer server([](TFakeConnection& c) {
        if (!c.StartTls())
            return;
        // A good record with garbage right behind it: both arrive before the client reads, so one read
        // of the client takes the line and meets the garbage.
        c.Send("hello\r\n");
        c.SendRaw(std::string(64, '\x17'));
        c.ReadLine();
    });
    TBlockSocket sock;
    sock.ExtraCaFile = test::TestCaFile();
    ASSERT_TRUE(sock.Connect("127.0.0.1", std::to_string(server.Port())));
    ASSERT_TRUE(sock.StartTlsHandshake("127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sock.ReadLine(5000), "hello");
    EXPECT_EQ(sock.ReadLine(5000), "");
    EXPECT_EQ(sock.LastError(), SockErrTls);
    EXPECT_NE(sock.ErrorText().find("TLS read failed ("), std::string::npos) << sock.ErrorText();
}

TEST(BlockSocket, LinesLongerThanTheLimitFail) {
    TFakeServer server([](TFakeConnection& c) {
        c.Send("short\r\n" + std::string(100, 'x') + "\r\n");
        c.ReadLine();
    });
    TBlockSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", server.PortText()));
    EXPECT_EQ(s.ReadLine(5000, 10), "short");
    EXPECT_EQ(s.ReadLine(5000, 99), "");
    EXPECT_EQ(s.LastError(), SockErrLineTooLong);
    EXPECT_NE(s.ErrorText().find("longer than 99 bytes"), std::string::npos);
    s.CloseSocket();
}

TEST(BlockSocket, AnAddressThatRefusesIsNoErrorWhenAnotherWorks) {
    // "localhost" may name ::1 before 127.0.0.1; the fake listens on the second only.
    TFakeServer server([](TFakeConnection& c) { c.ReadLine(); });
    TBlockSocket s;
    std::vector<std::string> errors;
    s.OnStatus = [&](TBlockSocket&, TSocketEvent r, const std::string& v) {
        if (r == TSocketEvent::Error)
            errors.push_back(v);
    };
    ASSERT_TRUE(s.Connect("localhost", server.PortText()));
    EXPECT_EQ(s.PeerAddress(), "127.0.0.1");
    EXPECT_TRUE(errors.empty());
    s.WriteText("bye\r\n");
}

TEST(BlockSocket, RefusedConnectionAndUnknownHostFail) {
    int port = 0;
    {
        TFakeServer gone([](TFakeConnection&) {});
        port = gone.Port();
    }
    TBlockSocket s;
    EXPECT_FALSE(s.Connect("127.0.0.1", std::to_string(port)));
    EXPECT_NE(s.LastError(), 0);
    EXPECT_FALSE(s.Connect("no-such-host.invalid", "993"));
    EXPECT_EQ(s.LastError(), SockErrResolve);
}

// A lookup under a DNS server that never answers cannot be interrupted; a stop must not wait for it.
TEST(BlockSocket, AStopDuringANameLookupThatNeverAnswersEndsWithinASecond) {
    TBlockSocket s;
    s.HeartbeatRate = 50;
    s.Resolver = [](const std::string&, const std::string&, std::vector<TResolvedAddress>&, std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(5)); // ends unseen after the test
        return false;
    };
    std::int64_t stoppedAt = 0;
    int beats = 0;
    s.OnHeartbeat = [&](TBlockSocket& sender) {
        if (++beats == 4) {
            sender.StopFlag = true;
            stoppedAt = TickCountMs();
        }
    };
    EXPECT_FALSE(s.Connect("mail.example.invalid", "993"));
    EXPECT_EQ(s.LastError(), SockErrAborted);
    EXPECT_GT(stoppedAt, 0);
    EXPECT_LT(TickCountMs() - stoppedAt, 1000);
}

// Implicit TLS against a port that greets in plain text fails with words that say so.
TEST(BlockSocket, AHandshakeWithAPlainTextPortSaysSo) {
    for (const char* greeting : {"* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n", "220 mail ESMTP\r\n"}) {
        SCOPED_TRACE(greeting);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send(greeting);
            c.ReadLine();
        });
        TBlockSocket s;
        ASSERT_TRUE(s.Connect("127.0.0.1", server.PortText()));
        EXPECT_FALSE(s.StartTlsHandshake("127.0.0.1"));
        EXPECT_EQ(s.LastError(), SockErrPlainText) << s.ErrorText();
        EXPECT_NE(s.ErrorText().find("plain text"), std::string::npos) << s.ErrorText();
        EXPECT_FALSE(s.Connected());
    }
}

} // namespace vr
