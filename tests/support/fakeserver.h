#pragma once
// A scripted TCP server on loopback for protocol tests: the script runs on its own thread against each
// accepted connection (one unless told) and records every line the client sent.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

namespace vr::test {

// The PEM file of a self-signed certificate for 127.0.0.1, made once per test program; a client that
// takes it as its extra CA file trusts the fake server's TLS.
const std::string& TestCaFile();
// The subject of that certificate as the socket's error texts show it.
inline constexpr const char* TestCertSubject = "CN=Vostrel test server";

class TFakeConnection {
public:
    explicit TFakeConnection(int fd) : fd_(fd) {}
    ~TFakeConnection();
    TFakeConnection(const TFakeConnection&) = delete;
    TFakeConnection& operator=(const TFakeConnection&) = delete;
    // Runs the server side of a TLS handshake with the test certificate; later sends and reads are
    // protected. False when the client gave up (for one, because it did not trust the certificate).
    bool StartTls();
    void Send(const std::string& text);
    // Writes on the connection itself, around any TLS: bytes that are no record, for a client to meet.
    void SendRaw(const std::string& bytes);
    // One line without CR LF; '' once the client has closed or after 5 s of silence.
    std::string ReadLine();
    // The bytes that came and were not read as lines yet, else the next piece that arrives within 5 s
    // ('' when none came): for a client that no longer sends text, such as a compressed one.
    std::string ReadBytes();
    // Everything up to and including a line that is exactly `endLine` (the lines without their ends).
    std::vector<std::string> ReadUntil(const std::string& endLine);
    bool Closed() const { return closed_; }
    std::vector<std::string> lines; // every line read, in order

private:
    long ReadSome(char* buf, std::size_t size); // what arrived within 5 s, 0 when closed or silent

    int fd_;
    ssl_st* ssl_ = nullptr;
    std::string buf_;
    bool closed_ = false;
};

class TFakeServer {
public:
    using TScript = std::function<void(TFakeConnection&)>;
    // The script runs once for each of `connections` connections, accepted one after another; with
    // `atOnce` each on its own thread, so that a client's connections are served side by side.
    explicit TFakeServer(TScript script, int connections = 1, bool atOnce = false);
    ~TFakeServer(); // waits for the script; the connection is closed when it returns
    int Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // The lines the client sent over all connections, once the script has ended.
    std::vector<std::string> Received();

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex m_;
    std::vector<std::string> received_;
    std::thread thread_;
};

} // namespace vr::test
