#pragma once
// The common base of the SMTP and IMAP clients: where to connect, with which credentials, and the one
// socket of the session.
#include <string>

#include "mail/mailendpoints.h"
#include "net/blocksocket.h"

namespace vr {

// What the SMTP and IMAP clients share: where to connect and with which credentials.
class TMailClient {
public:
    TMailClient();
    virtual ~TMailClient();
    TMailClient(const TMailClient&) = delete;
    TMailClient& operator=(const TMailClient&) = delete;

    std::string TargetHost = "localhost";
    std::string TargetPort;
    std::string IPInterface; // local address to bind to; empty for any
    int Timeout = 60000;     // ms allowed for each line or literal read
    std::string UserName;
    std::string Password;
    // An OAuth 2.0 access token: when set, the client signs in with it (OAUTHBEARER or XOAUTH2) instead
    // of the password.
    std::string AccessToken;
    // The last sign-in failed because the server refused the access token (not the connection): a
    // renewed token may do.
    bool TokenRefused = false;
    // No access token could be had because the sign-in itself is gone (its refresh token was revoked,
    // expired or is not here): no later try can log in until the user signs in again.
    bool SignInLost = false;
    // The last login stopped because the connection could not be made TLS (the server offers no
    // STARTTLS, or refused it): asking again cannot help, and no credential went out.
    bool TlsMissing = false;
    // The connection (line-end conversion on); owned by the client.
    TBlockSocket Sock;

    // Why the last operation failed, in words a user can act on: the client's own reason (a limit
    // passed, data missing, a refused step), else the socket's (such as "Connection timed out" or a TLS
    // verification failure); '' when neither has one.
    std::string FailureText() const;

    // Takes the account, the endpoint and the socket hooks for a login; the heartbeat fires every
    // 200 ms so that a stop request ends any wait quickly.
    void PrepareLogin(const std::string& userName, const std::string& password, const std::string& host,
                      int port, const std::string& extraCaFile, TSocketStatusHandler onStatus,
                      TConnectedHandler onAfterConnect, TTrafficHandler onMonitor,
                      THeartbeatHandler onHeartbeat);

protected:
    // Notes the client's own reason for a failure; with `dropConnection` the socket is closed, because
    // the rest of a half-read answer cannot be told apart from the next one.
    void Fail(const std::string& text, bool dropConnection);
    void ClearFailure() { failure_.clear(); }

    // Closes any old socket, connects to TargetHost:TargetPort from IPInterface and, when `fullSsl`,
    // runs the TLS handshake; true when all is up without a socket error. A port that answers the
    // handshake in plain text is told to choose STARTTLS.
    bool ConnectSocket(bool fullSsl);
    // The reason for a greeting that did not come: with STARTTLS chosen, the port may be one that waits
    // for a TLS handshake first.
    void NoGreeting(bool fullSsl);
    // Notes that STARTTLS could not be had; no credential goes out.
    void NoStartTls(const std::string& why);

private:
    std::string failure_;
};

} // namespace vr
