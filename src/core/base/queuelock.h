#pragma once
// One send queue and one fetch queue per program folder, across processes: a queue holds an exclusive
// lock on its lock file for its whole run. The kernel lets go of the lock when the process ends in any
// way, kill -9 included, so a lock that can be taken has no queue behind it any more. The holder writes
// its process id into the file, so that a second queue can say which process runs the first.
#include <string>

namespace vr {

class TQueueLock {
public:
    TQueueLock() = default;
    ~TQueueLock() { Release(); }
    TQueueLock(const TQueueLock&) = delete;
    TQueueLock& operator=(const TQueueLock&) = delete;

    // Takes the lock of the file at `path` without waiting, making the file when needed (never through
    // a link). False when another queue holds it (`holder` gets its process id, 0 when unknown) or
    // when the file cannot be made (`error` says why).
    bool Take(const std::string& path, long& holder, std::string& error);
    bool Held() const { return fd_ >= 0; }
    // Removes the file and lets go of the lock; nothing when not held.
    void Release();

private:
    int fd_ = -1;
    std::string path_;
};

// True when a queue holds the lock of the file at `path` now.
bool QueueLockHeld(const std::string& path);

} // namespace vr
