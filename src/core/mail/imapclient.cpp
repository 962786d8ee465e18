#include "mail/imapclient.h"

#include <algorithm>

#include "base/trace.h"
#include "mail/imapcommands.h"
#include "mail/mimecoding.h"
#include "mail/oauthsasl.h"

namespace vr {

namespace {

// Every tag this client sends starts with it; the reply reader uses it to skip untagged lines quickly.
constexpr char TagMark = 'S';

// What a message fetch of a known size accepts beyond it: servers count line ends and headers they
// add in slightly different ways.
std::size_t SizeMargin(std::size_t size) {
    return size / 10 + 64 * 1024;
}

// What a message fetch asks for, the name its answer carries, and the literal bytes it accepts (0: the
// client's default).
struct TMessageItem {
    std::string item, answer;
    std::size_t limit = 0;
};

std::size_t LimitFor(std::int64_t size) {
    if (size < 0)
        return 0;
    const auto bytes = static_cast<std::size_t>(size);
    return bytes + SizeMargin(bytes);
}

TMessageItem WholeMessage(std::int64_t knownSize) {
    return {"RFC822", "RFC822", LimitFor(knownSize)};
}

// BODY.PEEK[]<offset.length>, which leaves the \Seen flag as it is; the answer names the origin only.
TMessageItem MessageRest(std::int64_t offset, std::int64_t length) {
    const std::string from = "[]<" + std::to_string(offset);
    return {"BODY.PEEK" + from + "." + std::to_string(length) + ">", "BODY" + from + ">",
            LimitFor(std::max<std::int64_t>(length, 0))};
}

// A command that may change which folder is selected, or leave none selected.
bool ChangesSelection(const std::string& command) {
    const std::string verb = UpperAscii(command.substr(0, command.find(' ')));
    for (const char* word : {"SELECT", "EXAMINE", "CLOSE", "UNSELECT", "DELETE", "RENAME", "LOGOUT"})
        if (verb == word)
            return true;
    return false;
}

} // namespace

TImapClient::TImapClient() {
    TargetPort = "143";
    Timeout = 60000;
    Sock.SetSendBufferSize(32768);
    Sock.SetRecvBufferSize(32768);
}

std::string TImapClient::TagText() const {
    // Built step by step: GCC 12 warns falsely about "S" + std::to_string(...).
    std::string tag = std::to_string(tag_);
    tag.insert(tag.begin(), TagMark);
    tag += ' ';
    return tag;
}

std::string TImapClient::SendTagged(const std::string& text, const std::string& shown) {
    ClearFailure();
    if (HasLineBreak(text)) {
        Fail("Command refused: a field holds a line break", false);
        return {};
    }
    if (ChangesSelection(text))
        openFolder_.clear();
    ++tag_;
    std::string tag = TagText();
    Trace("IMAP > " + tag + shown);
    const bool sent = text == shown ? Sock.WriteText(tag + text + "\r\n")
                                    : Sock.SendSecret(tag + text + "\r\n", tag + shown + "\r\n");
    if (!sent)
        return {};
    inFlight_.push_back(tag);
    return tag;
}

std::string TImapClient::Send(const std::string& text) {
    std::string tag = SendTagged(text, text);
    if (!tag.empty())
        tag.pop_back(); // the blank after it
    return tag;
}

std::string TImapClient::Await(const std::string& name) {
    return AwaitTagged(name + ' ');
}

std::string TImapClient::AwaitTagged(const std::string& tag) {
    ResultString.clear();
    FullResult.clear();
    const auto flying = std::find(inFlight_.begin(), inFlight_.end(), tag);
    if (flying == inFlight_.end())
        return {};
    inFlight_.erase(flying);
    const auto early =
        std::find_if(early_.begin(), early_.end(), [&](const auto& e) { return e.first == tag; });
    if (early != early_.end()) {
        ResultString = std::move(early->second);
        early_.erase(early);
    } else {
        if (literalLimit_ == 0)
            literalLimit_ = MaxLiteralBytes;
        ReadResponse(tag);
        if (ResultString.empty() && !inFlight_.empty()) {
            // The other answers are lost with this one: end the session rather than misread them.
            inFlight_.clear();
            early_.clear();
            Sock.CloseSocket();
        }
    }
    literalLimit_ = 0;
    Trace("IMAP < " + ResultString);
    return StatusWordOf(ResultString);
}

std::string TImapClient::SendCommand(const std::string& text, const std::string& shown) {
    const std::string tag = SendTagged(text, shown);
    if (tag.empty()) {
        ResultString.clear();
        FullResult.clear();
        literalLimit_ = 0;
        return {};
    }
    return AwaitTagged(tag);
}

std::string TImapClient::Command(const std::string& text) {
    return SendCommand(text, text);
}

void TImapClient::ReadResponse(const std::string& tag) {
    std::size_t lineBytes = 0, literalBytes = 0;
    for (;;) {
        if (FullResult.size() >= MaxResponseLines)
            return Fail("The server's answer has more than " + std::to_string(MaxResponseLines) + " lines",
                        true);
        std::string line = Sock.ReadLine(Timeout, MaxResponseBytes - lineBytes);
        if (Sock.LastError() != 0) {
            if (Sock.LastError() == SockErrLineTooLong)
                Fail("The server's answer is longer than " + std::to_string(MaxResponseBytes) + " bytes",
                     true);
            return;
        }
        if (line.compare(0, tag.size(), tag) == 0) {
            ResultString = std::move(line);
            return;
        }
        if (!line.empty() && line[0] == TagMark) {
            const auto other = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const std::string& t) {
                return line.compare(0, t.size(), t) == 0;
            });
            if (other != inFlight_.end()) {
                early_.emplace_back(*other, std::move(line));
                continue;
            }
        }
        if (line.size() >= 5 && UpperAscii(line.substr(0, 5)) == "* BYE")
            ByeText = line.size() > 6 ? line.substr(6) : line.substr(2);
        lineBytes += line.size();
        const auto literal = LiteralSizeOf(line);
        FullResult.push_back(std::move(line));
        if (!literal)
            continue;
        if (*literal > literalLimit_ - literalBytes)
            return Fail("The server announced " + std::to_string(*literal) +
                            " bytes of data, more than the " + std::to_string(literalLimit_) +
                            " bytes this command accepts",
                        true);
        literalBytes += *literal;
        FullResult.push_back(Sock.ReadExact(*literal, Timeout));
        if (Sock.LastError() != 0)
            return;
    }
}

