#pragma once
// A worker that talks to a mail server over one blocking socket at a time, with the socket hooks the
// send and the fetch queue share: it logs the host being resolved, the peer once connected and each
// new socket error, feeds the progress strip from the byte counts of its transfer direction, and turns
// a cancel into the socket's stop flag within one heartbeat (or at the next counted read or write).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lanetally.h"
#include "base/queuelock.h"
#include "base/retrypause.h"
#include "base/worker.h"
#include "net/blocksocket.h"

namespace vr {

// The words a queue's log lines start with.
struct TSocketWords {
    const char* resolving = "";
    const char* connected = "";
    const char* error = "";
    const char* cancel = "";     // logged once a session when a cancel first reaches the socket
    const char* otherQueue = ""; // another queue of this kind runs on the program folder
};

// The words of a queue that gives up.
inline constexpr const char* rs_queue_gave_up = "已放弃";
inline constexpr const char* rs_login_refused_thrice = "登录连续三次被拒绝";
inline constexpr const char* rs_connect_refused_thrice = "连接连续三次被拒绝";
inline constexpr const char* rs_lookup_failed_thrice = "连续三次无法解析服务器名称";
inline constexpr const char* rs_no_tls = "服务器不提供 TLS";
inline constexpr const char* rs_tls_refused = "TLS 连接失败 (证书被拒绝或服务器不说 TLS)";
inline constexpr const char* rs_hint_account = "请检查账户和密码";
inline constexpr const char* rs_hint_address = "请检查服务器地址和端口";
inline constexpr const char* rs_hint_name = "请检查服务器名称和网络";
inline constexpr const char* rs_plain_text_port = "这个端口不说 TLS (服务器以明文应答)";
inline constexpr const char* rs_hint_starttls = "请在设置中为这个端口选择 STARTTLS, 或改用服务商的 TLS 端口";
inline constexpr const char* rs_hint_certificate = "请检查服务器名称、端口和证书 (额外的 CA 文件)";
// A connection that broke while a mail went over it.
inline constexpr const char* rs_link_broken = "连接中断";
// Refusals that are neither the password's nor the link's: each has its own words and its own wait.
inline constexpr const char* rs_folder_refused = "服务器拒绝打开文件夹";
inline constexpr const char* rs_folder_refused_thrice = "文件夹连续三次被拒绝";
inline constexpr const char* rs_session_ended = "服务器结束了会话";
inline constexpr const char* rs_session_ended_thrice = "服务器连续三次结束了会话";
inline constexpr const char* rs_server_throttled = "服务器要求暂停";
inline constexpr const char* rs_login_limited = "服务器暂不接受登录";
inline constexpr const char* rs_login_limited_thrice = "服务器连续三次限制登录";
inline constexpr const char* rs_lane_refused = "服务器拒绝了额外的连接, 本次运行少用一个连接";
inline constexpr const char* rs_paused_until = "暂停到";
inline constexpr const char* rs_hint_later = "请稍后再试, 或减少连接数";
inline constexpr const char* rs_hint_provider = "请查看服务商对客户端的要求";

// What a queue and its connection lanes share; each queue adds its own.
struct TLaneBond {
    std::mutex mutex;
    std::atomic<int> busy{0};           // lanes looking for or working on a mail
    std::atomic<bool> done{false};      // the queue ends: lanes finish their mail and end
    std::atomic<bool> halt{false};      // a lane failed or gave up: the whole queue ends
    std::atomic<std::uint64_t> work{0}; // counts the moments a waiting lane or queue should look again
    std::atomic<int> queueLogin{0};     // the queue's login: 0 under way, 1 done, -1 failed
    TWorker* queue = nullptr;           // woken with every such moment
    // The pause of the whole run after a refusal or a server's request to wait, and the refusals in a
    // row that counted towards giving up; under mutex.
    std::int64_t pauseUntil = 0;     // tick; no connection asks the server before it
    std::int64_t lastRefusalAt = -1; // tick of the last counted refusal
    int refusalsInRow = 0;
    TRetryPause refusalPause;
};

class TSocketWorker : public TWorker {
public:
    // `counted`: the byte counts that feed the progress (WriteCount to send, ReadCount to fetch).
    TSocketWorker(TDispatcher& dispatcher, TSocketEvent counted, const TSocketWords& words);

    // True (the desktop program): failed logins are tried again for ever, with growing pauses. False
    // (the command line): the queue gives up after a server that offers no TLS, a TLS handshake or
    // certificate that failed, or three logins in a row refused by the server, by the connection or
    // by the name lookup.
    bool KeepTrying = true;
    // The last run ended because it gave up (above).
    bool GaveUp() const { return gaveUp_; }
    // The last run did not start: another queue of its kind runs on the program folder.
    bool OtherQueueRan() const { return otherQueue_; }

protected:
    // "<text>:   <value>", the form of every queue log line with a detail.
    static std::string LogLine(const char* text, const std::string& value);
    // Takes the socket's hooks off and clears its stop flag, so that the owner can still end a session
    // politely from its own thread once the worker has ended.
    static void Unhook(TBlockSocket& sock);

    // The hooks for a login; `host` is the name the peer is logged under once connected.
    void OnSocketStatus(TBlockSocket& sock, TSocketEvent reason, const std::string& value);
    void OnAfterConnect(TBlockSocket& sock, const std::string& host);
    void OnHeartbeat(TBlockSocket& sock);

