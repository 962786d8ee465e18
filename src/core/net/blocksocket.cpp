#include "net/blocksocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "base/tdatetime.h"
#include "net/deflatestream.h"
#include "net/tlsclient.h"

namespace vr {

namespace {

constexpr std::size_t ReadChunk = 256 * 1024;
constexpr std::size_t BatchSize = 256 * 1024;
// What an exact read allocates before any of its data has arrived.
constexpr std::size_t FirstExactBlock = 1024 * 1024;

std::string ErrnoText(int code) {
    return std::strerror(code);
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
    return PeerSubject(ssl_);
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
    std::vector<TResolvedAddress> addresses;
    if (!Resolve(host, port, addresses))
        return false;
    // The first TLS connection of the process loads the CA store, tens of milliseconds of work that can
    // pass while the TCP handshake is on its way instead of after it.
    if (!ctx_) {
        std::string why;
        ctx_ = SharedTlsContext(ExtraCaFile, why);
    }
    const std::int64_t deadline = TickCountMs() + ConnectTimeout;
    for (const TResolvedAddress& address : addresses) {
        Status(TSocketEvent::ResolvingEnd, address.ip);
        // A failure on one address of several is only noted: the hook hears of it when none works.
        if (!OpenSocket(address, localIp) || !AwaitConnected(deadline)) {
            CloseSocket();
            // Told to the hook already by the wait.
            if (lastError_ == SockErrAborted || lastError_ == SockErrTimeout)
                return false;
            continue;
        }
        Connected(address.ip, port);
        return true;
    }
    return SetError(lastError_ != 0 ? lastError_ : SockErrNotConnected,
                    lastErrorDesc_.empty() ? "Cannot connect to " + host : lastErrorDesc_);
}

bool TBlockSocket::Resolve(const std::string& host, const std::string& port,
                           std::vector<TResolvedAddress>& addresses) {
    Status(TSocketEvent::ResolvingBegin, host + ":" + port);
    std::string why;
    const int slice = std::max(HeartbeatRate, 10);
    const auto between = [this] {
        Beat(true);
        return !StopFlag;
    };
    switch (ResolveStoppable(Resolver ? Resolver : TResolver(SystemResolve), host, port, slice,
                             ConnectTimeout, between, addresses, why)) {
    case TResolveEnd::Found:
        return true;
    case TResolveEnd::Stopped:
        return SetError(SockErrAborted, "Operation aborted by the stop flag");
    case TResolveEnd::TimedOut:
        return SetError(SockErrResolve, "Cannot resolve " + host + ": no answer in time");
    case TResolveEnd::Failed:
        break;
    }
    return SetError(SockErrResolve, "Cannot resolve " + host + ": " + why);
}

void TBlockSocket::NoteError(int code, const std::string& text) {
    lastError_ = code;
    lastErrorDesc_ = text;
}

bool TBlockSocket::OpenSocket(const TResolvedAddress& address, const std::string& localIp) {
    fd_ = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        NoteError(errno, ErrnoText(errno));
        return false;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (auto [opt, want] : {std::pair{SO_SNDBUF, sendBufferSize_}, std::pair{SO_RCVBUF, recvBufferSize_}}) {
        int have = 0;
        socklen_t len = sizeof have;
        if (want > 0 && getsockopt(fd_, SOL_SOCKET, opt, &have, &len) == 0 && have < want)
            setsockopt(fd_, SOL_SOCKET, opt, &want, sizeof want);
    }
    if (!localIp.empty() && !BindLocal(address.family, localIp))
        return false;
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 &&
        errno != EINPROGRESS) {
        NoteError(errno, ErrnoText(errno));
        return false;
    }
    return true;
}

bool TBlockSocket::BindLocal(int family, const std::string& localIp) {
    addrinfo* local = nullptr;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    if (getaddrinfo(localIp.c_str(), "0", &hints, &local) != 0 || !local) {
        NoteError(SockErrResolve, "Cannot use the local address " + localIp);
        return false;
    }
    const int r = bind(fd_, local->ai_addr, local->ai_addrlen);
    freeaddrinfo(local);
    if (r != 0) {
        NoteError(errno, ErrnoText(errno));
        return false;
    }
    return true;
}

bool TBlockSocket::AwaitConnected(std::int64_t deadline) {
    int err = 0;
    socklen_t len = sizeof err;
    if (!WaitFor(POLLOUT, deadline))
        return false;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        NoteError(err != 0 ? err : errno, ErrnoText(err != 0 ? err : errno));
        return false;
    }
    return true;
}

void TBlockSocket::Connected(const std::string& ip, const std::string& port) {
    ClearError();
    remoteIp_ = ip;
    remotePort_ = std::atoi(port.c_str());
    Status(TSocketEvent::Connect, remoteIp_ + ":" + port);
    if (OnAfterConnect)
        OnAfterConnect(*this);
}

bool TBlockSocket::TlsFail(const std::string& what, int code) {
    std::string text = TlsFailureText(ssl_, what, failedCertSubject_, heldTlsError_);
    heldTlsError_.clear();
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
    ctx_ = SharedTlsContext(ExtraCaFile, why);
    if (!ctx_)
        return TlsFail(why);
    failedCertSubject_.clear();
    heldTlsError_.clear();
    ssl_ = NewTlsConnection(ctx_, fd_, host, &failedCertSubject_, why);
    if (!ssl_)
        return TlsFail(why);
    return RunHandshake(host);
}

bool TBlockSocket::RunHandshake(const std::string& host) {
    const std::int64_t deadline = TickCountMs() + ConnectTimeout;
    TSigPipeGuard guard;
    for (;;) {
        switch (HandshakeStep(ssl_)) {
        case THandshakeStep::Done:
            Status(TSocketEvent::TlsDone,
                   std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_));
            return true;
        case THandshakeStep::WantRead:
        case THandshakeStep::WantWrite: {
            const short wait = SSL_want_read(ssl_) ? POLLIN : POLLOUT;
            if (!WaitFor(wait, deadline)) {
                DropConnection();
                return false;
            }
            continue;
        }
        case THandshakeStep::PlainText:
            ERR_clear_error();
            return TlsFail("handshake with " + host + " failed: the server answered in plain text, not TLS",
                           SockErrPlainText);
        case THandshakeStep::Cut:
            // A link cut in the middle may pass by itself: it must not count as a refusal of TLS.
            return TlsFail("handshake with " + host + " failed", SockErrClosed);
        case THandshakeStep::Failed:
            return TlsFail("handshake with " + host + " failed");
        }
    }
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
