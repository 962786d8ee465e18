#pragma once
// The loopback redirect of a desktop sign-in (RFC 8252): a listener on 127.0.0.1 at a port of the
// system's choice that takes the one answer the browser brings back from the provider, checks its
// state and hands over the authorization code. The browser gets a short page either way.
#include <string>

#include "signin/tokenendpoint.h"

namespace vr {

class TLoopbackRedirect {
public:
    TLoopbackRedirect() = default;
    ~TLoopbackRedirect();
    TLoopbackRedirect(const TLoopbackRedirect&) = delete;
    TLoopbackRedirect& operator=(const TLoopbackRedirect&) = delete;

    // Starts listening; false with `error` set when no port could be had.
    bool Open(std::string& error);
    // "http://127.0.0.1:PORT/" once open.
    std::string RedirectUri() const;

    // Waits for the browser's answer. True with `code` set when it carries a code and `state`; an answer
    // with another state or an error is refused (the browser is told, `error` says why). Requests for
    // other paths (such as the page's icon) are answered 404 and waited past. Ends after `seconds`
    // or once `stopped` says so.
    bool AwaitCode(const std::string& state, const TStopAsk& stopped, int seconds, std::string& code,
                   std::string& error);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs the whole desktop sign-in: listens, builds the authorization URL, hands it to `openBrowser`
// (which shows or opens it), waits for the answer and exchanges the code for tokens with PKCE.
TTokenReply RunBrowserSignIn(const TOAuthProvider& provider, const std::string& address,
                             const std::function<void(const std::string& url)>& openBrowser,
                             const TStopAsk& stopped, int seconds = 300);

} // namespace vr
