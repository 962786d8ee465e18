#pragma once
// The progress of a queue run, over one connection or several at once. Every connection's bytes go
// into one rate, and the bar, the byte count and the time left are the run's: the attachment bytes of
// the mails it carried, of those in flight, and of what is left of the batches it has begun. Mails are
// known by their store row, so a mail the store already counts as done while its transfer is still
// ending, or one another connection began meanwhile, is never counted twice. Shared by the
// connections, so every call takes the tally's lock.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/worker.h"

namespace vr {

// One mail a batch still has to carry: its store row and its attachment bytes.
struct TItemBytes {
    std::int64_t id = 0;
    std::int64_t bytes = 0;
};

// The mail a connection begins to carry.
struct TTransferItem {
    std::int64_t id = 0; // its store row
    std::string guid;
    std::string subject;
    std::int64_t transferBytes = 0; // on the wire
    std::int64_t itemBytes = 0;     // of attachment
    std::int64_t batchId = 0;
    std::vector<TItemBytes> batchLeft; // the batch's mails not done, as the store had them just now
};

class TLaneTally {
public:
    // Lane `lane` begins a transfer.
    void Begin(int lane, const TTransferItem& item, std::int64_t tick);
    // Lane `lane` moved `bytes` more. A report is due when the run's percentage grew or
    // `ReportEveryMs` passed, so that lanes on a fast link do not queue up behind the user interface.
    std::optional<TTransferProgress> Add(int lane, std::int64_t bytes, std::int64_t tick);
    // Lane `lane`'s transfer ended; `done`: its mail is done. What the strip shows now (empty once no
    // lane transfers).
    TTransferProgress End(int lane, bool done, std::int64_t tick);
    // What the strip shows now (empty while no lane transfers).
    TTransferProgress Estimate(std::int64_t tick);

    // Whole-run figures for the closing log line: bytes moved on the wire and the milliseconds from
    // the first transfer's begin to the last one's end.
    std::int64_t MovedBytes() const;
    std::int64_t BusyMs() const;

    static constexpr std::int64_t ReportEveryMs = 20;

private:
    struct TLaneTransfer {
        std::int64_t id = 0;
        std::string guid;
        std::string subject;
        std::int64_t transferBytes = 0;
        std::int64_t itemBytes = 0;
        std::int64_t batchId = 0;
        std::int64_t done = 0; // wire bytes so far
    };
    TTransferProgress EstimateLocked(std::int64_t tick);
    bool RunningLocked(std::int64_t id) const;
    double ItemDone(const TLaneTransfer& t) const;

    mutable std::mutex mutex_;
    std::map<int, TLaneTransfer> running_;
    std::set<std::int64_t> doneIds_;
    std::int64_t runDone_ = 0;                     // attachment bytes of the mails done in this run
    std::map<std::int64_t, std::int64_t> waiting_; // per batch: bytes neither done nor in flight
    std::deque<std::pair<std::int64_t, std::int64_t>> samples_; // tick, bytes; newest at the back
    std::int64_t windowBytes_ = 0;
    std::int64_t moved_ = 0;
    std::int64_t firstTick_ = -1;
    std::int64_t lastTick_ = 0;
    std::int64_t lastReport_ = -ReportEveryMs;
    std::int64_t lastPercent_ = -1;
    int latestLane_ = -1;
};

} // namespace vr
