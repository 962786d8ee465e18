#pragma once
// The progress of a queue whose mails go over several connections at once. Every lane's bytes go into
// one rate, and the time left is what remains of the batch at that rate: a single mail's rate would be
// off by the number of lanes. Shared by the lanes, so every call takes the tally's lock.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/worker.h"

namespace vr {

class TLaneTally {
public:
    // Lane `lane` begins a transfer of `transferBytes` on the wire for `itemBytes` of attachment, with
    // `batchBytesLeft` attachment bytes of its batch not done (the mails in flight on other lanes
    // included).
    void Begin(int lane, const std::string& guid, const std::string& subject, std::int64_t transferBytes,
               std::int64_t itemBytes, std::int64_t batchBytesLeft, std::int64_t tick);
    // Lane `lane` moved `bytes` more. A report is due when the batch's percentage grew or
    // `ReportEveryMs` passed, so that lanes on a fast link do not queue up behind the user interface.
    std::optional<TTransferProgress> Add(int lane, std::int64_t bytes, std::int64_t tick);
    // Lane `lane`'s transfer ended; `done`: its mail is done. What the strip shows now (empty once no
    // lane transfers).
    TTransferProgress End(int lane, bool done, std::int64_t tick);

    // Whole-run figures for the closing log line: bytes moved on the wire and the milliseconds from
    // the first transfer's begin to the last one's end.
    std::int64_t MovedBytes() const;
    std::int64_t BusyMs() const;

    static constexpr std::int64_t ReportEveryMs = 20;

private:
    struct TLaneTransfer {
        std::string guid;
        std::string subject;
        std::int64_t transferBytes = 0;
        std::int64_t itemBytes = 0;
        std::int64_t done = 0; // wire bytes so far
    };
    TTransferProgress EstimateLocked(std::int64_t tick);
    double ItemDone(const TLaneTransfer& t) const;

    mutable std::mutex mutex_;
    std::map<int, TLaneTransfer> running_;
    std::deque<std::pair<std::int64_t, std::int64_t>> samples_; // tick, bytes; newest at the back
    std::int64_t windowBytes_ = 0;
    std::int64_t batchLeft_ = 0; // as the latest Begin saw it
    double finishedSince_ = 0;   // attachment bytes of mails done since the latest Begin
    double runDone_ = 0;         // attachment bytes of mails done in this run
    std::int64_t moved_ = 0;
    std::int64_t firstTick_ = -1;
    std::int64_t lastTick_ = 0;
    std::int64_t lastReport_ = -ReportEveryMs;
    std::int64_t lastPercent_ = -1;
    int latestLane_ = -1;
};

} // namespace vr
