#include "mail/smtpclient.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/textutil.h"
#include "base/trace.h"
#include "mail/mimecoding.h"

namespace vr {

namespace {

constexpr std::size_t DataGroupLimit = 1500;

struct TEnhText {
    int subject, detail;
    const char* text;
};

// RFC 3463 subject and detail texts.
constexpr TEnhText EnhTexts[] = {
    {0, 0, "Other undefined Status"},
    {1, 0, "Other address status"},
    {1, 1, "Bad destination mailbox address"},
    {1, 2, "Bad destination system address"},
    {1, 3, "Bad destination mailbox address syntax"},
    {1, 4, "Destination mailbox address ambiguous"},
    {1, 5, "Destination mailbox address valid"},
    {1, 6, "Mailbox has moved"},
    {1, 7, "Bad sender's mailbox address syntax"},
    {1, 8, "Bad sender's system address"},
    {2, 0, "Other or undefined mailbox status"},
    {2, 1, "Mailbox disabled, not accepting messages"},
    {2, 2, "Mailbox full"},
    {2, 3, "Message Length exceeds administrative limit"},
    {2, 4, "Mailing list expansion problem"},
    {3, 0, "Other or undefined mail system status"},
    {3, 1, "Mail system full"},
    {3, 2, "System not accepting network messages"},
    {3, 3, "System not capable of selected features"},
    {3, 4, "Message too big for system"},
    {3, 5, "System incorrectly configured"},
    {4, 0, "Other or undefined network or routing status"},
    {4, 1, "No answer from host"},
    {4, 2, "Bad connection"},
    {4, 3, "Routing server failure"},
    {4, 4, "Unable to route"},
    {4, 5, "Network congestion"},
    {4, 6, "Routing loop detected"},
    {4, 7, "Delivery time expired"},
    {5, 0, "Other or undefined protocol status"},
    {5, 1, "Invalid command"},
    {5, 2, "Syntax error"},
    {5, 3, "Too many recipients"},
    {5, 4, "Invalid command arguments"},
    {5, 5, "Wrong protocol version"},
    {6, 0, "Other or undefined media error"},
    {6, 1, "Media not supported"},
    {6, 2, "Conversion required and prohibited"},
    {6, 3, "Conversion required but not supported"},
    {6, 4, "Conversion with loss performed"},
    {6, 5, "Conversion failed"},
    {7, 0, "Other or undefined security status"},
    {7, 1, "Delivery not authorized, message refused"},
    {7, 2, "Mailing list expansion prohibited"},
    {7, 3, "Security conversion required but not possible"},
    {7, 4, "Security features not supported"},
    {7, 5, "Cryptographic failure"},
    {7, 6, "Cryptographic algorithm not supported"},
    {7, 7, "Message integrity failure"},
};

} // namespace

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

int TSmtpClient::ReadReply() {
    FullResult.clear();
    ResultString.clear();
    for (;;) {
        std::string line = Sock.ReadLine(Timeout);
        if (Sock.LastError() != 0)
            break;
        ResultString = line;
        FullResult.push_back(std::move(line));
        if (ResultString.find('-') != 3)
            break;
    }
    ResultCode = 0;
    if (!FullResult.empty() && FullResult[0].size() >= 3 && IsDigits(FullResult[0].substr(0, 3)))
        ResultCode = std::stoi(FullResult[0].substr(0, 3));
    ParseEnhancedCode(FullResult.empty() ? std::string() : FullResult[0]);
    Trace("SMTP < " + ResultString);
    return ResultCode;
}

void TSmtpClient::ParseEnhancedCode(const std::string& line) {
    EnhCode1 = EnhCode2 = EnhCode3 = 0;
    const std::string text = line.size() > 4 ? line.substr(4) : std::string();
    const auto dot1 = text.find('.');
    const std::string cls(TrimBlanks(text.substr(0, dot1)));
    if (cls.size() != 1 || cls[0] < '1' || cls[0] > '9' || dot1 == std::string::npos)
        return;
    const auto dot2 = text.find('.', dot1 + 1);
    const std::string subject(
        TrimBlanks(text.substr(dot1 + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot1 - 1)));
    if (subject.empty() || subject.size() > 3 || dot2 == std::string::npos)
        return;
    std::string detail = text.substr(dot2 + 1);
    detail = std::string(TrimBlanks(detail.substr(0, detail.find(' '))));
    if (detail.empty() || detail.size() > 3)
        return;
    EnhCode1 = cls[0] - '0';
    EnhCode2 = static_cast<int>(ToInt64(subject, 0));
    EnhCode3 = static_cast<int>(ToInt64(detail, 0));
}

std::string TSmtpClient::EnhancedCodeText() const {
    std::string text;
    for (const auto& e : EnhTexts)
        if (e.subject == EnhCode2 && e.detail == EnhCode3)
            text = e.text;
    const char* prefix = EnhCode1 == 2   ? "Success-"
                         : EnhCode1 == 4 ? "Persistent Transient Failure-"
                         : EnhCode1 == 5 ? "Permanent Failure-"
                                         : "\?\?\?-";
    return prefix + text;
}

int TSmtpClient::SendCommand(const std::string& text, const std::string& shown) {
    if (HasLineBreak(text)) {
        Trace("SMTP command refused (line break in a field): " + shown);
        FullResult.clear();
        ResultString.clear();
        ResultCode = 0;
        EnhCode1 = EnhCode2 = EnhCode3 = 0;
        return 0;
    }
    Trace("SMTP > " + shown);
    const bool sent =
        text == shown ? Sock.WriteText(text + "\r\n") : Sock.SendSecret(text + "\r\n", shown + "\r\n");
    if (!sent) {
        FullResult.clear();
        ResultString.clear();
        ResultCode = 0;
        EnhCode1 = EnhCode2 = EnhCode3 = 0;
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

bool TSmtpClient::StartTls() {
    if (FindCapability("STARTTLS").empty())
        return false;
    if (SendCommand("STARTTLS", "STARTTLS") != 220)
        return false;
    return Sock.StartTlsHandshake(TargetHost) && Sock.LastError() == 0;
}

bool TSmtpClient::AuthenticateLogin() {
    if (SendCommand("AUTH LOGIN", "AUTH LOGIN") != 334)
        return false;
    if (SendCommand(EncodeBase64(UserName), "*** (user name)") != 334)
        return false;
    return SendCommand(EncodeBase64(Password), "*** (password)") == 235;
}

bool TSmtpClient::AuthenticateCramMd5() {
    if (SendCommand("AUTH CRAM-MD5", "AUTH CRAM-MD5") != 334)
        return false;
    const std::string challenge =
        DecodeBase64(ResultString.size() > 4 ? ResultString.substr(4) : std::string());
    return SendCommand(EncodeBase64(CramMd5Response(UserName, Password, challenge)),
                       "*** (CRAM-MD5 response)") == 235;
}

void TSmtpClient::FillCapabilities() {
    ESMTPcap.clear();
    for (std::size_t i = 1; i < FullResult.size(); ++i)
        ESMTPcap.push_back(FullResult[i].size() > 4 ? FullResult[i].substr(4) : std::string());
}

std::string TSmtpClient::FindCapability(const std::string& name) const {
    const std::string want = UpperAscii(name);
    for (const auto& cap : ESMTPcap)
        if (UpperAscii(cap).compare(0, want.size(), want) == 0)
            return cap;
    return {};
}

bool TSmtpClient::Login() {
    ESMTP = true;
    AuthDone = false;
    ESMTPcap.clear();
    ESMTPSize = false;
    MaxSize = 0;
    if (!Connect())
        return false;
    if (ReadReply() != 220)
        return false;
    if (!SayEhlo()) {
        ESMTP = false;
        if (!SayHelo())
            return false;
    }
    if (ESMTP)
        FillCapabilities();
    if (!FullSSL && AutoTLS && !FindCapability("STARTTLS").empty()) {
        if (!StartTls())
            return false;
        SayEhlo();
        FillCapabilities();
    }
    if (!UserName.empty() || !Password.empty()) {
        std::string s = FindCapability("AUTH ");
        if (s.empty())
            s = FindCapability("AUTH=");
        s = UpperAscii(s);
        if (!s.empty()) {
            if (s.find("CRAM-MD5") != std::string::npos)
                AuthDone = AuthenticateCramMd5();
            if (!AuthDone && s.find("LOGIN") != std::string::npos)
                AuthDone = AuthenticateLogin();
        }
    }
    if (const std::string size = FindCapability("SIZE"); !size.empty()) {
        ESMTPSize = true;
        MaxSize = size.size() > 5 ? ToInt64(TrimBlanks(size.substr(5)), 0) : 0;
        if (MaxSize < 0)
            MaxSize = 0;
    }
    return true;
}

bool TSmtpClient::SendMailFrom(const std::string& address, std::int64_t size) {
    std::string text = "MAIL FROM:<" + address + ">";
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
        const std::size_t stuffed = line.size() + (!line.empty() && line[0] == '.' ? 1 : 0);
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
            std::memchr(line.data(), '\r', line.size()) == nullptr) {
            add(line);
            continue;
        }
        std::size_t pos = 0;
        while (pos <= line.size()) {
            std::size_t br = line.find_first_of("\r\n", pos);
            if (br == std::string::npos) {
                add(std::string_view(line).substr(pos));
                break;
            }
            add(std::string_view(line).substr(pos, br - pos));
            pos = br + (line[br] == '\r' && br + 1 < line.size() && line[br + 1] == '\n' ? 2 : 1);
            if (pos == line.size())
                break;
        }
    }
    if (ok && !group.empty())
        ok = Sock.WriteText(group);
    ok = ok && Sock.WriteText(".\r\n");
    if (!Sock.SetWriteBatching(false) || !ok) {
        ResultCode = 0;
        return false;
    }
    return ReadReply() == 250;
}

bool TSmtpClient::Noop() {
    return SendCommand("NOOP", "NOOP") == 250;
}

bool TSmtpClient::Quit() {
    const bool ok = SendCommand("QUIT", "QUIT") == 221;
    Sock.CloseSocket();
    return ok;
}

bool ConnectSmtp(TSmtpClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error) {
    client.PrepareLogin(userName, password, endpoints.smtpHost, endpoints.smtpPort, endpoints.extraCaFile,
                        std::move(onStatus), std::move(onAfterConnect), std::move(onMonitor),
                        std::move(onHeartbeat));
    client.AutoTLS = true;
    std::string text;
    if (!client.Login())
        text = client.EnhancedCodeText();
    text += "\n";
    for (const auto& line : client.FullResult)
        text += line + "\n";
    if (client.AuthDone)
        return true;
    error = text;
    return false;
}

} // namespace vr
