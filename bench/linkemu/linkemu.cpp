#include "linkemu.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <stdexcept>

namespace vr::bench {

namespace {

// A real link holds about one round trip's worth of bytes; the kernel's own buffers on loopback would
// take megabytes, and a sender would think its data gone long before the paced link carried it. Small
// receive buffers keep what is not carried yet in the sender's send queue, as on a real link.
void HoldLittle(int fd) {
    const int bytes = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

using Clock = std::chrono::steady_clock;

// One read at most: small enough that pacing stays smooth at a few Mbit/s.
constexpr std::size_t ChunkBytes = 16384;
// Bytes a direction holds back at most; beyond it the reader waits, as a full link would.
constexpr std::size_t HeldBytesLimit = 8 << 20;

int ConnectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0)
            HoldLittle(fd);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

TTokenBucket::TTokenBucket(std::int64_t bytesPerSecond, std::int64_t burst)
    : rate_(static_cast<double>(bytesPerSecond)), burst_(static_cast<double>(burst)), tokens_(burst_),
      last_(Clock::now()) {}

Clock::time_point TTokenBucket::Take(std::int64_t bytes) {
    const auto now = Clock::now();
    if (rate_ <= 0)
        return now;
    std::lock_guard lock(mutex_);
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0)
        return now;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

// One direction of one connection: what was read and when it may be delivered.
struct TDirection {
    struct TChunk {
        Clock::time_point due;
        std::string bytes;
        bool cut = false; // the cut falls after these bytes
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<TChunk> held;
    std::size_t heldBytes = 0;
    bool ended = false;
};

struct TLinkEmulator::TConnection {
    int client = -1;
    int server = -1;
    TLinkCut cut;
    TTokenBucket pace;
    TDirection up, down;
    std::atomic<bool> broken{false};
    std::atomic<int> running{4};

    TConnection(int c, int s, TLinkCut k, std::int64_t rate)
        : client(c), server(s), cut(k), pace(rate, std::max<std::int64_t>(ChunkBytes, rate / 100)) {}
    ~TConnection() {
        ::close(client);
        ::close(server);
    }
    // Both sides at once: every reader and writer of the connection ends.
    void Break() {
        broken = true;
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        for (TDirection* d : {&up, &down}) {
            std::lock_guard lock(d->mutex);
            d->ended = true;
            d->changed.notify_all();
        }
    }
};

TLinkEmulator::TLinkEmulator(std::string targetHost, int targetPort, TLinkShape shape, TCutFor cutFor,
                             int listenPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort), shape_(shape), cutFor_(std::move(cutFor)),
      total_(shape.totalBytesPerSecond, std::max<std::int64_t>(ChunkBytes, shape.totalBytesPerSecond / 100)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    HoldLittle(listenFd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(listenPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listenFd_ >= 0)
            ::close(listenFd_);
        throw std::runtime_error("link emulator: cannot listen on port " + std::to_string(listenPort));
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TLinkEmulator::~TLinkEmulator() {
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_)
            c->Break();
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

void TLinkEmulator::SetCutFor(TCutFor cutFor) {
    std::lock_guard lock(mutex_);
    cutFor_ = std::move(cutFor);
}

void TLinkEmulator::AcceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = ConnectTo(targetHost_, targetPort_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        const int n = accepted_++;
        std::lock_guard lock(mutex_);
        auto c = std::make_shared<TConnection>(client, server, cutFor_ ? cutFor_(n) : TLinkCut{},
                                               shape_.connectionBytesPerSecond);
        ++open_;
        connections_.push_back(c);
        Serve(c);
    }
}

// Four threads per connection: a reader and a writer in each direction. The reader takes bytes at the
// paced rate and stamps when they may arrive; the writer delivers them at that time.
void TLinkEmulator::Serve(const std::shared_ptr<TConnection>& c) {
    const auto delay = std::chrono::milliseconds(shape_.delayMs);
    const auto finish = [this, c] {
        if (--c->running == 0)
            --open_;
    };
    auto reader = [this, c, delay, finish](int from, TDirection& d, std::int64_t cutAt) {
        std::int64_t read = 0;
        std::string buf(ChunkBytes, '\0');
        for (;;) {
            std::size_t want = ChunkBytes;
            if (cutAt >= 0)
                want = static_cast<std::size_t>(std::min<std::int64_t>(ChunkBytes, cutAt - read));
            const ssize_t n = want > 0 ? ::recv(from, buf.data(), want, 0) : 0;
            const bool cut = cutAt >= 0 && read + std::max<ssize_t>(n, 0) >= cutAt;
            if (n > 0) {
                read += n;
                std::this_thread::sleep_until(std::max(c->pace.Take(n), total_.Take(n)));
            }
            std::unique_lock lock(d.mutex);
            d.changed.wait(lock, [&] { return d.ended || d.heldBytes < HeldBytesLimit; });
            if (d.ended)
                break;
            if (n > 0 || cut) {
                d.held.push_back({Clock::now() + delay,
                                  buf.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), cut});
                d.heldBytes += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
                d.changed.notify_all();
            }
            if (n <= 0 || cut) {
                if (!cut)
                    d.ended = true; // the sender closed its side: delivered after what is held
                d.changed.notify_all();
                break;
            }
        }
        finish();
    };
    auto writer = [this, c, finish](int to, TDirection& d, std::atomic<std::int64_t>& total) {
        for (;;) {
            std::unique_lock lock(d.mutex);
            d.changed.wait(lock, [&] { return !d.held.empty() || d.ended; });
            if (d.held.empty()) {
                // The sender's close passes on after its last byte.
                if (!c->broken)
                    ::shutdown(to, SHUT_WR);
                break;
            }
            const auto due = d.held.front().due;
            if (d.changed.wait_until(lock, due, [&] { return c->broken.load(); }))
                break;
            TDirection::TChunk chunk = std::move(d.held.front());
            d.held.pop_front();
            d.heldBytes -= chunk.bytes.size();
            d.changed.notify_all();
            lock.unlock();
            if (!chunk.bytes.empty() && !SendAll(to, chunk.bytes.data(), chunk.bytes.size())) {
                c->Break();
                break;
            }
            total += static_cast<std::int64_t>(chunk.bytes.size());
            if (chunk.cut) {
                ++cuts_;
                c->Break();
                break;
            }
        }
        finish();
    };
    threads_.emplace_back(reader, c->client, std::ref(c->up), c->cut.upAfter);
    threads_.emplace_back(reader, c->server, std::ref(c->down), c->cut.downAfter);
    threads_.emplace_back(writer, c->server, std::ref(c->up), std::ref(up_));
    threads_.emplace_back(writer, c->client, std::ref(c->down), std::ref(down_));
}

std::int64_t BitRateToBytes(const std::string& text) {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    double factor = 1;
    if (used < text.size()) {
        switch (std::tolower(static_cast<unsigned char>(text[used]))) {
        case 'k':
            factor = 1e3;
            break;
        case 'm':
            factor = 1e6;
            break;
        case 'g':
            factor = 1e9;
            break;
        default:
            throw std::invalid_argument("unknown rate unit in " + text);
        }
    }
    return static_cast<std::int64_t>(value * factor / 8);
}

} // namespace vr::bench
