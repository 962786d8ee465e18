#include "receive/mailfetchthread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/throttlewords.h"
#include "base/trace.h"
#include "mail/mailheader.h"
#include "mail/mailparts.h"
#include "mail/parityinfo.h"
#include "receive/cutdownload.h"
#include "server/imapjobs.h"
#include "signin/accountsignin.h"
#include "store/dbaccess.h"
#include "store/mailcache.h"
#include "store/mailsettings.h"
#include "store/newguid.h"
#include "store/storecontext.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

// How long after a fetched mail the connection is taken as alive without asking.
constexpr std::int64_t FreshConnectionMs = 5000;

// Writes the folder's entries to the disk; the system's reason when it could not.
std::string SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    const bool synced = ::fsync(fd) == 0;
    const int why = errno;
    ::close(fd);
    return synced ? std::string() : std::strerror(why);
}

} // namespace

TMailFetchThread::TMailFetchThread(const TStoreContext& app, TDispatcher& dispatcher)
    : TSocketWorker(
          dispatcher, TSocketEvent::ReadCount,
          {rs_fetch_resolving, rs_fetch_connected, rs_fetch_error, rs_fetch_cancel, rs_fetch_other_queue}),
      app_(app), imap_(std::make_unique<TImapClient>()) {
    Trace("TMailFetchThread.Create");
}

TMailFetchThread::~TMailFetchThread() {
    Cancel();
    StopAndWait();
    if (imap_ && imap_->Sock.Connected() && imap_->Sock.LastError() == 0) {
        Unhook(imap_->Sock);
        imap_->Timeout = 5000;
        if (imap_->Noop())
            imap_->Logout();
    }
}

bool TMailFetchThread::Execute() {
    if (isLane_)
        return RunLane();
    ReportStatus(StatusRunning);
    mail_.reset();
    retryDelay_ = 0;
    ForgetSocketError();
    lastListCheck_ = TickCountMs() - 86400000;
    localFailure_ = false;
    loginFailed_ = false;
    bond_ = std::make_shared<TFetchBond>();
    bond_->queue = this;
    std::uint64_t seen = 0;
    std::string lockLine;
    if (!TakeQueueLock(QueueLockPath(app_, TQueueKind::Fetch), lockLine)) {
        app_.ShowStatusText(lockLine);
        ReportStatus(StatusEnded);
        return false;
    }
    owner_ = NewClaimOwner(TQueueKind::Fetch);
    try {
        if (TDbConnection* db = app_.Connection())
            DropLeftOverClaims(*db, TQueueKind::Fetch, owner_);
        ReleaseDonePasswords(app_);
    } catch (const TDbError& e) {
        Log(LogLine(rs_fetch_error, e.what()));
        localFailure_ = true;
    }
    laneCount_ = QueueConnections(app_, Connections, CfgFetchConnections, DefaultFetchConnections) - 1;
    bool finished = false;
    // The passes are paced only after one that stored nothing: the volumes of a batch come back to
    // back, while a failing server or a watched batch is not asked more than every 200 ms.
    bool stored = true;
    while (!Cancelled() && !finished && !localFailure_ && !GaveUp() && !bond_->halt) {
        if (!stored && !Pause(200))
            break;
        while (!Cancelled() && !bond_->halt) {
            if (!stored && !Pause(200))
                break;
            stored = false;
            if (retryDelay_ > 0 && !Pause(std::exchange(retryDelay_, 0)))
                break;
            if (!AwaitRunPause(*bond_))
                break;
            seen = bond_->work;
            const bool picked = PickNextMail();
            if (picked) {
                if (EnsureLogin(*mail_))
                    stored = FetchCurrentMail();
                ReleaseMail();
            }
            if (GaveUp())
                break;
            // The lanes still work on mails: one of them may come back to the queue. Woken when a lane
            // ends its mail.
            if (!picked && bond_->busy > 0 && !localFailure_) {
                if (!LaneWait(*bond_, seen, 1000, true))
                    break;
                stored = true; // no pause on top of the wait
                continue;
            }
            // Only mails it cannot take are left: watching for more would keep the run going forever.
            if (!picked && AnyRefused())
                localFailure_ = true;
            if (localFailure_) {
                Log(rs_fetch_halted);
                break;
            }
            if (!picked && !Cancelled() && !WatchUnfinishedBatch()) {
                if (GaveUp())
                    break;
                finished = true;
                break;
            }
        }
    }
    bond_->halt = bond_->halt || localFailure_ || GaveUp();
    mail_.reset();
    ReleaseAhead();
    // The lanes end their connections, and this one beside them.
    bond_->done = true;
    Nudge(*bond_);
    if (laneCount_ > 0)
        EndConnection();
    const bool lanesOk = JoinLanes(*bond_, rs_fetch_summary, [](const TSocketWorker& lane) {
        return static_cast<const TMailFetchThread&>(lane).localFailure_;
    });
    if (!lanesOk && !localFailure_ && !GaveUp())
        Log(rs_fetch_halted);
    finished = finished && lanesOk;
    if (finished)
        Log(rs_fetch_queue_empty);
    ReleaseQueueLock();
    ReportStatus(StatusEnded);
    return finished;
}

