#include "batch/childprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/crypto.h>

extern char** environ;

namespace vr {

class TChildProcess::TOutput : public TByteStream {
public:
    explicit TOutput(TChildProcess& owner) : owner_(owner) {}

    std::size_t Read(char* buf, std::size_t size) override {
        bool childEnded = false;
        while (owner_.outFd_ >= 0) {
            // Checked before every wait, so that a child that prints without pause is stopped too.
            if (owner_.StopRequested())
                return 0;
            pollfd p{owner_.outFd_, POLLIN, 0};
            const int ready = poll(&p, 1, childEnded ? 0 : kChildSliceMs);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (ready > 0) {
                const ssize_t n = read(owner_.outFd_, buf, size);
                if (n > 0)
                    return static_cast<std::size_t>(n);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                break; // closed by every writer, or broken
            }
            // Nothing pending: this wait is the only pause of the reading side.
            if (childEnded)
                return 0;
            // An ended child has written all it ever will; one more look takes what it left.
            childEnded = !owner_.Running();
        }
        owner_.CloseOutput();
        return 0;
    }

private:
    TChildProcess& owner_;
};

TChildProcess::TChildProcess() = default;

TChildProcess::~TChildProcess() {
    if (pid_ > 0 && !reaped_) {
        Kill();
        Reap(true);
    }
    CloseOutput();
    SetInput({});
}

void TChildProcess::SetInput(std::string bytes) {
    OPENSSL_cleanse(input_.data(), input_.size());
    input_ = std::move(bytes);
}

void TChildProcess::CloseOutput() {
    if (outFd_ >= 0)
        close(outFd_);
    outFd_ = -1;
}

namespace {

// Where the child finds the descriptor it shares with us.
constexpr int SharedChildFd = STDERR_FILENO + 1;

// RAII holders for the two spawn descriptions.
struct TSpawnActions {
    posix_spawn_file_actions_t a;
    TSpawnActions() { posix_spawn_file_actions_init(&a); }
    ~TSpawnActions() { posix_spawn_file_actions_destroy(&a); }
};
struct TSpawnAttr {
    posix_spawnattr_t a;
    TSpawnAttr() { posix_spawnattr_init(&a); }
    ~TSpawnAttr() { posix_spawnattr_destroy(&a); }
};

// Our environment with the given "NAME=value" entries in place of ours.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& replaced) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto sameName = [&](const std::string& r) {
            const auto eq = r.find('=');
            return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(r).substr(0, eq + 1);
        };
        if (std::none_of(replaced.begin(), replaced.end(), sameName))
            env.emplace_back(entry);
    }
    env.insert(env.end(), replaced.begin(), replaced.end());
    return env;
}

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the child then meets the end of its input early and says so itself
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void TChildProcess::SetEnvironment(const std::string& name, const std::string& value) {
    const std::string head = name + "=";
    std::erase_if(environment_, [&](const std::string& e) { return e.starts_with(head); });
    environment_.push_back(head + value);
}

bool TChildProcess::Start(const std::vector<std::string>& args, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (pid_ > 0)
        return fail("a child was already started");
    if (args.empty() || args[0].empty())
        return fail("no program given");

    // Both ends close on exec, so a child started by another thread at the same moment never holds
    // our pipe open; the child's own copies are made by dup2, which clears the flag.
    if (input_.size() > kMaxInput)
        return fail("too much input for the child");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return fail(std::strerror(errno));
    int in[2] = {-1, -1};
    if (!input_.empty() && pipe2(in, O_CLOEXEC) != 0) {
        const int err = errno;
        close(fds[0]);
        close(fds[1]);
        return fail(std::strerror(err));
    }

    TSpawnActions actions;
    if (in[0] >= 0)
        posix_spawn_file_actions_adddup2(&actions.a, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.a, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.a, fds[1], STDERR_FILENO);
    // Copied above the low numbers first: a dup2 onto its own number would keep the close-on-exec flag.
    const int shared = sharedFd_ >= 0 ? fcntl(sharedFd_, F_DUPFD_CLOEXEC, SharedChildFd + 1) : -1;
    if (shared >= 0)
        posix_spawn_file_actions_adddup2(&actions.a, shared, SharedChildFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without the close-on-exec flag stay ours as well.
    posix_spawn_file_actions_addclosefrom_np(&actions.a, (shared >= 0 ? SharedChildFd : STDERR_FILENO) + 1);
#endif

    // A session of its own: no terminal, and one process group to kill on a stop request. Signal
    // mask and the usual signals start from the defaults, whatever this program set for itself.
    TSpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
    posix_spawnattr_setflags(&attr.a, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr.a, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr.a, &defaults);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = ChildEnvironment(environment_);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool byPath = args[0].find('/') == std::string::npos;
    const int rc = byPath ? posix_spawnp(&pid, argv[0], &actions.a, &attr.a, argv.data(), envp.data())
                          : posix_spawn(&pid, argv[0], &actions.a, &attr.a, argv.data(), envp.data());
    close(fds[1]);
    if (shared >= 0)
        close(shared);
    if (in[0] >= 0) {
        // Our read end stays open until the bytes are in the pipe, so the write can never meet a closed
        // pipe; they fit its buffer, so it never waits for the child either.
        if (rc == 0)
            WriteAll(in[1], input_);
        close(in[0]);
        close(in[1]);
        SetInput({});
    }
    if (rc != 0) {
        close(fds[0]);
        return fail(std::strerror(rc));
    }
    pid_ = pid;
    reaped_ = false;
    exitStatus_ = -1;
    outFd_ = fds[0];
    return true;
}

bool TChildProcess::Reap(bool block) {
    if (pid_ <= 0 || reaped_)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    reaped_ = true;
    if (r < 0)
        exitStatus_ = -1; // someone else reaped it; the status is lost
    else if (WIFEXITED(status))
        exitStatus_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exitStatus_ = 128 + WTERMSIG(status);
    return true;
}

bool TChildProcess::Running() {
    return pid_ > 0 && !Reap(false);
}

void TChildProcess::Kill() {
    if (pid_ > 0 && !reaped_)
        kill(-pid_, SIGKILL); // the child leads its own process group
}

bool TChildProcess::WaitForEnd() {
    // The child normally ends right after closing its output, so the first looks come quickly.
    auto pause = std::chrono::milliseconds(1);
    while (Running()) {
        if (StopRequested()) {
            Kill();
            Reap(true);
            return true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(kChildSliceMs));
    }
    return false;
}

TByteStream& TChildProcess::Output() {
    if (!output_)
        output_ = std::make_unique<TOutput>(*this);
    return *output_;
}

} // namespace vr
