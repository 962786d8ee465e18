#include "cli_session.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "app/vrapp.h"
#include "base/worker.h"

namespace vr::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnSignal(int) {
    interrupted = 1;
}

void DropLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
}

} // namespace

std::optional<std::string> ReadPassword(const std::string& envName, const std::string& file,
                                        std::string& error) {
    if (!envName.empty()) {
        const char* value = std::getenv(envName.c_str());
        if (!value) {
            error = "environment variable " + envName + " is not set";
            return std::nullopt;
        }
        return std::string(value);
    }
    std::string line;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in || !std::getline(in, line)) {
            error = "cannot read the password file " + file;
            return std::nullopt;
        }
        DropLineEnd(line);
        return line;
    }
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::cerr << "Password: " << std::flush;
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    if (!got) {
        error = "no password given (use --password-env NAME, --password-file FILE or standard input)";
        return std::nullopt;
    }
    DropLineEnd(line);
    return line;
}

void CatchInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return interrupted != 0;
}

namespace {
bool RunUntilEnd(TWorker& worker, TLoopDispatcher& ui, const std::function<void()>& stop) {
    if (!worker.Start())
        return false;
    bool stopAsked = false;
    ui.RunUntil([&] {
        if (Interrupted() && !stopAsked) {
            stopAsked = true;
            stop();
        }
        return !worker.Running();
    });
    worker.Wait();
    ui.RunPending();
    return !stopAsked;
}
} // namespace

bool RunWorker(TWorker& worker, TLoopDispatcher& ui, const std::function<void()>& stop) {
    if (stop)
        return RunUntilEnd(worker, ui, stop);
    return RunUntilEnd(worker, ui, [&] { worker.RequestStop(); });
}

TLoopDispatcher& LoopDispatcher(TVRAPP& app) {
    return dynamic_cast<TLoopDispatcher&>(app.Dispatcher());
}

bool RunWorker(TVRAPP& app, TWorker& worker, const std::function<void()>& stop) {
    TLoopDispatcher& ui = LoopDispatcher(app);
    if (&worker.Dispatcher() != &ui)
        return false;
    app.Workers().Add(worker);
    if (stop)
        return RunUntilEnd(worker, ui, stop);
    return RunUntilEnd(worker, ui, [&] { app.StopWorkers(); });
}

bool RunQueue(TVRAPP& app, TWorker& queue,
              const std::function<std::string(const TTransferProgress&)>& progressLine) {
    // Log and progress are messages, not output: they go to standard error, so a script can take the
    // command's standard output apart from them, and the progress line is drawn when that is a terminal.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    bool progressShown = false;
    auto clearProgress = [&] {
        if (progressShown)
            std::fputs("\r\x1b[K", stderr);
        progressShown = false;
    };
    queue.Handlers.onLog = [&](const std::string& line) {
        clearProgress();
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    queue.Handlers.onProgress = [&](const TTransferProgress& p) {
        if (!terminal)
            return;
        clearProgress();
        if (p.subject.empty())
            return;
        std::fputs(progressLine(p).c_str(), stderr);
        progressShown = true;
    };
    CatchInterrupt();
    // The queue joins the program's workers, so closing the program stops and joins it like every other
    // one; Ctrl-C asks it to wind down: it ends the transfer, logs and reports its end, and is waited for.
    const bool finished = RunWorker(app, queue, [&] { queue.Cancel(); });
    clearProgress();
    queue.Handlers.onLog = nullptr;
    queue.Handlers.onProgress = nullptr;
    return finished;
}

} // namespace vr::cli
