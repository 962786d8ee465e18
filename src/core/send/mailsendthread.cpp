#include "send/mailsendthread.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/tdatetime.h"
#include "base/throttlewords.h"
#include "base/trace.h"
#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "mail/mailheader.h"
#include "signin/accountsignin.h"
#include "store/dbaccess.h"
#include "store/mailsettings.h"
#include "store/sendrate.h"
#include "store/storecontext.h"

namespace vr {

namespace {

// The queued mails in sending order that no queue works on, the first `count` of them. A batch whose
// mail count is still 0 is being prepared: its mails wait until it is complete. Batches passed over for
// this run are left out.
std::string QueuedMailsSql(int count, const std::vector<std::int64_t>& passedOver) {
    std::string sql = "select t1.id from mailmess t1, mailbatch t2 where t1.folderid = " +
                      std::to_string(FolderOutboxQueue) + " and t2.id = t1.batchid and t2.mailcount > 0 " +
                      " and t1.id" + ClaimFreeMail;
    for (const std::int64_t id : passedOver)
        sql += " and t1.batchid <> " + std::to_string(id);
    return sql + " order by t1.batchid, t1.mailseq limit " + std::to_string(count);
}

// How long after an accepted mail the session is taken as alive without asking.
constexpr std::int64_t FreshSessionMs = 5000;

// Unsent bytes behind which the end of a mail's data is sure not to have left this machine.
constexpr std::int64_t UnsentMarginBytes = 16384;

// How long a mail composed ahead stays good: its Date line says when it was composed.
constexpr std::int64_t ComposedAheadMs = 10000;

std::string JoinReply(const TLines& lines) {
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : " | ") + line;
    return text;
}

} // namespace

TMailSendThread::TMailSendThread(const TStoreContext& app, TDispatcher& dispatcher)
    : TSocketWorker(dispatcher, TSocketEvent::WriteCount,
                    {rs_sendmail_resolving, rs_sendmail_connected, rs_sendmail_error, rs_sendmail_cancel,
                     rs_sendmail_other_queue}),
      app_(app), client_(std::make_unique<TSmtpClient>()) {}

TMailSendThread::~TMailSendThread() {
    Cancel();
    StopAndWait();
    // A session that stands between transactions is ended politely; a broken one was closed already.
    if (client_ && client_->AuthDone && client_->Sock.Connected() && client_->Sock.LastError() == 0) {
        Unhook(client_->Sock);
        client_->Timeout = 5000;
        client_->Quit();
    }
}

