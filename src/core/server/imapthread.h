#pragma once
// The worker of the server mailbox: it keeps one IMAP login to the account alive and runs the jobs it
// is given one after another, first in, first out.
//
// With no job waiting it sleeps on the queue and sends one NOOP about every KeepAliveMs to keep the
// login; a connection that fails is tried again after a pause that doubles from 1 s up to 60 s. A
// connection whose last read or write failed (a reply that did not come in time, a broken link) is
// dropped and a fresh login made instead of asking it for NOOP. A refused login ends all work until the
// thread is stopped.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/worker.h"
#include "mail/imapclient.h"
#include "server/imapjobs.h"

namespace vr {

class TStoreContext;

class TImapThread : public TWorker {
public:
    TImapThread(TDispatcher& dispatcher, const TStoreContext& app);
    // Stops the thread, then cancels and frees the jobs still queued without their done handler.
    ~TImapThread() override;

    // Set before Start(). Handlers.onStatus gets "T", "R", "IDLE", "EJ"; Handlers.onLog the log lines.
    std::string UserName;
    std::string Password;
    std::int64_t KeepAliveMs = 90000;
    int ReplyTimeoutMs = 60000; // allowed for each line or literal of a server's reply

    // Queues a job; the thread owns it until it hands it to the job's OnDone. Any thread.
    void AddJob(std::unique_ptr<TImapJob> job);
    // Cancels the job being executed, if any. Any thread.
    void CancelCurrentJob();
    // Asks the thread to end, cancels the current job and waits for the thread.
    void Stop();

    // The server refused the login; the thread does nothing more.
    bool LoginFailed() const { return loginFailed_.load(); }
    // Connection attempts that failed in a row (0 once logged in).
    int FailedAttempts() const { return failedAttempts_.load(); }

protected:
    bool Execute() override;

private:
    // Keeps or makes the login; `keepAlive` logs what the server said to the NOOP.
    bool EnsureLogin(bool keepAlive);
    std::unique_ptr<TImapJob> TakeJob();
    bool JobWaiting();
    void SignalStatus(const std::string& status);
    void SocketStatus(TSocketEvent reason, const std::string& value);
    void SocketAfterConnect(TBlockSocket& sender);

    const TStoreContext& app_;
    std::mutex jobsMutex_; // guards jobs_ and currentJob_
    std::deque<std::unique_ptr<TImapJob>> jobs_;
    TImapJob* currentJob_ = nullptr;
    std::unique_ptr<TImapClient> imap_;
    std::string status_;
    std::string lastSocketError_;
    bool connected_ = false;
    bool errorAfterConnect_ = false;
    std::atomic<bool> loginFailed_{false};
    std::atomic<int> failedAttempts_{0};
};

} // namespace vr
