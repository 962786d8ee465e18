// vostrel-cli save: saves the files of a downloaded batch into a folder.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/vrapp.h"
#include "base/worker.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "receive/saveattachthread.h"

namespace vr::cli {

int RunSave(TVRAPP& app, const std::vector<std::string>& args) {
    std::int64_t batchId = 0;
    if (args.size() != 2 || std::from_chars(args[0].data(), args[0].data() + args[0].size(), batchId).ptr !=
                                args[0].data() + args[0].size()) {
        std::fprintf(stderr,
                     "usage: vostrel-cli save BATCHID FOLDER\n"
                     "  saves the files of a downloaded batch (BATCHID as `server queue` printed it)\n"
                     "  into FOLDER, which is made when missing\n");
        return 2;
    }
    std::error_code ec;
    const std::string folder = std::filesystem::absolute(args[1], ec).lexically_normal().string();
    std::filesystem::create_directories(folder, ec);
    CatchInterrupt();
    TSaveAttachThread saver(app, app.Dispatcher(), batchId, folder);
    saver.ClosingPauseMs = 0;
    saver.Handlers.onLog = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    const bool finished = RunWorker(app, saver);
    std::fflush(stdout);
    return finished && saver.Result() ? 0 : 1;
}

} // namespace vr::cli
