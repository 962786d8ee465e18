#include "fakeserver.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vr::test {

void TFakeConnection::Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::string TFakeConnection::ReadLine() {
    for (;;) {
        if (auto nl = buf_.find("\r\n"); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            lines.push_back(line);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        char chunk[65536];
        const ssize_t n = poll(&p, 1, 5000) > 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : 0;
        if (n <= 0) {
            closed_ = true;
            return {};
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> TFakeConnection::ReadUntil(const std::string& endLine) {
    std::vector<std::string> out;
    while (!closed_) {
        out.push_back(ReadLine());
        if (out.back() == endLine)
            break;
    }
    return out;
}

TFakeServer::TFakeServer(TScript script) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 1) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0)
            return;
        TFakeConnection c(fd);
        script(c);
        ::close(fd);
        std::lock_guard lock(m_);
        received_ = c.lines;
    });
}

TFakeServer::~TFakeServer() {
    ::shutdown(listenFd_, SHUT_RDWR); // wakes a script still waiting for its client
    if (thread_.joinable())
        thread_.join();
    ::close(listenFd_);
}

std::vector<std::string> TFakeServer::Received() {
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(m_);
    return received_;
}

} // namespace vr::test
