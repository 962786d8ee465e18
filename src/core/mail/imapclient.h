#pragma once
// A blocking IMAP4rev1 client: one command in flight, each answered by its tagged completion, with
// every untagged line and literal of the command collected in FullResult.
#include <cstdint>
#include <string>
#include <vector>

#include "base/textutil.h"
#include "mail/mailclient.h"

namespace vr {

class TImapClient : public TMailClient {
public:
    TImapClient();

    std::string ResultString; // the tagged completion of the last command
    TLines FullResult;        // untagged lines and literals of the last command, in arrival order
    TLines IMAPcap;
    bool AuthDone = false; // the greeting was PREAUTH
    bool UID = false;      // FETCH and SEARCH as UID commands
    std::string SelectedFolder;
    std::int64_t SelectedCount = 0;
    std::int64_t SelectedRecent = 0;
    std::int64_t SelectedUIDvalidity = 0;
    bool AutoTLS = false;
    bool FullSSL = false;

    // Sends any command and returns the completion's status word ("OK", "NO", "BAD"), '' when no
    // completion arrived or the text holds a line break (then nothing is sent).
    std::string Command(const std::string& text);
    bool Connect();
    bool Capability();
    bool StartTls();
    bool Login();
    bool Logout();
    bool Noop();
    // `name` is the folder's real name (as listed, quoting undone); it is sent as a quoted string.
    bool SelectFolder(const std::string& name);
    std::int64_t FolderStatus(const std::string& name, const std::string& item);
    bool ExpungeFolder();
    bool FetchMessage(std::int64_t number, TLines& lines);
    bool FetchHeader(std::int64_t number, TLines& lines);
    std::int64_t FetchSize(std::int64_t number);
    bool Search(const std::string& criteria, TLines& numbers);
    std::string FindCapability(const std::string& name) const;

private:
    std::string SendCommand(const std::string& text, const std::string& shown);
    void ReadResponse();
    std::string StatusWord() const;
    std::string TagText() const; // "S<counter> "
    std::string UidPrefix() const { return UID ? "UID " : ""; }

    std::int64_t tag_ = 0;
};

// Rewrites a response so that a line that announced a literal holds its own text, the literal and the
// line that followed the literal.
TLines JoinLiterals(const TLines& lines);
// The lines of the first literal of a raw response, split at line ends (TextToLines); empty when
// there is none.
void TakeLiteral(const TLines& fullResult, TLines& target);
// An IMAP quoted string: a backslash before every double quote and backslash.
std::string QuoteImapString(const std::string& text);

// Logs in to the IMAP endpoint with implicit TLS and UID mode on. On failure `error` gets the server's
// tagged refusal ('' when nothing came) and the result is false.
bool ConnectImap(TImapClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error);

} // namespace vr
