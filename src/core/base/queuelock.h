#pragma once
// One send queue and one fetch queue per program folder, across processes: a queue holds the lock of
// its lock file for its whole run. The holder writes its process id into the file, so that a second
// queue can say which process runs the first.
#include <string>

#include "base/filelock.h"

namespace vr {

class TQueueLock {
public:
    // Takes the lock of the file at `path` without waiting, making the file when needed (never through
    // a link). False when another queue holds it (`holder` gets its process id, 0 when unknown) or
    // when the file cannot be made (`error` says why).
    bool Take(const std::string& path, long& holder, std::string& error);
    bool Held() const { return lock_.Held(); }
    // Removes the file and lets go of the lock; nothing when not held.
    void Release() { lock_.Release(); }

private:
    TFileLock lock_;
};

} // namespace vr
