#include "base/transferrate.h"

#include <cmath>
#include <cstdio>

namespace vr {

namespace {

constexpr std::int64_t RateWindowMs = 20000;
constexpr std::size_t MinRateSamples = 6;

} // namespace

void TTransferRate::Begin(std::int64_t startTick, std::int64_t transferBytes, std::int64_t itemBytes,
                          std::int64_t batchBytesLeft) {
    samples_.clear();
    startTick_ = startTick;
    transferBytes_ = transferBytes;
    itemBytes_ = itemBytes;
    batchBytesLeft_ = batchBytesLeft;
}

void TTransferRate::Clear() {
    Begin(0, 0, 0, 0);
}

bool TTransferRate::AddSample(std::int64_t tick, std::int64_t bytes) {
    std::int64_t total = bytes + (samples_.empty() ? 0 : samples_.front().total);
    samples_.push_front({tick, bytes, total});
    return samples_.size() > 1;
}

std::int64_t TTransferRate::RateOverWindow() {
    const TTickLen& newest = samples_.front();
    while (samples_.size() > MinRateSamples && newest.tick - samples_.back().tick > RateWindowMs)
        samples_.pop_back();
    const TTickLen& oldest = samples_.back();
    std::int64_t elapsed = newest.tick - oldest.tick;
    if (elapsed <= 0)
        return 0;
    return std::llround(static_cast<double>(newest.total - oldest.total) * 1000.0 / elapsed);
}

TTransferProgress TTransferRate::Estimate(const std::string& guid, const std::string& subject) {
    TTransferProgress p{guid, subject, 0, 0, 0, transferBytes_};
    if (samples_.size() < 3)
        return p;
    const TTickLen& newest = samples_.front();
    p.doneBytes = newest.total;
    std::int64_t elapsed = newest.tick - startTick_;
    // The wire carries more than the attachment (Base64, headers); scale back to attachment bytes so
    // that the time left fits the batch's remaining attachment bytes.
    double itemDone =
        transferBytes_ > 0 ? static_cast<double>(p.doneBytes) / transferBytes_ * itemBytes_ : 0.0;
    double speed = elapsed > 0 ? itemDone * 1000.0 / elapsed : 0.0;
    if (speed > 0)
        p.secondsLeft = std::llround(std::round(batchBytesLeft_ - itemDone) / speed);
    p.speed = RateOverWindow();
    return p;
}

std::string FormatTimeLeft(std::int64_t seconds) {
    if (seconds <= 0)
        return "    ";
    const std::int64_t hours = seconds / 3600, minutes = seconds % 3600 / 60;
    std::string text = hours > 0 ? std::to_string(hours) + "h" : "";
    char part[32];
    if (minutes > 0 || hours > 0) {
        std::snprintf(part, sizeof part, "%2dm", static_cast<int>(minutes));
        text += part;
    }
    std::snprintf(part, sizeof part, "%2ds", static_cast<int>(seconds % 60));
    text += part;
    for (char& c : text)
        if (c == ' ')
            c = '0';
    if (text[0] == '0')
        text.erase(0, 1);
    return text;
}

} // namespace vr
