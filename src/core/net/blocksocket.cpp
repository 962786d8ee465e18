#include "net/blocksocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/sockios.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "base/tdatetime.h"
#include "net/deflatestream.h"

namespace vr {

namespace {

constexpr std::size_t ReadChunk = 256 * 1024;
constexpr std::size_t BatchSize = 256 * 1024;
// What an exact read allocates before any of its data has arrived.
constexpr std::size_t FirstExactBlock = 1024 * 1024;

std::string ErrnoText(int code) {
    return std::strerror(code);
}

bool IsIpAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The pending OpenSSL error queue as one text, emptied.
std::string OpenSslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

// A certificate's subject as one line ("CN=host,O=owner").
std::string SubjectText(X509* cert) {
    if (!cert)
        return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Verification callback: keeps the subject of the first certificate that failed, so the error text
// can say which certificate the server showed. The connection's app data points at the text.
int NoteVerifyFailure(int ok, X509_STORE_CTX* store) {
    if (ok)
        return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* subject = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr;
    if (subject && subject->empty())
        *subject = SubjectText(X509_STORE_CTX_get_current_cert(store));
    return ok;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the peer has gone; that would end
// the program. While a guard lives, SIGPIPE is blocked for this thread and one raised meanwhile is
// taken back, so the write just fails with EPIPE.
class TSigPipeGuard {
public:
    TSigPipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~TSigPipeGuard() {
        if (sigismember(&old_, SIGPIPE))
            return; // blocked already by the caller; leave it as it was
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec zero{};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    TSigPipeGuard(const TSigPipeGuard&) = delete;
    TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
    sigset_t pipe_{}, old_{};
};

// The system's trusted CAs: the hashed certificate folder, looked up one certificate at a time, or the
// bundle file the environment names (or, without a folder, the default file).
bool LoadSystemCaStore(SSL_CTX* ctx) {
    const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
    const std::string dir = dirEnv ? dirEnv : X509_get_default_cert_dir();
    std::error_code ec;
    if (!std::getenv(X509_get_default_cert_file_env()) && std::filesystem::is_directory(dir, ec) &&
        !std::filesystem::is_empty(dir, ec))
        return SSL_CTX_load_verify_dir(ctx, dir.c_str()) == 1;
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

// One verifying client context per extra CA file, shared by all sockets of the process (a reference
// each): loading a CA bundle costs some 50 ms of CPU, too much to pay for every connection.
SSL_CTX* SharedClientContext(const std::string& extraCaFile, std::string& why) {
    static std::mutex lock;
    static std::map<std::string, SSL_CTX*> contexts; // kept for the life of the process
    std::lock_guard guard(lock);
    if (auto it = contexts.find(extraCaFile); it != contexts.end()) {
        SSL_CTX_up_ref(it->second);
        return it->second;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = "set-up failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read what the kernel holds in one go rather than a record header and body at a time.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, ReadChunk);
    if (!LoadSystemCaStore(ctx))
        why = "cannot load the system CA store";
    else if (!extraCaFile.empty() && SSL_CTX_load_verify_locations(ctx, extraCaFile.c_str(), nullptr) != 1)
        why = "cannot load the CA file " + extraCaFile;
    if (!why.empty()) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    contexts[extraCaFile] = ctx;
    SSL_CTX_up_ref(ctx);
    return ctx;
}

} // namespace

TBlockSocket::TBlockSocket() = default;

TBlockSocket::~TBlockSocket() {
    // The hooks may point at objects that are already gone.
    OnStatus = nullptr;
    OnAfterConnect = nullptr;
    OnMonitor = nullptr;
    OnHeartbeat = nullptr;
    CloseSocket();
    if (ctx_)
        SSL_CTX_free(ctx_);
}

std::string TBlockSocket::PeerCertificateSubject() const {
    return ssl_ ? SubjectText(SSL_get0_peer_certificate(ssl_)) : std::string();
}

std::string TBlockSocket::LocalName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
        return "localhost";
    return buf;
}

void TBlockSocket::Status(TSocketEvent reason, const std::string& value) {
    if (OnStatus)
        OnStatus(*this, reason, value);
}

bool TBlockSocket::SetError(int code, const std::string& text) {
    lastError_ = code;
    lastErrorDesc_ = text;
    Status(TSocketEvent::Error, text);
    return false;
}

void TBlockSocket::ClearError() {
    lastError_ = 0;
    lastErrorDesc_.clear();
}

void TBlockSocket::Beat(bool force) {
    const std::int64_t now = TickCountMs();
    if (!force && now - lastBeat_ < std::max(HeartbeatRate, 10))
        return;
    lastBeat_ = now;
    if (OnHeartbeat)
        OnHeartbeat(*this);
}

bool TBlockSocket::WaitFor(short events, std::int64_t deadline) {
    const int slice = std::max(HeartbeatRate, 10);
    for (;;) {
        if (StopFlag)
            return SetError(SockErrAborted, "Operation aborted by the stop flag");
        const std::int64_t left = deadline - TickCountMs();
        if (left <= 0)
            return SetError(SockErrTimeout, "Connection timed out");
        pollfd p{fd_, events, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, slice)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return SetError(errno, ErrnoText(errno));
        if (r == 0)
            Beat(true);
    }
}

bool TBlockSocket::Connect(const std::string& host, const std::string& port, const std::string& localIp) {
    CloseSocket();
    ClearError();
    Status(TSocketEvent::ResolvingBegin, host + ":" + port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); r != 0 || !found)
        return SetError(SockErrResolve, "Cannot resolve " + host + ": " + gai_strerror(r));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);

    // A failure on one address of several is only noted: the hook hears of it when no address works.
    auto note = [this](int code, const std::string& text) {
        lastError_ = code;
        lastErrorDesc_ = text;
    };
    const std::int64_t deadline = TickCountMs() + ConnectTimeout;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char ip[INET6_ADDRSTRLEN] = {};
        const void* raw =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        inet_ntop(a->ai_family, raw, ip, sizeof ip);
        Status(TSocketEvent::ResolvingEnd, ip);
        fd_ = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            note(errno, ErrnoText(errno));
            continue;
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (auto [opt, want] :
             {std::pair{SO_SNDBUF, sendBufferSize_}, std::pair{SO_RCVBUF, recvBufferSize_}}) {
            int have = 0;
            socklen_t len = sizeof have;
            if (want > 0 && getsockopt(fd_, SOL_SOCKET, opt, &have, &len) == 0 && have < want)
                setsockopt(fd_, SOL_SOCKET, opt, &want, sizeof want);
        }
        if (!localIp.empty()) {
            addrinfo* local = nullptr;
            addrinfo lh{};
            lh.ai_family = a->ai_family;
            lh.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
            if (getaddrinfo(localIp.c_str(), "0", &lh, &local) != 0 || !local) {
                CloseSocket();
                note(SockErrResolve, "Cannot use the local address " + localIp);
                continue;
            }
            const int r = bind(fd_, local->ai_addr, local->ai_addrlen);
            freeaddrinfo(local);
            if (r != 0) {
                note(errno, ErrnoText(errno));
                CloseSocket();
                continue;
            }
        }
        if (connect(fd_, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            note(errno, ErrnoText(errno));
            CloseSocket();
            continue;
        }
        // The first TLS connection of the process loads the CA store, tens of milliseconds of work that
        // can pass while the TCP handshake is on its way instead of after it.
        if (!ctx_) {
            std::string why;
            ctx_ = SharedClientContext(ExtraCaFile, why);
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (!WaitFor(POLLOUT, deadline) || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0) {
            if (err != 0)
                note(err, ErrnoText(err));
            CloseSocket();
            if (lastError_ == SockErrAborted || lastError_ == SockErrTimeout)
                return false;
            continue;
        }
        ClearError();
        remoteIp_ = ip;
        remotePort_ = std::atoi(port.c_str());
        Status(TSocketEvent::Connect, remoteIp_ + ":" + port);
        if (OnAfterConnect)
            OnAfterConnect(*this);
        return true;
    }
    return SetError(lastError_ != 0 ? lastError_ : SockErrNotConnected,
                    lastErrorDesc_.empty() ? "Cannot connect to " + host : lastErrorDesc_);
}

bool TBlockSocket::TlsFail(const std::string& what, int code) {
    std::string text = "TLS " + what;
    if (ssl_) {
        const long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) {
            text += ": certificate verification failed: " + std::string(X509_verify_cert_error_string(v));
            if (!failedCertSubject_.empty())
                text += " (certificate subject: " + failedCertSubject_ + ")";
        }
    }
    std::string more = OpenSslErrors();
    if (more.empty())
        more = std::move(heldTlsError_);
    heldTlsError_.clear();
    if (!more.empty())
        text += " (" + more + ")";
    DropConnection();
    return SetError(code, text);
}

void TBlockSocket::DropConnection() {
    // After a TLS failure the stream is in an unknown state: no close_notify, no reuse as plain text.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    CloseSocket();
}

bool TBlockSocket::StartTlsHandshake(const std::string& host) {
    ClearError();
    if (fd_ < 0)
        return SetError(SockErrNotConnected, "Not connected");
    if (ssl_)
        return SetError(SockErrTls, "TLS is already active");
    // Bytes that arrived before the handshake would otherwise be taken as protected data.
    if (Pending() > 0)
        return SetError(SockErrTls, "TLS refused: the server sent data before the handshake");
    ERR_clear_error();
    if (ctx_)
        SSL_CTX_free(ctx_);
    std::string why;
    ctx_ = SharedClientContext(ExtraCaFile, why);
    if (!ctx_)
        return TlsFail(why);
    ssl_ = SSL_new(ctx_);
    if (!ssl_)
        return TlsFail("set-up failed");
    SSL_set_fd(ssl_, fd_);
    failedCertSubject_.clear();
    heldTlsError_.clear();
    SSL_set_app_data(ssl_, &failedCertSubject_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, NoteVerifyFailure);
    if (IsIpAddress(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
            return TlsFail("cannot check the address " + host);
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1)
            return TlsFail("cannot check the host name " + host);
    }
    const std::int64_t deadline = TickCountMs() + ConnectTimeout;
    TSigPipeGuard guard;
    for (;;) {
        const int r = SSL_connect(ssl_);
        if (r == 1)
            break;
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                DropConnection();
                return false;
            }
            continue;
        }
        // A link cut in the middle of the handshake is a broken connection, not a refusal of TLS: it may
        // pass by itself, so it must not count as a server that cannot speak TLS.
        const bool cut =
            e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ||
            (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        return TlsFail("handshake with " + host + " failed",
                       cut && SSL_get_verify_result(ssl_) == X509_V_OK ? SockErrClosed : SockErrTls);
    }
    Status(TSocketEvent::TlsDone, std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_));
    return true;
}

std::int64_t TBlockSocket::UnsentBytes() const {
    int unsent = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0)
        return 0;
    return unsent;
}

