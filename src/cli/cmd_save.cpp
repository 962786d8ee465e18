// vostrel-cli save: saves the files of a downloaded batch into a folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/vrapp.h"
#include "base/worker.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "receive/saveattachthread.h"

namespace vr::cli {

// Arguments are checked before the store is opened, so a usage mistake touches neither the
// database nor the disk. Exactly two words are needed, the batch id and then the folder.
int RunSave(TVRAPP& app, const TArgs& args) {
    const std::string passwordEnv = args.Value("--archive-password-env");
    const std::string passwordFile = args.Value("--archive-password-file");
    if (!passwordEnv.empty() && !passwordFile.empty())
        return BadUsage("save", "give either --archive-password-env or --archive-password-file");
    if (args.words.size() != 2)
        return BadUsage("save",
                        args.words.size() < 2 ? "BATCHID and FOLDER are needed" : "too many arguments");
    long long batchId = 0;
    if (!ParseCount(args.words[0], batchId))
        return BadUsage("save", "not a batch id: " + args.words[0]);
    const std::string& target = args.words[1];
    if (!OpenStore(app))
        return ExitFailure;
    std::error_code ec;
    // Made absolute and tidied by text alone: "out/../pics" run from /tmp becomes "/tmp/pics".
    // Missing parent folders are then created along with it.
    const std::string folder = std::filesystem::absolute(target, ec).lexically_normal().string();
    std::filesystem::create_directories(folder, ec);
    CatchInterrupt();
    TSaveAttachThread saver(app, app.Dispatcher(), batchId, folder);
    saver.ClosingPauseMs = 0;
    saver.Handlers.onLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // Asked only when the batch turns out to be encrypted.
    saver.onPasswordNeeded = [&]() -> std::optional<std::string> {
        // The lambda holds references to this function's locals, which is sound because RunWorker
        // returns before they go out of scope. An empty optional means no password could be had,
        // and the reason is already printed.
        std::string error;
        auto password = ReadPassword(passwordEnv, passwordFile, error);
        if (!password)
            std::fprintf(stderr, "%s\n", error.c_str());
        // Must follow ReadPassword, which is given this variable's name to read from.
        if (!passwordEnv.empty())
            unsetenv(passwordEnv.c_str()); // not for the archiver's environment
        return password;
    };
    const bool finished = RunWorker(app, saver);
    return finished && saver.Result() ? 0 : 1;
}

} // namespace vr::cli
