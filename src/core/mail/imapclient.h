#pragma once
// A blocking IMAP4rev1 client: each command answered by its tagged completion, with every untagged line
// and literal of the command collected in FullResult. Several commands may be in flight (Send, Await). The
// reading rules live in mail/imapresponse.h; the client only moves bytes and keeps the state.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/textutil.h"
#include "mail/imapresponse.h"
#include "mail/mailclient.h"

namespace vr {

class TImapClient : public TMailClient {
public:
    TImapClient();

    std::string ResultString; // the tagged completion of the last command
    // The words of an untagged BYE the server sent outside LOGOUT: it ends the session (a provider past
    // its daily limit, a server shutting down). Empty while none came.
    std::string ByeText;
    // Untagged lines and literals of the last command, in arrival order; the literal a fetch returned
    // was handed over to its caller and is empty here.
    TLines FullResult;
    TLines IMAPcap;
    bool AuthDone = false;          // the greeting was PREAUTH
    bool LoginCapabilities = false; // IMAPcap came with the login's answer: no CAPABILITY needed after it
    bool UID = false;               // FETCH and SEARCH as UID commands
    std::string SelectedFolder;
    std::int64_t SelectedCount = 0;
    std::int64_t SelectedRecent = 0;
    std::int64_t SelectedUIDvalidity = 0;
    // STARTTLS before the credentials; the login fails, sending none, when the server offers it not or
    // refuses it.
    bool AutoTLS = false;
    bool FullSSL = false; // implicit TLS, from the connection's first byte
    // Asked once the session is up and right before the credentials go out; false ends the login there,
    // without a word to the server about the account.
    std::function<bool()> BeforeCredentials;
    // Called once LOGIN is written and before its answer is read: commands sent here go out in the same
    // flight (after a refused login the server refuses them too).
    std::function<void()> AfterCredentials;

    // What one response may hold; a response that passes a limit ends the command with an error and
    // closes the connection. Literal bytes are counted together over the response; a message fetch
    // with a known size takes that size plus a margin as its own literal limit instead.
    std::size_t MaxLiteralBytes = 64 * 1024 * 1024;
    std::size_t MaxResponseBytes = 16 * 1024 * 1024; // the lines, without literals
    std::size_t MaxResponseLines = 200000;

    // Sends any command and returns the completion's status word ("OK", "NO", "BAD"), '' when no
    // completion arrived or the text holds a line break (then nothing is sent).
    std::string Command(const std::string& text);
    // Commands in flight: Send writes a command without waiting for its answer and returns its tag ('' when
    // nothing was sent); Await reads up to that command's completion and returns its status word. The
    // untagged lines and literals read meanwhile go into FullResult, and a completion of another command
    // in flight that arrives first is kept for its own Await. When the connection fails with commands in
    // flight it is closed: their answers can no longer be told apart.
    std::string Send(const std::string& text);
    std::string Await(const std::string& tag);
    bool Connect();
    bool Capability();
    bool StartTls();
    bool Login();
    bool Logout();
    bool Noop();
    // Compresses the rest of the session (COMPRESS DEFLATE) where the server offers it: a listing of
    // thousands of headers then moves a fraction of its bytes. True when the session is compressed;
    // a refusal leaves it as it was.
    bool Compress();
    // `name` is the folder's real name (as listed, quoting undone); it is sent as a quoted string.
    bool SelectFolder(const std::string& name);
    // SELECT and SEARCH in flight: Send... returns the tag ('' when nothing was sent) and Await... reads
    // the answer as SelectFolder and Search do, so that other commands may follow without waiting.
    std::string SendSelect(const std::string& name);
    bool AwaitSelect(const std::string& tag, const std::string& name);
    std::string SendSearch(const std::string& criteria);
    bool AwaitSearch(const std::string& tag, TLines& numbers);
    std::int64_t FolderStatus(const std::string& name, const std::string& item);
    bool ExpungeFolder();
    // Both succeed only when the server sent the data of the asked message: an OK without it (a
    // message expunged since it was listed) is a failure. `knownSize` (RFC822.SIZE, -1 unknown) bounds
    // the literal a message fetch accepts.
    bool FetchMessage(std::int64_t number, TLines& lines, std::int64_t knownSize = -1);
    // The same with the message as the server sent it, not cut into lines.
    bool FetchMessage(std::int64_t number, std::string& text, std::int64_t knownSize = -1);
    bool FetchHeader(std::int64_t number, TLines& lines);
    // The rest of a message whose first `offset` bytes came before: `length` bytes from there
    // (BODY.PEEK[]<offset.length>, which leaves the \Seen flag as it is). A server that refuses partial
    // fetches answers NO or BAD: then the result is false and ResultString holds that answer, while a
    // broken connection leaves ResultString empty.
    bool FetchMessageRest(std::int64_t number, std::int64_t offset, std::int64_t length, std::string& text);
    // After a message fetch that broke off inside the message's data: the bytes that did arrive, handed
    // over (empty when none came or the fetch broke elsewhere).
    std::string TakeCutData();
    std::int64_t FetchSize(std::int64_t number);

