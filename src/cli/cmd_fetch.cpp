// vostrel-cli fetch: runs the fetch queue until nothing is left to fetch, printing its log and, on a
// terminal, one progress line that is redrawn in place.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/vrapp.h"
#include "base/worker.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "mail/maildate.h"
#include "receive/mailfetchthread.h"

namespace vr::cli {

namespace {

// Subject, percent of the mail, rate and seconds left of the batch.
std::string ProgressLine(const TTransferProgress& p) {
    const std::int64_t percent = p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
    return p.subject + "  " + std::to_string(percent) + "%  " + FormatCount(p.speed) + " B/s  " +
           std::to_string(p.secondsLeft) + " s";
}

} // namespace

int RunFetch(TVRAPP& app, const TArgs& args) {
    if (!args.words.empty())
        return BadUsage("fetch", "takes no arguments");
    if (!OpenStore(app))
        return ExitFailure;
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    bool progressShown = false;
    auto clearProgress = [&] {
        if (progressShown)
            std::fputs("\r\x1b[K", stdout);
        progressShown = false;
    };
    TMailFetchThread fetcher(app, LoopDispatcher(app));
    fetcher.Handlers.onLog = [&](const std::string& line) {
        clearProgress();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    fetcher.Handlers.onProgress = [&](const TTransferProgress& p) {
        if (!terminal)
            return;
        clearProgress();
        if (p.subject.empty())
            return;
        std::fputs(ProgressLine(p).c_str(), stdout);
        std::fflush(stdout);
        progressShown = true;
    };
    CatchInterrupt();
    // It joins the program's workers. Ctrl-C asks the queue to stop: the mail in transfer stays queued,
    // the thread logs and ends.
    const bool finished = RunWorker(app, fetcher, [&] { fetcher.Cancel(); });
    clearProgress();
    return finished && fetcher.Result() ? 0 : 1;
}

} // namespace vr::cli
