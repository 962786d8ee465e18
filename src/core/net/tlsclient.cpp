/*
 * Sets up and drives OpenSSL for client connections that check the server's certificate. A caller
 * takes a context from SharedTlsContext(), builds a connection with NewTlsConnection() and repeats
 * HandshakeStep() until it returns something other than a wish to read or write. The verification
 * callback notes the failing certificate's subject in the caller's string, which can then be
 * passed to TlsFailureText(). OpenSSL's error queue belongs to the thread, so a step and the
 * reading of its errors must happen on the same one.
 */
#include "net/tlsclient.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

namespace vr {

namespace {

// What OpenSSL reads at once: what the kernel holds rather than a record header and body at a time.
constexpr long ReadAheadBytes = 256 * 1024;

// Decides how the peer is checked: by address or by name. The buffer has the size of an IPv6
// address and so holds an IPv4 one too.
bool IsIpAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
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
    // `data` points into the memory BIO, which is freed on return, so the text is copied out here.
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Verification callback: keeps the subject of the first certificate that failed, so the error text
// can say which certificate the server showed. The connection's app data points at the text.
int NoteVerifyFailure(int ok, X509_STORE_CTX* store) {
    // The verdict is passed on unchanged in both cases; returning 1 for a failure would make
    // OpenSSL accept the certificate.
    if (ok)
        return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* subject = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr;
    if (subject && subject->empty())
        *subject = SubjectText(X509_STORE_CTX_get_current_cert(store));
    return ok;
}

// The system's trusted CAs: the hashed certificate folder, looked up one certificate at a time, or the
// bundle file the environment names (or, without a folder, the default file).
bool LoadSystemCaStore(SSL_CTX* ctx) {
    const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
    const std::string dir = dirEnv ? dirEnv : X509_get_default_cert_dir();
    std::error_code ec;
    // A variable that lists several folders is not a directory by itself, so it goes to the
    // default paths below, where OpenSSL reads the variable and splits the list.
    if (!std::getenv(X509_get_default_cert_file_env()) && std::filesystem::is_directory(dir, ec) &&
        !std::filesystem::is_empty(dir, ec))
        return SSL_CTX_load_verify_dir(ctx, dir.c_str()) == 1;
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

SSL_CTX* NewClientContext(const std::string& extraCaFile, std::string& why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = "set-up failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // SSL_write may then report fewer bytes than it was given, and a repeated write may come from
    // another address. Without the second mode, a retry from a moved buffer fails.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL may now hold bytes that the socket no longer shows as readable, so a reader has to
    // ask OpenSSL for them before it waits on the descriptor.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, ReadAheadBytes);
    if (!LoadSystemCaStore(ctx))
        why = "cannot load the system CA store";
    else if (!extraCaFile.empty() && SSL_CTX_load_verify_locations(ctx, extraCaFile.c_str(), nullptr) != 1)
        why = "cannot load the CA file " + extraCaFile;
    // `why` also serves as the mark of failure here, so it has to be empty on entry.
    if (!why.empty()) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

// The mask belongs to the thread, so a guard must end on the thread that made it. Guards may nest:
// the inner one finds SIGPIPE blocked already and leaves both the mask and a pending signal to the
// outer one.
TSigPipeGuard::TSigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

TSigPipeGuard::~TSigPipeGuard() {
    if (sigismember(&old_, SIGPIPE))
        return; // blocked already by the caller; leave it as it was
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec zero{};
        // The pending signal is taken before the old mask returns, since unblocking would deliver
        // it. The zero time-out keeps this from waiting.
        sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

ssl_ctx_st* SharedTlsContext(const std::string& extraCaFile, std::string& why) {
    static std::mutex lock;
    static std::map<std::string, SSL_CTX*> contexts; // one reference each, kept for the process
    // Held while a context is loaded too, so threads that ask for the same file at once load it
    // only once. A failed load is not stored and the next call tries again. The key is the path
    // alone: a file changed later is not read again.
    std::lock_guard guard(lock);
    auto it = contexts.find(extraCaFile);
    if (it == contexts.end()) {
        SSL_CTX* ctx = NewClientContext(extraCaFile, why);
        if (!ctx)
            return nullptr;
        it = contexts.emplace(extraCaFile, ctx).first;
    }
    // The map keeps its own reference, so the caller's SSL_CTX_free cannot destroy a context that
    // others will ask for; after the first call the context has two.
    SSL_CTX_up_ref(it->second);
    return it->second;
}

ssl_st* NewTlsConnection(ssl_ctx_st* ctx, int fd, const std::string& host, std::string* failedSubject,
                         std::string& why) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
    // The early returns below free the connection but leave `fd` open, as SSL_set_fd does not hand
    // over its closing.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        why = "set-up failed";
        return nullptr;
    }
    SSL_set_app_data(ssl.get(), failedSubject);
    // Replaces the context's setting, which has no callback; the app data it needs is set just
    // before.
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, NoteVerifyFailure);
    if (IsIpAddress(host)) {
        // Compares with the IP addresses in the certificate. No SNI is sent on this path, because
        // SNI carries host names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
            why = "cannot check the address " + host;
            return nullptr;
        }
    } else {
        // A wildcard must be a whole label: "*.example.org" can match, "w*.example.org" cannot.
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
            SSL_set1_host(ssl.get(), host.c_str()) != 1) {
            why = "cannot check the host name " + host;
            return nullptr;
        }
    }
    return ssl.release();
}

