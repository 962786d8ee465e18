/*
 * Gives tests a scripted TCP server on a loopback port, with TLS when the script asks for it. A
 * background thread accepts the clients and hands each to the script as a connection object, one
 * after another or each on its own thread. When a script returns, its socket is closed and the
 * lines it read join a shared list. Asking for that list first waits for the background thread, so
 * it is complete.
 */
#include "fakeserver.h"

#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vr::test {

namespace {

// The test certificate and its key, for the life of the program.
struct TTestCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string caFile;

    TTestCert() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (!key || !cert)
            throw std::runtime_error("fake server: cannot make a key");
        // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago, so a small clock difference does no harm.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Vostrel test server"), -1, -1, 0);
        // Issuer and subject are the same: the certificate signs itself, so the file written below
        // can serve clients as their CA.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // X509_add_ext stores a copy, so the original is freed here.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Must follow all other changes, since the signature covers the whole content.
        X509_sign(cert, key, EVP_sha256());
        char path[] = "/tmp/vostrel-test-ca-XXXXXX";
        // mkstemp replaces the X's in place, so path afterwards holds the real file name.
        const int fd = mkstemp(path);
        FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!f || PEM_write_X509(f, cert) != 1)
            throw std::runtime_error("fake server: cannot write the CA file");
        // Closing flushes the text, so the file is complete before its name is given out.
        fclose(f);
        caFile = path;
    }
    ~TTestCert() {
        ::unlink(caFile.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Made on first use and shared by all fake servers; the destructor removes the CA file when the
// program ends.
TTestCert& TestCert() {
    static TTestCert cert;
    return cert;
}

} // namespace

const std::string& TestCaFile() {
    return TestCert().caFile;
}

TFakeConnection::~TFakeConnection() {
    if (ssl_)
        SSL_free(ssl_);
}

bool TFakeConnection::StartTls() {
    // A write to a client that has gone must not end the test program; this thread serves only the
    // fake server's connections, so SIGPIPE is simply held back here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), TestCert().cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), TestCert().key) != 1)
        return false;
    // The session holds its own reference to the context, so ctx may be released on return.
    ssl_ = SSL_new(ctx.get());
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        // Marks the connection as ended, so that ReadUntil does not wait for lines after a failed
        // handshake.
        closed_ = true;
        return false;
    }
    return true;
}

// Returns the number of bytes read; zero or less means the client closed, an error occurred or
// nothing came for five seconds.
long TFakeConnection::ReadSome(char* buf, std::size_t size) {
    pollfd p{fd_, POLLIN, 0};
    if (ssl_) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll would
        // wait for them in vain.
        if (SSL_pending(ssl_) == 0 && poll(&p, 1, 5000) <= 0)
            return 0;
        const int n = SSL_read(ssl_, buf, static_cast<int>(size));
        return n > 0 ? n : 0;
    }
    return poll(&p, 1, 5000) > 0 ? ::recv(fd_, buf, size, 0) : 0;
}

void TFakeConnection::Send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // One call may take only part of the text, hence the loop. The plain socket suppresses
        // SIGPIPE by flag, while the TLS path relies on the signal mask set in StartTls.
        const long n = ssl_ ? SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done))
                            : ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Writes straight to the socket, past TLS even when it is running.
void TFakeConnection::SendRaw(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string TFakeConnection::ReadLine() {
    for (;;) {
        // One read can bring several lines: after "a" and "b" arrive together, the second call
        // finds "b" in the buffer without touching the socket.
        if (auto nl = buf_.find("\r\n"); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            lines.push_back(line);
            return line;
        }
        char chunk[65536];
        const long n = ReadSome(chunk, sizeof chunk);
        if (n <= 0) {
            // An empty result can also be an empty line; closed_ tells the two apart.
            closed_ = true;
            return {};
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Gives out what ReadLine read beyond its line before reading anew, so no bytes are lost. Bytes
// taken this way are not recorded in lines.
std::string TFakeConnection::ReadBytes() {
    if (buf_.empty()) {
        char chunk[65536];
        const long n = ReadSome(chunk, sizeof chunk);
        if (n <= 0) {
            closed_ = true;
            return {};
        }
        return std::string(chunk, static_cast<std::size_t>(n));
    }
    return std::exchange(buf_, std::string());
}

std::vector<std::string> TFakeConnection::ReadUntil(const std::string& endLine) {
    std::vector<std::string> out;
    // Also stops when the client has gone; the last entry is then empty instead of the end line.
    while (!closed_) {
        out.push_back(ReadLine());
        if (out.back() == endLine)
            break;
    }
    return out;
}

TFakeServer::TFakeServer(TScript script, int connections, bool atOnce) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one, and getsockname below reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, atOnce ? 16 : 1) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake server: cannot listen");
    port_ = ntohs(a.sin_port);
    // Started only after listen has succeeded, so clients can connect as soon as the constructor
    // returns.
    thread_ = std::thread([this, connections, atOnce, script = std::move(script)] {
        const auto serve = [this, &script](int fd) {
            TFakeConnection c(fd);
            script(c);
            ::close(fd);
            // Scripts may finish at the same time on several threads. Each one's lines are added
            // as a block, in the order in which the scripts end.
            std::lock_guard lock(m_);
            received_.insert(received_.end(), c.lines.begin(), c.lines.end());
        };
        std::vector<std::thread> side;
        for (int i = 0; i < connections; ++i) {
            pollfd p{listenFd_, POLLIN, 0};
            // Ten seconds without a new client end the serving, even if fewer came than were
            // announced.
            if (poll(&p, 1, 10000) <= 0)
                break;
            const int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0)
                break;
            if (atOnce)
                side.emplace_back(serve, fd);
            else
                serve(fd);
        }
        // These threads use the script and serve, which live in this function, so it must not
        // return before they are done.
        for (std::thread& t : side)
            t.join();
    });
}

TFakeServer::~TFakeServer() {
    ::shutdown(listenFd_, SHUT_RDWR); // wakes a script still waiting for its client
    // Received may have joined the thread already, and a second join would throw.
    if (thread_.joinable())
        thread_.join();
    ::close(listenFd_);
}

std::vector<std::string> TFakeServer::Received() {
    // Waits until all announced connections were served or the wait for a client ran out. Call it
    // when the clients are finished, as no more are accepted afterwards.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(m_);
    return received_;
}

} // namespace vr::test