bool TMailSendThread::Execute() {
    if (isLane_)
        return RunLane();
    ReportStatus(StatusRunning);
    limits_ = ReadSendLimits(app_);
    mail_.reset();
    wait_ = 0;
    ForgetSocketError();
    unrecorded_ = false;
    storeUnreadable_ = false;
    bond_ = std::make_shared<TSendBond>();
    bond_->queue = this;
    std::uint64_t seen = 0;
    std::string lockLine;
    if (!TakeQueueLock(QueueLockPath(app_, TQueueKind::Send), lockLine)) {
        app_.ShowStatusText(lockLine);
        ReportStatus(StatusEnded);
        return false;
    }
    owner_ = NewClaimOwner(TQueueKind::Send);
    bool emptied = false;
    bool halted = !DropLeftOvers();
    laneCount_ = QueueConnections(app_, Connections, CfgSendConnections, DefaultSendConnections) - 1;
    // The passes are paced only after one that sent nothing: a queue of volumes goes out back to back,
    // a failing server is not asked more than every 400 ms (plus the growing pauses).
    bool sent = true;
    while (!Cancelled() && !emptied && !halted && !bond_->halt) {
        if (!sent && !Pause(200))
            break;
        while (!Cancelled() && !bond_->halt) {
            if (!sent && !Pause(200))
                break;
            sent = false;
            if (wait_ > 0 && !Pause(std::exchange(wait_, 0)))
                break;
            if (!AwaitRunPause(*bond_))
                break;
            seen = bond_->work;
            if (!LoadNextMail()) {
                if (storeUnreadable_) {
                    halted = true;
                    break;
                }
                // The lanes still send: a mail of theirs may come back to the queue. Woken when a lane
                // ends its mail.
                if (bond_->busy > 0) {
                    if (!LaneWait(*bond_, seen, 1000, true))
                        break;
                    sent = true; // no pause on top of the wait
                    continue;
                }
                // Batches passed over for a full mailbox stay queued: this run did not send them.
                if (!PassedOver().empty()) {
                    Log(rs_sendmail_left_queued);
                    halted = true;
                    break;
                }
                if (!Cancelled())
                    emptied = true;
                break;
            }
            const bool more = SendClaimedMail(sent, halted);
            ReleaseMail();
            if (!more)
                break;
        }
    }
    bond_->halt = bond_->halt || halted || GaveUp();
    mail_.reset();
    // The lanes end their connections, and this one beside them.
    bond_->done = true;
    Nudge(*bond_);
    if (laneCount_ > 0)
        EndSession();
    ahead_.reset();
    if (!JoinLanes(*bond_, rs_sendmail_summary, [](const TSocketWorker& lane) {
            const auto& l = static_cast<const TMailSendThread&>(lane);
            return l.unrecorded_ || l.storeUnreadable_ || l.laneHalted_;
        }))
        emptied = false;
    if (emptied)
        Log(rs_sendmail_queue_empty);
    ReleaseQueueLock();
    ReportStatus(StatusEnded);
    return emptied;
}

bool TMailSendThread::RunLane() {
    wait_ = 0;
    ForgetSocketError();
    unrecorded_ = false;
    storeUnreadable_ = false;
    laneHalted_ = false;
    bool idle = false;
    bool sent = true;
    std::uint64_t seen = bond_->work;
    while (!Cancelled() && !bond_->done && !bond_->halt && !laneHalted_) {
        // An idle lane looks again every second, or at once when a mail came back or the queue ends;
        // one whose mail failed after 200 ms, as the queue does, whatever the other lanes do meanwhile.
        if (!sent && !(idle ? LaneWait(*bond_, seen, 1000) : Pause(200)))
            break;
        sent = false;
        if (wait_ > 0 && !Pause(std::exchange(wait_, 0)))
            break;
        if (!AwaitRunPause(*bond_))
            break;
        seen = bond_->work;
        ++bond_->busy;
        idle = !LoadNextMail();
        loginFailed_ = false;
        if (!idle) {
            SendClaimedMail(sent, laneHalted_);
            ReleaseMail();
        }
        laneHalted_ = laneHalted_ || storeUnreadable_;
        if (laneHalted_ || GaveUp())
            bond_->halt = true;
        // A lane that had a mail has news; an idle one only for the queue, when it was the last busy
        // one (the queue counts a lane that merely looks as busy).
        const bool lastBusy = --bond_->busy == 0;
        // A mail that failed is news for the queue only: the other lanes taking it up at once would
        // send it again and again without a pause.
        if (sent)
            Nudge(*bond_);
        else if (lastBusy || !idle)
            WakeQueue(*bond_);
        // The queue starts the lane again after its own next login.
        if (loginFailed_)
            break;
    }
    mail_.reset();
    ahead_.reset();
    EndSession();
    return true;
}

void TMailSendThread::EndSession() {
    if (!client_ || !client_->AuthDone || !client_->Sock.Connected() || client_->Sock.LastError() != 0)
        return;
    Unhook(client_->Sock);
    client_->Timeout = Cancelled() ? 1000 : 5000;
    client_->Quit();
    DropSession();
}

std::vector<std::int64_t> TMailSendThread::PassedOver() {
    std::lock_guard lock(bond_->mutex);
    return bond_->passedOver;
}

