#include "app/connectiontest.h"

#include <algorithm>

#include "base/textutil.h"
#include "base/vr_const.h"
#include "mail/imapclient.h"
#include "mail/smtpclient.h"
#include "signin/accountsignin.h"

namespace vr {

namespace {

std::string Line(const char* what, const std::string& value) {
    return std::string(what) + LogSep + value;
}

std::string Joined(const TLines& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

// Collects the socket's reports that a user can read: the address found and the TLS session.
struct TAnswerHooks {
    TAnswerHooks(TServerAnswer& answer, std::stop_token stop) : answer_(answer), stop_(std::move(stop)) {}

    TSocketStatusHandler Status() {
        return [this](TBlockSocket&, TSocketEvent reason, const std::string& value) {
            if (reason == TSocketEvent::ResolvingEnd)
                answer_.lines.push_back(Line(rs_test_address, value));
            else if (reason == TSocketEvent::TlsDone)
                answer_.lines.push_back(Line(rs_test_tls, value));
        };
    }
    // A stop ends any wait of the login within one heartbeat.
    THeartbeatHandler Heartbeat() {
        return [this](TBlockSocket& socket) {
            if (stop_.stop_requested())
                socket.StopFlag = true;
        };
    }

private:
    TServerAnswer& answer_;
    std::stop_token stop_;
};

void AddOutcome(TServerAnswer& answer, TMailClient& client, const TLines& capabilities, bool ok,
                const std::string& error, const TMailEndpoints& endpoints) {
    if (const std::string subject = client.Sock.PeerCertificateSubject(); !subject.empty())
        answer.lines.push_back(Line(rs_test_certificate, subject));
    if (!capabilities.empty())
        answer.lines.push_back(Line(rs_test_capabilities, Joined(capabilities)));
    answer.ok = ok;
    if (ok) {
        answer.lines.push_back(rs_test_login_ok);
        return;
    }
    // The refusal may hold several lines (an SMTP reply, the code's meaning before it).
    std::size_t at = 0;
    while (at <= error.size()) {
        const std::size_t end = std::min(error.find('\n', at), error.size());
        if (const auto line = TrimBlanks(std::string_view(error).substr(at, end - at)); !line.empty())
            answer.lines.push_back(Line(rs_test_login_failed, std::string(line)));
        at = end + 1;
    }
    // What the provider wants instead of the account password, when it is one the settings know.
    const auto& presets = MailPresets();
    if (const auto& note = presets[FindMailPreset(endpoints)].note; !note.empty())
        answer.lines.push_back(note);
}

// What the two tests do differently after the login: IMAP asks again, as a server may offer more once
// the user is in; SMTP told all in its EHLO, shown even when the login was refused.
const TLines& Capabilities(TSmtpClient& client, bool) {
    return client.ESMTPcap;
}
const TLines& Capabilities(TImapClient& client, bool loggedIn) {
    if (loggedIn)
        client.Capability();
    return client.IMAPcap;
}
void SayGoodbye(TSmtpClient& client) {
    client.Quit();
}
void SayGoodbye(TImapClient& client) {
    client.Logout();
}

// One server's test: the heading line, the login with the socket's reports collected, the outcome.
template <typename TClient, typename TConnect>
TServerAnswer TestLogin(const std::string& heading, TConnect connect, const TMailEndpoints& endpoints,
                        const std::string& user, const std::string& password, std::stop_token stop,
                        const TStoreContext* signIns) {
    TServerAnswer answer;
    answer.lines.push_back(Line(rs_test_server, heading));
    TAnswerHooks hooks(answer, std::move(stop));
    TClient client;
    std::string error;
    const auto login = [&](std::string& why) {
        return connect(client, endpoints, user, password, hooks.Status(), nullptr, nullptr, hooks.Heartbeat(),
                       why);
    };
    const bool ok = signIns ? ConnectWithSignIn(*signIns, client, user, login, error) : login(error);
    AddOutcome(answer, client, Capabilities(client, ok), ok, error, endpoints);
    if (ok)
        SayGoodbye(client);
    return answer;
}

} // namespace

TServerAnswer TestSmtpLogin(const TMailEndpoints& endpoints, const std::string& user,
                            const std::string& password, std::stop_token stop, const TStoreContext* signIns) {
    return TestLogin<TSmtpClient>(
        "SMTP " + endpoints.smtpHost + ":" + std::to_string(endpoints.smtpPort) +
            (endpoints.smtpSecurity == TMailSecurity::Tls ? " (TLS)" : " (STARTTLS)"),
        ConnectSmtp, endpoints, user, password, std::move(stop), signIns);
}

TServerAnswer TestImapLogin(const TMailEndpoints& endpoints, const std::string& user,
                            const std::string& password, std::stop_token stop, const TStoreContext* signIns) {
    return TestLogin<TImapClient>(
        "IMAP " + endpoints.imapHost + ":" + std::to_string(endpoints.imapPort) +
            (endpoints.imapSecurity == TMailSecurity::Tls ? " (TLS)" : " (STARTTLS)"),
        ConnectImap, endpoints, user, password, std::move(stop), signIns);
}

TConnectionTestThread::TConnectionTestThread(TDispatcher& ui, TMailEndpoints endpoints, std::string user,
                                             std::string password, const TStoreContext* signIns)
    : TWorker(ui), endpoints_(std::move(endpoints)), user_(std::move(user)), password_(std::move(password)),
      signIns_(signIns) {}

TConnectionTestThread::~TConnectionTestThread() {
    StopAndWait();
}

bool TConnectionTestThread::Execute() {
    const auto logged = [this](const TServerAnswer& answer) {
        return std::all_of(answer.lines.begin(), answer.lines.end(),
                           [this](const auto& line) { return Log(line); });
    };
    smtp_ = TestSmtpLogin(endpoints_, user_, password_, StopToken(), signIns_);
    if (!logged(smtp_))
        return false;
    imap_ = TestImapLogin(endpoints_, user_, password_, StopToken(), signIns_);
    if (!logged(imap_))
        return false;
    const bool ok = smtp_.ok && imap_.ok;
    Log(ok ? rs_test_all_ok : rs_test_some_failed);
    return ok;
}

} // namespace vr