void TBlockSocket::DropUnsentOnClose() {
    const linger reset{1, 0};
    if (fd_ >= 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void TBlockSocket::CloseSocket() {
    if (ssl_) {
        TSigPipeGuard guard;
        SSL_shutdown(ssl_); // one try, without waiting for the peer's answer
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        Status(TSocketEvent::Close, "");
    }
    rbuf_.clear();
    rpos_ = 0;
    obuf_.clear();
    batching_ = false;
    zip_.reset();
}

bool TBlockSocket::StartDeflate() {
    ClearError();
    if (fd_ < 0)
        return SetError(SockErrNotConnected, "Not connected");
    if (zip_)
        return true;
    if (!obuf_.empty() && !FlushOut())
        return false;
    auto zip = std::make_unique<TDeflateStream>();
    if (!zip->Ready())
        return SetError(SockErrCompress, "Compression could not be set up");
    zip->Feed(std::string_view(rbuf_).substr(rpos_));
    rbuf_.clear();
    rpos_ = 0;
    zip_ = std::move(zip);
    return true;
}

void TBlockSocket::Received(const char* data, std::size_t length) {
    if (OnMonitor)
        OnMonitor(*this, false, data, length);
    Status(TSocketEvent::ReadCount, std::to_string(length));
}

std::size_t TBlockSocket::ReadPlain(char* dst, std::size_t max, int timeoutMs) {
    if (!zip_)
        return ReadSome(dst, max, timeoutMs);
    if (!readWire_)
        readWire_ = std::make_unique_for_overwrite<char[]>(ReadChunk);
    for (;;) {
        const std::ptrdiff_t got = zip_->Unpack(dst, max);
        if (got < 0) {
            SetError(SockErrCompress, "The server's compressed data could not be read");
            return 0;
        }
        if (got > 0) {
            Received(dst, static_cast<std::size_t>(got));
            return static_cast<std::size_t>(got);
        }
        const std::size_t wire = ReadSome(readWire_.get(), ReadChunk, timeoutMs);
        if (wire == 0)
            return 0;
        zip_->Feed(std::string_view(readWire_.get(), wire));
    }
}

std::size_t TBlockSocket::ReadSome(char* dst, std::size_t max, int timeoutMs) {
    const std::int64_t deadline = TickCountMs() + timeoutMs;
    if (fd_ < 0) {
        SetError(SockErrNotConnected, "Not connected");
        return 0;
    }
    // A TLS 1.3 read may answer the server. One guard for the whole call: a read that must wait costs
    // two reads, and each guard three system calls.
    std::optional<TSigPipeGuard> guard;
    if (ssl_)
        guard.emplace();
    for (;;) {
        if (StopFlag) {
            SetError(SockErrAborted, "Operation aborted by the stop flag");
            return 0;
        }
        Beat(false);
        std::size_t got = 0;
        short wait = POLLIN;
        if (ssl_) {
            ERR_clear_error();
            if (SSL_read_ex(ssl_, dst, max, &got) == 1) {
                // A server may send records of a few kilobytes: take every whole record OpenSSL already
                // holds in this call, so that the work around a read is paid once per read of the
                // kernel and not once per record. A short read here only ends the batch; an error
                // shows again at the next call.
                std::size_t more = 0;
                while (got < max && SSL_has_pending(ssl_) == 1) {
                    if (SSL_read_ex(ssl_, dst + got, max - got, &more) != 1) {
                        // The bytes taken go out first; the next call fails, and its error text then
                        // says what OpenSSL said now.
                        const int e = SSL_get_error(ssl_, 0);
                        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                            heldTlsError_ = OpenSslErrors();
                        break;
                    }
                    got += more;
                }
                ERR_clear_error();
            } else {
                const int e = SSL_get_error(ssl_, 0);
                if (!heldTlsError_.empty()) {
                    // The call before met a broken record: that is the reason, whatever this one says.
                    TlsFail("read failed", heldTlsError_.find("unexpected eof") != std::string::npos
                                               ? SockErrClosed
                                               : SockErrTls);
                    return 0;
                }
                if (e == SSL_ERROR_ZERO_RETURN) {
                    SetError(SockErrClosed, "Connection closed by the server");
                    return 0;
                }
                if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                    SetError(SockErrClosed, "Connection closed by the server");
                    return 0;
                }
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    // A peer gone without a close_notify is a cut link, which may pass by itself.
                    TlsFail("read failed",
                            ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                                ? SockErrClosed
                                : SockErrTls);
                    return 0;
                }
                wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
        } else {
            const ssize_t r = ::recv(fd_, dst, max, 0);
            if (r > 0) {
                got = static_cast<std::size_t>(r);
            } else if (r == 0) {
                SetError(SockErrClosed, "Connection closed by the server");
                return 0;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                SetError(errno, ErrnoText(errno));
                return 0;
            }
        }
        if (got > 0) {
            bytesReceived_ += static_cast<std::int64_t>(got);
            // Compressed bytes are reported once inflated.
            if (!zip_)
                Received(dst, got);
            return got;
        }
        if (!WaitFor(wait, deadline))
            return 0;
    }
}

bool TBlockSocket::FillBuffer(int timeoutMs) {
    if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
    } else if (rpos_ > ReadChunk) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
    }
    // Read into a block of its own: growing rbuf_ by a chunk first would zero 256 KiB for every read,
    // however few bytes it brings.
    if (!readBlock_)
        readBlock_ = std::make_unique_for_overwrite<char[]>(ReadChunk);
    const std::size_t got = ReadPlain(readBlock_.get(), ReadChunk, timeoutMs);
    rbuf_.append(readBlock_.get(), got);
    return got > 0;
}

