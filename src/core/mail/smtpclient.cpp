/*
 * Drives an SMTP session over a socket, from the connection to the message. Single commands go
 * through SendCommand, which writes a line and lets ReadReply fill the reply fields that later
 * steps and error texts read. Login comes first: it resets that state and collects the
 * capabilities that decide on STARTTLS, sign-in, SIZE and pipelining. A message is then its
 * envelope followed by its data. SendEnvelopePipelined writes all envelope commands at once and
 * reads the replies afterwards in the same order.
 */
#include "mail/smtpclient.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>

#include "base/textutil.h"
#include "base/trace.h"
#include "mail/mimecoding.h"
#include "mail/smtpreply.h"

namespace vr {

namespace {

// SendData gathers lines into groups below this size; a longer line goes out whole.
constexpr std::size_t DataGroupLimit = 1500;

} // namespace

// The user name, a blank and the HMAC-MD5 of the decoded challenge, keyed with the password, as
// hex: 16 bytes give 32 digits.
std::string CramMd5Response(const std::string& userName, const std::string& password,
                            const std::string& challenge) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC hashes a key longer than the block size first, as RFC 2104 asks.
    HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &len);
    return userName + " " + BytesToHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

TSmtpClient::TSmtpClient() {
    TargetPort = "25";
    Timeout = 60000;
    SystemName = TBlockSocket::LocalName();
}

bool TSmtpClient::Connect() {
    return ConnectSocket(FullSSL);
}

// Run before a reply is read and when a command cannot be sent, so that the code of an earlier
// reply is never taken for the answer.
void TSmtpClient::ClearReply() {
    FullResult.clear();
    ResultString.clear();
    ResultCode = 0;
    EnhCode1 = EnhCode2 = EnhCode3 = 0;
}

// Reads one whole reply. The codes come from its first line, while ResultString ends up as its
// last. When the link breaks after the first line, that line's code is still returned, so a caller
// that needs the complete reply must look at Sock.LastError too, as Login does.
int TSmtpClient::ReadReply() {
    ClearReply();
    std::size_t bytes = 0;
    for (;;) {
        if (FullResult.size() >= MaxReplyLines) {
            ClearReply();
            Fail("The server's reply has more than " + std::to_string(MaxReplyLines) + " lines", true);
            return 0;
        }
        // The byte limit is for the whole reply: a line may take only what the lines before it
        // have left.
        std::string line = Sock.ReadLine(Timeout, MaxReplyBytes - bytes);
        if (Sock.LastError() == SockErrLineTooLong) {
            ClearReply();
            Fail("The server's reply is longer than " + std::to_string(MaxReplyBytes) + " bytes", true);
            return 0;
        }
        if (Sock.LastError() != 0)
            break;
        bytes += line.size();
        // Copied before the line is moved into FullResult; the test for a further line then uses
        // this copy.
        ResultString = line;
        FullResult.push_back(std::move(line));
        if (!ReplyContinues(ResultString))
            break;
    }
    const std::string_view first = FullResult.empty() ? std::string_view() : FullResult[0];
    ResultCode = ReplyCodeOf(first);
    const TEnhancedCode code = ParseEnhancedCode(first);
    EnhCode1 = code.cls;
    EnhCode2 = code.subject;
    EnhCode3 = code.detail;
    Trace("SMTP < " + ResultString);
    return ResultCode;
}

std::string TSmtpClient::EnhancedCodeText() const {
    return EnhancedCodeDescription({EnhCode1, EnhCode2, EnhCode3}, FullResult);
}

// `shown` stands in for `text` in the trace. When the two differ, the text is a secret and goes
// out through SendSecret. The result is the reply code, or 0 when the command was not sent.
int TSmtpClient::SendCommand(const std::string& text, const std::string& shown) {
    ClearFailure();
    // A line break would make two commands of one, and the replies would no longer match the
    // commands.
    if (HasLineBreak(text)) {
        ClearReply();
        Fail("Command refused: a field holds a line break", false);
        return 0;
    }
    Trace("SMTP > " + shown);
    const bool sent =
        text == shown ? Sock.WriteText(text + "\r\n") : Sock.SendSecret(text + "\r\n", shown + "\r\n");
    if (!sent) {
        ClearReply();
        return 0;
    }
    return ReadReply();
}

