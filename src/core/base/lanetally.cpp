#include "base/lanetally.h"

#include <algorithm>
#include <cmath>

namespace vr {

namespace {

constexpr std::int64_t WindowMs = 20000;

} // namespace

void TLaneTally::Begin(int lane, const std::string& guid, const std::string& subject,
                       std::int64_t transferBytes, std::int64_t itemBytes, std::int64_t batchBytesLeft,
                       std::int64_t tick) {
    std::lock_guard lock(mutex_);
    running_[lane] = {guid, subject, transferBytes, itemBytes, 0};
    // The store's count takes every mail not done whole, the ones in flight included: what they moved
    // so far is taken off again below.
    batchLeft_ = batchBytesLeft;
    finishedSince_ = 0;
    latestLane_ = lane;
    if (firstTick_ < 0)
        firstTick_ = tick;
}

std::optional<TTransferProgress> TLaneTally::Add(int lane, std::int64_t bytes, std::int64_t tick) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(lane);
    if (it == running_.end())
        return std::nullopt;
    it->second.done += bytes;
    moved_ += bytes;
    samples_.emplace_back(tick, bytes);
    windowBytes_ += bytes;
    while (samples_.size() > 1 && tick - samples_.front().first > WindowMs) {
        windowBytes_ -= samples_.front().second;
        samples_.pop_front();
    }
    lastTick_ = tick;
    TTransferProgress p = EstimateLocked(tick);
    const std::int64_t percent = p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
    if (tick - lastReport_ < ReportEveryMs && percent <= lastPercent_)
        return std::nullopt;
    lastReport_ = tick;
    lastPercent_ = percent;
    return p;
}

TTransferProgress TLaneTally::End(int lane, bool done, std::int64_t tick) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(lane);
    if (it != running_.end()) {
        if (done) {
            finishedSince_ += static_cast<double>(it->second.itemBytes);
            runDone_ += static_cast<double>(it->second.itemBytes);
        }
        running_.erase(it);
    }
    lastTick_ = tick;
    if (running_.empty())
        return {};
    return EstimateLocked(tick);
}

std::int64_t TLaneTally::MovedBytes() const {
    std::lock_guard lock(mutex_);
    return moved_;
}

std::int64_t TLaneTally::BusyMs() const {
    std::lock_guard lock(mutex_);
    return firstTick_ < 0 ? 0 : lastTick_ - firstTick_;
}

double TLaneTally::ItemDone(const TLaneTransfer& t) const {
    if (t.transferBytes <= 0)
        return 0.0;
    return static_cast<double>(std::min(t.done, t.transferBytes)) / static_cast<double>(t.transferBytes) *
           static_cast<double>(t.itemBytes);
}

TTransferProgress TLaneTally::EstimateLocked(std::int64_t tick) {
    // The strip names the mail begun last that still runs.
    auto shown = running_.find(latestLane_);
    if (shown == running_.end())
        shown = running_.begin();
    TTransferProgress p{shown->second.guid, shown->second.subject};
    double inFlight = 0, wire = 0, items = 0;
    for (const auto& [lane, t] : running_) {
        inFlight += ItemDone(t);
        wire += static_cast<double>(t.transferBytes);
        items += static_cast<double>(t.itemBytes);
    }
    const double left = std::max(0.0, static_cast<double>(batchLeft_) - finishedSince_ - inFlight);
    // Bytes and total of the whole run's batch work, in attachment bytes, so that the percentage is the
    // batch's, not one mail's.
    p.doneBytes = std::llround(runDone_ + inFlight);
    p.totalBytes = std::llround(runDone_ + inFlight + left);
    const std::int64_t span = samples_.empty() ? 0 : tick - samples_.front().first;
    if (span > 0) {
        p.speed = std::llround(static_cast<double>(windowBytes_) * 1000.0 / static_cast<double>(span));
        // The wire carries more than the attachments (Base64, headers).
        const double itemSpeed = wire > 0 ? static_cast<double>(p.speed) * items / wire : 0.0;
        if (itemSpeed > 0)
            p.secondsLeft = std::llround(left / itemSpeed);
    }
    return p;
}

} // namespace vr
