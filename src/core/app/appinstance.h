#pragma once
// Keeps a second copy of the program from running: an exclusive lock on a file named after the guard
// name, held until the guard is destroyed. The file lives in a folder only this user can write to, so
// no other user can take the name first or plant a link there.
#include <string>

namespace vr {

class TAppInstance {
public:
    explicit TAppInstance(std::string name);
    ~TAppInstance();
    TAppInstance(const TAppInstance&) = delete;
    TAppInstance& operator=(const TAppInstance&) = delete;

    // True when this process is the first instance and now holds the guard.
    bool Check();
    const std::string& Name() const { return name_; }

    // The lock file used for a guard name; empty when the name cannot be a file name here (the
    // "path not found" case that makes Check retry without a namespace prefix) or when no private
    // folder is at hand.
    static std::string LockPath(const std::string& name);
    // $XDG_RUNTIME_DIR when it is the user's own private folder; otherwise vostrel/ under the user's
    // cache folder ($XDG_CACHE_HOME, else ~/.cache), made with mode 0700. Empty when neither serves.
    static std::string LockFolder();
    // The name without a leading "Global\", "Local\" or "Session\" (any letter case).
    static std::string StripNamespace(const std::string& name);

private:
    enum class Result { Acquired, AlreadyExists, PathNotFound };
    Result Acquire(const std::string& name);

    std::string name_;
    int fd_ = -1;
    bool alreadyExists_ = false;
};

} // namespace vr