bool TSmtpClient::SayEhlo() {
    const int code = SendCommand("EHLO " + SystemName, "EHLO " + SystemName);
    return code >= 250 && code <= 259;
}

bool TSmtpClient::SayHelo() {
    const int code = SendCommand("HELO " + SystemName, "HELO " + SystemName);
    return code >= 250 && code <= 259;
}

// Needs the capabilities of an EHLO. The 220 must be read before the handshake starts, as what
// follows it on the link belongs to TLS.
bool TSmtpClient::StartTls() {
    if (FindCapability("STARTTLS").empty())
        return false;
    if (SendCommand("STARTTLS", "STARTTLS") != 220)
        return false;
    return Sock.StartTlsHandshake(TargetHost) && Sock.LastError() == 0;
}

// Each 334 asks for the next piece, first the name and then the password; 235 ends the exchange
// with success.
bool TSmtpClient::AuthenticateLogin() {
    if (SendCommand("AUTH LOGIN", "AUTH LOGIN") != 334)
        return false;
    if (SendCommand(EncodeBase64(UserName), "*** (user name)") != 334)
        return false;
    return SendCommand(EncodeBase64(Password), "*** (password)") == 235;
}

bool TSmtpClient::AuthenticatePlain() {
    // The identity to act as is left empty, so the text begins with a NUL. The NULs are added as
    // characters because a "\0" literal would add nothing.
    const std::string response = EncodeBase64(std::string(1, '\0') + UserName + '\0' + Password);
    return SendCommand("AUTH PLAIN " + response, "AUTH PLAIN ***") == 235;
}

bool TSmtpClient::AuthenticateCramMd5() {
    if (SendCommand("AUTH CRAM-MD5", "AUTH CRAM-MD5") != 334)
        return false;
    // The challenge follows "334 "; a reply of four characters or fewer gives an empty one.
    const std::string challenge =
        DecodeBase64(ResultString.size() > 4 ? ResultString.substr(4) : std::string());
    return SendCommand(EncodeBase64(CramMd5Response(UserName, Password, challenge)),
                       "*** (CRAM-MD5 response)") == 235;
}

// A refusal comes either at once as an error code or as a 334 that carries the reason.
// TokenRefused is set when the server has turned down the token itself, as distinct from a lost
// link or a temporary failure.
bool TSmtpClient::AuthenticateBearer(TBearerMechanism mechanism) {
    const std::string name = BearerMechanismName(mechanism);
    const std::string first =
        BearerInitialResponse(mechanism, UserName, TargetHost, std::atoi(TargetPort.c_str()), AccessToken);
    int code = SendCommand("AUTH " + name + " " + EncodeBase64(first), "AUTH " + name + " ***");
    if (code == 235)
        return true;
    if (code == 334) {
        // The challenge is the server's error; it ends the exchange once acknowledged.
        const std::string why = BearerErrorText(ResultString.size() > 4 ? ResultString.substr(4) : "");
        // The reason had to be read before this, because the command overwrites ResultString. For
        // XOAUTH2 the acknowledgement is an empty line.
        code = SendCommand(EncodeBase64(BearerErrorAcknowledgement(mechanism)), "(acknowledging the error)");
        // Code 0 means that no final reply came, which leaves the verdict on the token open.
        TokenRefused = code != 0;
        Fail("The server refused the access token: " + why + (code != 0 ? " (" + ResultString + ")" : ""),
             false);
        return false;
    }
    // 535 sets the flag. 454 does not, being temporary, nor does 504, which is about the mechanism
    // and not the token.
    TokenRefused = code >= 500 && code < 600 && code != 504;
    return false;
}

void TSmtpClient::FillCapabilities() {
    ESMTPcap = ParseCapabilityLines(FullResult);
}

// Compares only the beginning and returns the whole line, so "SIZE" finds "SIZE 1000" with its
// value. The first match wins; empty means not offered.
std::string TSmtpClient::FindCapability(const std::string& name) const {
    for (const auto& cap : ESMTPcap)
        if (StartsWithNoCase(cap, name))
            return cap;
    return {};
}

