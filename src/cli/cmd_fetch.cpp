// vostrel-cli fetch: runs the fetch queue until nothing is left to fetch, printing its log on standard
// error and, on a terminal, one progress line there that is redrawn in place.
#include <cstdio>
#include <string>

#include "app/vrapp.h"
#include "base/transferrate.h"
#include "base/worker.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "mail/maildate.h"
#include "receive/mailfetchthread.h"

namespace vr::cli {

namespace {

// Subject, percent done of the run, rate and seconds left of the run.
std::string ProgressLine(const TTransferProgress& p) {
    const std::int64_t percent = p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
    return p.subject + "  " + std::to_string(percent) + "%  " + FormatRate(p.speed) + "  " +
           std::to_string(p.secondsLeft) + " s";
}

} // namespace

int RunFetch(TVRAPP& app, const TArgs& args) {
    if (!args.words.empty())
        return BadUsage("fetch", "takes no arguments");
    int connections = 0;
    if (args.Has("--connections") && !ParseConnections(args.Value("--connections"), connections))
        return BadUsage("fetch",
                        "--connections takes a number from 1 to " + std::to_string(MaxQueueConnections));
    if (!OpenStore(app))
        return ExitFailure;
    TMailFetchThread fetcher(app, LoopDispatcher(app));
    fetcher.KeepTrying = args.Has("--keep-trying");
    fetcher.Connections = connections;
    const bool finished = RunQueue(app, fetcher, ProgressLine);
    if (fetcher.OtherQueueRan())
        return ExitOtherQueue;
    return finished && fetcher.Result() ? 0 : 1;
}

} // namespace vr::cli
