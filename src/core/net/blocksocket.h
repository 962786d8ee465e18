#pragma once
// A blocking TCP client socket with an optional TLS layer, for the mail clients.
//
// Every wait is cut into heartbeat slices: between slices the heartbeat hook runs and the stop flag is
// tested, so a worker can abort a pending read or write within one slice. Each operation leaves an error
// code (0 when it worked) and a text for it. Byte counts of every read and write go to the status hook.
// This class does the framing (lines, exact reads, gathered writes, compression); the TLS set-up and
// handshake steps live in net/tlsclient.h and the stoppable name lookup in net/nameresolver.h.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/nameresolver.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vr {

class TBlockSocket;

// Why the status hook was called; `value` carries the detail named in each comment.
enum class TSocketEvent {
    ResolvingBegin, // "host:port"
    ResolvingEnd,   // the address found
    Connect,        // "address:port" once the TCP connection stands
    TlsDone,        // protocol and cipher after a verified handshake
    ReadCount,      // number of bytes of one read, decimal
    WriteCount,     // number of bytes of one write, decimal
    Close,          // ""
    Error,          // the error text
};

using TSocketStatusHandler =
    std::function<void(TBlockSocket& sender, TSocketEvent reason, const std::string& value)>;
using TConnectedHandler = std::function<void(TBlockSocket& sender)>;
using TTrafficHandler =
    std::function<void(TBlockSocket& sender, bool writing, const char* buffer, std::size_t length)>;
using THeartbeatHandler = std::function<void(TBlockSocket& sender)>;

// Error codes beyond the system's errno values.
inline constexpr int SockErrResolve = 20001; // the host name could not be resolved
inline constexpr int SockErrClosed = 20002;  // the peer closed the connection
inline constexpr int SockErrTls = 20003;     // TLS set-up, handshake or certificate verification failed
inline constexpr int SockErrLineTooLong = 20004;
inline constexpr int SockErrNotConnected = 20005;
inline constexpr int SockErrAborted = 20006; // the stop flag ended the wait
inline constexpr int SockErrTimeout = 20007;
inline constexpr int SockErrCompress = 20008;  // the peer's compressed data could not be inflated
inline constexpr int SockErrPlainText = 20009; // the TLS handshake met a peer that speaks plain text

class TDeflateStream;

class TBlockSocket {
public:
    static constexpr std::size_t DefaultMaxLine = 32 * 1024 * 1024;

    TBlockSocket();
    ~TBlockSocket();
    TBlockSocket(const TBlockSocket&) = delete;
    TBlockSocket& operator=(const TBlockSocket&) = delete;

    // Hooks; each runs in the thread that uses the socket.
    TSocketStatusHandler OnStatus;
    TConnectedHandler OnAfterConnect;
    TTrafficHandler OnMonitor;
    THeartbeatHandler OnHeartbeat;
    // Period of the heartbeat and length of one wait slice, in ms (at least 10).
    int HeartbeatRate = 200;
    // Set from the heartbeat hook or from another thread to end any pending wait; it stays set (and
    // every later operation fails) until the owner clears it.
    std::atomic<bool> StopFlag{false};
    // Line reads end at LF and drop a CR before it; off: only CR LF ends a line.
    bool ConvertLineEnd = false;
    int ConnectTimeout = 30000; // ms, for the TCP connect and the TLS handshake
    int SendTimeout = 60000;    // ms without progress before a write fails
    // A PEM file of further trusted CAs beside the system store; empty for none.
    std::string ExtraCaFile;
    // The name lookup; empty for the system's. It runs where a stop does not wait for it.
    TResolver Resolver;

    // Kernel buffer sizes to ask for; a size is only ever raised, never lowered below what the system
    // gives (lowering it would throttle the TCP window).
    void SetSendBufferSize(int bytes) { sendBufferSize_ = bytes; }
    void SetRecvBufferSize(int bytes) { recvBufferSize_ = bytes; }

    // Resolves `host` (a stop ends the wait for the lookup at once), binds to `localIp` when not empty,
    // connects within ConnectTimeout.
    bool Connect(const std::string& host, const std::string& port, const std::string& localIp = "");
    // Runs the TLS client handshake on the open connection, verifying the chain against the system CA
    // store plus ExtraCaFile and the certificate against `host` (a name, or an IP address).
    bool StartTlsHandshake(const std::string& host);
    void CloseSocket();
    // From here on every byte both ways is raw DEFLATE (as IMAP's COMPRESS=DEFLATE asks once the server
    // accepted it): bytes read already and not taken yet are the first compressed ones. The monitor
    // hook, the read counts and the reads themselves see the plain bytes. False when zlib failed.
    bool StartDeflate();
    bool Deflating() const { return zip_ != nullptr; }
    // Bytes written but not yet sent to the peer, still in this machine's send queue; 0 when unknown.
    std::int64_t UnsentBytes() const;
    // From now on closing the connection resets it and drops what was not sent yet, instead of
    // sending it first.
    void DropUnsentOnClose();

