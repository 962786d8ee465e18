#include "mail/imapclient.h"

#include <algorithm>
#include <charconv>

#include "base/textutil.h"
#include "base/trace.h"
#include "mail/imapcommands.h"
#include "mail/mimecoding.h"

namespace vr {

TImapClient::TImapClient() {
    TargetPort = "143";
    Timeout = 60000;
    Sock.SetSendBufferSize(32768);
    Sock.SetRecvBufferSize(32768);
}

std::string QuoteImapString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

TLines JoinLiterals(const TLines& lines) {
    TLines out;
    int counter = 0;
    for (const auto& entry : lines) {
        if (counter == 0) {
            std::string line = entry;
            if (!line.empty() && line.back() == '}') {
                if (auto brace = line.rfind('{'); brace != std::string::npos)
                    line.erase(brace);
                counter = 1;
            }
            out.push_back(std::move(line));
        } else {
            out.back() += entry;
            if (++counter > 2)
                counter = 0;
        }
    }
    return out;
}

void TakeLiteral(const TLines& fullResult, TLines& target) {
    target.clear();
    for (std::size_t i = 0; i + 1 < fullResult.size(); ++i) {
        if (!fullResult[i].empty() && fullResult[i].back() == '}') {
            TextToLines(fullResult[i + 1], target);
            return;
        }
    }
}

std::string TImapClient::TagText() const {
    std::string tag = std::to_string(tag_);
    tag.insert(tag.begin(), 'S');
    tag += ' ';
    return tag;
}

std::string TImapClient::SendCommand(const std::string& text, const std::string& shown) {
    ResultString.clear();
    FullResult.clear();
    if (HasLineBreak(text)) {
        Trace("IMAP command refused (line break in a field): " + shown);
        return {};
    }
    ++tag_;
    const std::string tag = TagText();
    Trace("IMAP > " + tag + shown);
    const bool sent = text == shown ? Sock.WriteText(tag + text + "\r\n")
                                    : Sock.SendSecret(tag + text + "\r\n", tag + shown + "\r\n");
    if (!sent)
        return {};
    ReadResponse();
    Trace("IMAP < " + ResultString);
    return StatusWord();
}

std::string TImapClient::Command(const std::string& text) {
    return SendCommand(text, text);
}

void TImapClient::ReadResponse() {
    FullResult.clear();
    ResultString.clear();
    const std::string tag = TagText();
    for (;;) {
        std::string line = Sock.ReadLine(Timeout);
        if (Sock.LastError() != 0)
            return;
        if (line.compare(0, tag.size(), tag) == 0) {
            ResultString = std::move(line);
            return;
        }
        std::uint64_t literal = 0;
        bool hasLiteral = false;
        if (!line.empty() && line.back() == '}') {
            if (auto brace = line.rfind('{'); brace != std::string::npos) {
                const char* first = line.data() + brace + 1;
                const char* last = line.data() + line.size() - 1;
                auto [p, ec] = std::from_chars(first, last, literal);
                hasLiteral = first != last && ec == std::errc() && p == last;
            }
        }
        FullResult.push_back(std::move(line));
        if (hasLiteral) {
            FullResult.push_back(Sock.ReadExact(literal, Timeout));
            if (Sock.LastError() != 0)
                return;
        }
    }
}

std::string TImapClient::StatusWord() const {
    const auto words = SplitWords(ResultString);
    return words.size() > 1 ? UpperAscii(words[1]) : std::string();
}

bool TImapClient::Connect() {
    return ConnectSocket(FullSSL);
}

bool TImapClient::Capability() {
    IMAPcap.clear();
    if (Command("CAPABILITY") != "OK")
        return false;
    const std::string prefix = "* CAPABILITY ";
    for (const auto& entry : JoinLiterals(FullResult))
        if (entry.compare(0, prefix.size(), prefix) == 0)
            for (auto& word : SplitWords(entry.substr(prefix.size())))
                IMAPcap.push_back(std::move(word));
    return true;
}

std::string TImapClient::FindCapability(const std::string& name) const {
    const std::string want = UpperAscii(name);
    for (const auto& cap : IMAPcap)
        if (UpperAscii(cap).compare(0, want.size(), want) == 0)
            return cap;
    return {};
}

bool TImapClient::StartTls() {
    if (FindCapability("STARTTLS").empty())
        return false;
    if (Command("STARTTLS") != "OK")
        return false;
    return Sock.StartTlsHandshake(TargetHost) && Sock.LastError() == 0;
}

bool TImapClient::Login() {
    SelectedFolder.clear();
    SelectedCount = SelectedRecent = SelectedUIDvalidity = 0;
    AuthDone = false;
    if (!Connect())
        return false;
    const std::string greeting = Sock.ReadLine(Timeout);
    if (Sock.LastError() != 0)
        return false;
    Trace("IMAP < " + greeting);
    if (greeting.compare(0, 9, "* PREAUTH") == 0)
        AuthDone = true;
    else if (greeting.compare(0, 4, "* OK") != 0)
        return false;
    if (Capability()) {
        if (FindCapability("IMAP4rev1").empty())
            return false;
        if (AutoTLS && !FindCapability("STARTTLS").empty() && StartTls())
            Capability();
    }
    const std::string text = "LOGIN " + QuoteImapString(UserName) + " " + QuoteImapString(Password);
    return SendCommand(text, "LOGIN " + QuoteImapString(UserName) + " ***") == "OK";
}

bool TImapClient::Logout() {
    const bool ok = Command("LOGOUT") == "OK";
    SelectedFolder.clear();
    Sock.CloseSocket();
    return ok;
}

bool TImapClient::Noop() {
    return Command("NOOP") == "OK";
}

bool TImapClient::SelectFolder(const std::string& name) {
    const bool ok = Command("SELECT " + QuoteImapString(name)) == "OK";
    SelectedFolder = name;
    SelectedCount = SelectedRecent = SelectedUIDvalidity = 0;
    auto numberBefore = [](const std::string& upper, std::size_t at) {
        std::string s(TrimBlanks(upper.substr(0, at)));
        if (auto star = s.find("* "); star != std::string::npos)
            s = s.substr(star + 2);
        return ToInt64(TrimBlanks(s), 0);
    };
    for (const auto& entry : JoinLiterals(FullResult)) {
        const std::string upper = UpperAscii(entry);
        if (auto at = upper.find(" EXISTS"); at != std::string::npos)
            SelectedCount = numberBefore(upper, at);
        if (auto at = upper.find(" RECENT"); at != std::string::npos)
            SelectedRecent = numberBefore(upper, at);
        if (upper.find("UIDVALIDITY") != std::string::npos) {
            std::string s;
            if (auto at = upper.find("UIDVALIDITY "); at != std::string::npos)
                s = std::string(TrimBlanks(upper.substr(at + 12)));
            SelectedUIDvalidity = ToInt64(TrimBlanks(s.substr(0, s.find(']'))), 0);
        }
    }
    return ok;
}

std::int64_t TImapClient::FolderStatus(const std::string& name, const std::string& item) {
    const std::string upItem = UpperAscii(item);
    if (Command("STATUS " + QuoteImapString(name) + " (" + upItem + ")") != "OK")
        return -1;
    return ParseStatusItem(FullResult, upItem);
}

bool TImapClient::ExpungeFolder() {
    return Command("EXPUNGE") == "OK";
}

bool TImapClient::FetchMessage(std::int64_t number, TLines& lines) {
    const bool ok = Command(UidPrefix() + "FETCH " + std::to_string(number) + " (RFC822)") == "OK";
    TakeLiteral(FullResult, lines);
    return ok;
}

bool TImapClient::FetchHeader(std::int64_t number, TLines& lines) {
    const bool ok = Command(UidPrefix() + "FETCH " + std::to_string(number) + " (RFC822.HEADER)") == "OK";
    TakeLiteral(FullResult, lines);
    return ok;
}

std::int64_t TImapClient::FetchSize(std::int64_t number) {
    if (Command(UidPrefix() + "FETCH " + std::to_string(number) + " (RFC822.SIZE)") != "OK")
        return -1;
    for (const auto& entry : JoinLiterals(FullResult)) {
        const std::string upper = UpperAscii(entry);
        if (upper.compare(0, 2, "* ") != 0)
            continue;
        const auto at = upper.find("RFC822.SIZE");
        if (at == std::string::npos)
            continue;
        const auto value = upper.find("RFC822.SIZE ");
        std::string rest = value == std::string::npos ? std::string() : upper.substr(value + 12);
        rest = std::string(TrimBlanks(rest.substr(0, rest.find(')'))));
        return ToInt64(TrimBlanks(rest.substr(0, rest.find(' '))), -1);
    }
    return -1;
}

bool TImapClient::Search(const std::string& criteria, TLines& numbers) {
    const bool ok = Command(UidPrefix() + "SEARCH " + criteria) == "OK";
    numbers.clear();
    for (const auto& entry : JoinLiterals(FullResult)) {
        const std::string upper = UpperAscii(entry);
        if (upper.compare(0, 8, "* SEARCH") == 0)
            for (auto& word : SplitWords(upper.substr(8)))
                numbers.push_back(std::move(word));
    }
    return ok;
}

bool ConnectImap(TImapClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error) {
    client.PrepareLogin(userName, password, endpoints.imapHost, endpoints.imapPort, endpoints.extraCaFile,
                        std::move(onStatus), std::move(onAfterConnect), std::move(onMonitor),
                        std::move(onHeartbeat));
    client.AutoTLS = true;
    client.FullSSL = true;
    client.UID = true;
    if (client.Login())
        return true;
    error = client.ResultString;
    return false;
}

} // namespace vr
