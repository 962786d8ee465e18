// vostrel-cli send: runs the send queue until the outbox is empty, printing its log on standard error
// and, on a terminal, one progress line there that is redrawn in place.
#include <cstdio>
#include <string>

#include "app/vrapp.h"
#include "base/transferrate.h"
#include "base/vr_const.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "mail/maildate.h"
#include "send/mailsendthread.h"

namespace vr::cli {

namespace {

// The progress line: subject, percent done of the run, rate and time left of the run.
std::string ProgressLine(const TTransferProgress& p) {
    const std::int64_t percent = p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
    return p.subject + "  " + std::to_string(percent) + "%  " + FormatRate(p.speed) + "  剩余时间" + LogSep +
           FormatTimeLeft(p.secondsLeft);
}

} // namespace

// The exit status when the queue paused for the sender's limits (a quota refusal, the daily number).
constexpr int ExitPaused = 75;

int RunSend(TVRAPP& app, const TArgs& args) {
    if (!args.words.empty())
        return BadUsage("send", "takes no arguments");
    int connections = 0;
    if (args.Has("--connections") && !ParseConnections(args.Value("--connections"), connections))
        return BadUsage("send",
                        "--connections takes a number from 1 to " + std::to_string(MaxQueueConnections));
    if (!OpenStore(app))
        return ExitFailure;
    const bool keepWaiting = args.Has("--wait");
    TMailSendThread sender(app, LoopDispatcher(app));
    sender.KeepTrying = args.Has("--keep-trying");
    sender.Connections = connections;
    bool paused = false;
    sender.onPaused = [&](const std::string&) {
        paused = true;
        if (!keepWaiting)
            sender.Cancel();
    };
    if (!RunQueue(app, sender, ProgressLine))
        return 130;
    if (sender.OtherQueueRan())
        return ExitOtherQueue;
    if (paused && !keepWaiting)
        return ExitPaused;
    return sender.Result() ? 0 : 1;
}

} // namespace vr::cli
