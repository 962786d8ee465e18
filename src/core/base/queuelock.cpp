#include "base/queuelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vr {

namespace {

long ReadHolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

} // namespace

bool TQueueLock::Take(const std::string& path, long& holder, std::string& error) {
    holder = 0;
    if (!lock_.Take(path)) {
        const int why = errno;
        if (why == EWOULDBLOCK)
            holder = ReadHolder(path);
        else
            error = path + " (" + std::strerror(why) + ")";
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_.Descriptor(), 0) != 0 ||
        ::pwrite(lock_.Descriptor(), pid.data(), pid.size(), 0) < 0) {
        // The lock holds without the id; a second queue then names no process.
    }
    return true;
}

} // namespace vr
