#pragma once
// The estimate behind the progress strip of a running transfer: each socket write or read becomes a
// sample, and from them come the bytes done, the rate over the last 20 seconds and the seconds left of
// the whole batch. Pure arithmetic over ticks the caller passes in, so the send and fetch queues share
// it and tests feed it made-up ticks.
#include <cstdint>
#include <deque>
#include <string>

#include "base/worker.h"

namespace vr {

// One write (or read) of a transfer.
struct TTickLen {
    std::int64_t tick = 0;  // millisecond counter at the write
    std::int64_t bytes = 0; // bytes of this write
    std::int64_t total = 0; // bytes of the transfer up to and including this write
};

class TTransferRate {
public:
    // A new transfer begins at `startTick`: it carries `transferBytes` on the wire for `itemBytes` of
    // attachment, and `batchBytesLeft` attachment bytes of its batch are not done yet.
    void Begin(std::int64_t startTick, std::int64_t transferBytes, std::int64_t itemBytes,
               std::int64_t batchBytesLeft);
    // Forgets the transfer and its samples.
    void Clear();
    // Records one write; true when a report is due (more than one sample).
    bool AddSample(std::int64_t tick, std::int64_t bytes);
    // The numbers of a report; with fewer than three samples all are 0. Drops samples that are more
    // than 20 s older than the newest, keeping at least six.
    TTransferProgress Estimate(const std::string& guid, const std::string& subject);

    const std::deque<TTickLen>& Samples() const { return samples_; } // newest first
    std::int64_t TransferBytes() const { return transferBytes_; }

private:
    std::int64_t RateOverWindow();

    std::deque<TTickLen> samples_;
    std::int64_t startTick_ = 0;
    std::int64_t transferBytes_ = 0;
    std::int64_t itemBytes_ = 0;
    std::int64_t batchBytesLeft_ = 0;
};

// The time left as the progress strip shows it: "59s", "5m07s", "1h02m03s"; four blanks when the
// seconds are not positive.
std::string FormatTimeLeft(std::int64_t seconds);

} // namespace vr
