#pragma once
// An exclusive lock on a file, held from Take to Release. The kernel lets go of it when the process
// ends in any way, kill -9 included, so a lock that can be taken has nobody behind it any more. A
// holder removes the file before it lets go; a killed one leaves it, and the next taker takes it over.
#include <chrono>
#include <string>

namespace vr {

class TFileLock {
public:
    TFileLock() = default;
    ~TFileLock() { Release(); }
    TFileLock(TFileLock&& other) noexcept;
    TFileLock& operator=(TFileLock&& other) noexcept;
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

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

// True when somebody holds the lock of the file at `path` now; looked at without taking it.
bool FileLockHeld(const std::string& path);

} // namespace vr
