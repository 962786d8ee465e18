#include "mail/mailclient.h"

#include "base/trace.h"

namespace vr {

TMailClient::TMailClient() {
    Sock.ConvertLineEnd = true;
}

TMailClient::~TMailClient() = default;

std::string TMailClient::FailureText() const {
    if (!failure_.empty())
        return failure_;
    return Sock.ErrorText();
}

void TMailClient::Fail(const std::string& text, bool dropConnection) {
    failure_ = text;
    Trace("mail client: " + text);
    if (dropConnection)
        Sock.CloseSocket();
}

bool TMailClient::ConnectSocket(bool fullSsl) {
    Sock.CloseSocket();
    if (!Sock.Connect(TargetHost, TargetPort, IPInterface))
        return false;
    if (fullSsl && !Sock.StartTlsHandshake(TargetHost)) {
        if (Sock.LastError() == SockErrPlainText)
            Fail("The server at " + TargetHost + ":" + TargetPort +
                     " answered in plain text, not TLS: choose STARTTLS for this port (or the provider's TLS "
                     "port)",
                 false);
        return false;
    }
    return Sock.LastError() == 0;
}

void TMailClient::NoGreeting(bool fullSsl) {
    if (!fullSsl && Sock.LastError() == SockErrTimeout)
        Fail("The server at " + TargetHost + ":" + TargetPort +
                 " sent no greeting in time: if this port expects TLS from the first byte, choose TLS",
             false);
}

void TMailClient::NoStartTls(const std::string& why) {
    TlsMissing = true;
    Fail(why + "; the credentials are not sent over an unprotected connection (choose TLS if the server "
               "offers it on another port)",
         false);
}

void TMailClient::PrepareLogin(const std::string& userName, const std::string& password,
                               const std::string& host, int port, const std::string& extraCaFile,
                               TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                               TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat) {
    UserName = userName;
    Password = password;
    TargetHost = host;
    TargetPort = std::to_string(port);
    Sock.ExtraCaFile = extraCaFile;
    Sock.OnStatus = std::move(onStatus);
    Sock.OnAfterConnect = std::move(onAfterConnect);
    Sock.OnMonitor = std::move(onMonitor);
    Sock.OnHeartbeat = std::move(onHeartbeat);
    Sock.HeartbeatRate = 200;
}

} // namespace vr