bool TMailSendThread::SendClaimedMail(bool& sent, bool& halted) {
    // Composed before the login: a mail that cannot be built needs no session.
    std::string text;
    if (!ComposeCurrentMail(text)) {
        halted = true;
        return false;
    }
    if (!WaitBelowDailyLimit())
        return false;
    if (!OpenSession()) {
        // Without its sign-in no later try can log in: the user has to sign in again first.
        halted = GaveUp() || (client_ && client_->SignInLost);
        return false;
    }
    const TSendResult result = SendCurrentMail(text);
    sent = EndTransaction(result);
    // Sending on would take the same mail again and deliver it once more.
    if (unrecorded_) {
        Log(rs_sendmail_halted);
        halted = true;
        return false;
    }
    if (result == TSendResult::MailboxFull) {
        std::lock_guard lock(bond_->mutex);
        bond_->passedOver.push_back(mail_->batchid);
        sent = true; // the next batch goes at once
    }
    return result != TSendResult::OverQuota || PauseForQuota();
}

bool TMailSendThread::DropLeftOvers() {
    try {
        if (TDbConnection* db = app_.Connection())
            DropLeftOverClaims(*db, TQueueKind::Send, owner_);
        ReleaseDonePasswords(app_);
        return true;
    } catch (const TDbError& e) {
        Log(LogLine(rs_sendmail_error, e.what()));
        storeUnreadable_ = true;
    }
    return false;
}

void TMailSendThread::ReleaseMail() {
    ReleaseDailySlot();
    if (!mail_ || recorded_)
        return;
    try {
        if (TDbConnection* db = app_.Connection())
            ReleaseClaim(*db, mail_->id, owner_);
    } catch (const TDbError& e) {
        // Left to the next run, which drops it: no other queue runs meanwhile.
        Trace(std::string("send queue: ") + e.what());
    }
}

bool TMailSendThread::LoadNextMail() {
    mail_.reset();
    recorded_ = false;
    // Set before the look at the queue: an owner that still reads false afterwards has its new mails
    // found by this look or a later one.
    ending_ = true;
    TDbConnection* db = app_.Connection();
    if (!db)
        return false;
    std::string error;
    std::int64_t mailId = 0;
    // On this thread, never through the user-interface thread: the claim's transaction may wait for
    // another process's write.
    try {
        mailId = ClaimFirstMail(*db, QueuedMailsSql(1, PassedOver()), owner_);
    } catch (const TDbError& e) {
        error = e.what();
    }
    if (mailId > 0) {
        auto mail = std::make_unique<TMailMess>();
        if (mail->Load(app_, mailId)) {
            mail_ = std::move(mail);
            ending_ = false;
            return true;
        }
        error = db->LastError().empty() ? "mail " + std::to_string(mailId) : db->LastError();
        mail_ = std::make_unique<TMailMess>();
        mail_->id = mailId;
        ReleaseMail();
        mail_.reset();
    }
    // A store that cannot be read (a full disk, a damaged file) is no empty queue: the queue ends and
    // says why rather than reporting that everything was sent.
    if (!error.empty()) {
        Trace("send queue: " + error);
        Log(LogLine(rs_sendmail_error, error));
        storeUnreadable_ = true;
    }
    return false;
}

void TMailSendThread::ComposeFollowingMail() {
    ahead_.reset();
    // With several sessions the following mail is most often another session's: composing it here would
    // read and encode its attachment twice.
    if (Cancelled() || isLane_ || laneCount_ > 0)
        return;
    std::unique_ptr<TMailMess> following;
    TDbConnection* db = app_.Connection();
    // The mail is not claimed yet: it is composed again in its turn unless its rows are unchanged.
    auto r = db ? db->Select(QueuedMailsSql(1, PassedOver())) : std::nullopt;
    if (r && !r->Empty()) {
        following = std::make_unique<TMailMess>();
        if (!following->Load(app_, r->AsInt64(0, "id")))
            following.reset();
    }
    if (!following)
        return;
    // A mail that cannot be composed now is composed again in its turn, which reports why.
    try {
        TComposedMail composed{following->id, ProgramMailFromRows(*following), {}, TickCountMs()};
        composed.text = ComposeProgramMail(composed.values);
        ahead_ = std::move(composed);
    } catch (const std::exception& e) {
        Trace(std::string("send queue: composing ahead: ") + e.what());
    }
}

