#pragma once
// The TLS side of a client connection, apart from the socket's framing: the verifying context shared by
// the process, the set-up of one connection for the host it must prove, one step of the handshake, and
// the words for a failure. The socket (net/blocksocket.h) waits between steps and owns the connection.
#include <csignal>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace vr {

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the peer has gone; that would end
// the program. While a guard lives, SIGPIPE is blocked for this thread and one raised meanwhile is
// taken back, so the write just fails with EPIPE.
class TSigPipeGuard {
public:
    TSigPipeGuard();
    ~TSigPipeGuard();
    TSigPipeGuard(const TSigPipeGuard&) = delete;
    TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
    sigset_t pipe_{}, old_{};
};

// A verifying client context for the system CA store plus `extraCaFile` (empty for none), with a
// reference for the caller (SSL_CTX_free gives it back); null with `why` set when it cannot be had.
// Contexts are kept for the life of the process: loading a CA bundle costs some 50 ms of CPU.
ssl_ctx_st* SharedTlsContext(const std::string& extraCaFile, std::string& why);

// A new connection over `fd` that verifies the peer's chain and that its certificate is issued for
// `host` (a name, sent as SNI, or an IP address). `failedSubject` receives the subject of the first
// certificate that fails verification and must outlive the connection. Null with `why` set on failure.
ssl_st* NewTlsConnection(ssl_ctx_st* ctx, int fd, const std::string& host, std::string* failedSubject,
                         std::string& why);

// How one call of the handshake ended.
enum class THandshakeStep {
    Done,
    WantRead,
    WantWrite,
    Cut,       // the link broke in the middle: it may pass by itself, not a refusal of TLS
    PlainText, // the peer answered in plain text: the port does not speak TLS from the start
    Failed,    // refused: verification, protocol, or anything else
};
THandshakeStep HandshakeStep(ssl_st* ssl);

// The pending OpenSSL error queue as one text, emptied.
std::string OpenSslErrors();
// "TLS <what>", the verification failure with the certificate's subject when there was one, and
// OpenSSL's reasons (else `heldErrors`, reasons noted earlier).
std::string TlsFailureText(ssl_st* ssl, const std::string& what, const std::string& failedSubject,
                           const std::string& heldErrors);
// The subject of the certificate the peer showed ("CN=host,O=owner"); '' without one.
std::string PeerSubject(ssl_st* ssl);

} // namespace vr
