/*
 * Runs the shared side of a mail queue and its extra connections: it turns socket events into log
 * lines, progress and stop flags, and decides when failed logins or refusals end a run. The queue
 * logs in first, then OpenLanes() starts further workers, and JoinLanes() ends them before the
 * tally is dropped. All connections of a run meet in one TLaneBond: its atomics are set before the
 * waiters are woken, and its pause and refusal figures are touched only under its mutex. Bytes
 * reach one tally, in which the queue has slot 0 and its lanes the slots from 1.
 */
#include "net/socketworker.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/tdatetime.h"
#include "base/throttlewords.h"
#include "base/transferrate.h"
#include "base/vr_const.h"

namespace vr {

TSocketWorker::TSocketWorker(TDispatcher& dispatcher, TSocketEvent counted, const TSocketWords& words)
    : TWorker(dispatcher), counted_(counted), words_(words) {}

std::string TSocketWorker::LogLine(const char* text, const std::string& value) {
    return std::string(text) + LogSep + value;
}

void TSocketWorker::Unhook(TBlockSocket& sock) {
    sock.OnStatus = nullptr;
    sock.OnAfterConnect = nullptr;
    sock.OnHeartbeat = nullptr;
    sock.StopFlag = false;
}

// A failure to make the folder is not reported here; Take() then meets it when it tries the file.
// An empty `error` after a failed Take() means that another queue holds the lock, and only that
// sets otherQueue_. A holder of 4120 adds " (进程 4120)", while 0 or less leaves the number out.
bool TSocketWorker::TakeQueueLock(const std::string& path, std::string& line) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    long holder = 0;
    std::string error;
    if (queueLock_.Take(path, holder, error))
        return true;
    if (!error.empty()) {
        line = LogLine(words_.error, error);
    } else {
        otherQueue_ = true;
        line = std::string(words_.otherQueue) + (holder > 0 ? " (进程 " + std::to_string(holder) + ")" : "");
    }
    Log(line);
    return false;
}

// Sorts the failure by the socket's error first; only an error of 0 after a connection was made
// counts as the server's own refusal. The TLS kinds give up at the first failure, the others at
// the third in a row. A refusal, a time-out and another refusal leave the count at 1, because the
// time-out matched no kind and set it to 0. The kinds share one count, so a refused connection and
// two failed lookups also make three.
bool TSocketWorker::GiveUpAfterFailedLogin(const TBlockSocket& sock, bool tlsMissing,
                                           const std::string& serverWords) {
    const char* what = nullptr;
    const char* hint = nullptr;
    bool atOnce = false;
    if (tlsMissing) {
        what = rs_no_tls, hint = rs_hint_address, atOnce = true;
    } else if (sock.LastError() == SockErrPlainText) {
        what = rs_plain_text_port, hint = rs_hint_starttls, atOnce = true;
    } else if (sock.LastError() == SockErrTls) {
        what = rs_tls_refused, hint = rs_hint_certificate, atOnce = true;
    } else if (sock.LastError() == ECONNREFUSED) {
        what = rs_connect_refused_thrice, hint = rs_hint_address;
    } else if (sock.LastError() == SockErrResolve) {
        what = rs_lookup_failed_thrice, hint = rs_hint_name;
    } else if (ServerReached() && sock.LastError() == 0 && IsLimitRefusal(serverWords)) {
        // A limit of the server is no reason to doubt the password.
        what = rs_login_limited_thrice, hint = rs_hint_later;
    } else if (ServerReached() && sock.LastError() == 0) {
        what = rs_login_refused_thrice, hint = rs_hint_account;
    }
    // A failure that may pass by itself (a time-out, a broken connection) starts the count afresh.
    hopelessLogins_ = what ? hopelessLogins_ + 1 : 0;
    if (KeepTrying || !what || (!atOnce && hopelessLogins_ < 3))
        return false;
    std::string words = sock.LastError() != 0 ? sock.ErrorText() : serverWords;
    // A server's answer may end in or contain line breaks; as blanks they keep the log entry on
    // one line, and "NO denied\r\n" ends up as "NO denied" inside the brackets.
    for (char& c : words)
        if (c == '\r' || c == '\n')
            c = ' ';
    while (!words.empty() && words.back() == ' ')
        words.pop_back();
    gaveUp_ = true;
    Log(std::string(rs_queue_gave_up) + LogSep + what + (words.empty() ? "" : " (" + words + ")") + LogSep +
        hint);
    return true;
}