bool TImapClient::Connect() {
    return ConnectSocket(FullSSL);
}

bool TImapClient::Capability() {
    IMAPcap.clear();
    if (Command("CAPABILITY") != "OK")
        return false;
    IMAPcap = ParseCapabilities(JoinLiterals(FullResult));
    return true;
}

std::string TImapClient::FindCapability(const std::string& name) const {
    for (const auto& cap : IMAPcap)
        if (StartsWithNoCase(cap, name))
            return cap;
    return {};
}

bool TImapClient::HasCapability(const std::string& name) const {
    for (const auto& cap : IMAPcap)
        if (cap.size() == name.size() && StartsWithNoCase(cap, name))
            return true;
    return false;
}

std::string TImapClient::SendId() {
    return Send(ImapIdCommand());
}

void TImapClient::AwaitId(const std::string& tag) {
    if (tag.empty())
        return;
    // What the server says about itself is of no use here; the login's answer stays the last one read.
    std::string result = std::move(ResultString);
    TLines lines = std::move(FullResult);
    Await(tag);
    ResultString = std::move(result);
    FullResult = std::move(lines);
}

bool TImapClient::UpgradeToTls() {
    // Whoever can remove STARTTLS from the capabilities would otherwise read the password.
    if (FindCapability("STARTTLS").empty()) {
        NoStartTls("The server offers no TLS (no STARTTLS)");
        return false;
    }
    if (!StartTls()) {
        if (Sock.LastError() == 0)
            NoStartTls("The server refused STARTTLS: " + ResultString);
        return false;
    }
    // What the server said before TLS may have been changed on the way: ask again.
    if (!Capability())
        IMAPcap.clear();
    return true;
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
    TokenRefused = false;
    LoginCapabilities = false;
    openFolder_.clear();
    inFlight_.clear();
    early_.clear();
    ResultString.clear();
    ClearFailure();
    TlsMissing = false;
    if (!Connect())
        return false;
    const std::string greeting = Sock.ReadLine(Timeout, MaxResponseBytes);
    if (Sock.LastError() != 0) {
        NoGreeting(FullSSL);
        return false;
    }
    Trace("IMAP < " + greeting);
    if (greeting.compare(0, 9, "* PREAUTH") == 0) {
        AuthDone = true;
    } else if (greeting.compare(0, 4, "* OK") != 0) {
        Fail("The server refused the session: " + greeting, false);
        return false;
    }
    // A session authenticated before TLS could start could be anyone's (RFC 7817).
    if (AuthDone && AutoTLS && !FullSSL) {
        NoStartTls("The server opened the session unprotected (PREAUTH), before STARTTLS");
        return false;
    }
    // A greeting that lists the capabilities saves the round trip of asking for them.
    std::optional<TLines> offered = CapabilityCodeOf(greeting);
    if (offered)
        IMAPcap = std::move(*offered);
    if (offered || Capability()) {
        if (FindCapability("IMAP4rev1").empty()) {
            Fail("The server does not offer IMAP4rev1", false);
            return false;
        }
    }
    if (AutoTLS && !FullSSL && Sock.LastError() == 0 && !UpgradeToTls())
        return false;
    // A connection that broke or stalled on the way answers no LOGIN either: waiting for it would cost
    // the time limit once more.
    if (Sock.LastError() != 0)
        return false;
    if (BeforeCredentials && !BeforeCredentials()) {
        Fail("The login was held back", true);
        return false;
    }
    // The ID goes out right behind the credentials, ahead of any command that may need it (163 Mail
    // refuses SELECT without it), and costs no round trip of its own.
    std::string idTag;
    if (!AccessToken.empty()) {
        if (!AuthenticateBearer())
            return false;
    } else {
        const std::string user = "LOGIN " + QuoteImapString(UserName) + " ";
        const std::string tag = SendTagged(user + QuoteImapString(Password), user + "***");
        if (tag.empty())
            return false;
        if (HasCapability("ID"))
            idTag = SendId();
        if (AfterCredentials)
            AfterCredentials();
        if (AwaitTagged(tag) != "OK")
            return false;
    }
    // Servers tell what they offer once logged in (Dovecot adds MOVE and UIDPLUS) in the login's answer,
    // as a response code or an untagged line; only without either must a caller ask again.
    offered = CapabilityCodeOf(ResultString);
    if (!offered) {
        if (TLines listed = ParseCapabilities(JoinLiterals(FullResult)); !listed.empty())
            offered = std::move(listed);
    }
    LoginCapabilities = offered.has_value();
    const bool idBefore = HasCapability("ID");
    if (offered)
        IMAPcap = std::move(*offered);
    // After a token sign-in, or where the server tells of ID only once logged in, it goes out now.
    if (idTag.empty() && (idBefore || HasCapability("ID")))
        idTag = SendId();
    AwaitId(idTag);
    return true;
}