bool TMailFetchThread::RunLane() {
    retryDelay_ = 0;
    ForgetSocketError();
    localFailure_ = false;
    bool stored = true;
    bool keptBusy = false; // a mail claimed ahead keeps the lane busy between two mails
    std::uint64_t seen = bond_->work;
    while (!Cancelled() && !bond_->done && !bond_->halt) {
        // An idle lane looks again every second, or at once when mails were queued or the queue ends.
        if (!stored && !ahead_ && !LaneWait(*bond_, seen, 1000))
            break;
        stored = false;
        if (retryDelay_ > 0 && !Pause(std::exchange(retryDelay_, 0)))
            break;
        if (!ahead_ && !AwaitRunPause(*bond_))
            break;
        seen = bond_->work;
        if (!keptBusy)
            ++bond_->busy;
        bool loginFailed = false;
        const bool picked = PickNextMail();
        if (picked) {
            if (EnsureLogin(*mail_))
                stored = FetchCurrentMail();
            else
                loginFailed = true;
            ReleaseMail();
        }
        if (localFailure_ || GaveUp())
            bond_->halt = true;
        // A lane that had a mail has news; an idle one only for the queue, when it was the last busy
        // one (the queue counts a lane that merely looks as busy).
        keptBusy = ahead_ != nullptr;
        const bool lastBusy = !keptBusy && --bond_->busy == 0;
        // A mail that failed is news for the queue only: the other lanes taking it up at once would
        // ask the server for it again and again without a pause.
        if (stored)
            Nudge(*bond_);
        else if (lastBusy || picked)
            WakeQueue(*bond_);
        if (picked && !stored && retryDelay_ == 0)
            retryDelay_ = 200;
        // The queue starts the lane again after its own next login.
        if (loginFailed)
            break;
    }
    mail_.reset();
    ReleaseAhead();
    if (keptBusy && --bond_->busy == 0)
        WakeQueue(*bond_);
    EndConnection();
    return true;
}

void TMailFetchThread::EndConnection() {
    if (!imap_ || !imap_->Sock.Connected() || imap_->Sock.LastError() != 0 || loggedAccount_.empty())
        return;
    Unhook(imap_->Sock);
    imap_->Timeout = Cancelled() ? 1000 : 5000;
    // Nothing hangs on the answer to LOGOUT: the connection ends as soon as it is written, a round trip
    // sooner.
    imap_->Send("LOGOUT");
    imap_->Sock.CloseSocket();
    loggedAccount_.clear();
}

bool TMailFetchThread::AnyRefused() {
    std::lock_guard lock(bond_->mutex);
    return !bond_->refused.empty();
}

bool TMailFetchThread::PickNextMail() {
    triedAt_ = TickCountMs();
    mail_.reset();
    recorded_ = false;
    preSent_ = false;
    if (ahead_) {
        preSent_ = aheadConnection_ == connection_ && !aheadSent_.fetching.empty();
        mail_ = std::move(ahead_);
        return true;
    }
    mail_ = ClaimNextMail();
    return mail_ != nullptr;
}