// Reports through AuthDone. The reason for a failure is in the failure text or, when the server
// refused, in the last reply.
void TSmtpClient::Authenticate() {
    if (!Sock.IsTls()) {
        // Whoever can remove STARTTLS from the EHLO reply would otherwise read the password.
        NoStartTls("The server offers no TLS (no STARTTLS)");
        return;
    }
    // Servers write "AUTH PLAIN LOGIN" or, in an older form, "AUTH=PLAIN LOGIN".
    std::string offered = FindCapability("AUTH ");
    if (offered.empty())
        offered = FindCapability("AUTH=");
    const std::string s = UpperAscii(offered);
    // Both prefixes have five characters, so "AUTH PLAIN LOGIN" leaves the words PLAIN and LOGIN.
    // The minimum keeps substr from throwing when nothing was offered. The words are in upper
    // case, as PickBearerMechanism expects.
    const auto words = SplitWords(s.substr(std::min<std::size_t>(s.size(), 5)));
    const auto has = [&](const char* name) {
        return std::find(words.begin(), words.end(), name) != words.end();
    };
    // With a token the password methods are not tried, even when the server offers no bearer
    // mechanism.
    if (!AccessToken.empty()) {
        const TBearerMechanism mechanism = PickBearerMechanism(words);
        if (mechanism == TBearerMechanism::None)
            Fail("The server offers no OAuth 2.0 sign-in (XOAUTH2 or OAUTHBEARER)" +
                     (offered.empty() ? std::string() : " (" + offered + ")"),
                 false);
        else
            AuthDone = AuthenticateBearer(mechanism);
        return;
    }
    // One mechanism per attempt, the strongest offered: a second one after a refusal would try the same
    // wrong password again and bring an account lock twice as near.
    if (has("CRAM-MD5"))
        AuthDone = AuthenticateCramMd5();
    else if (has("LOGIN"))
        AuthDone = AuthenticateLogin();
    else if (has("PLAIN"))
        AuthDone = AuthenticatePlain();
    else
        Fail("The server offers no login method this program can use" +
                 (offered.empty() ? std::string() : " (" + offered + ")"),
             false);
}

// True means that the session stands, not that the sign-in worked: AuthDone tells that. The order
// is fixed: greeting, EHLO, STARTTLS, EHLO again, and only then the sign-in, which Authenticate
// refuses without TLS.
bool TSmtpClient::Login() {
    ESMTP = true;
    AuthDone = false;
    TokenRefused = false;
    TlsMissing = false;
    ESMTPcap.clear();
    ESMTPSize = false;
    MaxSize = 0;
    ClearReply();
    ClearFailure();
    if (!Connect())
        return false;
    if (ReadReply() != 220) {
        NoGreeting(FullSSL);
        return false;
    }
    // After a fallback to HELO the capability list stays empty, so neither STARTTLS nor SIZE nor
    // pipelining is used.
    if (!SayEhlo()) {
        ESMTP = false;
        if (!SayHelo())
            return false;
    }
    // A link cut inside the EHLO reply leaves the capabilities cut short: a broken connection, not a
    // server without STARTTLS.
    if (Sock.LastError() != 0)
        return false;
    if (ESMTP)
        FillCapabilities();
    if (!FullSSL && AutoTLS && !FindCapability("STARTTLS").empty()) {
        if (!StartTls())
            return false;
        // A link cut before the second EHLO's reply is a broken connection, not a server without TLS.
        if (!SayEhlo() && Sock.LastError() != 0)
            return false;
        // The list is taken anew, as what was announced before TLS no longer counts and many
        // servers offer AUTH only now.
        FillCapabilities();
    }
    // Without a name, password or token no sign-in is tried and AuthDone stays false.
    if (!UserName.empty() || !Password.empty() || !AccessToken.empty())
        Authenticate();
    if (const std::string size = FindCapability("SIZE"); !size.empty()) {
        ESMTPSize = true;
        MaxSize = SizeCapabilityValue(size);
    }
    return true;
}

bool TSmtpClient::SendMailFrom(const std::string& address, std::int64_t size) {
    std::string text = "MAIL FROM:<" + address + ">";
    // The parameter belongs to the SIZE extension, so it goes only to a server that announced it,
    // and only with a known size.
    if (ESMTPSize && size > 0)
        text += " SIZE=" + std::to_string(size);
    return SendCommand(text, text) == 250;
}

bool TSmtpClient::SendRcptTo(const std::string& address) {
    const std::string text = "RCPT TO:<" + address + ">";
    return SendCommand(text, text) == 250;
}

