// pack and extract: the archiver runner from the command line, with the lines the windows would show.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/vr_const.h"
#include "app/vrapp.h"
#include "batch/zunprocesstalk.h"
#include "cli_commands.h"

namespace vr::cli {

namespace {

namespace fs = std::filesystem;

TStopFlag stopRequested{false};
extern "C" void OnInterrupt(int) {
    stopRequested = true;
}

// Runs the command like the workers do: the command line, every printed line, the exit report.
// Ctrl-C stops the archiver.
int Run(const TArchiverCommand& command) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::printf("%s\n", command.text.c_str());
    const int status = RunArchiver(
        command,
        [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        },
        &stopRequested);
    std::printf("%s\n", ArchiverExitLine(status).c_str());
    return status == 0 ? 0 : 1;
}

} // namespace

int RunPack(TVRAPP& app, const std::vector<std::string>& args) {
    long long volumeSize = 0;
    if (args.size() >= 3) {
        try {
            volumeSize = std::stoll(args[1]);
        } catch (const std::exception&) {
        }
    }
    if (args.size() < 3 || volumeSize <= 0) {
        std::fprintf(stderr, "usage: vostrel-cli pack <batch folder> <volume bytes> <folder or file>...\n");
        return 2;
    }
    std::vector<std::string> folders, files;
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::error_code ec;
        (fs::is_directory(args[i], ec) ? folders : files).push_back(args[i]);
    }
    std::error_code ec;
    fs::create_directories(args[0], ec);
    return Run(BuildPackCommand(FindArchiver(app.ArchiverPath()), volumeSize, args[0], ArchiveBaseName,
                                folders, files));
}

int RunExtract(TVRAPP& app, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: vostrel-cli extract <first volume> <target folder>\n");
        return 2;
    }
    const fs::path volume = fs::absolute(args[0]);
    return Run(BuildExtractCommand(FindArchiver(app.ArchiverPath()), args[1], volume.parent_path().string(),
                                   volume.filename().string()));
}

} // namespace vr::cli
