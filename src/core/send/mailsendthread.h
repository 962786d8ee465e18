#pragma once
// The send queue: the mails of the outbox queue leave one after another, in batch and sequence order,
// each over SMTP with the account stored on its batch. A session is kept across mails of one account.
// A mail leaves the queue only when the server accepted it; every failure leaves it first in line.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/retrypause.h"
#include "batch/maillayout.h"
#include "mail/mimecoding.h"
#include "mail/smtpclient.h"
#include "net/socketworker.h"
#include "send/sendlimits.h"
#include "store/mailcore.h"

namespace vr {

class TStoreContext;

inline constexpr const char* rs_sendmail_other_queue = "另一个发送队列正在运行";
inline constexpr const char* rs_sendmail_mailbox_full = "收件人的邮箱已满, 先发送下一个批次";
inline constexpr const char* rs_sendmail_left_queued = "发送已停止: 收件人邮箱已满的批次仍在队列中";
inline constexpr const char* rs_sendmail_summary = "本次发送";

class TMailSendThread : public TSocketWorker {
public:
    // Reports: status "R" at the start and "T" at the end, every log line, progress at the start and the
    // end of each transfer and after each socket write, and `onChanged` after a mail was marked sent.
    TMailSendThread(const TStoreContext& app, TDispatcher& dispatcher);
    // Stops and waits for the thread; a session that stands is ended with QUIT.
    ~TMailSendThread() override;

    // Cancel() asks the queue to stop: a pending socket wait ends within one heartbeat, the mail in transfer
    // stays queued unless the server already accepted it, and the thread ends with status "T". The
    // owner then waits for it (Wait) while it keeps running the reports.

    // Called on the user-interface thread when the queue pauses for the sender's limits (a quota refusal
    // or the daily number reached), with the log line that says why and when it tries again. The queue
    // resumes by itself after the pause unless it is cancelled meanwhile.
    std::function<void(const std::string& line)> onPaused;
    // True once the queue looked and found nothing more to send: it ends without looking again, so mails
    // queued from now on need a new queue. Decided on the user-interface thread, where the owner asks.
    bool Ending() const { return ending_.load(); }
    // SMTP sessions at once, each sending its own mails; 0: the setting, else 3. With 1 the mails go
    // one after another over one session.
    int Connections = 0;

protected:
    // True when the queue ran empty; false when it was stopped or halted by an unreadable attachment,
    // a sent mail that could not be recorded, a store that could not be read, a login it gave up
    // (KeepTrying), batches left for a full mailbox, or another send queue on the program folder.
    bool Execute() override;

private:
    enum class TSendResult {
        Sent,
        Failed,      // not accepted; tried again in the next pass
        Refused,     // refused with a permanent (5xx) reply; tried again after a growing pause
        OverQuota,   // the account may send no more for now; tried again after the quota pause
        MailboxFull, // the recipient's mailbox is full: the batch waits for a later run
    };

    // What the queue and its lanes share.
    struct TSendBond : TLaneBond {
        std::vector<std::int64_t> passedOver; // batches whose recipient's mailbox was full; under mutex
        std::map<std::string, int> sending;   // mails in flight per sender, under mutex
        TDateTime quotaUntil = 0;             // no lane sends before this after a quota refusal; under mutex
    };

    // A lane's run: mails until the queue ends.
    bool RunLane();
    // Ends the session politely, from the lane's own thread so that lanes end theirs at once.
    void EndSession();
    // Gives back the current mail's place under its sender's daily limit.
    void ReleaseDailySlot();
    std::vector<std::int64_t> PassedOver();

    // Claims the next queued mail and loads it; false when none is left or the store failed.
    bool LoadNextMail();
    // Sends the claimed mail; false when the pass ends (`halted`: the run ends too).
    bool SendClaimedMail(bool& sent, bool& halted);
    // Gives the current mail's claim back unless its record took it.
    void ReleaseMail();
    bool DropLeftOvers();
    bool ComposeCurrentMail(std::string& text);
    // Composes the mail queued after the current one into `ahead_`, while the server stores the
    // current one; nothing when there is none or it cannot be composed now.
    void ComposeFollowingMail();
    bool OpenSession();
    TSendResult SendCurrentMail(std::string_view text);
    TSendResult Transfer(std::string_view text);
    // The envelope in one flight when the server offers PIPELINING.
    TSendResult TransferPipelined(std::string_view text);
    // Logs and records the outcome of the data phase.
    TSendResult DataAccepted(bool accepted);
    TSendResult Refusal();
    // False when the store refused the record (a full disk): the mail would go out again.
    bool MarkSent();
    // Readies the session for the next mail; true when the mail was sent.
    bool EndTransaction(TSendResult result);
    void DropSession();
    // Pauses until the current mail's sender is below the daily limit again; false when cancelled.
    bool WaitBelowDailyLimit();
    // Pauses after a quota refusal; false when cancelled.
    bool PauseForQuota();
    // Logs the pause line, tells the owner, and waits until `until`; false when cancelled.
    bool PauseUntil(const std::string& line, TDateTime until);

    void OnMonitor(bool writing, const char* buffer, std::size_t length);
    bool StopAllowed() override;

    // A mail composed ahead, with the values it was composed from and when.
    struct TComposedMail {
        std::int64_t mailId = 0;
        TProgramMail values;
        std::string text;
        std::int64_t composedAt = 0;
    };

    const TStoreContext& app_;
    std::unique_ptr<TSmtpClient> client_;
    std::unique_ptr<TMailMess> mail_;
    std::string loggedUser_;
    std::int64_t lastAcceptedAt_ = 0; // tick of the session's last accepted mail; 0: none
    std::atomic<bool> ending_{false};
    std::string owner_;     // the name of this run's claims
    bool recorded_ = false; // the current mail was recorded as sent, with its claim
    std::shared_ptr<TSendBond> bond_;
    bool isLane_ = false;
    bool holdsDailySlot_ = false;
    bool laneHalted_ = false;      // a lane's mail halted the run (an attachment that cannot be read)
    bool loginFailed_ = false;     // the last login failed (a lane then ends)
    int laneCount_ = 0;            // lanes beside this queue
    bool dataEndSent_ = false;     // the end of the mail's data went out; its reply is always awaited
    bool unrecorded_ = false;      // a mail the server accepted is not marked sent: the queue must end
    bool storeUnreadable_ = false; // the queue could not be read: no empty queue, a failure
    std::int64_t wait_ = 0;
    std::int64_t transferStart_ = 0; // tick of the current mail's MAIL FROM
    std::string lastRefusal_;
    std::string quotaReply_; // the server's words of the last quota refusal
    TSendLimits limits_;
    TRetryPause loginPause_;
    TRetryPause refusalPause_;
    std::optional<TComposedMail> ahead_;
};

} // namespace vr
