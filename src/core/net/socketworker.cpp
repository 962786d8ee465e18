#include "net/socketworker.h"

#include "base/tdatetime.h"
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

void TSocketWorker::OnSocketStatus(TBlockSocket& sock, TSocketEvent reason, const std::string& value) {
    if (reason == TSocketEvent::ResolvingBegin) {
        Log(LogLine(words_.resolving, value.substr(0, value.rfind(':'))));
    } else if (reason == counted_) {
        if (!progressSubject_.empty() && rate_.AddSample(TickCountMs(), std::stoll(value)))
            ReportProgress(rate_.Estimate(progressGuid_, progressSubject_));
        // A fast link moves megabytes between two heartbeats: a stop takes effect at the next count.
        StopIfCancelled(sock);
    } else if (reason == TSocketEvent::Error) {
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
    if (StopAllowed())
        sock.StopFlag = true;
    if (!cancelTold_) {
        cancelTold_ = true;
        Log(words_.cancel);
    }
}

void TSocketWorker::BeginTransfer(const std::string& guid, const std::string& subject, std::int64_t bytes,
                                  std::int64_t itemBytes, std::int64_t batchBytesLeft) {
    progressGuid_ = guid;
    progressSubject_ = subject;
    rate_.Begin(TickCountMs(), bytes, itemBytes, batchBytesLeft);
    ReportProgress(rate_.Estimate(progressGuid_, progressSubject_));
}

void TSocketWorker::EndTransfer() {
    rate_.Clear();
    progressGuid_.clear();
    progressSubject_.clear();
    ReportProgress(TTransferProgress{});
}

} // namespace vr