std::string TBlockSocket::LineTooLong(std::size_t maxLength) {
    SetError(SockErrLineTooLong,
             "The server sent a line longer than " + std::to_string(maxLength) + " bytes");
    return {};
}

std::string TBlockSocket::ReadLine(int timeoutMs, std::size_t maxLength) {
    ClearError();
    if (!obuf_.empty() && !FlushOut())
        return {};
    std::size_t scanned = rpos_;
    for (;;) {
        const char* base = rbuf_.data();
        const void* nl =
            scanned < rbuf_.size() ? std::memchr(base + scanned, '\n', rbuf_.size() - scanned) : nullptr;
        while (nl) {
            const std::size_t at = static_cast<const char*>(nl) - base;
            const bool crBefore = at > rpos_ && base[at - 1] == '\r';
            if (ConvertLineEnd || crBefore) {
                if (at - rpos_ - (crBefore ? 1 : 0) > maxLength)
                    return LineTooLong(maxLength);
                std::string line(base + rpos_, at - rpos_ - (crBefore ? 1 : 0));
                rpos_ = at + 1;
                return line;
            }
            // Without conversion a bare LF belongs to the line.
            scanned = at + 1;
            nl = scanned < rbuf_.size() ? std::memchr(base + scanned, '\n', rbuf_.size() - scanned) : nullptr;
        }
        scanned = rbuf_.size();
        if (scanned - rpos_ > maxLength)
            return LineTooLong(maxLength);
        const std::size_t offset = scanned - rpos_;
        if (!FillBuffer(timeoutMs))
            return {};
        scanned = rpos_ + offset; // the buffer may have moved its start
    }
}