std::unique_ptr<TMailMess> TMailFetchThread::ClaimNextMail() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return nullptr;
    std::string passedOver;
    {
        std::lock_guard lock(bond_->mutex);
        for (const std::int64_t id : bond_->refused)
            passedOver += " and id <> " + std::to_string(id);
    }
    std::string error;
    std::int64_t mailId = 0;
    // On this thread, never through the user-interface thread: the claim's transaction may wait for
    // another process's write.
    try {
        mailId =
            ClaimFirstMail(*db,
                           "select id from mailmess where folderid = " + std::to_string(FolderInboxQueue) +
                               " and id" + ClaimFreeMail + passedOver + " order by batchid, mailseq limit 1",
                           owner_);
    } catch (const TDbError& e) {
        error = e.what();
    }
    if (mailId > 0) {
        auto mail = std::make_unique<TMailMess>();
        if (mail->Load(app_, mailId))
            return mail;
        // A mail that is queued but cannot be read is no empty queue either.
        error = db->LastError().empty() ? "mail " + std::to_string(mailId) : db->LastError();
        ReleaseClaimOf(mailId);
    }
    // A store that cannot be read (a full disk, a damaged file) is no empty queue: the queue ends and
    // says why rather than reporting that nothing was left to fetch.
    if (!error.empty()) {
        Trace("fetch queue: " + error);
        Log(LogLine(rs_fetch_error, error));
        localFailure_ = true;
    }
    return nullptr;
}

void TMailFetchThread::ReleaseMail() {
    if (mail_ && !recorded_)
        ReleaseClaimOf(mail_->id);
}

void TMailFetchThread::ReleaseClaimOf(std::int64_t mailId) {
    try {
        if (TDbConnection* db = app_.Connection())
            ReleaseClaim(*db, mailId, owner_);
    } catch (const TDbError& e) {
        // Left to the next run, which drops it: no other queue runs meanwhile.
        Trace(std::string("fetch queue: ") + e.what());
    }
}

void TMailFetchThread::SendAhead() {
    // With one connection the mails come one after another, as they always did.
    if (ahead_ || (!isLane_ && laneCount_ == 0) || Cancelled() || localFailure_ || bond_->halt ||
        imap_->Sock.LastError() != 0)
        return;
    std::unique_ptr<TMailMess> next = ClaimNextMail();
    if (!next)
        return;
    // Only a mail of the same account and folder, and none whose cut download waits to be resumed.
    bool fits = next->batch.maccount == loggedAccount_ && next->foldernameselect == mail_->foldernameselect &&
                next->uidvalidity == mail_->uidvalidity && IsGuidText(next->mailguid);
    if (!fits || CutLeft(*next)) {
        ReleaseClaimOf(next->id);
        return;
    }
    aheadSent_ = imap_->SendFolderFetch(next->foldernameselect, next->uidvalidity, next->uid,
                                        next->messsize > 0 ? next->messsize : -1, 0, true);
    aheadConnection_ = connection_;
    ahead_ = std::move(next);
}

bool TMailFetchThread::CutLeft(const TMailMess& mail) const {
    std::string folder;
    std::error_code ec;
    return mail.uidvalidity >= 0 && BatchFolder(app_, mail.batchid, mail.batchguid, folder) &&
           fs::exists(TCutDownload(folder, mail.uidvalidity, mail.uid).Path(), ec);
}

void TMailFetchThread::ReleaseAhead() {
    if (ahead_)
        ReleaseClaimOf(ahead_->id);
    ahead_.reset();
}

