// vostrel-cli save: saves the files of a downloaded batch into a folder.
#include <charconv>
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

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vostrel-cli save [--archive-password-env NAME | --archive-password-file FILE]\n"
                 "                        BATCHID FOLDER\n"
                 "  saves the files of a downloaded batch (BATCHID as `server queue` printed it)\n"
                 "  into FOLDER, which is made when missing. An encrypted batch needs its archive\n"
                 "  password: from the variable, the file, or else standard input.\n");
    return 2;
}

} // namespace

int RunSave(TVRAPP& app, const std::vector<std::string>& allArgs) {
    std::vector<std::string> args;
    std::string passwordEnv, passwordFile;
    for (std::size_t i = 0; i < allArgs.size(); ++i) {
        const std::string& a = allArgs[i];
        if (a == "--archive-password-env" || a == "--archive-password-file") {
            if (i + 1 >= allArgs.size() || !passwordEnv.empty() || !passwordFile.empty())
                return Usage();
            (a == "--archive-password-env" ? passwordEnv : passwordFile) = allArgs[++i];
        } else {
            args.push_back(a);
        }
    }
    std::int64_t batchId = 0;
    if (args.size() != 2 || std::from_chars(args[0].data(), args[0].data() + args[0].size(), batchId).ptr !=
                                args[0].data() + args[0].size())
        return Usage();
    std::error_code ec;
    const std::string folder = std::filesystem::absolute(args[1], ec).lexically_normal().string();
    std::filesystem::create_directories(folder, ec);
    CatchInterrupt();
    TSaveAttachThread saver(app, app.Dispatcher(), batchId, folder);
    saver.ClosingPauseMs = 0;
    saver.Handlers.onLog = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    // Asked only when the batch turns out to be encrypted.
    saver.onPasswordNeeded = [&]() -> std::optional<std::string> {
        std::fflush(stdout);
        std::string error;
        auto password = ReadPassword(passwordEnv, passwordFile, error);
        if (!password)
            std::fprintf(stderr, "%s\n", error.c_str());
        if (!passwordEnv.empty())
            unsetenv(passwordEnv.c_str()); // not for the archiver's environment
        return password;
    };
    const bool finished = RunWorker(app, saver);
    std::fflush(stdout);
    return finished && saver.Result() ? 0 : 1;
}

} // namespace vr::cli
