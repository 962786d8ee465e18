#include "base/queuelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vr {

namespace {

long ReadHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

bool SameFile(int fd, const std::string& path) {
    struct stat held;
    struct stat named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

bool TQueueLock::Take(const std::string& path, long& holder, std::string& error) {
    Release();
    holder = 0;
    // A holder removes the file before it lets go, so the lock we get may be on a file that no longer
    // has the name; such a lock guards nothing, and the name is opened again.
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = path + " (" + std::strerror(errno) + ")";
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno;
            if (why == EINTR) {
                ::close(fd);
                continue;
            }
            if (why == EWOULDBLOCK)
                holder = ReadHolder(fd);
            else
                error = path + " (" + std::strerror(why) + ")";
            ::close(fd);
            return false;
        }
        if (!SameFile(fd, path)) {
            ::close(fd);
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
            // The lock holds without the id; a second queue then names no process.
        }
        fd_ = fd;
        path_ = path;
        return true;
    }
}

void TQueueLock::Release() {
    if (fd_ < 0)
        return;
    // Removed while still held: whoever opens the name afterwards gets a new file.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

bool QueueLockHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A shared lock is refused only while an exclusive one stands.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace vr