bool TMailSendThread::ComposeCurrentMail(std::string& text) {
    TProgramMail values = ProgramMailFromRows(*mail_);
    // Composed while the server stored the mail before: taken when its rows are still the same.
    if (ahead_ && ahead_->mailId == mail_->id && ahead_->values == values &&
        TickCountMs() - ahead_->composedAt < ComposedAheadMs) {
        text = std::move(ahead_->text);
        ahead_.reset();
        return true;
    }
    ahead_.reset();
    try {
        // The mail as the DATA phase carries it, in one text: the attachment is read once and nothing
        // is held line by line.
        text = ComposeProgramMail(values);
        return true;
    } catch (const std::exception& e) {
        // The file is named in the error's text, with the system's reason.
        Log(LogLine(rs_sendmail_attachment_unreadable, e.what()));
    }
    return false;
}

bool TMailSendThread::OpenSession() {
    const TMailBatch& batch = mail_->batch;
    // A session whose last mail was accepted a moment ago needs no NOOP: that would cost a round trip
    // between every two mails. Should the server have closed it meanwhile, the MAIL FROM fails without
    // a reply and the next pass logs in again.
    if (!loggedUser_.empty() && loggedUser_ == batch.maccount && client_->AuthDone &&
        ((lastAcceptedAt_ > 0 && TickCountMs() - lastAcceptedAt_ < FreshSessionMs) || client_->Noop()))
        return true;
    lastAcceptedAt_ = 0;
    // The old session goes without QUIT: it is either dead or of another account.
    client_ = std::make_unique<TSmtpClient>();
    loggedUser_.clear();
    BeginLogin();
    std::string error;
    const auto connect = [&](std::string& why) {
        return ConnectSmtp(
            *client_, app_.Endpoints(), batch.mactuser, batch.mactpwd,
            [this](TBlockSocket& s, TSocketEvent r, const std::string& v) { OnSocketStatus(s, r, v); },
            [this](TBlockSocket& s) { OnAfterConnect(s, client_->TargetHost); },
            [this](TBlockSocket&, bool writing, const char* b, std::size_t n) { OnMonitor(writing, b, n); },
            [this](TBlockSocket& s) { OnHeartbeat(s); }, why);
    };
    const bool ok = PasswordAtHand(*client_, batch.passwordProblem, error) &&
                    ConnectWithSignIn(app_, *client_, batch.mactuser, connect, error);
    if (ok) {
        loggedUser_ = batch.mactuser;
        Log(LogLine(rs_sendmail_logged_in, loggedUser_));
        LoginDone();
        loginPause_.Reset();
        if (!isLane_)
            OpenLanes(laneCount_, [this] {
                auto lane = std::make_unique<TMailSendThread>(app_, Dispatcher());
                lane->isLane_ = true;
                lane->bond_ = bond_;
                lane->owner_ = owner_;
                lane->limits_ = limits_;
                lane->onPaused = onPaused;
                return lane;
            });
        return true;
    }
    if (!Cancelled()) {
        // The first pause is the usual 1.4 s (two passes of 200 ms and this wait); it doubles while the
        // login keeps failing.
        wait_ = loginPause_.Next() - 400;
        const std::string words = RefusalWords(error);
        const bool answered = ServerReached() && !client_->SignInLost && !client_->TlsMissing;
        if (answered && SuggestedBackoffMs(words) > 0) {
            PauseAsAsked(*bond_, SuggestedBackoffMs(words), words);
        } else if (answered && isLane_) {
            // The queue's login with the same credentials worked: the server allows fewer sessions.
            RetireLane(words);
        } else if (answered && IsLimitRefusal(words)) {
            Log(LogLine(rs_login_limited, mail_->sendfrom + LogSep + words));
        } else if (ServerReached() || client_->SignInLost) {
            Log(LogLine(rs_sendmail_login_failed, mail_->sendfrom + LogSep + error));
        }
        // A lane leaves the retries and the giving up to the queue.
        loginFailed_ = true;
        if (!isLane_)
            GiveUpAfterFailedLogin(client_->Sock, client_->TlsMissing, error);
    }
    client_->Sock.CloseSocket();
    return false;
}