// Does its work in two ways: the first call makes the lanes, later calls in the same run only
// restart those that have ended and were not retired. `count` and `make` play no part in a
// restart.
void TSocketWorker::OpenLanes(int count, const std::function<std::unique_ptr<TSocketWorker>()>& make) {
    if (count <= 0 || Cancelled())
        return;
    if (!lanes_.empty()) {
        // A lane ends when its own login fails (the provider may allow fewer connections, or the link
        // failed); this queue's login shows that logins work again.
        for (auto& lane : lanes_)
            if (!lane->Running() && !lane->retired_) {
                lane->Wait();
                lane->Start();
                // A stop that came meanwhile reaches the lane started again too.
                if (StopRequested())
                    lane->RequestStop();
                else if (Cancelled())
                    lane->Cancel();
            }
        return;
    }
    // The strip shows the whole run: every lane's bytes go into one tally with this queue's.
    if (!tally_)
        tally_ = std::make_shared<TLaneTally>();
    lane_ = 0;
    for (int i = 1; i <= count; ++i) {
        std::unique_ptr<TSocketWorker> lane = make();
        lane->KeepTrying = KeepTrying;
        lane->Handlers.onLog = Handlers.onLog;
        lane->Handlers.onProgress = Handlers.onProgress;
        lane->Handlers.onChanged = Handlers.onChanged;
        lane->tally_ = tally_;
        lane->lane_ = i;
        if (lane->Start()) {
            // The lane object stays where it is when its pointer moves into the list, so the
            // reference given to AddFollower() remains good. A lane that did not start is
            // destroyed at the end of this round.
            AddFollower(*lane);
            lanes_.push_back(std::move(lane));
        }
    }
}

bool TSocketWorker::JoinLanes(TLaneBond& bond, const char* summary,
                              const std::function<bool(const TSocketWorker&)>& failed) {
    // Set before the wake-ups, so that a lane that wakes finds its waiting condition met.
    bond.done = true;
    // All are woken first, so that they end their connections at the same time.
    for (auto& lane : lanes_)
        lane->Wake();
    bool ok = true;
    for (auto& lane : lanes_) {
        lane->Wait();
        gaveUp_ = gaveUp_ || lane->gaveUp_;
        ok = ok && !failed(*lane);
    }
    // The followers go before lanes_.clear() destroys the workers they refer to.
    DropFollowers();
    // One connection alone logs no sum: its lines tell each mail.
    const bool hadLanes = !lanes_.empty();
    lanes_.clear();
    if (hadLanes && tally_ && tally_->MovedBytes() > 0) {
        // At least 1 ms, since the rate divides by it. For 5000000 bytes in 2600 ms the line shows
        // 3 s, rounded to the nearest second, and a rate from 1923076 bytes a second.
        const std::int64_t ms = std::max<std::int64_t>(tally_->BusyMs(), 1);
        const std::int64_t bytes = tally_->MovedBytes();
        Log(LogLine(summary, std::to_string(bytes) + " B, " + std::to_string((ms + 500) / 1000) + " s, " +
                                 FormatRate(bytes * 1000 / ms)));
    }
    tally_.reset();
    return ok && !gaveUp_;
}

// The counter rises before anyone is woken: a worker that has looked but does not wait yet then
// sees a changed `work` and does not sleep through the news.
void TSocketWorker::Nudge(TLaneBond& bond) {
    ++bond.work;
    if (bond.queue)
        bond.queue->Wake();
    for (auto& lane : lanes_)
        lane->Wake();
}

void TSocketWorker::WakeQueue(TLaneBond& bond) {
    if (bond.queue)
        bond.queue->Wake();
}

// `seen` has to be read from bond.work before the caller looks for mail; a Nudge() between the
// look and this wait then ends the wait at once. True says only that nothing was cancelled: it is
// also returned after a time-out, and when the queue ends or halts.
bool TSocketWorker::LaneWait(TLaneBond& bond, std::uint64_t seen, std::int64_t ms, bool untilIdle) {
    WaitFor(
        [&] {
            return Cancelled() || bond.done || bond.halt || bond.work != seen ||
                   (untilIdle && bond.busy == 0);
        },
        ms);
    return !Cancelled();
}

// There is no limit on the whole wait, only on each slice of it. A failed login (-1) ends it as
// well and gives false.
bool TSocketWorker::AwaitQueueLogin(TLaneBond& bond) {
    while (bond.queueLogin == 0 && !Cancelled() && !bond.done && !bond.halt)
        WaitFor([&] { return Cancelled() || bond.done || bond.halt || bond.queueLogin != 0; }, 1000);
    return bond.queueLogin == 1 && !Cancelled() && !bond.done && !bond.halt;
}

void TSocketWorker::TellQueueLogin(TLaneBond& bond, int state) {
    bond.queueLogin = state;
    if (state != 0)
        Nudge(bond);
}

