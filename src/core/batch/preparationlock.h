#pragma once
// While a batch is prepared, its maker holds an exclusive lock on the file <outbox>/<id>.lock. The
// kernel lets go of the lock when the process ends in any way, kill -9 included, so a batch whose lock
// can be taken has no preparation running any more, in this program or in another on the same store.
#include <chrono>
#include <cstdint>
#include <string>

namespace vr {

class TPreparationLock {
public:
    TPreparationLock() = default;
    ~TPreparationLock() { Release(); }
    TPreparationLock(TPreparationLock&& other) noexcept;
    TPreparationLock& operator=(TPreparationLock&& other) noexcept;
    TPreparationLock(const TPreparationLock&) = delete;
    TPreparationLock& operator=(const TPreparationLock&) = delete;

    // Takes the lock of the file at `path`, making the file when needed (never through a link). Waits
    // up to `patience` for another holder to let go; false (errno EWOULDBLOCK) when it still holds it,
    // false with errno set when the file cannot be made or opened.
    bool Take(const std::string& path, std::chrono::milliseconds patience = {});
    bool Held() const { return fd_ >= 0; }
    // The open lock file; -1 when not held. A process given a copy holds the lock as long as it runs.
    int Descriptor() const { return fd_; }
    // Removes the file and lets go of the lock; nothing when not held.
    void Release();

private:
    int fd_ = -1;
    std::string path_;
};

// The lock file of a batch; `outboxFolder` ends with a separator.
std::string PreparationLockPath(const std::string& outboxFolder, std::int64_t batchId);

} // namespace vr
