/*
 * Relays connections from a loopback port to the target port on the same machine and bends each
 * one as its TLinkFault says. One accept thread numbers the connections and starts a relay thread
 * for each, which asks faultFor_ once and then carries both directions through one buffer. Relay
 * threads run side by side, so faultFor_ and onPass_ may be called at the same time for different
 * connections. The counters and the stop flag are atomic, while mutex_ guards the lists of relay
 * threads and accept times.
 */
#include "faultproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vr::test {

namespace {

using Clock = std::chrono::steady_clock;

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error here, where SIGPIPE would end
        // the whole test process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

TFaultProxy::TFaultProxy(int targetPort, std::function<TLinkFault(int)> faultFor, TOnPass onPass)
    : targetPort_(targetPort), faultFor_(std::move(faultFor)), onPass_(std::move(onPass)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back for Port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fault proxy: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TFaultProxy::~TFaultProxy() {
    stop_ = true;
    // The acceptor ends first, so relays_ can no longer grow while its threads are joined.
    acceptor_.join();
    ::close(listenFd_);
    std::lock_guard lock(mutex_);
    for (auto& t : relays_)
        t.join();
}

void TFaultProxy::AcceptLoop() {
    while (!stop_) {
        // The timeout makes the loop look at stop_ again at least every 100 ms when nobody
        // connects.
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int n = accepted_++;
        std::lock_guard lock(mutex_);
        acceptTimes_.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
        relays_.emplace_back([this, n, client] { Relay(n, client); });
    }
}

std::vector<std::int64_t> TFaultProxy::AcceptTimes() {
    std::lock_guard lock(mutex_);
    return acceptTimes_;
}

void TFaultProxy::Relay(int connection, int client) {
    const TLinkFault fault = faultFor_ ? faultFor_(connection) : TLinkFault{};
    const int server = ConnectLoopback(targetPort_);
    std::int64_t up = 0, down = 0;
    bool stalled = false;
    const auto start = Clock::now();
    char buf[16384];
    // A slowed link moves about a twentieth of a second's bytes at a time: 100000 per second gives
    // chunks of 5000, while 4000 gives 200, raised to 512.
    const std::size_t chunk = fault.bytesPerSecond > 0
                                  ? std::clamp<std::size_t>(fault.bytesPerSecond / 20, 512, sizeof buf)
                                  : sizeof buf;
    while (server >= 0 && !stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0)
            continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const bool isUp = i == 0;
            std::int64_t& total = isUp ? up : down;
            std::size_t want = chunk;
            // A cut falls exactly at its byte: only the bytes before it pass.
            const std::int64_t cutAt = isUp ? fault.cutUpAfter : fault.cutDownAfter;
            // At least one byte is asked for, because recv of zero bytes returns 0 and would look
            // like a closed link. With a cut at 1000 and 900 passed, 100 more go through, and the
            // next byte to arrive triggers the cut.
            if (cutAt >= 0)
                want = static_cast<std::size_t>(std::min<std::int64_t>(
                    static_cast<std::int64_t>(want), std::max<std::int64_t>(cutAt - total, 1)));
            const ssize_t n = ::recv(p[i].fd, buf, want, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            if (stalled)
                continue; // read and dropped: the other side sees a link that says nothing
            std::int64_t pass = n;
            if (cutAt >= 0 && total + n > cutAt)
                pass = cutAt - total;
            if (!isUp && fault.cutAnswerAfterUp >= 0 && up >= fault.cutAnswerAfterUp)
                pass = 0;
            if (isUp && fault.stallUpAfter >= 0 && total + pass > fault.stallUpAfter)
                pass = fault.stallUpAfter - total;
            if (pass > 0 && !SendAll(isUp ? server : client, buf, static_cast<std::size_t>(pass))) {
                closed = true;
                break;
            }
            // Only bytes passed on count, and they are added first so that onPass_ sees totals
            // including this chunk.
            total += pass;
            if (onPass_ && pass > 0)
                onPass_(connection, isUp, up, down);
            // Holding bytes back is what marks a fault; it counts once per connection, since the
            // relay then closes or drops everything.
            if (pass < n) {
                ++faults_;
                if (isUp && fault.stallUpAfter >= 0 && total >= fault.stallUpAfter)
                    stalled = true;
                else
                    closed = true;
            }
            if (fault.bytesPerSecond > 0) {
                // Both directions share the rate, measured from the start: 50000 bytes at 100000
                // per second are due after 500 ms. After an idle spell the due time is already
                // past and nothing waits.
                const auto due =
                    start + std::chrono::microseconds((up + down) * 1000000 / fault.bytesPerSecond);
                std::this_thread::sleep_until(due);
            }
        }
        if (closed)
            break;
    }
    if (server >= 0)
        ::close(server);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}

} // namespace vr::test