bool TMailFetchThread::EnsureLogin(const TMailMess& mail) {
    const TMailBatch& batch = mail.batch;
    // A connection whose last read or write failed (a reply that never came in its time limit) is out
    // of step: asking it for NOOP would only wait out the time limit once more.
    // A connection that fetched a mail a moment ago needs no NOOP: that would cost a round trip between
    // every two mails. Should the server have closed it meanwhile, the fetch fails and the next pass logs
    // in again.
    const bool fresh = lastFetchedAt_ > 0 && TickCountMs() - lastFetchedAt_ < FreshConnectionMs;
    // A fetch already in flight on it needs no NOOP either, and one would mix up their answers.
    if (!loggedAccount_.empty() && loggedAccount_ == batch.maccount && imap_->Sock.LastError() == 0 &&
        (fresh || preSent_ || imap_->Noop()))
        return true;
    lastFetchedAt_ = 0;
    preSent_ = false;
    ++connection_;
    imap_ = std::make_unique<TImapClient>();
    loggedAccount_.clear();
    heldBack_ = false;
    // Beside other connections the mail's fetch goes out right behind the login, a round trip sooner.
    if ((isLane_ || laneCount_ > 0) && IsGuidText(mail.mailguid) && !CutLeft(mail))
        imap_->AfterCredentials = [this, &mail] {
            aheadSent_ = imap_->SendFolderFetch(mail.foldernameselect, mail.uidvalidity, mail.uid,
                                                mail.messsize > 0 ? mail.messsize : -1);
            aheadConnection_ = connection_;
            preSent_ = !aheadSent_.fetching.empty();
        };
    if (isLane_) {
        imap_->BeforeCredentials = [this] {
            heldBack_ = !AwaitQueueLogin(*bond_);
            return !heldBack_;
        };
    } else if (laneCount_ > 0) {
        // Until a login of the queue has failed, the lanes make their connections while it logs in, a
        // few round trips sooner; they send their credentials only once it has succeeded, so that a
        // refused password still meets one login.
        TellQueueLogin(*bond_, 0);
        if (!loginFailed_ && batch.passwordProblem.empty())
            OpenFetchLanes();
    }
    BeginLogin();
    std::string error;
    const auto connect = [&](std::string& why) {
        return ConnectImap(
            *imap_, app_.Endpoints(), batch.mactuser, batch.mactpwd,
            [this](TBlockSocket& s, TSocketEvent r, const std::string& v) { OnSocketStatus(s, r, v); },
            [this](TBlockSocket& s) { OnAfterConnect(s, imap_->TargetHost); }, nullptr,
            [this](TBlockSocket& s) { OnHeartbeat(s); }, why);
    };
    const bool ok = PasswordAtHand(*imap_, batch.passwordProblem, error) &&
                    ConnectWithSignIn(app_, *imap_, batch.mactuser, connect, error);
    imap_->AfterCredentials = nullptr; // it holds the mail, which may go before the client
    if (ok) {
        loggedAccount_ = batch.maccount;
        Log(LogLine(rs_fetch_logged_in, batch.mactuser));
        LoginDone();
        loginPause_.Reset();
        if (!isLane_) {
            TellQueueLogin(*bond_, 1);
            OpenFetchLanes();
        }
        return true;
    }
    preSent_ = false;
    if (!isLane_) {
        loginFailed_ = true;
        TellQueueLogin(*bond_, -1);
    }
    // A lane held back by the queue's failed login ends quietly: the queue tells why.
    if (!Cancelled() && !heldBack_) {
        // The pauses of the send queue: 1.4 s with the 200 ms of the next pass, doubling up to a minute
        // while the login keeps failing.
        retryDelay_ = loginPause_.Next() - 200;
        TellLoginFailure(batch.maccount, error);
        // Without its sign-in no later try can log in: the user has to sign in again first.
        localFailure_ = localFailure_ || imap_->SignInLost;
        // A lane leaves the retries and the giving up to the queue.
        if (!isLane_)
            GiveUpAfterFailedLogin(imap_->Sock, imap_->TlsMissing, error);
    }
    imap_->Sock.CloseSocket();
    return false;
}

void TMailFetchThread::TellLoginFailure(const std::string& account, const std::string& error) {
    const std::string words = RefusalWords(error);
    const bool answered = ServerReached() && !imap_->SignInLost;
    if (answered && SuggestedBackoffMs(words) > 0) {
        PauseAsAsked(*bond_, SuggestedBackoffMs(words), words);
    } else if (answered && isLane_ && bond_->queueLogin == 1) {
        // The queue's login with the same credentials worked: the server allows fewer connections.
        RetireLane(words);
    } else if (answered && IsLimitRefusal(words)) {
        Log(LogLine(rs_login_limited, account + LogSep + words));
    } else if (ServerReached() || imap_->SignInLost) {
        // A refused login is told here; a connection that failed was told by the socket's error report.
        Log(LogLine(rs_fetch_login_failed, account + LogSep + error));
    }
}

void TMailFetchThread::TellRefusal(const char* what, const char* thrice, const std::string& answer) {
    const std::string words = RefusalWords(answer);
    if (const std::int64_t ms = SuggestedBackoffMs(words); ms > 0)
        PauseAsAsked(*bond_, ms, words);
    else
        CountRefusal(*bond_, triedAt_, what, thrice, rs_hint_provider, words);
}