bool TSmtpClient::SendData(const TLines& lines) {
    if (SendCommand("DATA", "DATA") != 354)
        return false;
    // The groups below are the writes of the message; the socket gathers them into large TLS writes.
    Sock.SetWriteBatching(true);
    std::string group;
    group.reserve(DataGroupLimit + 1024);
    bool ok = true;
    auto add = [&](std::string_view line) {
        // A line that begins with a dot gets a second one, which the receiver removes: "." travels
        // as ".." and cannot be taken for the end mark.
        const std::size_t stuffed = line.size() + (!line.empty() && line[0] == '.' ? 1 : 0);
        // The group goes out before the line that would bring it to the limit: with 1400 bytes
        // gathered, a line of 100 makes 1500, so the 1400 are written first.
        if (!group.empty() && group.size() + stuffed >= DataGroupLimit) {
            ok = ok && Sock.WriteText(group);
            group.clear();
        }
        if (!line.empty() && line[0] == '.')
            group += '.';
        group += line;
        group += "\r\n";
    };
    for (const auto& line : lines) {
        if (!ok)
            break;
        // A line break inside a line starts a new line: it is dot-stuffed like any other, so the data
        // can never end early.
        // Two memchr scans: find_first_of would test every character against the set one by one.
        if (std::memchr(line.data(), '\n', line.size()) == nullptr &&
            std::memchr(line.data(), '\r', line.size()) == nullptr)
            add(line);
        else
            ForEachLineOf(line, add);
    }
    if (ok && !group.empty())
        ok = Sock.WriteText(group);
    ok = ok && Sock.WriteText(".\r\n");
    // Batching is switched off first in the condition, so that this happens even after a failed
    // write. A failure here counts as a failure to send the message.
    if (!Sock.SetWriteBatching(false) || !ok) {
        // Otherwise the 354 of the DATA command would stand as the answer to the message.
        ResultCode = 0;
        return false;
    }
    return ReadReply() == 250;
}

bool TSmtpClient::SendData(std::string_view text, const std::function<void()>& meanwhile) {
    if (SendCommand("DATA", "DATA") != 354)
        return false;
    return SendDataText(text, meanwhile);
}

// Carries on after an accepted DATA, so it also fits behind SendEnvelopePipelined. `meanwhile`
// runs between the last write and the wait for the reply, and may be empty.
bool TSmtpClient::SendDataText(std::string_view text, const std::function<void()>& meanwhile) {
    if (!WriteDataText(text)) {
        ResultCode = 0;
        return false;
    }
    if (meanwhile)
        meanwhile();
    return ReadReply() == 250;
}

// Line ends are not converted here, so the text must already use CRLF.
bool TSmtpClient::WriteDataText(std::string_view text) {
    Sock.SetWriteBatching(true);
    bool ok = true;
    // The text goes out as it is, in large writes straight from it; only a line that begins with a dot
    // gets one more in front. Looking for dots finds those lines at once: a Base64 body has none.
    std::size_t from = 0;
    for (std::size_t dot = text.find('.'); ok && dot != std::string_view::npos;
         dot = text.find('.', dot + 1)) {
        // A dot matters only at the start of the text or right after a line feed.
        if (dot > 0 && text[dot - 1] != '\n')
            continue;
        // In "a\r\n.b" the dot is at 3: "a\r\n" and ".." go out, and `from` becomes 4, so "b"
        // follows later.
        ok = Sock.WriteText(text.substr(from, dot - from)) && Sock.WriteText("..");
        from = dot + 1;
    }
    ok = ok && Sock.WriteText(text.substr(from));
    // The end mark must stand on a line of its own, so an unfinished last line is closed first.
    if (ok && !text.empty() && !text.ends_with("\r\n"))
        ok = Sock.WriteText("\r\n");
    ok = ok && Sock.WriteText(".\r\n");
    return Sock.SetWriteBatching(false) && ok;
}

bool TSmtpClient::Pipelining() const {
    return ESMTP && !FindCapability("PIPELINING").empty();
}