bool TSocketWorker::CountRefusal(TLaneBond& bond, std::int64_t tried, const char* what, const char* thrice,
                                 const char* hint, const std::string& words) {
    std::int64_t pause = 0;
    int inRow = 0;
    {
        // Held only for the figures, and released before the logging and waking below. If attempts
        // begin at ticks 1000 and 1010 and the first refusal is counted at 1500, the second is not
        // counted, as 1010 is not after 1500; an attempt begun at 1600 would be. The later end
        // wins, so a short refusal pause never cuts a longer one.
        std::lock_guard lock(bond.mutex);
        const std::int64_t now = TickCountMs();
        if (tried > bond.lastRefusalAt) {
            bond.lastRefusalAt = now;
            inRow = ++bond.refusalsInRow;
            bond.pauseUntil = std::max(bond.pauseUntil, now + bond.refusalPause.Next());
        }
        pause = std::max<std::int64_t>(bond.pauseUntil - now, 0);
    }
    if (inRow == 0)
        return false; // another connection told this wave already
    if (!KeepTrying && inRow >= 3) {
        gaveUp_ = true;
        // Must precede Nudge(), so that the connections woken by it find the halt and end their
        // waits.
        bond.halt = true;
        Log(std::string(rs_queue_gave_up) + LogSep + thrice + (words.empty() ? "" : " (" + words + ")") +
            LogSep + hint);
        Nudge(bond);
        return true;
    }
    Log(LogLine(what, words) + LogSep + rs_paused_until + " " + ClockAfterMs(pause));
    return false;
}

// Leaves the refusals in a row alone: a pause the server names does not bring the queue nearer to
// giving up.
void TSocketWorker::PauseAsAsked(TLaneBond& bond, std::int64_t ms, const std::string& words) {
    {
        std::lock_guard lock(bond.mutex);
        bond.pauseUntil = std::max(bond.pauseUntil, TickCountMs() + ms);
    }
    Log(LogLine(rs_server_throttled, words) + LogSep + rs_paused_until + " " + ClockAfterMs(ms));
}

// Reads the end of the pause afresh after each slice, because another connection may have moved it
// further out. With 2500 ms left and no change it waits about 1000, 1000 and 500 ms. The mutex is
// free during the waits.
bool TSocketWorker::AwaitRunPause(TLaneBond& bond) {
    for (;;) {
        std::int64_t left = 0;
        {
            std::lock_guard lock(bond.mutex);
            left = bond.pauseUntil - TickCountMs();
        }
        if (left <= 0 || Cancelled() || bond.done || bond.halt)
            return !Cancelled() && !bond.done && !bond.halt;
        WaitFor([&] { return Cancelled() || bond.done || bond.halt; }, std::min<std::int64_t>(left, 1000));
    }
}

// A running pause and the tick of the last counted refusal stay, so late refusals of the old wave
// still do not count.
void TSocketWorker::RefusalsMended(TLaneBond& bond) {
    std::lock_guard lock(bond.mutex);
    bond.refusalsInRow = 0;
    bond.refusalPause.Reset();
}

void TSocketWorker::RetireLane(const std::string& words) {
    retired_ = true;
    Log(LogLine(rs_lane_refused, words));
}

void TSocketWorker::OnSocketStatus(TBlockSocket& sock, TSocketEvent reason, const std::string& value) {
    if (reason == TSocketEvent::ResolvingBegin) {
        // The value is cut at its last colon: "mail:993" is logged as "mail", and colons within
        // the host part survive. Without a colon the whole value is shown.
        Log(LogLine(words_.resolving, value.substr(0, value.rfind(':'))));
    } else if (reason == counted_) {
        // Until the first transfer or OpenLanes() has made a tally, as during a login, bytes are
        // not counted. The value must be a decimal number, or std::stoll throws.
        if (tally_)
            if (auto p = tally_->Add(lane_, std::stoll(value), TickCountMs()))
                ReportProgress(*p);
        // A fast link moves megabytes between two heartbeats: a stop takes effect at the next count.
        StopIfCancelled(sock);
    } else if (reason == TSocketEvent::Error) {
        // Only a repeat of the last text is dropped: errors A, A, B, A give three lines. After a
        // cancel, errors are not logged.
        if (!Cancelled() && value != lastError_) {
            lastError_ = value;
            Log(LogLine(words_.error, value));
        }
    }
}

void TSocketWorker::OnAfterConnect(TBlockSocket& sock, const std::string& host) {
    connected_ = true;
    Log(LogLine(words_.connected,
                host + "(" + sock.PeerAddress() + ":" + std::to_string(sock.PeerPort()) + ")"));
}

void TSocketWorker::OnHeartbeat(TBlockSocket& sock) {
    StopIfCancelled(sock);
}

void TSocketWorker::StopIfCancelled(TBlockSocket& sock) {
    if (!Cancelled())
        return;
    // While StopAllowed() says no, the flag stays as it is and the next heartbeat or count asks
    // again; the cancel itself is logged right away.
    if (StopAllowed())
        sock.StopFlag = true;
    if (!cancelTold_) {
        cancelTold_ = true;
        Log(words_.cancel);
    }
}

void TSocketWorker::BeginTransfer(const TTransferItem& item) {
    // One connection alone keeps the run's figures too; lanes share their queue's.
    if (!tally_)
        tally_ = std::make_shared<TLaneTally>();
    tally_->Begin(lane_, item, TickCountMs());
    ReportProgress(tally_->Estimate(TickCountMs()));
}

// `done` goes to the tally, which gives the new figures for the strip; without a tally there is
// nothing to end.
void TSocketWorker::EndTransfer(bool done) {
    if (tally_)
        ReportProgress(tally_->End(lane_, done, TickCountMs()));
}

} // namespace vr
