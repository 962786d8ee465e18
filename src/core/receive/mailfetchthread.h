#pragma once
// The fetch queue: the mails of the inbox queue are downloaded one after another, in batch and sequence
// order, each over IMAP with the account stored on its batch, and written as .eml files into the batch's
// folder under working/inbox. When the queue is empty the newest unfinished batch is watched: mails of
// it that appear in the cached server list are queued, and the list is refreshed from the server at
// most once a minute. With nothing left to do the thread ends by itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/retrypause.h"
#include "base/vr_const.h"
#include "mail/imapclient.h"
#include "net/socketworker.h"
#include "store/mailcore.h"

namespace vr {

class TStoreContext;
class TMimeMessage;

inline constexpr const char* rs_fetch_resolving = "解析";
inline constexpr const char* rs_fetch_connected = "已连接";
inline constexpr const char* rs_fetch_logged_in = "已登录";
inline constexpr const char* rs_fetch_login_failed = "登录失败";
inline constexpr const char* rs_fetch_error = "错误";
inline constexpr const char* rs_fetch_cancel = "取消接收邮件";
inline constexpr const char* rs_fetch_receiving = "接收邮件";
inline constexpr const char* rs_fetch_received = "已下载邮件";
inline constexpr const char* rs_fetch_queue_empty = "没有需要接收的邮件";
inline constexpr const char* rs_fetch_check_later = " 秒后检查邮箱";
inline constexpr const char* rs_fetch_bad_guid = "拒绝不安全的邮件文件名";
inline constexpr const char* rs_fetch_other_mail = "服务器上的邮件与记录不符";
inline constexpr const char* rs_fetch_write_failed = "无法写入邮件文件";
inline constexpr const char* rs_fetch_resumed = "从中断处继续接收";
inline constexpr const char* rs_fetch_halted = "接收已停止, 邮件仍在队列中";
inline constexpr const char* rs_fetch_other_queue = "另一个接收队列正在运行";
inline constexpr const char* rs_fetch_summary = "本次接收";

class TCutDownload;

class TMailFetchThread : public TSocketWorker {
public:
    // Reports: status "R" at the start and "T" at the end, every log line, progress at the start and
    // end of each download and after each socket read, and `onChanged` after a mail was stored and
    // after a batch became complete.
    TMailFetchThread(const TStoreContext& app, TDispatcher& dispatcher);
    // Stops and waits for the thread; a login that still answers NOOP is ended with LOGOUT.
    ~TMailFetchThread() override;

    // Cancel() asks the queue to stop: a pending socket wait ends within one heartbeat, the mail being
    // fetched stays queued and no file of it is left under its final name, and the thread ends with "T". The
    // owner then waits for it while it keeps running the reports.

    // Seconds between two refreshes of the server list while a batch waits for mails.
    int CheckIntervalSeconds = MailboxCheckInterval;
    // IMAP connections at once, each fetching its own mails; 0: the setting, else 4. With 1 the mails
    // come one after another over one connection.
    int Connections = 0;

protected:
    // True when it ended because nothing was left to fetch; false when it was stopped, failed, gave up
    // a login (KeepTrying) or found another fetch queue on the program folder.
    bool Execute() override;

private:
    // What the queue and its lanes share.
    struct TFetchBond : TLaneBond {
        std::vector<std::int64_t> refused; // under mutex
    };

    // A lane's run: mails until the queue ends, without the watcher.
    bool RunLane();
    // Ends the connection politely, from the lane's own thread so that lanes end theirs at once.
    void EndConnection();
    bool AnyRefused();
    // The mail claimed ahead, else the next one claimed now.
    bool PickNextMail();
    std::unique_ptr<TMailMess> ClaimNextMail();
    // Beside other connections: claims the mail after the current one and sends its fetch behind the
    // current one's, so that the server goes on without waiting for a round trip between the two.
    void SendAhead();
    void ReleaseAhead();
    // A cut download of `mail` waits to be resumed.
    bool CutLeft(const TMailMess& mail) const;
    void ReleaseClaimOf(std::int64_t mailId);
    bool EnsureLogin(const TMailMess& mail);
    // Starts the lanes, or those that ended since.
    void OpenFetchLanes();
    bool FetchCurrentMail();
    void Refuse(const char* why);
    // The mail, with the SELECT of its folder in the same flight (left out when this connection has it
    // selected already).
    bool Download(std::string& text);
    // A download that goes on from the bytes a cut one left: Done with the whole mail in `text`,
    // Broken when the link broke again, Whole when the mail is to be fetched whole.
    enum class TResume { Done, Broken, Whole };
    TResume Resume(const TCutDownload& cut, std::string& text);
    void ReportDownloadFailure();
    // Reads the answer to the fetch sent ahead behind a failed one and gives its mail back.
    void DropAhead();
    // A failed login told by its kind: a pause the server asked for, a lane the server refused beside
    // the queue's login, a limit of the server, or the refused login itself.
    void TellLoginFailure(const std::string& account, const std::string& error);
    // The server refused the folder or ended the session: a pause it named, else a refusal that counts.
    void TellRefusal(const char* what, const char* thrice, const std::string& answer);
    // The mail's folder could not be selected, or its UIDVALIDITY names another mail under the UID now:
    // true after a log line (and, for the second, the mail passed over for the run).
    bool FolderTrouble(TImapClient::TFolderFetch fetched);
    bool WriteMailFile(const std::string& text, std::string& fileName);
    void StoreFetchResult(const std::string& fileName, std::int64_t fileSize);
    // Gives the current mail's claim back unless its record took it.
    void ReleaseMail();
    // False when no unfinished batch is left.
    bool WatchUnfinishedBatch();
    int QueueListedMails(const TMailMess& lastMail);
    bool RefreshFolderList(const TMailMess& lastMail);

    const TStoreContext& app_;
    std::unique_ptr<TImapClient> imap_;
    std::unique_ptr<TMailMess> mail_;
    std::string loggedAccount_;
    std::int64_t retryDelay_ = 0;
    std::int64_t lastFetchedAt_ = 0; // tick of the connection's last fetched mail; 0: none
    TRetryPause loginPause_;
    TRetryPause failPause_;                 // between tries of a mail the server answered with a refusal
    std::int64_t triedAt_ = 0;              // tick when the current mail was picked
    std::string owner_;                     // the name of this run's claims
    bool recorded_ = false;                 // the current mail was recorded as fetched, with its claim
    std::unique_ptr<TMailMess> ahead_;      // claimed while the current mail arrives
    TImapClient::TFetchInFlight aheadSent_; // its fetch, sent on connection number aheadConnection_
    int aheadConnection_ = 0;
    int connection_ = 0;   // counts this worker's connections
    bool preSent_ = false; // the current mail's fetch went out behind the one before it
    // The mail could not be kept here (a full disk, a store that refuses writes): fetching it again
    // would only download it again, so the queue ends.
    bool localFailure_ = false;
    // Mails refused for a reason a retry cannot mend (a GUID unsafe as a file name, another mail under
    // the listed UID) are kept in the bond: they stay queued but are passed over for the rest of the
    // run, so that the mails behind them are still fetched; the run then ends as failed instead of
    // fetching them forever.
    std::shared_ptr<TFetchBond> bond_;
    bool isLane_ = false;
    int laneCount_ = 0;              // lanes beside this queue
    bool loginFailed_ = false;       // a login of the queue failed in this run
    bool heldBack_ = false;          // a lane's login stopped because the queue's failed
    std::int64_t lastListCheck_ = 0; // tick of the last fruitless refresh
    std::string bodyText_;
};

} // namespace vr
