#pragma once
// A child program started from an argument vector, never through a shell, so that no argument can
// change what runs. Its standard output and standard error share one pipe that the caller reads; its
// standard input is /dev/null, or a pipe that holds the bytes given to SetInput; it runs in a session of its
// own, without a terminal, and inherits no descriptor of ours but those three.
#include <atomic>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "batch/bytestream.h"

namespace vr {

// Set by whoever wants a running child gone; the reading side looks at it at least every kChildSliceMs.
using TStopFlag = std::atomic<bool>;
inline constexpr int kChildSliceMs = 100;

class TChildProcess {
public:
    TChildProcess();
    // A child still running is killed with everything it started, and reaped.
    virtual ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Looked at while the output is waited for; may stay null.
    void SetStopFlag(const TStopFlag* stop) { stop_ = stop; }
    // The child gets this variable with this value, whatever ours holds; the rest of our environment
    // is passed on as it is. Takes effect at the next Start.
    void SetEnvironment(const std::string& name, const std::string& value);
    bool StopRequested() const { return stop_ && stop_->load(); }
    // The child reads these bytes on its standard input, then the end of it; never on a command line,
    // where every local user could read them. At most kMaxInput bytes (one pipe's buffer, so writing
    // never waits for the child). The copy is wiped once written. Takes effect at the next Start.
    static constexpr std::size_t kMaxInput = 4096;
    void SetInput(std::string bytes);
    // The child gets a copy of `fd` as its descriptor 3, so that what is tied to that open file (a lock)
    // lasts as long as the child does, even past our own end; -1 gives none. Not owned. Takes effect at
    // the next Start.
    void ShareDescriptor(int fd) { sharedFd_ = fd; }

    // Starts args[0] with `args`; a name without a slash is looked up on PATH. False with the
    // reason in `error` when nothing could be started. Only one child per object.
    bool Start(const std::vector<std::string>& args, std::string* error);

    // True while the child has not ended; reaps it once it has.
    bool Running();
    // Waits until the child has ended; a stop request kills it first, and then the result is true.
    bool WaitForEnd();
    // Kills the child and everything in its process group.
    void Kill();
    // The exit code; 128 + the signal number when a signal ended it; -1 while it runs or was never
    // started.
    int ExitStatus() const { return exitStatus_; }
    pid_t Pid() const { return pid_; }

    // Standard output and standard error, merged. A read waits in slices of kChildSliceMs; it ends
    // (returns 0) when the pipe is closed, when a stop is requested, or when the child has ended and
    // left nothing unread, so that a descendant holding the pipe open cannot keep the caller waiting.
    TByteStream& Output();

private:
    class TOutput;
    void CloseOutput();
    bool Reap(bool block);

    const TStopFlag* stop_ = nullptr;
    std::vector<std::string> environment_; // "NAME=value" entries that replace ours
    std::string input_;
    int sharedFd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exitStatus_ = -1;
    int outFd_ = -1;
    std::unique_ptr<TOutput> output_;
};

} // namespace vr
