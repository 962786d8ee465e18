// vostrel-cli send: runs the send queue until the outbox is empty, printing its log and, on a terminal,
// one progress line that is redrawn in place.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/vrapp.h"
#include "base/transferrate.h"
#include "base/vr_const.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "mail/maildate.h"
#include "send/mailsendthread.h"

namespace vr::cli {

namespace {

// The progress line: subject, percent of the mail, rate and time left of the batch.
std::string ProgressLine(const TTransferProgress& p) {
    const std::int64_t percent = p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
    return p.subject + "  " + std::to_string(percent) + "%  " + FormatCount(p.speed) + " B/s  剩余时间" +
           LogSep + FormatTimeLeft(p.secondsLeft);
}

} // namespace

// The exit status when the queue paused for the sender's limits (a quota refusal, the daily number).
constexpr int ExitPaused = 75;

int RunSend(TVRAPP& app, const TArgs& args) {
    if (!args.words.empty())
        return BadUsage("send", "takes no arguments");
    if (!OpenStore(app))
        return ExitFailure;
    const bool keepWaiting = args.Has("--wait");
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    bool progressShown = false;
    auto clearProgress = [&] {
        if (progressShown)
            std::fputs("\r\x1b[K", stdout);
        progressShown = false;
    };

    TMailSendThread sender(app, LoopDispatcher(app));
    sender.Handlers.onLog = [&](const std::string& line) {
        clearProgress();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    sender.Handlers.onProgress = [&](const TTransferProgress& p) {
        if (!terminal)
            return;
        clearProgress();
        if (p.subject.empty())
            return;
        std::fputs(ProgressLine(p).c_str(), stdout);
        std::fflush(stdout);
        progressShown = true;
    };

    bool paused = false;
    sender.onPaused = [&](const std::string&) {
        paused = true;
        if (!keepWaiting)
            sender.Cancel();
    };

    CatchInterrupt();
    // It joins the program's workers, so closing the program stops and joins it like every other one.
    // Ctrl-C asks the queue to stop; it ends the transfer, logs and reports its end, and is waited for.
    const bool finished = RunWorker(app, sender, [&] { sender.Cancel(); });
    clearProgress();
    if (!finished)
        return 130;
    if (paused && !keepWaiting)
        return ExitPaused;
    return sender.Result() ? 0 : 1;
}

} // namespace vr::cli