std::string TBlockSocket::ReadExact(std::size_t length, int timeoutMs) {
    ClearError();
    if (!obuf_.empty() && !FlushOut())
        return {};
    std::string out;
    out.reserve(std::min(length, FirstExactBlock));
    const std::size_t have = std::min(length, Pending());
    out.assign(rbuf_, rpos_, have);
    rpos_ += have;
    // The rest goes straight into the result.
    std::size_t done = have;
    while (done < length) {
        // Once a first block has really arrived, the rest of the announced length is taken in one
        // allocation (growing step by step costs several times the CPU of a large fetch); a size that
        // no data backs never allocates more than the first block.
        if (done >= FirstExactBlock && out.capacity() < length)
            out.reserve(length);
        const std::size_t target = std::min(length, std::max(out.capacity(), done + 4 * ReadChunk));
        out.resize(target);
        while (done < target) {
            const std::size_t got = ReadPlain(out.data() + done, target - done, timeoutMs);
            if (got == 0) {
                out.resize(done);
                return out;
            }
            done += got;
        }
    }
    return out;
}

bool TBlockSocket::WriteText(std::string_view data) {
    return SendRaw(data, data);
}

bool TBlockSocket::SendSecret(std::string_view data, std::string_view shown) {
    return SendRaw(data, shown);
}