// Saves a round trip for each command. After true the server waits for the message, so
// SendDataText must follow. After a refusal the reply fields hold the first one, and
// refusedRecipient is its index in `recipients`, or -1 when it was not about a recipient.
bool TSmtpClient::SendEnvelopePipelined(const std::string& from, std::int64_t size,
                                        const std::vector<std::string>& recipients, int& refusedRecipient) {
    refusedRecipient = -1;
    ClearFailure();
    ClearReply();
    std::string mailFrom = "MAIL FROM:<" + from + ">";
    if (ESMTPSize && size > 0)
        mailFrom += " SIZE=" + std::to_string(size);
    std::vector<std::string> commands{mailFrom};
    for (const auto& address : recipients)
        commands.push_back("RCPT TO:<" + address + ">");
    commands.push_back("DATA");
    std::string flight;
    // All commands are checked before the write, so a bad field stops the envelope with nothing
    // sent.
    for (const auto& command : commands) {
        if (HasLineBreak(command)) {
            Fail("Command refused: a field holds a line break", false);
            return false;
        }
        Trace("SMTP > " + command);
        flight += command + "\r\n";
    }
    if (!Sock.WriteText(flight))
        return false;
    // Every reply is read, refused or not, so that the session stays in step with the server.
    struct TRefusal {
        int code = 0;
        std::string last;
        TLines lines;
        int enh1 = 0, enh2 = 0, enh3 = 0;
    };
    std::optional<TRefusal> refusal;
    bool anyRecipient = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const bool isData = i + 1 == commands.size();
        const int code = ReadReply();
        if (code == 0)
            return false; // broken off: the reply fields say nothing more
        // 251 also accepts a recipient: the server will forward the mail.
        const bool accepted = isData ? code == 354 : code == 250 || code == 251;
        if (accepted && i > 0 && !isData)
            anyRecipient = true;
        // Only the first refusal is kept, since later ones may merely follow from it: after a
        // refused MAIL FROM the recipients fail as well.
        if (!accepted && !refusal) {
            refusal = TRefusal{code, ResultString, FullResult, EnhCode1, EnhCode2, EnhCode3};
            // Command 0 is MAIL FROM, so command 2 is recipients[1].
            if (i > 0 && !isData)
                refusedRecipient = static_cast<int>(i - 1);
        }
    }
    if (!refusal)
        return true;
    // ResultCode is that of DATA, the last reply read. A 354 in spite of a refusal means that the
    // server now waits for a message. If a recipient was accepted, the end mark would deliver an
    // empty mail, so the link is cut instead. With none accepted the end mark delivers nothing,
    // and reading its reply keeps the session usable.
    if (ResultCode == 354) {
        if (anyRecipient) {
            Sock.CloseSocket();
        } else {
            Sock.WriteText(".\r\n");
            ReadReply();
        }
    }
    // Later replies have overwritten the fields, so the first refusal is put back for the caller's
    // error text.
    ResultCode = refusal->code;
    ResultString = refusal->last;
    FullResult = refusal->lines;
    EnhCode1 = refusal->enh1;
    EnhCode2 = refusal->enh2;
    EnhCode3 = refusal->enh3;
    return false;
}

bool TSmtpClient::Noop() {
    return SendCommand("NOOP", "NOOP") == 250;
}

bool TSmtpClient::Reset() {
    return SendCommand("RSET", "RSET") == 250;
}

bool TSmtpClient::Quit() {
    const bool ok = SendCommand("QUIT", "QUIT") == 221;
    // Closed whatever the server answered; the result only tells whether it said 221.
    Sock.CloseSocket();
    return ok;
}

bool ConnectSmtp(TSmtpClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error) {
    client.PrepareLogin(userName, password, endpoints.smtpHost, endpoints.smtpPort, endpoints.extraCaFile,
                        std::move(onStatus), std::move(onAfterConnect), std::move(onMonitor),
                        std::move(onHeartbeat));
    client.FullSSL = endpoints.smtpSecurity == TMailSecurity::Tls;
    // Without TLS from the first byte, Login switches to it by STARTTLS when the server offers
    // that.
    client.AutoTLS = !client.FullSSL;
    // The result is not needed: AuthDone is true only after a completed sign-in, so it covers
    // every earlier failure too.
    client.Login();
    if (client.AuthDone)
        return true;
    // The client's own reason or the socket's comes first: the last reply is then not the refusal
    // (it may be the EHLO reply or the STARTTLS go-ahead).
    error = client.FailureText();
    if (!error.empty())
        return false;
    if (client.FullResult.empty()) {
        error = "The server closed the connection without an answer";
        return false;
    }
    error = client.EnhancedCodeText() + "\n";
    for (const auto& line : client.FullResult)
        error += line + "\n";
    return false;
}

} // namespace vr
