#pragma once
// What the commands that log in or run a worker share: reading the account password without it ever
// showing on a command line, Ctrl-C as a stop request, and running a worker on the command's thread.
#include <functional>
#include <optional>
#include <string>

namespace vr {
class TVRAPP;
class TWorker;
class TLoopDispatcher;
struct TTransferProgress;
namespace cli {

// The password from the environment variable `envName` when given, else the first line of `file` when
// given, else one line of standard input (without echo on a terminal). Nothing when none could be read;
// `error` then says why.
std::optional<std::string> ReadPassword(const std::string& envName, const std::string& file,
                                        std::string& error);

// From now on SIGINT and SIGTERM only set a flag that Interrupted() reads.
void CatchInterrupt();
bool Interrupted();

// Starts `worker` and runs the reports it posts to `ui` until it ends; an interrupt runs `stop` (by
// default a stop request to the worker) and waits for it. False when it was interrupted.
bool RunWorker(TWorker& worker, TLoopDispatcher& ui, const std::function<void()>& stop = {});
// The application context's dispatcher: in the CLI always a loop dispatcher of the main thread.
TLoopDispatcher& LoopDispatcher(TVRAPP& app);

// The same for a worker made with the application context's dispatcher: it joins the context's
// workers, and an interrupt runs `stop`, by default the path of closing the program (every worker
// stopped and joined); a queue that should wind down with its reports passes its Cancel().
// False when it was interrupted or the context's dispatcher is not a loop dispatcher.
bool RunWorker(TVRAPP& app, TWorker& worker, const std::function<void()>& stop = {});

// Runs a queue (send or fetch) as RunWorker does, with Ctrl-C as its Cancel(): its log lines go to
// standard error as they come and, when that is a terminal, `progressLine` of its progress is one line
// redrawn in place there.
// False when it was interrupted.
bool RunQueue(TVRAPP& app, TWorker& queue,
              const std::function<std::string(const TTransferProgress&)>& progressLine);

} // namespace cli
} // namespace vr
