#pragma once
// A scripted TCP server on loopback for protocol tests: the script runs on its own thread against the
// one accepted connection and records every line the client sent.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vr::test {

class TFakeConnection {
public:
    explicit TFakeConnection(int fd) : fd_(fd) {}
    void Send(const std::string& text);
    // One line without CR LF; '' once the client has closed or after 5 s of silence.
    std::string ReadLine();
    // Everything up to and including a line that is exactly `endLine` (the lines without their ends).
    std::vector<std::string> ReadUntil(const std::string& endLine);
    bool Closed() const { return closed_; }
    std::vector<std::string> lines; // every line read, in order

private:
    int fd_;
    std::string buf_;
    bool closed_ = false;
};

class TFakeServer {
public:
    using TScript = std::function<void(TFakeConnection&)>;
    explicit TFakeServer(TScript script);
    ~TFakeServer(); // waits for the script; the connection is closed when it returns
    int Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // The lines the client sent, once the script has ended.
    std::vector<std::string> Received();

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex m_;
    std::vector<std::string> received_;
    std::thread thread_;
};

} // namespace vr::test