bool TImapClient::AuthenticateBearer() {
    if (!Sock.IsTls()) {
        Fail("The connection is not protected by TLS; the access token is not sent over it", false);
        return false;
    }
    TLines offered;
    for (const auto& cap : IMAPcap)
        if (StartsWithNoCase(cap, "AUTH="))
            offered.push_back(UpperAscii(cap.substr(5)));
    const TBearerMechanism mechanism = PickBearerMechanism(offered);
    if (mechanism == TBearerMechanism::None) {
        Fail("The server offers no OAuth 2.0 sign-in (AUTH=XOAUTH2 or AUTH=OAUTHBEARER)", false);
        return false;
    }
    const std::string name = BearerMechanismName(mechanism);
    const std::string first = EncodeBase64(
        BearerInitialResponse(mechanism, UserName, TargetHost, std::atoi(TargetPort.c_str()), AccessToken));
    bool firstSent = !FindCapability("SASL-IR").empty();
    ++tag_;
    const std::string tag = TagText();
    const std::string command = tag + "AUTHENTICATE " + name;
    const std::string shown = command + (firstSent ? " ***" : "");
    Trace("IMAP > " + shown);
    ResultString.clear();
    FullResult.clear();
    if (!Sock.SendSecret(command + (firstSent ? " " + first : std::string()) + "\r\n", shown + "\r\n"))
        return false;
    std::string why;
    for (;;) {
        std::string line = Sock.ReadLine(Timeout, MaxResponseBytes);
        if (Sock.LastError() != 0)
            return false;
        if (line.compare(0, tag.size(), tag) == 0) {
            ResultString = std::move(line);
            break;
        }
        if (line.empty() || line[0] != '+') {
            FullResult.push_back(std::move(line));
            continue;
        }
        // A continuation asks for the first response, or, once that went out, carries the server's
        // error, which the client acknowledges so that the server ends the command.
        std::string answer;
        if (!firstSent) {
            answer = first;
            firstSent = true;
        } else {
            why = BearerErrorText(line.size() > 2 ? line.substr(2) : std::string());
            answer = EncodeBase64(BearerErrorAcknowledgement(mechanism));
        }
        if (!Sock.SendSecret(answer + "\r\n", "***\r\n"))
            return false;
    }
    Trace("IMAP < " + ResultString);
    const std::string status = StatusWordOf(ResultString);
    if (status == "OK")
        return true;
    TokenRefused = status == "NO";
    Fail("The server refused the access token: " +
             (why.empty() ? ResultString : why + " (" + ResultString + ")"),
         false);
    return false;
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

bool TImapClient::Compress() {
    if (Sock.Deflating())
        return true;
    // Nothing may be in flight: the answers to it would come compressed or not, unknowably.
    if (FindCapability("COMPRESS=DEFLATE").empty() || !inFlight_.empty())
        return false;
    if (Command("COMPRESS DEFLATE") != "OK")
        return false;
    // The server compresses from here on: a session that cannot follow it is of no use.
    if (!Sock.StartDeflate()) {
        Sock.CloseSocket();
        return false;
    }
    return true;
}

bool TImapClient::SelectFolder(const std::string& name) {
    return AwaitSelect(SendSelect(name), name);
}

std::string TImapClient::SendSelect(const std::string& name) {
    return Send("SELECT " + QuoteImapString(name));
}

bool TImapClient::AwaitSelect(const std::string& tag, const std::string& name) {
    const bool ok = Await(tag) == "OK";
    SelectedFolder = name;
    lastSelectOk_ = ok;
    openFolder_ = ok ? name : std::string();
    const TSelectInfo info = ParseSelect(JoinLiterals(FullResult));
    SelectedCount = info.count;
    SelectedRecent = info.recent;
    SelectedUIDvalidity = info.uidValidity;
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

bool TImapClient::FetchLiteral(std::int64_t number, const std::string& item, std::string& text,
                               const std::string& answerItem, std::size_t limit) {
    return AwaitLiteral(SendFetch(number, item), number, answerItem.empty() ? item : answerItem, text, limit);
}

std::string TImapClient::SendFetch(std::int64_t number, const std::string& item) {
    return Send(UidPrefix() + "FETCH " + std::to_string(number) + " (" + item + ")");
}

bool TImapClient::AwaitLiteral(const std::string& tag, std::int64_t number, const std::string& answerItem,
                               std::string& text, std::size_t limit) {
    text.clear();
    literalLimit_ = limit;
    const bool ok = !tag.empty() && Await(tag) == "OK";
    literalLimit_ = 0;
    if (tag.empty()) {
        ResultString.clear();
        FullResult.clear();
    }
    if (!ok)
        return false;
    const auto at = FindFetchLiteral(FullResult, answerItem, number, UID);
    if (!at) {
        Fail("The server sent no " + answerItem + " data for message " + std::to_string(number) +
                 " (it may have been deleted meanwhile)",
             false);
        return false;
    }
    // Handed over rather than copied: a message literal may be tens of megabytes.
    text = std::move(FullResult[*at]);
    FullResult[*at].clear();
    return true;
}

bool TImapClient::FetchMessageRest(std::int64_t number, std::int64_t offset, std::int64_t length,
                                   std::string& text) {
    const TMessageItem rest = MessageRest(offset, length);
    return FetchLiteral(number, rest.item, text, rest.answer, rest.limit);
}

bool TImapClient::IsOpen(const std::string& name, std::int64_t uidValidity) const {
    return !openFolder_.empty() && openFolder_ == name && uidValidity > 0 &&
           SelectedUIDvalidity == uidValidity && inFlight_.empty() && Sock.Connected() &&
           Sock.LastError() == 0;
}

bool TImapClient::SelectUnlessOpen(const std::string& name, std::int64_t uidValidity) {
    return IsOpen(name, uidValidity) || SelectFolder(name);
}

TImapClient::TFolderFetch TImapClient::FetchFromFolder(const std::string& name, std::int64_t uidValidity,
                                                       std::int64_t uid, std::string& text,
                                                       std::int64_t knownSize, std::int64_t offset) {
    return AwaitFolderFetch(SendFolderFetch(name, uidValidity, uid, knownSize, offset), uidValidity, text);
}

TImapClient::TFetchInFlight TImapClient::SendFolderFetch(const std::string& name, std::int64_t uidValidity,
                                                         std::int64_t uid, std::int64_t knownSize,
                                                         std::int64_t offset, bool behind) {
    UID = true;
    const TMessageItem what = offset > 0 ? MessageRest(offset, knownSize - offset) : WholeMessage(knownSize);
    TFetchInFlight sent{name, {}, {}, uid, what.answer, what.limit};
    if (!behind && !IsOpen(name, uidValidity)) {
        sent.selecting = SendSelect(name);
        if (sent.selecting.empty())
            return sent;
    }
    sent.fetching = SendFetch(uid, what.item);
    return sent;
}

TImapClient::TFolderFetch TImapClient::AwaitFolderFetch(const TFetchInFlight& sent, std::int64_t uidValidity,
                                                        std::string& text) {
    text.clear();
    bool selected = true;
    std::string selectAnswer;
    if (!sent.selecting.empty()) {
        selected = AwaitSelect(sent.selecting, sent.name);
        selectAnswer = ResultString;
    } else if (sent.fetching.empty()) {
        ResultString.clear();
        return TFolderFetch::Failed; // nothing went out: the link broke
    }
    const bool fetched = AwaitLiteral(sent.fetching, sent.uid, sent.answer, text, sent.limit);
    if (!selected) {
        // After a failed SELECT no folder is selected (or, on a careless server, the one before is):
        // whatever the FETCH brought is not of this folder.
        text.clear();
        if (selectAnswer.empty())
            return TFolderFetch::Failed; // the link broke before the SELECT was answered
        ResultString = std::move(selectAnswer);
        return TFolderFetch::NotSelected;
    }
    if (sent.selecting.empty() && (!lastSelectOk_ || SelectedFolder != sent.name)) {
        // Behind a fetch whose SELECT failed: nothing is known about what the server answered.
        text.clear();
        Fail("The folder " + sent.name + " was not selected", false);
        return TFolderFetch::Failed;
    }
    if (uidValidity >= 0 && SelectedUIDvalidity != uidValidity) {
        text.clear();
        return TFolderFetch::OtherFolder;
    }
    if (!fetched) {
        // The next fetch selects again rather than trust a folder state that just failed it.
        openFolder_.clear();
        return TFolderFetch::Failed;
    }
    return TFolderFetch::Fetched;
}

std::string TImapClient::TakeCutData() {
    // A literal cut short is the last thing read: its announcing line, then fewer bytes than announced.
    if (!ResultString.empty() || FullResult.size() < 2)
        return {};
    const auto announced = LiteralSizeOf(FullResult[FullResult.size() - 2]);
    if (!announced || *announced <= FullResult.back().size())
        return {};
    std::string data = std::move(FullResult.back());
    FullResult.back().clear();
    return data;
}

bool TImapClient::FetchMessage(std::int64_t number, std::string& text, std::int64_t knownSize) {
    const TMessageItem whole = WholeMessage(knownSize);
    return FetchLiteral(number, whole.item, text, whole.answer, whole.limit);
}

bool TImapClient::FetchMessage(std::int64_t number, TLines& lines, std::int64_t knownSize) {
    std::string text;
    lines.clear();
    if (!FetchMessage(number, text, knownSize))
        return false;
    TextToLines(text, lines);
    return true;
}

bool TImapClient::FetchHeader(std::int64_t number, TLines& lines) {
    std::string text;
    lines.clear();
    if (!FetchLiteral(number, "RFC822.HEADER", text))
        return false;
    TextToLines(text, lines);
    return true;
}

std::int64_t TImapClient::FetchSize(std::int64_t number) {
    if (Command(UidPrefix() + "FETCH " + std::to_string(number) + " (RFC822.SIZE)") != "OK")
        return -1;
    return ParseFetchSize(JoinLiterals(FullResult));
}

bool TImapClient::Search(const std::string& criteria, TLines& numbers) {
    return AwaitSearch(SendSearch(criteria), numbers);
}

std::string TImapClient::SendSearch(const std::string& criteria) {
    return Send(UidPrefix() + "SEARCH " + criteria);
}

bool TImapClient::AwaitSearch(const std::string& tag, TLines& numbers) {
    const bool ok = Await(tag) == "OK";
    numbers = ParseSearch(JoinLiterals(FullResult));
    return ok;
}

bool ConnectImap(TImapClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error) {
    client.PrepareLogin(userName, password, endpoints.imapHost, endpoints.imapPort, endpoints.extraCaFile,
                        std::move(onStatus), std::move(onAfterConnect), std::move(onMonitor),
                        std::move(onHeartbeat));
    client.FullSSL = endpoints.imapSecurity == TMailSecurity::Tls;
    client.AutoTLS = !client.FullSSL;
    client.UID = true;
    if (client.Login())
        return true;
    // With a token the client's own reason comes first: it reads the server's JSON error. So does a
    // missing TLS: the last answer is then not a refusal.
    error = client.AccessToken.empty() && !client.TlsMissing ? client.ResultString : client.FailureText();
    if (error.empty())
        error = client.ResultString;
    if (error.empty())
        error = client.FailureText();
    if (error.empty())
        error = "The server closed the connection without an answer";
    return false;
}

} // namespace vr
