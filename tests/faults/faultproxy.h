#pragma once
// A loopback TCP relay between the program and a server that breaks the link on purpose: it cuts a
// connection after a number of bytes, stops passing anything on (a stall), or passes bytes on at a low
// rate. A callback sees every chunk it passes, so a test can act at an exact point of the transfer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vr::test {

// What to do to one connection. A negative count means never.
struct TLinkFault {
    std::int64_t cutUpAfter = -1;   // bytes from the program; then both sides are closed
    std::int64_t cutDownAfter = -1; // bytes from the server
    std::int64_t stallUpAfter = -1; // bytes from the program; then nothing passes any more
    // Bytes from the program after which the server's next answer is dropped and both sides closed:
    // the server took what was sent, the program never hears so.
    std::int64_t cutAnswerAfterUp = -1;
    std::int64_t bytesPerSecond = 0; // 0: as fast as the link goes
};

class TFaultProxy {
public:
    // Called on the relay's thread after a chunk was passed on; `up` is the program-to-server direction.
    using TOnPass =
        std::function<void(int connection, bool up, std::int64_t upTotal, std::int64_t downTotal)>;

    TFaultProxy(int targetPort, std::function<TLinkFault(int connection)> faultFor, TOnPass onPass = nullptr);
    ~TFaultProxy();
    TFaultProxy(const TFaultProxy&) = delete;
    TFaultProxy& operator=(const TFaultProxy&) = delete;

    int Port() const { return port_; }
    int Connections() const { return accepted_.load(); }
    // Connections the relay cut or stalled on purpose.
    int Faults() const { return faults_.load(); }
    // When each connection came, in ms of the steady clock.
    std::vector<std::int64_t> AcceptTimes();

private:
    void AcceptLoop();
    void Relay(int connection, int client);

    int targetPort_;
    std::function<TLinkFault(int)> faultFor_;
    TOnPass onPass_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> faults_{0};
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::vector<std::int64_t> acceptTimes_;
    std::thread acceptor_;
};

} // namespace vr::test
