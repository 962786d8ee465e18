#include "base/lanetally.h"

#include <algorithm>
#include <cmath>

namespace vr {

namespace {

constexpr std::int64_t WindowMs = 20000;

} // namespace

void TLaneTally::Begin(int lane, const TTransferItem& item, std::int64_t tick) {
    std::lock_guard lock(mutex_);
    running_[lane] = {item.id, item.guid, item.subject, item.transferBytes, item.itemBytes, item.batchId, 0};
    // What the batch has left besides the mails in flight and those done: the store's list may still
    // hold a mail whose transfer has just ended, and miss one whose record came before its end.
    std::int64_t waiting = 0;
    for (const TItemBytes& m : item.batchLeft)
        if (!doneIds_.contains(m.id) && !RunningLocked(m.id))
            waiting += m.bytes;
    waiting_[item.batchId] = waiting;
    latestLane_ = lane;
    if (firstTick_ < 0)
        firstTick_ = tick;
}

bool TLaneTally::RunningLocked(std::int64_t id) const {
    for (const auto& [lane, t] : running_)
        if (t.id == id)
            return true;
    return false;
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
        const TLaneTransfer& t = it->second;
        if (!done)
            waiting_[t.batchId] += t.itemBytes; // still to be carried
        else if (doneIds_.insert(t.id).second)
            runDone_ += t.itemBytes;
        running_.erase(it);
    }
    lastTick_ = tick;
    if (running_.empty())
        return {};
    return EstimateLocked(tick);
}

TTransferProgress TLaneTally::Estimate(std::int64_t tick) {
    std::lock_guard lock(mutex_);
    return running_.empty() ? TTransferProgress{} : EstimateLocked(tick);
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
    double inFlight = 0, wire = 0;
    std::int64_t items = 0, waiting = 0;
    for (const auto& [lane, t] : running_) {
        inFlight += ItemDone(t);
        wire += static_cast<double>(t.transferBytes);
        items += t.itemBytes;
    }
    for (const auto& [batch, bytes] : waiting_)
        waiting += bytes;
    // The run's attachment bytes: done, in flight and waiting, so the percentage never starts again
    // with each mail and a mail's end does not take back what it added.
    p.doneBytes = runDone_ + std::llround(inFlight);
    p.totalBytes = runDone_ + items + waiting;
    const double left = static_cast<double>(p.totalBytes) - static_cast<double>(runDone_) - inFlight;
    const std::int64_t span = samples_.empty() ? 0 : tick - samples_.front().first;
    if (span > 0) {
        p.speed = std::llround(static_cast<double>(windowBytes_) * 1000.0 / static_cast<double>(span));
        // The wire carries more than the attachments (Base64, headers).
        const double itemSpeed =
            wire > 0 ? static_cast<double>(p.speed) * static_cast<double>(items) / wire : 0.0;
        if (itemSpeed > 0)
            p.secondsLeft = std::llround(left / itemSpeed);
    }
    return p;
}

} // namespace vr
