#include "app/appinstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vr {

namespace {

// An environment variable that names an absolute folder; nothing otherwise.
const char* EnvFolder(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v == '/') ? v : nullptr;
}

// A folder that only this user can write to: a real folder (not a link), owned by us, with no write
// right for group or others. Another user can then neither put a lock file of their own there first
// nor swap ours for a link.
bool OwnPrivateFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string HomeFolder() {
    if (const char* home = EnvFolder("HOME"))
        return home;
    const passwd* pw = ::getpwuid(::getuid());
    return (pw && pw->pw_dir) ? pw->pw_dir : "";
}

} // namespace

TAppInstance::TAppInstance(std::string name) : name_(std::move(name)) {}

TAppInstance::~TAppInstance() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TAppInstance::LockFolder() {
    if (const char* runtime = EnvFolder("XDG_RUNTIME_DIR"); runtime && OwnPrivateFolder(runtime))
        return runtime;
    // Without a runtime folder: a folder of our own under the user's cache folder, made private.
    std::string cache;
    if (const char* xdg = EnvFolder("XDG_CACHE_HOME"))
        cache = xdg;
    else if (const std::string home = HomeFolder(); !home.empty())
        cache = home + "/.cache";
    else
        return {};
    ::mkdir(cache.c_str(), 0700);
    const std::string folder = cache + "/vostrel";
    ::mkdir(folder.c_str(), 0700);
    return OwnPrivateFolder(folder) ? folder : std::string();
}

std::string TAppInstance::LockPath(const std::string& name) {
    // A backslash is the namespace separator of the guard names; here, like a missing path, it
    // cannot be taken as one file name.
    if (name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos)
        return {};
    const std::string folder = LockFolder();
    if (folder.empty())
        return {};
    return folder + "/" + name + "-" + std::to_string(::getuid()) + ".lock";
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
    // Never through a link: a link planted at the name cannot make us create or lock another file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