    // Reads wait at most `timeoutMs` for each piece of progress, not for the whole line or block, so a
    // large block over a slow link succeeds as long as bytes keep coming.
    // One line without its end; '' with an error set on failure, also when the line grows past
    // `maxLength` bytes.
    std::string ReadLine(int timeoutMs, std::size_t maxLength = DefaultMaxLine);
    // Exactly `length` bytes; what arrived with an error set on failure. An announced length alone
    // allocates at most 1 MiB; the rest is allocated once that much has arrived (callers check the
    // length against their own ceiling first).
    std::string ReadExact(std::size_t length, int timeoutMs);
    // Sends all of `data`. The monitor hook sees `shown` instead when given (to keep secrets out of it).
    bool WriteText(std::string_view data);
    bool SendSecret(std::string_view data, std::string_view shown);

    // While on, sends are gathered and go out in large writes (once 256 KiB are waiting, before any
    // read, and when switched off), so that a bulk upload costs few TLS records and system calls; a send
    // of more than that goes out in 256 KiB writes straight from the caller's buffer. The monitor hook
    // still sees every send as it is made; a failed write fails the send that started it. The status
    // hook gets one byte count per write (or per piece before the write has to wait).
    bool SetWriteBatching(bool on);

    int LastError() const { return lastError_; }
    const std::string& ErrorText() const { return lastErrorDesc_; }
    bool Connected() const { return fd_ >= 0; }
    bool IsTls() const { return ssl_ != nullptr; }
    // Subject of the certificate the peer showed in the TLS handshake ("CN=host,O=owner"); '' without TLS.
    std::string PeerCertificateSubject() const;
    std::string PeerAddress() const { return remoteIp_; }
    int PeerPort() const { return remotePort_; }
    // Bytes buffered after the last line or literal read.
    std::size_t Pending() const { return rbuf_.size() - rpos_; }
    // Totals since creation; readable from any thread.
    std::int64_t BytesReceived() const { return bytesReceived_.load(); }
    std::int64_t BytesSent() const { return bytesSent_.load(); }

    // The local host name, as the mail clients greet with.
    static std::string LocalName();

private:
    bool SetError(int code, const std::string& text);
    // Keeps an error without telling the hook: a failure on one address of several.
    void NoteError(int code, const std::string& text);
    void ClearError();
    // The steps of Connect.
    bool Resolve(const std::string& host, const std::string& port, std::vector<TResolvedAddress>& addresses);
    bool OpenSocket(const TResolvedAddress& address, const std::string& localIp);
    bool BindLocal(int family, const std::string& localIp);
    bool AwaitConnected(std::int64_t deadline);
    void Connected(const std::string& ip, const std::string& port);
    bool RunHandshake(const std::string& host);
    void Status(TSocketEvent reason, const std::string& value);
    void Beat(bool force);
    // Waits until the socket is ready for `events` (poll flags) or the deadline passes.
    bool WaitFor(short events, std::int64_t deadline);
    // Reads what is there (up to `max`), waiting until the deadline; 0 with an error set on failure.
    std::size_t ReadSome(char* dst, std::size_t max, int timeoutMs);
    // ReadSome, inflated while the connection is compressed.
    std::size_t ReadPlain(char* dst, std::size_t max, int timeoutMs);
    void Received(const char* data, std::size_t length);
    bool FillBuffer(int timeoutMs);
    std::string LineTooLong(std::size_t maxLength);
    bool SendRaw(std::string_view data, std::string_view shown);
    bool WriteOut(std::string_view data);
    bool WriteWire(std::string_view data);
    bool FlushOut();
    bool TlsFail(const std::string& what, int code = SockErrTls);
    void DropConnection();

    int fd_ = -1;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::unique_ptr<TDeflateStream> zip_; // while compressed
    std::string rbuf_;                    // received, not yet taken: [rpos_, size)
    std::unique_ptr<char[]> readBlock_;
    std::unique_ptr<char[]> readWire_; // compressed bytes as read, while compressed
    std::size_t rpos_ = 0;
    bool batching_ = false;
    std::string obuf_; // gathered sends while batching
    int sendBufferSize_ = 0;
    int recvBufferSize_ = 0;
    int lastError_ = 0;
    std::string lastErrorDesc_;
    std::string failedCertSubject_; // of the certificate that failed verification in the handshake
    std::string heldTlsError_;      // OpenSSL's reason for a broken record met after good ones were taken
    std::string remoteIp_;
    int remotePort_ = 0;
    std::int64_t lastBeat_ = 0;
    std::atomic<std::int64_t> bytesReceived_{0};
    std::atomic<std::int64_t> bytesSent_{0};
};

} // namespace vr