    // Takes the queue's lock for the run; false when another queue holds it, after a log line that
    // says so (also returned in `line` for the status bar), or when the lock file cannot be made.
    bool TakeQueueLock(const std::string& path, std::string& line);
    void ReleaseQueueLock() { queueLock_.Release(); }

    // After a failed login of `sock`, told apart by its kind; `tlsMissing`: the server offered no TLS;
    // `serverWords`: the server's refusal. True when the queue gives up now (never with KeepTrying),
    // after a log line with the reason and a hint.
    bool GiveUpAfterFailedLogin(const TBlockSocket& sock, bool tlsMissing, const std::string& serverWords);

    // Before a login: whether it reached the server is known afresh.
    void BeginLogin() { connected_ = false; }
    // The login reached the server (a failure then is the server's refusal, not the socket's).
    bool ServerReached() const { return connected_; }
    // After a login: a cancel is told again in the new session.
    void LoginDone() {
        cancelTold_ = false;
        hopelessLogins_ = 0;
    }
    // At the start of a run: the same socket error is logged again, and nothing was given up yet.
    void ForgetSocketError() {
        lastError_.clear();
        gaveUp_ = false;
        otherQueue_ = false;
        hopelessLogins_ = 0;
    }

    // A transfer begins: the progress strip shows it, within the run's figures, until EndTransfer().
    void BeginTransfer(const TTransferItem& item);
    // `done`: the item went over whole.
    void EndTransfer(bool done = false);

    // Called once this queue has logged in: starts `count` lanes made by `make` beside it the first time,
    // and again those that ended since. So a server that refuses the login meets one connection, not
    // all of them. Each lane reports through this queue's log, progress and change handlers, and adds
    // its bytes to one tally with this queue's.
    void OpenLanes(int count, const std::function<std::unique_ptr<TSocketWorker>()>& make);
    // Tells the lanes that the queue ends (`bond.done`), waits for them and logs the run's sum after
    // `summary`; false when one of them gave up or `failed` holds for it.
    bool JoinLanes(TLaneBond& bond, const char* summary,
                   const std::function<bool(const TSocketWorker&)>& failed);
    // Lets the queue and its idle lanes look again at once (mails were queued, a lane ended a mail).
    void Nudge(TLaneBond& bond);
    // Wakes only the queue: a lane that looked and found nothing, as the last busy one, has no news for
    // the other idle lanes, which would otherwise wake each other in turn for as long as they idle.
    void WakeQueue(TLaneBond& bond);
    // Waits up to `ms` until the queue ends, a lane halts it, or `bond.work` is no longer `seen`; with
    // `untilIdle` (the queue waiting for its lanes) also once no lane is busy. False when cancelled or
    // stopped.
    bool LaneWait(TLaneBond& bond, std::uint64_t seen, std::int64_t ms, bool untilIdle = false);
    // A lane's connection is up before the queue's login has been answered: waits for that answer and
    // returns whether the lane may log in too (false also when cancelled or the queue ends).
    bool AwaitQueueLogin(TLaneBond& bond);
    // The queue's own login starts (0) or ended (1 done, -1 failed); wakes the lanes waiting for it.
    void TellQueueLogin(TLaneBond& bond, int state);

    // The server refused what no quick retry mends (the folder, the session it ended), in words
    // `words`, for an attempt begun at tick `tried`. The whole run pauses with growing waits; refusals
    // met by attempts begun before the last counted one are the same wave and do not count again. After
    // three in a row the queue gives up (never with KeepTrying): true then, after a log line with
    // `thrice`, the words and `hint`.
    bool CountRefusal(TLaneBond& bond, std::int64_t tried, const char* what, const char* thrice,
                      const char* hint, const std::string& words);
    // The server named a pause of `ms`: the whole run waits it out, told with its end.
    void PauseAsAsked(TLaneBond& bond, std::int64_t ms, const std::string& words);
    // Waits out the run's pause; false when cancelled, the queue ends or it halted.
    bool AwaitRunPause(TLaneBond& bond);
    // A mail went through: refusals count from zero again.
    void RefusalsMended(TLaneBond& bond);
    // A lane's login was refused while the queue's own worked: the provider allows fewer connections.
    // Told once with the server's words; the lane is not started again in this run.
    void RetireLane(const std::string& words);
    bool Retired() const { return retired_; }

    // Whether a cancel may end the socket's wait now; a queue holds it while only the server's answer
    // decides what became of the data.
    virtual bool StopAllowed() { return true; }

private:
    void StopIfCancelled(TBlockSocket& sock);

    TSocketEvent counted_;
    TSocketWords words_;
    bool connected_ = false;
    bool cancelTold_ = false;
    std::string lastError_;
    std::shared_ptr<TLaneTally> tally_;
    int lane_ = 0;
    std::vector<std::unique_ptr<TSocketWorker>> lanes_;
    TQueueLock queueLock_;
    bool gaveUp_ = false;
    bool otherQueue_ = false;
    int hopelessLogins_ = 0; // failed logins in a row that the next try will not mend by itself
    bool retired_ = false;   // a lane the server refused beside the queue's login
};

} // namespace vr
