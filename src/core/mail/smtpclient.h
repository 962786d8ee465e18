#pragma once
// A blocking SMTP client: greeting, EHLO (HELO as fallback), STARTTLS, CRAM-MD5, LOGIN or PLAIN, one
// mail transaction at a time, NOOP and QUIT, and enhanced status codes as readable text. The reading
// rules live in mail/smtpreply.h; the client only moves bytes and keeps the state.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/textutil.h"
#include "mail/mailclient.h"
#include "mail/oauthsasl.h"

namespace vr {

class TSmtpClient : public TMailClient {
public:
    TSmtpClient();

    int ResultCode = 0;
    std::string ResultString; // last line of the last reply
    TLines FullResult;        // all lines of the last reply
    TLines ESMTPcap;          // EHLO lines without their first four characters
    bool ESMTP = true;
    bool AuthDone = false;
    bool ESMTPSize = false;
    std::int64_t MaxSize = 0;
    int EnhCode1 = 0, EnhCode2 = 0, EnhCode3 = 0;
    std::string SystemName;
    bool AutoTLS = false;
    bool FullSSL = false;

    // What one reply may hold; a reply that passes a limit ends the command with an error and closes
    // the connection.
    std::size_t MaxReplyBytes = 64 * 1024;
    std::size_t MaxReplyLines = 512;

    bool Connect();
    int ReadReply();
    bool SayEhlo();
    bool SayHelo();
    bool StartTls();
    bool AuthenticateLogin();
    bool AuthenticateCramMd5();
    bool AuthenticatePlain();
    // AUTH with the access token and the initial response on the command line; a refusal's JSON is read
    // into the failure text.
    bool AuthenticateBearer(TBearerMechanism mechanism);
    bool Login();
    bool SendMailFrom(const std::string& address, std::int64_t size);
    bool SendRcptTo(const std::string& address);
    bool SendData(const TLines& lines);
    // The same for a mail already joined into one text whose lines all end in CR LF (as the program's
    // mail composer makes it): sent without copying it, in the socket's large writes. `meanwhile`, when
    // given, runs once the end line went out and before the reply is read: the server takes its time
    // to store a large mail, and the caller can do its own work in that time.
    bool SendData(std::string_view text, const std::function<void()>& meanwhile = nullptr);
    bool Noop();
    // True when the server offers to take commands in groups (RFC 2920).
    bool Pipelining() const;
    // One mail transaction's envelope in one flight, for a server that offers PIPELINING: MAIL FROM,
    // every RCPT TO and DATA go out in one write and their replies are read in order. True when every
    // one was accepted and the server waits for the data (send it with SendDataText). Otherwise the
    // reply fields hold the first refusal and `refusedRecipient` the index of the first refused
    // recipient (-1 when the sender or DATA was refused, or the connection broke). A DATA that was
    // accepted after a refusal is ended here: with no accepted recipient by the single dot RFC 2920
    // asks for; with some accepted by closing the connection, since ending the data would deliver an
    // empty mail to them. RSET then ends the transaction as after any refusal.
    bool SendEnvelopePipelined(const std::string& from, std::int64_t size,
                               const std::vector<std::string>& recipients, int& refusedRecipient);
    // The data of a transaction whose DATA the server accepted already, as SendData(text) sends it.
    bool SendDataText(std::string_view text, const std::function<void()>& meanwhile = nullptr);
    // Ends a refused or broken-off transaction so that the session can start the next one ("RSET").
    bool Reset();
    bool Quit();
    std::string FindCapability(const std::string& name) const;
    std::string EnhancedCodeText() const;

private:
    // Sends one command line and reads its reply; a text with a line break is not sent (code 0).
    int SendCommand(const std::string& text, const std::string& shown);
    void ClearReply();
    void FillCapabilities();
    // The whole text, dot-stuffed, and the end line, in the socket's large writes.
    bool WriteDataText(std::string_view text);
    // Picks the mechanism from the capabilities; the password goes out only over TLS.
    void Authenticate();
};

// The CRAM-MD5 answer (before Base64): the user, a blank and HMAC-MD5(challenge, password) in hex.
std::string CramMd5Response(const std::string& userName, const std::string& password,
                            const std::string& challenge);

// Logs in to the SMTP endpoint with the endpoint's security (implicit TLS, or STARTTLS, which must then be
// offered and work before any credential goes out). The result is AuthDone; on failure `error` says
// why: the client's own reason (no TLS offered, no usable mechanism), the socket's reason when the
// connection failed, or the enhanced-code text and every line of the server's refusal.
bool ConnectSmtp(TSmtpClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error);

} // namespace vr