TMailSendThread::TSendResult TMailSendThread::SendCurrentMail(std::string_view text) {
    // Every line and its CR LF: the text's length.
    TTransferItem item{mail_->id,         mail_->mailguid,
                       mail_->subject,    static_cast<std::int64_t>(text.size()),
                       mail_->attachsize, mail_->batchid};
    if (TDbConnection* db = app_.Connection())
        item.batchLeft = BatchMailsLeft(*db, mail_->batchid, mail_->batchguid);
    BeginTransfer(item);
    const TSendResult result = Transfer(text);
    EndTransfer(result == TSendResult::Sent);
    return result;
}

TMailSendThread::TSendResult TMailSendThread::Transfer(std::string_view text) {
    dataEndSent_ = false;
    if (Cancelled())
        return TSendResult::Failed;
    transferStart_ = TickCountMs();
    if (client_->Pipelining())
        return TransferPipelined(text);
    if (!client_->SendMailFrom(mail_->sendfrom, 0))
        return Refusal();
    for (const auto& entry : mail_->tolist) {
        if (Cancelled())
            return TSendResult::Failed;
        Log(LogLine(rs_sendmail_recipient, entry));
        const std::string address = AddressPart(entry);
        if (!client_->SendRcptTo(address)) {
            Log(LogLine(rs_sendmail_recipient_refused, address));
            return Refusal();
        }
    }
    if (Cancelled())
        return TSendResult::Failed;
    Log(LogLine(rs_sendmail_sending, mail_->subject));
    // While the server stores this mail, the next one is composed.
    return DataAccepted(client_->SendData(text, [this] { ComposeFollowingMail(); }));
}

TMailSendThread::TSendResult TMailSendThread::TransferPipelined(std::string_view text) {
    std::vector<std::string> addresses;
    for (const auto& entry : mail_->tolist) {
        Log(LogLine(rs_sendmail_recipient, entry));
        addresses.push_back(AddressPart(entry));
    }
    int refused = -1;
    if (!client_->SendEnvelopePipelined(mail_->sendfrom, 0, addresses, refused)) {
        if (refused >= 0)
            Log(LogLine(rs_sendmail_recipient_refused, addresses[static_cast<std::size_t>(refused)]));
        return Refusal();
    }
    Log(LogLine(rs_sendmail_sending, mail_->subject));
    return DataAccepted(client_->SendDataText(text, [this] { ComposeFollowingMail(); }));
}

TMailSendThread::TSendResult TMailSendThread::DataAccepted(bool accepted) {
    dataEndSent_ = false;
    if (!accepted) {
        // Without a reply there is no status to show: the link broke, and the socket says why; or a stop
        // broke the transfer off, which the cancel line told.
        if (client_->Sock.LastError() != 0 && !Cancelled())
            Log(LogLine(rs_sendmail_send_failed,
                        std::string(rs_link_broken) + " (" + client_->Sock.ErrorText() + ")"));
        else if (client_->Sock.LastError() == 0)
            Log(LogLine(rs_sendmail_send_failed, client_->EnhancedCodeText()));
        return Refusal();
    }
    // Accepted is accepted: a stop that came meanwhile must not leave the mail queued, or it would be
    // sent twice.
    Log(LogLine(rs_sendmail_sent, mail_->subject));
    lastAcceptedAt_ = TickCountMs();
    unrecorded_ = !MarkSent();
    return TSendResult::Sent;
}

