#pragma once
// Name lookup that a stop does not wait for: the system's lookup cannot be interrupted and may hang for
// a long time under a DNS server that never answers, so it runs on a thread of its own while the caller
// waits in slices and may walk away; the lookup then ends unseen and its answer is dropped.
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace vr {

struct TResolvedAddress {
    int family = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string ip; // as text, for the logs
};

// Looks `host` up for TCP to `port`; false with `error` set when nothing was found.
using TResolver = std::function<bool(const std::string& host, const std::string& port,
                                     std::vector<TResolvedAddress>& found, std::string& error)>;

// The system's lookup (getaddrinfo), both address families.
bool SystemResolve(const std::string& host, const std::string& port, std::vector<TResolvedAddress>& found,
                   std::string& error);

enum class TResolveEnd { Found, Failed, Stopped, TimedOut };

// Runs `resolver` on a thread of its own and waits for it in slices of `sliceMs`, calling `between`
// after each slice; once `between` returns false, or `timeoutMs` passed, the wait ends without the
// answer.
TResolveEnd ResolveStoppable(const TResolver& resolver, const std::string& host, const std::string& port,
                             int sliceMs, int timeoutMs, const std::function<bool()>& between,
                             std::vector<TResolvedAddress>& found, std::string& error);

} // namespace vr