    // How a fetch of one mail from its folder ended.
    enum class TFolderFetch {
        Fetched,     // `text` holds the message (or the asked rest of it)
        NotSelected, // the SELECT failed; ResultString holds its answer and nothing was fetched
        OtherFolder, // the folder's UIDVALIDITY is not the one asked for: the UID names another mail,
                     // and whatever the server sent for it was dropped
        Failed,      // as FetchMessage failing: ResultString holds a refusal, empty when the link broke
    };
    // Fetches message `uid` of folder `name` (the real name, as SelectFolder takes it) in UID mode. The
    // SELECT and the UID FETCH go out in one flight and their answers are read after; the SELECT is left
    // out when this connection has the folder selected under `uidValidity` already. The mail is only
    // taken when the folder's UIDVALIDITY is `uidValidity` (not checked when it is negative). `offset`
    // above 0 asks for the rest of the message from there (as FetchMessageRest, with `knownSize` the
    // whole size); otherwise the whole message, bounded by `knownSize` as FetchMessage.
    TFolderFetch FetchFromFolder(const std::string& name, std::int64_t uidValidity, std::int64_t uid,
                                 std::string& text, std::int64_t knownSize = -1, std::int64_t offset = 0);
    // The two halves of FetchFromFolder, so that the fetch of the next mail can go out while the answer
    // to this one still arrives. `behind`: the fetch follows another one of the same folder that is
    // still in flight, so no SELECT goes with it; it fails when that other one's SELECT failed.
    struct TFetchInFlight {
        std::string name;
        std::string selecting; // the SELECT's tag; empty when none went out
        std::string fetching;  // the UID FETCH's tag; empty when it could not be sent
        std::int64_t uid = 0;
        std::string answer;
        std::size_t limit = 0;
    };
    TFetchInFlight SendFolderFetch(const std::string& name, std::int64_t uidValidity, std::int64_t uid,
                                   std::int64_t knownSize = -1, std::int64_t offset = 0, bool behind = false);
    TFolderFetch AwaitFolderFetch(const TFetchInFlight& sent, std::int64_t uidValidity, std::string& text);
    // SelectFolder, left out when this connection has `name` selected under `uidValidity` already (a
    // positive UIDVALIDITY, which stays the same while the folder is selected). True when the folder is
    // selected; SelectedUIDvalidity then holds its UIDVALIDITY.
    bool SelectUnlessOpen(const std::string& name, std::int64_t uidValidity);
    bool Search(const std::string& criteria, TLines& numbers);
    std::string FindCapability(const std::string& name) const;
    // True when the capabilities hold exactly `name` (letter case aside): "ID" is not "IDLE".
    bool HasCapability(const std::string& name) const;

private:
    // STARTTLS and the capabilities asked again over TLS; false, with the reason noted, when it could
    // not be had.
    bool UpgradeToTls();
    // Sends ID (RFC 2971), once a session and only where the server offers it; AwaitId reads its answer.
    std::string SendId();
    void AwaitId(const std::string& tag);
    // AUTHENTICATE with the access token (the initial response on the command line where SASL-IR is
    // offered); a refusal's JSON challenge is read into the failure text.
    bool AuthenticateBearer();
    std::string SendCommand(const std::string& text, const std::string& shown);
    // With the tag as it starts a line: "S5 ".
    std::string SendTagged(const std::string& text, const std::string& shown);
    std::string AwaitTagged(const std::string& tag);
    void ReadResponse(const std::string& tag);
    // Asks for `item` and takes the literal the server names `answerItem` (the same unless given).
    bool FetchLiteral(std::int64_t number, const std::string& item, std::string& text,
                      const std::string& answerItem = {}, std::size_t limit = 0);
    // The two halves of FetchLiteral: the command goes out, then its answer is read (`limit` bounds its
    // literals, 0 for MaxLiteralBytes) and the literal of `answerItem` taken.
    std::string SendFetch(std::int64_t number, const std::string& item);
    bool AwaitLiteral(const std::string& tag, std::int64_t number, const std::string& answerItem,
                      std::string& text, std::size_t limit);
    // True when the folder is selected on this connection under `uidValidity` and nothing is in flight.
    bool IsOpen(const std::string& name, std::int64_t uidValidity) const;
    std::string TagText() const; // "S<counter> "
    std::string UidPrefix() const { return UID ? "UID " : ""; }

    std::int64_t tag_ = 0;
    std::size_t literalLimit_ = 0;                           // of the command being read
    TLines inFlight_;                                        // tags sent and not yet awaited
    std::vector<std::pair<std::string, std::string>> early_; // completions read before their Await
    // The folder a SELECT answered OK for; cleared by a failed SELECT and by any command that may
    // change what is selected.
    std::string openFolder_;
    bool lastSelectOk_ = false; // the last SELECT of SelectedFolder succeeded
};

// Logs in to the IMAP endpoint with the endpoint's security (implicit TLS, or STARTTLS, which must then be
// offered and work before any credential goes out) and UID mode on. On failure `error` gets the server's
// tagged refusal, or when none came the reason the client or the socket gave, and the result is false.
bool ConnectImap(TImapClient& client, const TMailEndpoints& endpoints, const std::string& userName,
                 const std::string& password, TSocketStatusHandler onStatus, TConnectedHandler onAfterConnect,
                 TTrafficHandler onMonitor, THeartbeatHandler onHeartbeat, std::string& error);

} // namespace vr
