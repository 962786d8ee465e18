#include "app/appinstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

namespace vr {

TAppInstance::TAppInstance(std::string name) : name_(std::move(name)) {}

TAppInstance::~TAppInstance() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TAppInstance::LockPath(const std::string& name) {
    // A backslash is the namespace separator of the guard names; here, like a missing path, it
    // cannot be taken as one file name.
    if (name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos)
        return {};
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (dir && *dir) ? dir : "/tmp";
    return base + "/" + name + "-" + std::to_string(::getuid()) + ".lock";
}

std::string TAppInstance::StripNamespace(const std::string& name) {
    for (const char* prefix : {"Global\\", "Local\\", "Session\\"}) {
        const size_t n = std::char_traits<char>::length(prefix);
        if (name.size() >= n && strncasecmp(name.c_str(), prefix, n) == 0)
            return name.substr(n);
    }
    return name;
}

TAppInstance::Result TAppInstance::Acquire(const std::string& name) {
    const std::string path = LockPath(name);
    if (path.empty())
        return Result::PathNotFound;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::PathNotFound;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Result::AlreadyExists;
    }
    fd_ = fd;
    return Result::Acquired;
}

bool TAppInstance::Check() {
    if (fd_ >= 0)
        return !alreadyExists_;
    Result r = Acquire(name_);
    if (r == Result::PathNotFound) {
        const std::string stripped = StripNamespace(name_);
        if (stripped != name_)
            r = Acquire(stripped);
    }
    alreadyExists_ = r == Result::AlreadyExists;
    return r == Result::Acquired;
}

} // namespace vr