TMailSendThread::TSendResult TMailSendThread::Refusal() {
    if (client_->Sock.LastError() != 0 || client_->ResultCode == 0)
        return TSendResult::Failed; // no reply: the connection broke or a stop ended the wait
    // The server's own words, once while they stay the same.
    const std::string reply = JoinReply(client_->FullResult);
    // The pause line carries the server's words for these.
    if (IsQuotaRefusal(client_->ResultCode, client_->EnhCode1, client_->EnhCode2, client_->EnhCode3)) {
        quotaReply_ = reply;
        return TSendResult::OverQuota;
    }
    // A pause the server named is waited out by every session.
    if (const std::int64_t ms = SuggestedBackoffMs(reply); ms > 0) {
        PauseAsAsked(*bond_, ms, reply);
        return TSendResult::Failed;
    }
    // The recipient's side is full, not the sender's quota: other batches may still go.
    if (IsMailboxFull(client_->ResultCode, client_->EnhCode1, client_->EnhCode2, client_->EnhCode3)) {
        Log(LogLine(rs_sendmail_mailbox_full, mail_->sendto + LogSep + reply));
        return TSendResult::MailboxFull;
    }
    if (reply != lastRefusal_) {
        lastRefusal_ = reply;
        Log(LogLine(rs_sendmail_server_reply, reply));
    }
    return client_->ResultCode >= 500 && client_->ResultCode < 600 ? TSendResult::Refused
                                                                   : TSendResult::Failed;
}

bool TMailSendThread::WaitBelowDailyLimit() {
    for (;;) {
        std::unique_lock lock(bond_->mutex);
        // Another session of this queue was refused for quota: every session waits it out.
        if (const TDateTime until = bond_->quotaUntil; until > Now()) {
            lock.unlock();
            if (!Pause(std::max<std::int64_t>(static_cast<std::int64_t>((until - Now()) * 86400000.0), 1)))
                return false;
            continue;
        }
        int& inFlight = bond_->sending[mail_->sendfrom];
        TDbConnection* db = app_.Connection();
        std::int64_t sentInDay = 0;
        TDateTime resumeAt = 0;
        const bool reached =
            db && DailyLimitReached(*db, mail_->sendfrom, limits_.dailyLimit, Now(), sentInDay, resumeAt);
        // The mails the other sessions have in flight count as sent: each of them may be accepted.
        if (!reached && (limits_.dailyLimit <= 0 || sentInDay + inFlight < limits_.dailyLimit)) {
            ++inFlight;
            holdsDailySlot_ = true;
            return true;
        }
        // Whether those are accepted decides whether there is room: no pause yet.
        if (inFlight > 0) {
            lock.unlock();
            if (!Pause(500))
                return false;
            continue;
        }
        lock.unlock();
        if (!PauseUntil(std::string(rs_sendmail_daily_limit) + LogSep + mail_->sendfrom + " " +
                            std::to_string(sentInDay) + "/" + std::to_string(limits_.dailyLimit) + LogSep +
                            rs_sendmail_retry_at + " " + RetryStamp(resumeAt),
                        resumeAt))
            return false;
    }
}

void TMailSendThread::ReleaseDailySlot() {
    if (!holdsDailySlot_ || !mail_)
        return;
    holdsDailySlot_ = false;
    std::lock_guard lock(bond_->mutex);
    --bond_->sending[mail_->sendfrom];
}

bool TMailSendThread::PauseForQuota() {
    const TDateTime until = Now() + static_cast<double>(limits_.quotaPauseSeconds) / 86400.0;
    lastRefusal_.clear();
    {
        std::lock_guard lock(bond_->mutex);
        bond_->quotaUntil = std::max(bond_->quotaUntil, until);
    }
    return PauseUntil(std::string(rs_sendmail_quota_paused) + LogSep + mail_->sendfrom + LogSep +
                          quotaReply_ + LogSep + rs_sendmail_retry_at + " " + RetryStamp(until),
                      until);
}