void TMailFetchThread::OpenFetchLanes() {
    OpenLanes(laneCount_, [this] {
        auto lane = std::make_unique<TMailFetchThread>(app_, Dispatcher());
        lane->isLane_ = true;
        lane->bond_ = bond_;
        lane->owner_ = owner_;
        return lane;
    });
}

bool TMailFetchThread::FetchCurrentMail() {
    const TMailMess& mail = *mail_;
    bodyText_.clear();
    if (!IsGuidText(mail.mailguid)) {
        // The GUID came from the server's header and becomes part of a file name.
        Refuse(rs_fetch_bad_guid);
        return false;
    }
    TTransferItem item{mail.id, mail.mailguid, mail.subject, mail.messsize, mail.attachsize, mail.batchid};
    if (TDbConnection* db = app_.Connection())
        item.batchLeft = BatchMailsLeft(*db, mail.batchid, mail.batchguid);
    BeginTransfer(item);
    Log(std::string(rs_fetch_receiving) + "[" + mail.foldernameutf8 + "]" + LogSep + mail.subject);

    std::string text;
    const bool fetched = Download(text);
    std::string fileName;
    bool stored = false;
    if (fetched)
        lastFetchedAt_ = TickCountMs();
    if (fetched && !Cancelled() && WriteMailFile(text, fileName)) {
        Log(LogLine(rs_fetch_received, mail.subject));
        StoreFetchResult(fileName, static_cast<std::int64_t>(text.size()));
        stored = true;
    }

    EndTransfer(stored);
    return stored;
}

void TMailFetchThread::Refuse(const char* why) {
    Log(LogLine(why, mail_->subject));
    std::lock_guard lock(bond_->mutex);
    bond_->refused.push_back(mail_->id);
}

bool TMailFetchThread::Download(std::string& text) {
    imap_->UID = true;
    // What an earlier, cut download of this very mail left: only the rest is asked for.
    std::optional<TCutDownload> cut;
    std::string folder;
    if (mail_->messsize > 0 && mail_->uidvalidity >= 0 &&
        BatchFolder(app_, mail_->batchid, mail_->batchguid, folder))
        cut.emplace(folder, mail_->uidvalidity, mail_->uid);
    if (cut && !preSent_) {
        switch (Resume(*cut, text)) {
        case TResume::Done:
            return true;
        case TResume::Broken:
            return false;
        case TResume::Whole:
            break;
        }
    }
    // The size listed for the mail bounds what the server may send for it.
    const TImapClient::TFetchInFlight sent =
        preSent_ ? std::move(aheadSent_)
                 : imap_->SendFolderFetch(mail_->foldernameselect, mail_->uidvalidity, mail_->uid,
                                          mail_->messsize > 0 ? mail_->messsize : -1);
    preSent_ = false;
    SendAhead();
    const auto fetched = imap_->AwaitFolderFetch(sent, mail_->uidvalidity, text);
    if (FolderTrouble(fetched)) {
        DropAhead();
        return false;
    }
    if (fetched == TImapClient::TFolderFetch::Fetched && !text.empty()) {
        if (cut)
            cut->Remove();
        return true;
    }
    // A link that broke inside the mail leaves its bytes for the next attempt; a stop does not.
    if (cut && !Cancelled())
        cut->Save(imap_->TakeCutData());
    ReportDownloadFailure();
    return false;
}

bool TMailFetchThread::FolderTrouble(TImapClient::TFolderFetch fetched) {
    if (fetched == TImapClient::TFolderFetch::NotSelected) {
        // Counted as a refused login is: the run pauses, and asking again at once would flood the server.
        if (!Cancelled())
            TellRefusal(rs_folder_refused, rs_folder_refused_thrice, imap_->ResultString);
        return true;
    }
    // A UID names the same mail only under the UIDVALIDITY it was listed with.
    if (fetched == TImapClient::TFolderFetch::OtherFolder) {
        Refuse(rs_fetch_other_mail);
        return true;
    }
    return false;
}

