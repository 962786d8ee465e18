#include "net/nameresolver.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <thread>

namespace vr {

namespace {

// What the lookup thread and the waiting caller share; the last of the two to let go frees it.
struct TLookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::vector<TResolvedAddress> found;
    std::string error;
};

std::string IpText(const sockaddr* address) {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* raw =
        address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    inet_ntop(address->sa_family, raw, ip, sizeof ip);
    return ip;
}

} // namespace

bool SystemResolve(const std::string& host, const std::string& port, std::vector<TResolvedAddress>& found,
                   std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0 || !list) {
        error = r != 0 ? gai_strerror(r) : "no address";
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        TResolvedAddress r;
        r.family = a->ai_family;
        std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
        r.length = a->ai_addrlen;
        r.ip = IpText(a->ai_addr);
        found.push_back(std::move(r));
    }
    if (found.empty())
        error = "no address";
    return !found.empty();
}

TResolveEnd ResolveStoppable(const TResolver& resolver, const std::string& host, const std::string& port,
                             int sliceMs, int timeoutMs, const std::function<bool()>& between,
                             std::vector<TResolvedAddress>& found, std::string& error) {
    auto lookup = std::make_shared<TLookup>();
    try {
        std::thread([lookup, resolver, host, port] {
            std::vector<TResolvedAddress> addresses;
            std::string why;
            const bool ok = resolver(host, port, addresses, why);
            std::lock_guard guard(lookup->lock);
            lookup->ok = ok;
            lookup->found = std::move(addresses);
            lookup->error = std::move(why);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        error = e.what();
        return TResolveEnd::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock guard(lookup->lock);
    while (!lookup->finished) {
        if (std::chrono::steady_clock::now() >= deadline)
            return TResolveEnd::TimedOut;
        lookup->done.wait_for(guard, std::chrono::milliseconds(sliceMs));
        if (lookup->finished)
            break;
        guard.unlock();
        const bool goOn = !between || between();
        guard.lock();
        if (!goOn)
            return TResolveEnd::Stopped;
    }
    found = std::move(lookup->found);
    error = std::move(lookup->error);
    return lookup->ok ? TResolveEnd::Found : TResolveEnd::Failed;
}

} // namespace vr
