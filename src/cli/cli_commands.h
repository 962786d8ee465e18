#pragma once
#include <string>
#include <vector>

#include "cli_args.h"

namespace vr {
class TVRAPP;
namespace cli {

struct TCommand {
    const char* name;
    const char* summary;
    const char* usage;   // the usage lines, each ending in '\n'; bad usage repeats them on standard error
    const char* details; // what --help prints below the usage and the summary
    std::vector<TCommandOption> options;
    int (*run)(TVRAPP& app, const TArgs& args);
};

// Every command of the front end; each lives in a file cmd_<name>.cpp.
const std::vector<TCommand>& Commands();
// Nothing when there is no such command.
const TCommand* FindCommand(const std::string& name);
// The command's usage, summary and details on standard output; returns 0.
int ShowHelp(const TCommand& command);
// Opens the program folder's store (db/vostrel.db). Commands that need it call this once their words
// are known to be right, so bad usage is reported as such with or without a store. False with the
// reason on standard error.
bool OpenStore(TVRAPP& app);

int RunStatus(TVRAPP& app, const TArgs& args);
int RunPack(TVRAPP& app, const TArgs& args);
int RunExtract(TVRAPP& app, const TArgs& args);
int RunText(TVRAPP& app, const TArgs& args);
int RunBatches(TVRAPP& app, const TArgs& args);
int RunMail(TVRAPP& app, const TArgs& args);
int RunNew(TVRAPP& app, const TArgs& args);
int RunServer(TVRAPP& app, const TArgs& args);
int RunSave(TVRAPP& app, const TArgs& args);
int RunFetch(TVRAPP& app, const TArgs& args);
int RunSend(TVRAPP& app, const TArgs& args);
int RunAccount(TVRAPP& app, const TArgs& args);

} // namespace cli
} // namespace vr