void TMailFetchThread::ReportDownloadFailure() {
    // A socket error was told by the socket's status report. Otherwise the server's answer, unless the
    // client gave up on its own: a missing message comes with a tagged OK that would read as success.
    if (Cancelled())
        return;
    if (!imap_->ByeText.empty()) {
        // The server ended the session in its own words (a daily limit, a shutdown): the run waits.
        TellRefusal(rs_session_ended, rs_session_ended_thrice, imap_->ByeText);
        return;
    }
    if (imap_->Sock.LastError() == 0) {
        const std::string why = imap_->FailureText();
        const std::string words = why.empty() ? imap_->ResultString : why;
        if (const std::int64_t ms = SuggestedBackoffMs(words); ms > 0) {
            PauseAsAsked(*bond_, ms, RefusalWords(words));
            return;
        }
        Log(words);
        // The same answer again would come at once: the retries of a mail the server refuses grow apart.
        retryDelay_ = failPause_.Next();
    }
}

void TMailFetchThread::DropAhead() {
    // Its fetch went out behind the failed one: its answer is read, so that the connection stays in step.
    if (ahead_ && aheadConnection_ == connection_ && !aheadSent_.fetching.empty() &&
        imap_->Sock.LastError() == 0) {
        std::string ignored;
        imap_->AwaitFolderFetch(aheadSent_, -1, ignored);
    }
    aheadSent_ = {};
    ReleaseAhead();
}

TMailFetchThread::TResume TMailFetchThread::Resume(const TCutDownload& cut, std::string& text) {
    std::string kept = cut.Load(mail_->messsize);
    if (kept.empty())
        return TResume::Whole;
    const auto from = static_cast<std::int64_t>(kept.size());
    std::string rest;
    const auto fetched = imap_->FetchFromFolder(mail_->foldernameselect, mail_->uidvalidity, mail_->uid, rest,
                                                mail_->messsize, from);
    if (FolderTrouble(fetched)) {
        // The kept bytes are of a UID that names another mail now.
        if (fetched == TImapClient::TFolderFetch::OtherFolder)
            cut.Remove();
        return TResume::Broken;
    }
    const bool came = fetched == TImapClient::TFolderFetch::Fetched;
    if (!came && imap_->ResultString.empty()) {
        // Broken again: what came this time is kept too.
        if (!Cancelled())
            cut.Save(kept + imap_->TakeCutData());
        ReportDownloadFailure();
        return TResume::Broken;
    }
    kept += rest;
    // The pieces make the mail only when they add up to its listed size and every attachment's bytes
    // have the hash its header names; otherwise, or when the server refuses partial fetches, the
    // whole mail is fetched again.
    if (came && static_cast<std::int64_t>(kept.size()) == mail_->messsize &&
        AttachmentsMatchTheirHashes(kept)) {
        Log(LogLine(rs_fetch_resumed, std::to_string(from) + "/" + std::to_string(mail_->messsize)));
        text = std::move(kept);
        cut.Remove();
        return TResume::Done;
    }
    cut.Remove();
    return TResume::Whole;
}

bool TMailFetchThread::WriteMailFile(const std::string& text, std::string& fileName) {
    const TMailMess& mail = *mail_;
    std::string folder;
    if (!BatchFolder(app_, mail.batchid, mail.batchguid, folder))
        return false;
    // Only the header blocks are read here; the attachments are decoded when the batch is saved.
    TMailHeader header;
    std::vector<TPartSpan> parts;
    ScanMailParts(text, header, parts);
    if (header.FindExtra(HeaderId2) != mail.mailguid &&
        (mail.parityhead.empty() || ParityMailGuid(header.ExtraHeaders) != mail.mailguid)) {
        Refuse(rs_fetch_other_mail);
        return false;
    }
    TLines body;
    if (ReadTextPart(parts, mail.mailguid, body))
        bodyText_ = LinesToText(body);
    fileName =
        std::to_string(mail.batchid) + "-" + std::to_string(mail.mailseq) + "-" + mail.mailguid + MailFileExt;
    const fs::path path = fs::path(folder) / fileName;
    // Written under a temporary name and renamed once whole and on the disk: a cut or stopped fetch, or
    // a crash, never leaves a file that looks complete.
    const fs::path partial = fs::path(folder) / (fileName + ".part");
    std::error_code ec;
    try {
        fs::create_directories(folder);
        SaveTextToFile(partial.string(), text);
    } catch (const std::exception& e) {
        fs::remove(partial, ec);
        Log(LogLine(rs_fetch_write_failed, e.what()));
        localFailure_ = true;
        return false;
    }
    fs::rename(partial, path, ec);
    if (ec) {
        Log(LogLine(rs_fetch_write_failed, path.string() + " (" + ec.message() + ")"));
        fs::remove(partial, ec);
        localFailure_ = true;
        return false;
    }
    // The new name is on the disk only once the folder is: a crash after the store's record must not
    // find the mail under its temporary name, or under none.
    if (const std::string why = SyncFolder(folder); !why.empty()) {
        Log(LogLine(rs_fetch_write_failed, folder + " (" + why + ")"));
        localFailure_ = true;
        return false;
    }
    return true;
}

