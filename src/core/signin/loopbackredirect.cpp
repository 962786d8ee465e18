/*
 * Runs a browser sign-in by listening on a local port for the provider's redirect and trading the
 * code it brings for tokens. RunBrowserSignIn opens the listener first, because the port is part
 * of the redirect address, then has the browser opened and waits in AwaitCode. Connections are
 * served one at a time: the request head is read, its target checked, and a short page sent back.
 * Requests that are no sign-in answer are turned away while the wait goes on; the first one with a
 * fitting target ends it, with a code or an error.
 */
#include "signin/loopbackredirect.h"

#include <arpa/inet.h>
#include <chrono>
#include <curl/curl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vr {

namespace {

// Closes the accepted connection on each way out of a loop pass, including `continue` and the
// returns.
struct TFd {
    int fd;
    ~TFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads the request head (up to the blank line) within two seconds; '' when none came.
std::string ReadRequestHead(int fd) {
    std::string head;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The size limit is tested before each read of at most 2048 bytes, so the head can reach 18431
    // bytes but grows no further.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        pollfd p{fd, POLLIN, 0};
        // Polling in steps of 200 ms lets the deadline be noticed while the peer is silent. When
        // time runs out, a partly read head is dropped.
        if (std::chrono::steady_clock::now() >= until || ::poll(&p, 1, 200) < 0)
            return {};
        if (!(p.revents & POLLIN))
            continue;
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // When the peer closes early, what came so far is returned; AwaitCode checks for itself
        // whether it holds a request line.
        if (n <= 0)
            return head;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

void Answer(int fd, const char* status, const std::string& text) {
    // `text` goes into the page without HTML escaping, so callers pass fixed sentences and nothing
    // taken from the request.
    const std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Vostrel</title></head><body><p>" + text +
        "</p></body></html>";
    const std::string reply =
        std::string("HTTP/1.1 ") + status +
        "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page;
    // MSG_NOSIGNAL matters when the browser has already closed the connection: without it the
    // write could raise SIGPIPE and end the program.
    [[maybe_unused]] const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The value of one query parameter of a request target, decoded; '' when absent.
std::string QueryValue(const std::string& target, const std::string& name) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // curl parses whole URLs, while a request line holds only path and query, so a scheme and host
    // are put in front.
    const std::string full = "http://127.0.0.1" + target;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK)
        return {};
    char* query = nullptr;
    if (curl_url_get(url.get(), CURLUPART_QUERY, &query, 0) != CURLUE_OK || !query)
        return {};
    const std::string q(query);
    curl_free(query);
    // The last pair sets `end` to q.size(), so `at` becomes one more than that and the loop ends.
    for (std::size_t at = 0; at <= q.size();) {
        std::size_t end = q.find('&', at);
        if (end == std::string::npos)
            end = q.size();
        const std::string pair = q.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        // Without '=', `eq` is npos and the whole pair would compare as the name, hence the second
        // test. The first match wins.
        if (pair.substr(0, eq) == name && eq != std::string::npos) {
            std::string value = pair.substr(eq + 1);
            // A plus stands for a blank and must be replaced before percent decoding, or a real
            // plus would be lost: "a+b%2Bc" becomes "a b+c".
            for (char& ch : value)
                if (ch == '+')
                    ch = ' ';
            // The decoded length is taken from curl, not from a terminator, so a value with an
            // encoded zero byte is not cut short.
            int length = 0;
            std::unique_ptr<char, decltype(&curl_free)> raw(
                curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length),
                curl_free);
            return raw ? std::string(raw.get(), static_cast<std::size_t>(length)) : std::string();
        }
        at = end + 1;
    }
    return {};
}

} // namespace

TLoopbackRedirect::~TLoopbackRedirect() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TLoopbackRedirect::Open(std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes the kernel choose a free one; getsockname then reads it back
    // into `a`. Only the loopback address is bound, so other machines cannot connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls depend on each other and stop at the first failure. A socket already made stays in
    // fd_ for the destructor to close.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = "No port on 127.0.0.1 to take the browser's answer";
        return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
}

// Holds a usable port only after Open has succeeded.
std::string TLoopbackRedirect::RedirectUri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

bool TLoopbackRedirect::AwaitCode(const std::string& state, const TStopAsk& stopped, int seconds,
                                  std::string& code, std::string& error) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (stopped && stopped()) {
            error = "The sign-in was stopped";
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // Covers both a quiet 200 ms and a poll broken off by a signal; either way the loop asks
        // `stopped` and the deadline again.
        if (::poll(&p, 1, 200) <= 0)
            continue;
        TFd client{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
        if (client.fd < 0)
            continue;
        const std::string head = ReadRequestHead(client.fd);
        // "GET /?code=...&state=... HTTP/1.1"
        const std::size_t sp1 = head.find(' ');
        // For "GET /?code=x&state=y HTTP/1.1" the blanks are at 3 and 20, so the target is the 16
        // characters "/?code=x&state=y". An empty head has no blanks and gets the 400 below.
        const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (head.compare(0, 4, "GET ") != 0 || sp2 == std::string::npos) {
            Answer(client.fd, "400 Bad Request", "This is not a sign-in answer.");
            continue;
        }
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // Browsers may ask for more than the redirect, such as /favicon.ico; that gets a 404 and
        // does not end the wait.
        if (target != "/" && target.rfind("/?", 0) != 0) {
            Answer(client.fd, "404 Not Found", "Not found.");
            continue;
        }
        if (QueryValue(target, "state") != state) {
            // An answer to another sign-in, or forged by a page: its code is never used.
            Answer(client.fd, "400 Bad Request",
                   "Sign-in refused: the answer does not belong to this sign-in.");
            error = "The sign-in answer came with a wrong state and was refused; start the sign-in again";
            return false;
        }
        // Read only after the state has matched, so an answer to another sign-in cannot put its
        // error text before the user.
        if (const std::string failure = QueryValue(target, "error"); !failure.empty()) {
            Answer(client.fd, "200 OK", "The sign-in did not succeed. You can close this page.");
            error = TokenErrorWords(failure, QueryValue(target, "error_description"));
            return false;
        }
        code = QueryValue(target, "code");
        if (code.empty()) {
            Answer(client.fd, "400 Bad Request", "The answer holds no code.");
            error = "The sign-in answer holds no authorization code";
            return false;
        }
        Answer(client.fd, "200 OK", "Signed in. You can close this page and go back to Vostrel.");
        return true;
    }
    error = "No answer came from the browser in time; start the sign-in again";
    return false;
}

TTokenReply RunBrowserSignIn(const TOAuthProvider& provider, const std::string& address,
                             const std::function<void(const std::string& url)>& openBrowser,
                             const TStopAsk& stopped, int seconds) {
    TTokenReply reply;
    TLoopbackRedirect redirect;
    if (!redirect.Open(reply.message))
        return reply;
    // The verifier stays in this process until the exchange; the browser's URL carries only the
    // challenge derived from it. A code caught on the way is thus of no use without the verifier.
    const std::string verifier = MakeCodeVerifier();
    const std::string state = MakeState();
    openBrowser(
        AuthorizationUrl(provider, redirect.RedirectUri(), state, CodeChallengeOf(verifier), address));
    std::string code;
    if (!redirect.AwaitCode(state, stopped, seconds, code, reply.message))
        return reply;
    // The redirect address has to be the same as in the authorization request. `redirect` is still
    // open with the same port, so building it again gives the same text.
    return ExchangeAuthorizationCode(provider, code, redirect.RedirectUri(), verifier);
}

} // namespace vr
