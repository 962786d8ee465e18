#pragma once
// A worker that talks to a mail server over one blocking socket at a time, with the socket hooks the
// send and the fetch queue share: it logs the host being resolved, the peer once connected and each
// new socket error, feeds the progress strip from the byte counts of its transfer direction, and turns
// a cancel into the socket's stop flag within one heartbeat (or at the next counted read or write).
#include <cstdint>
#include <string>

#include "base/transferrate.h"
#include "base/worker.h"
#include "net/blocksocket.h"

namespace vr {

// The words a queue's log lines start with.
struct TSocketWords {
    const char* resolving = "";
    const char* connected = "";
    const char* error = "";
    const char* cancel = ""; // logged once a session when a cancel first reaches the socket
};

class TSocketWorker : public TWorker {
public:
    // `counted`: the byte counts that feed the progress (WriteCount to send, ReadCount to fetch).
    TSocketWorker(TDispatcher& dispatcher, TSocketEvent counted, const TSocketWords& words);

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

    // Before a login: whether it reached the server is known afresh.
    void BeginLogin() { connected_ = false; }
    // The login reached the server (a failure then is the server's refusal, not the socket's).
    bool ServerReached() const { return connected_; }
    // After a login: a cancel is told again in the new session.
    void LoginDone() { cancelTold_ = false; }
    // At the start of a run: the same socket error is logged again.
    void ForgetSocketError() { lastError_.clear(); }

    // A transfer of `bytes` on the wire for `itemBytes` of attachment, with `batchBytesLeft` of its
    // batch not done: the progress strip shows it from now until EndTransfer().
    void BeginTransfer(const std::string& guid, const std::string& subject, std::int64_t bytes,
                       std::int64_t itemBytes, std::int64_t batchBytesLeft);
    void EndTransfer();

    // Whether a cancel may end the socket's wait now; a queue holds it while only the server's answer
    // decides what became of the data.
    virtual bool StopAllowed() const { return true; }

private:
    void StopIfCancelled(TBlockSocket& sock);

    TSocketEvent counted_;
    TSocketWords words_;
    bool connected_ = false;
    bool cancelTold_ = false;
    std::string lastError_;
    std::string progressGuid_;
    std::string progressSubject_;
    TTransferRate rate_;
};

} // namespace vr
