#include "server/imapthread.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <typeinfo>

#include "base/trace.h"
#include "base/vr_const.h"
#include "signin/accountsignin.h"
#include "store/storecontext.h"

namespace vr {

namespace {
constexpr std::int64_t FirstRetryMs = 1000;
constexpr std::int64_t LastRetryMs = 60000;
} // namespace

TImapThread::TImapThread(TDispatcher& dispatcher, const TStoreContext& app)
    : TWorker(dispatcher), app_(app) {}

TImapThread::~TImapThread() {
    Stop();
    std::lock_guard lock(jobsMutex_);
    try {
        while (!jobs_.empty()) {
            std::unique_ptr<TImapJob> job = std::move(jobs_.front());
            jobs_.pop_front();
            job->Cancel();
            std::ostringstream line;
            const TImapJob& dropped = *job; // named, so that typeid sees no call to evaluate
            line << "DEL: " << typeid(dropped).name() << " " << static_cast<const void*>(job.get());
            Trace(line.str());
        }
    } catch (const std::exception& e) {
        Trace(std::string(typeid(e).name()) + ": " + e.what());
    }
    imap_.reset(); // no LOGOUT
}

void TImapThread::AddJob(std::unique_ptr<TImapJob> job) {
    {
        std::lock_guard lock(jobsMutex_);
        jobs_.push_back(std::move(job));
    }
    Wake();
}

void TImapThread::CancelCurrentJob() {
    std::lock_guard lock(jobsMutex_);
    if (currentJob_)
        currentJob_->Cancel();
}

void TImapThread::Stop() {
    RequestStop();
    CancelCurrentJob();
    Wait();
    Trace("free imapthread");
}

std::unique_ptr<TImapJob> TImapThread::TakeJob() {
    std::lock_guard lock(jobsMutex_);
    if (jobs_.empty())
        return nullptr;
    std::unique_ptr<TImapJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    currentJob_ = job.get();
    return job;
}

bool TImapThread::JobWaiting() {
    std::lock_guard lock(jobsMutex_);
    return !jobs_.empty();
}

void TImapThread::SignalStatus(const std::string& status) {
    status_ = status;
    ReportStatus(status_);
}

bool TImapThread::Execute() {
    loginFailed_ = false;
    lastSocketError_.clear();
    std::int64_t retryMs = FirstRetryMs;
    bool keepAlive = false;
    while (!StopRequested()) {
        if (loginFailed_) {
            // Nothing more is tried with a refused password; the owner stops the thread.
            WaitFor([] { return false; }, -1);
            break;
        }
        if (!EnsureLogin(keepAlive)) {
            if (!loginFailed_) {
                ++failedAttempts_;
                Pause(retryMs);
                retryMs = std::min(retryMs * 2, LastRetryMs);
            }
            continue;
        }
        retryMs = FirstRetryMs;
        failedAttempts_ = 0;
        std::unique_ptr<TImapJob> job = TakeJob();
        if (!job) {
            SignalStatus(StatusIdle);
            keepAlive = !WaitFor([this] { return JobWaiting(); }, KeepAliveMs);
            continue;
        }
        keepAlive = false;
        SignalStatus(StatusBusyJob);
        job->SetImap(*imap_, StopToken());
        try {
            job->Execute();
        } catch (const std::exception& e) {
            Trace(std::string("imap job ended by an exception: ") + e.what());
            Log(e.what());
        }
        {
            std::lock_guard lock(jobsMutex_);
            currentJob_ = nullptr;
        }
        if (auto done = job->OnDone)
            RunOnUi([&] { done(std::move(job)); });
    }
    Trace("imapthread exit(terminate)");
    return true;
}

bool TImapThread::EnsureLogin(bool keepAlive) {
    if (imap_) {
        // After a reply that never came in its time limit the connection is out of step: a NOOP on it
        // would only wait out the time limit once more before the next job could start.
        if (imap_->Sock.LastError() == 0 && imap_->Noop()) {
            if (keepAlive)
                for (const auto& line : imap_->FullResult)
                    Log(line);
            return true;
        }
        imap_.reset();
    }
    connected_ = false;
    errorAfterConnect_ = false;
    SignalStatus(StatusEnded);
    imap_ = std::make_unique<TImapClient>();
    imap_->Timeout = ReplyTimeoutMs;
    std::string refusal;
    // The heartbeat ends a pending wait once the thread is asked to stop, so closing never waits for a
    // server's time-out.
    const bool ok = ConnectWithSignIn(
        app_, *imap_, UserName,
        [&](std::string& why) {
            return ConnectImap(
                *imap_, app_.Endpoints(), UserName, Password,
                [this](TBlockSocket&, TSocketEvent reason, const std::string& value) {
                    SocketStatus(reason, value);
                },
                [this](TBlockSocket& sender) { SocketAfterConnect(sender); }, nullptr,
                [this](TBlockSocket& sender) {
                    if (StopRequested())
                        sender.StopFlag = true;
                },
                why);
        },
        refusal);
    // Servers offer more after the login (Dovecot: MOVE, UIDPLUS); the jobs choose their commands by it.
    if (ok && !imap_->LoginCapabilities)
        imap_->Capability();
    // A link that stalled or broke on that CAPABILITY would make the first job wait out the time limit
    // again: it counts as a failed connection.
    if (ok && imap_->Sock.LastError() == 0) {
        SignalStatus(StatusRunning);
        Log("已登录" + std::string(LogSep) + UserName);
        Log("-----------------");
        for (const auto& cap : imap_->IMAPcap)
            Log(cap);
        Log("-----------------");
        return true;
    }
    if (connected_ && !errorAfterConnect_ && !StopRequested()) {
        Log(refusal);
        Log("登录失败，用户名/密码错误?");
        loginFailed_ = true; // last: an owner that waits for it sees both lines first
    }
    imap_.reset();
    return false;
}

void TImapThread::SocketStatus(TSocketEvent reason, const std::string& value) {
    if (reason == TSocketEvent::ResolvingBegin) {
        Log("解析" + std::string(LogSep) + value.substr(0, value.find(':')));
    } else if (reason == TSocketEvent::Error) {
        if (value != lastSocketError_) {
            lastSocketError_ = value;
            Log("错误" + std::string(LogSep) + value);
        }
        if (connected_)
            errorAfterConnect_ = true;
    }
}

void TImapThread::SocketAfterConnect(TBlockSocket& sender) {
    connected_ = true;
    Log("已连接" + std::string(LogSep) + imap_->TargetHost + "(" + sender.PeerAddress() + ":" +
        std::to_string(sender.PeerPort()) + ")");
}

} // namespace vr