void TMailFetchThread::StoreFetchResult(const std::string& fileName, std::int64_t fileSize) {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    // On this thread under the store lock rather than through the user-interface thread: a stop
    // request may drop a call there, and a written mail must not stay queued. The mail, its claim and
    // the batch's done time go in one transaction.
    bool batchDone = false;
    try {
        TDbTransaction transaction(*db);
        const TDateTime now = Now();
        std::string set = "folderid = ?, messfilename = ?, messfilesize = ?, donetime = ?";
        TDbParams params{std::int64_t{FolderDownloaded}, fileName, fileSize, TDbValue(now)};
        if (!bodyText_.empty()) {
            set += ", body = ?";
            params.emplace_back(bodyText_);
        }
        params.insert(params.end(), {mail_->id, std::int64_t{FolderInboxQueue}});
        // Only a mail still queued: one whose row is gone stays gone.
        db->ExecuteDirect("update mailmess set " + set + " where id = ? and folderid = ?", params);
        ReleaseClaim(*db, mail_->id, owner_);
        if (mail_->mailseq == 1 && !bodyText_.empty())
            SetBatchBody(*db, mail_->batchid, bodyText_);
        batchDone = BatchAllDownloaded(*db, mail_->batchid);
        if (batchDone)
            SetBatchDoneTime(*db, mail_->batchid, now);
        transaction.Commit();
    } catch (const TDbError& e) {
        Log(LogLine(rs_fetch_error, e.what()));
        localFailure_ = true;
        return;
    }
    recorded_ = true;
    failPause_.Reset();
    RefusalsMended(*bond_);
    ReleaseDoneBatchPassword(app_, mail_->batchid);
    ReportChanged();
}

bool TMailFetchThread::WatchUnfinishedBatch() {
    TDbConnection* db = app_.Connection();
    std::int64_t batchId = 0;
    std::string batchGuid;
    if (!db || !FindUnfinishedReceiveBatch(*db, batchId, batchGuid))
        return false;
    // A batch without any mail has nothing to watch by: waiting for it would never end.
    TMailMess lastMail;
    if (!lastMail.LoadLastOfBatch(app_, batchId, batchGuid))
        return false;
    if (QueueListedMails(lastMail) > 0)
        return true;
    if ((TickCountMs() - lastListCheck_ + 500) / 1000 <= CheckIntervalSeconds)
        return true;
    if (EnsureLogin(lastMail) && RefreshFolderList(lastMail) && QueueListedMails(lastMail) > 0)
        return true;
    lastListCheck_ = TickCountMs();
    Log(std::to_string(CheckIntervalSeconds) + rs_fetch_check_later);
    return true;
}

int TMailFetchThread::QueueListedMails(const TMailMess& lastMail) {
    try {
        const int queued =
            QueueMissingMails(*app_.Connection(), lastMail, [this](const std::string& line) { Log(line); });
        if (queued > 0)
            Nudge(*bond_);
        return queued;
    } catch (const TDbError& e) {
        Log(LogLine(rs_fetch_error, e.what()));
    }
    return 0;
}

bool TMailFetchThread::RefreshFolderList(const TMailMess& lastMail) {
    TMailFolderCacheData folder;
    if (!FindFolderOfMail(*app_.Connection(), lastMail, folder))
        return false;
    // The server window's job, on this thread's login, with this thread's log as its message sink.
    TFolderList job(Dispatcher(), app_, Handlers.onLog, folder);
    job.SetImap(*imap_, StopToken());
    job.Execute();
    return job.Listed;
}

} // namespace vr