bool TBlockSocket::SendRaw(std::string_view data, std::string_view shown) {
    ClearError();
    if (fd_ < 0)
        return SetError(SockErrNotConnected, "Not connected");
    if (OnMonitor)
        OnMonitor(*this, true, shown.data(), shown.size());
    if (!batching_)
        return WriteOut(data);
    if (obuf_.size() + data.size() < BatchSize) {
        obuf_.append(data);
        return true;
    }
    // A large send tops up what is gathered and goes out in slices straight from the caller's buffer:
    // a whole mail is never copied, and every write is still one large one.
    if (!obuf_.empty()) {
        const std::size_t take = BatchSize - obuf_.size();
        obuf_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (!FlushOut())
            return false;
    }
    for (; data.size() >= BatchSize; data.remove_prefix(BatchSize))
        if (!WriteOut(data.substr(0, BatchSize)))
            return false;
    obuf_.append(data);
    return true;
}

bool TBlockSocket::FlushOut() {
    if (obuf_.empty())
        return true;
    const bool ok = WriteOut(obuf_);
    obuf_.clear();
    return ok;
}

bool TBlockSocket::SetWriteBatching(bool on) {
    batching_ = on;
    return on || FlushOut();
}

bool TBlockSocket::WriteOut(std::string_view data) {
    if (!zip_)
        return WriteWire(data);
    std::string packed;
    if (!zip_->Pack(data, packed))
        return SetError(SockErrCompress, "Compression failed");
    return WriteWire(packed);
}

bool TBlockSocket::WriteWire(std::string_view data) {
    TSigPipeGuard guard;
    std::int64_t deadline = TickCountMs() + SendTimeout;
    std::size_t done = 0;
    // One count per write of the caller, or per piece before a wait: TLS hands over one record at a
    // time, and a report per 16 KiB record would cost more than the record.
    std::size_t unreported = 0;
    auto report = [&] {
        if (unreported > 0)
            Status(TSocketEvent::WriteCount, std::to_string(std::exchange(unreported, 0)));
    };
    while (done < data.size()) {
        if (StopFlag)
            return SetError(SockErrAborted, "Operation aborted by the stop flag");
        Beat(false);
        std::size_t put = 0;
        short wait = POLLOUT;
        if (ssl_) {
            ERR_clear_error();
            if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &put) != 1) {
                const int e = SSL_get_error(ssl_, 0);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return TlsFail("write failed");
                wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            }
        } else {
            const ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (r >= 0)
                put = static_cast<std::size_t>(r);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return SetError(errno, ErrnoText(errno));
        }
        if (put > 0) {
            done += put;
            bytesSent_ += static_cast<std::int64_t>(put);
            unreported += put;
            deadline = TickCountMs() + SendTimeout;
            continue;
        }
        report();
        if (!WaitFor(wait, deadline))
            return false;
    }
    report();
    return true;
}

} // namespace vr
