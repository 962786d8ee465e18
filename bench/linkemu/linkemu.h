#pragma once
// A long, throttled link on loopback, in user space: it listens on a local port and forwards every
// connection to a server, holding each byte back by a one-way delay in each direction and pacing the
// bytes with token buckets, one per connection and one over all connections. It counts the bytes it
// passes and can cut a connection after a number of bytes, so a test can break a transfer at a known
// point and see how much a resumed one moves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vr::bench {

struct TLinkShape {
    int delayMs = 0;                           // one way, in each direction (the round trip is twice this)
    std::int64_t connectionBytesPerSecond = 0; // 0: no limit
    std::int64_t totalBytesPerSecond = 0;      // over all connections; 0: no limit
};

// The long link of the benchmarks and tests: 40 ms round trip, 16 Mbit/s per connection, 100 Mbit/s in
// all, about what a user far from a large provider gets.
inline constexpr TLinkShape LongLink{
    .delayMs = 20, .connectionBytesPerSecond = 16'000'000 / 8, .totalBytesPerSecond = 100'000'000 / 8};

// Where to cut one connection: after this many bytes from the server (down) or from the program (up).
// A negative count means never. Both sides are closed at the cut.
struct TLinkCut {
    std::int64_t downAfter = -1;
    std::int64_t upAfter = -1;
};

// Pacing by debt: a taker takes its bytes at once and waits until the bucket has refilled what it owes,
// so takers on many threads share the rate in the order they came.
class TTokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    TTokenBucket(std::int64_t bytesPerSecond, std::int64_t burst);
    // When `bytes` may pass; the time now when the rate is 0 (no limit).
    Clock::time_point Take(std::int64_t bytes);

private:
    std::mutex mutex_;
    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

class TLinkEmulator {
public:
    using TCutFor = std::function<TLinkCut(int connection)>;

    // Forwards 127.0.0.1:`listenPort` (0: a free port) to `targetHost`:`targetPort`.
    TLinkEmulator(std::string targetHost, int targetPort, TLinkShape shape, TCutFor cutFor = nullptr,
                  int listenPort = 0);
    ~TLinkEmulator();
    TLinkEmulator(const TLinkEmulator&) = delete;
    TLinkEmulator& operator=(const TLinkEmulator&) = delete;

    int Port() const { return port_; }
    int Connections() const { return accepted_.load(); }
    int Cuts() const { return cuts_.load(); }
    // Bytes delivered so far over all connections.
    std::int64_t BytesDown() const { return down_.load(); }
    std::int64_t BytesUp() const { return up_.load(); }
    // Connections open right now.
    int Open() const { return open_.load(); }
    // Sets where later connections are cut.
    void SetCutFor(TCutFor cutFor);

    struct TConnection;

private:
    void AcceptLoop();
    void Serve(const std::shared_ptr<TConnection>& c);

    std::string targetHost_;
    int targetPort_;
    TLinkShape shape_;
    TCutFor cutFor_;
    TTokenBucket total_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> cuts_{0};
    std::atomic<int> open_{0};
    std::atomic<std::int64_t> down_{0};
    std::atomic<std::int64_t> up_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<TConnection>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// Reads "16M", "100m", "2k", "1500" as bytes per second from bits per second ("16M" = 16 Mbit/s).
std::int64_t BitRateToBytes(const std::string& text);

} // namespace vr::bench