bool TMailSendThread::PauseUntil(const std::string& line, TDateTime until) {
    Log(line);
    if (onPaused)
        RunOnUi([&] { onPaused(line); });
    // A session that did not outlive the pause fails its NOOP, and the next mail logs in again.
    const auto ms = static_cast<std::int64_t>((until - Now()) * 86400000.0);
    return Pause(std::max<std::int64_t>(ms, 0));
}

bool TMailSendThread::MarkSent() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return false;
    // On this thread, not through the user-interface thread: a stop request may drop a call there, and
    // an accepted mail must never stay queued. The lock of the transaction serialises it with the views.
    try {
        TDbTransaction transaction(*db);
        const TDateTime now = Now();
        // Only a mail still queued: a claimed mail's batch cannot be moved, and a row that is gone (or
        // moved by an older program) stays where it is.
        db->ExecuteDirect(
            "update mailmess set folderid = ?, donetime = ? where id = ? and folderid = ?",
            {std::int64_t{FolderSent}, TDbValue(now), mail_->id, std::int64_t{FolderOutboxQueue}});
        ReleaseClaim(*db, mail_->id, owner_);
        if (BatchAllSent(*db, mail_->batchid))
            SetBatchDoneTime(*db, mail_->batchid, now);
        transaction.Commit();
    } catch (const TDbError& e) {
        Log(LogLine(rs_sendmail_error, e.what()));
        return false;
    }
    recorded_ = true;
    ReleaseDoneBatchPassword(app_, mail_->batchid);
    // The link's rate for the next batch's choice of compression; a hint that may fail unnoticed.
    RecordSend(*db, mail_->attachsize, TickCountMs() - transferStart_);
    ReportChanged();
    return true;
}

bool TMailSendThread::EndTransaction(TSendResult result) {
    if (result == TSendResult::Sent) {
        refusalPause_.Reset();
        RefusalsMended(*bond_);
        lastRefusal_.clear();
        return true;
    }
    // A refusal, or a reply that asks to try later, is not answered by the same command at once.
    const bool answered = client_->Sock.LastError() == 0 && client_->ResultCode >= 400;
    if ((result == TSendResult::Refused || (result == TSendResult::Failed && answered)) && !Cancelled())
        wait_ = refusalPause_.Next() - 200; // after the 200 ms of the next pass
    // An open transaction would make the next MAIL FROM a nested one; a broken-off one leaves the
    // session unusable.
    if (client_->Sock.LastError() != 0 || !client_->Sock.Connected() || !client_->Reset())
        DropSession();
    return false;
}

void TMailSendThread::DropSession() {
    client_->Sock.CloseSocket();
    loggedUser_.clear();
    lastAcceptedAt_ = 0;
}

void TMailSendThread::OnMonitor(bool writing, const char* buffer, std::size_t length) {
    // The line with the single dot ends the data (a dot at the start of any other line is doubled).
    if (writing && length == 3 && std::memcmp(buffer, ".\r\n", 3) == 0)
        dataEndSent_ = true;
}

bool TMailSendThread::StopAllowed() {
    if (!dataEndSent_)
        return true;
    // The end of the data was written, but while this much of the mail still waits in the send queue
    // of this machine, its end cannot have reached the server: the connection is reset, which drops
    // the rest, and the mail stays queued. The margin keeps the reset well ahead of the last bytes.
    if (client_->Sock.UnsentBytes() >= UnsentMarginBytes) {
        client_->Sock.DropUnsentOnClose();
        return true;
    }
    // Otherwise the server decides whether the mail is accepted: its reply is waited for, or a mail it
    // accepted would stay queued and go out a second time.
    return false;
}

} // namespace vr
