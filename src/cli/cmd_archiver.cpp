// pack and extract: the archiver runner from the command line, with the lines the windows would show.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/vrapp.h"
#include "base/vr_const.h"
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
    std::fprintf(stderr, "%s\n", command.text.c_str());
    const int status = RunArchiver(
        command, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, &stopRequested);
    std::fprintf(stderr, "%s\n", ArchiverExitLine(status).c_str());
    return status == 0 ? 0 : 1;
}

} // namespace

int RunPack(TVRAPP& app, const TArgs& args) {
    const auto& w = args.words;
    if (w.size() < 3)
        return BadUsage("pack", "BATCHFOLDER, VOLUMEBYTES and a PATH are needed");
    long long volumeSize = 0;
    if (!ParseCount(w[1], volumeSize) || volumeSize <= 0)
        return BadUsage("pack", "not a number of bytes: " + w[1]);
    std::vector<std::string> folders, files;
    for (std::size_t i = 2; i < w.size(); ++i) {
        std::error_code ec;
        (fs::is_directory(w[i], ec) ? folders : files).push_back(w[i]);
    }
    std::error_code ec;
    fs::create_directories(w[0], ec);
    return Run(BuildPackCommand(FindArchiver(app.ArchiverPath()), volumeSize, w[0], ArchiveBaseName, folders,
                                files));
}

int RunExtract(TVRAPP& app, const TArgs& args) {
    const auto& w = args.words;
    if (w.size() != 2)
        return BadUsage("extract", w.size() < 2 ? "FIRSTVOLUME and FOLDER are needed" : "too many arguments");
    const fs::path volume = fs::absolute(w[0]);
    return Run(BuildExtractCommand(FindArchiver(app.ArchiverPath()), w[1], volume.parent_path().string(),
                                   volume.filename().string()));
}

} // namespace vr::cli