THandshakeStep HandshakeStep(ssl_st* ssl) {
    const int r = SSL_connect(ssl);
    if (r == 1)
        return THandshakeStep::Done;
    // Must directly follow SSL_connect on this thread, as it also looks at the error queue.
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ)
        return THandshakeStep::WantRead;
    if (e == SSL_ERROR_WANT_WRITE)
        return THandshakeStep::WantWrite;
    // Only peeks, so the reason stays queued for TlsFailureText(). In a greeting that starts with
    // "* OK", the second and third bytes, 0x20 and 0x4F, stand where a record has its version, and
    // TLS has 3 as the first of them.
    const int reason = ERR_GET_REASON(ERR_peek_error());
    // What a text greeting ("* OK", "220 ...") reads as when taken for a record header.
    if (e == SSL_ERROR_SSL &&
        (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_HTTP_REQUEST))
        return THandshakeStep::PlainText;
    const bool cut = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ||
                     (e == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    // A link that closes after a certificate was rejected counts as Failed, not as Cut. Before any
    // certificate has come the result is still X509_V_OK, so an early break is a Cut.
    return cut && SSL_get_verify_result(ssl) == X509_V_OK ? THandshakeStep::Cut : THandshakeStep::Failed;
}

std::string OpenSslErrors() {
    std::string text;
    // Takes the oldest entry first and ends at 0, the empty queue; two entries are joined as
    // "first; second".
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

std::string TlsFailureText(ssl_st* ssl, const std::string& what, const std::string& failedSubject,
                           const std::string& heldErrors) {
    std::string text = "TLS " + what;
    if (ssl) {
        const long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) {
            text += ": certificate verification failed: " + std::string(X509_verify_cert_error_string(v));
            if (!failedSubject.empty())
                text += " (certificate subject: " + failedSubject + ")";
        }
    }
    // This empties the queue, so a second call for the same failure has only `heldErrors` to show.
    std::string more = OpenSslErrors();
    if (more.empty())
        more = heldErrors;
    if (!more.empty())
        text += " (" + more + ")";
    return text;
}

std::string PeerSubject(ssl_st* ssl) {
    // The certificate is borrowed from the connection, so there is no reference to give back.
    return ssl ? SubjectText(SSL_get0_peer_certificate(ssl)) : std::string();
}

} // namespace vr
