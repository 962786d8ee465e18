#pragma once
#include <string>
#include <vector>

namespace vr {
class TVRAPP;
namespace cli {

struct TCommand {
    const char* name;
    const char* summary;
    bool needsStore; // false: runs without db/vostrel.db (archiver, text and mail-file tools)
    int (*run)(TVRAPP& app, const std::vector<std::string>& args);
};

// Every command of the front end; each lives in a file cmd_<name>.cpp.
const std::vector<TCommand>& Commands();

int RunStatus(TVRAPP& app, const std::vector<std::string>& args);
int RunPack(TVRAPP& app, const std::vector<std::string>& args);
int RunExtract(TVRAPP& app, const std::vector<std::string>& args);
int RunText(TVRAPP& app, const std::vector<std::string>& args);
int RunBatches(TVRAPP& app, const std::vector<std::string>& args);
int RunMail(TVRAPP& app, const std::vector<std::string>& args);
int RunNew(TVRAPP& app, const std::vector<std::string>& args);
int RunServer(TVRAPP& app, const std::vector<std::string>& args);
int RunSave(TVRAPP& app, const std::vector<std::string>& args);
int RunFetch(TVRAPP& app, const std::vector<std::string>& args);
int RunSend(TVRAPP& app, const std::vector<std::string>& args);

} // namespace cli
} // namespace vr
