// vostrel-cli new: the new-batch window from the command line. The same checks, the same test login,
// the same preparation; the window's log lines go to standard error as they come.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/vrapp.h"
#include "base/textutil.h"
#include "base/vr_const.h"
#include "base/worker.h"
#include "batch/compression.h"
#include "batch/newbatch.h"
#include "batch/preparemail.h"
#include "batch/volumefit.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "store/dbaccess.h"

namespace vr::cli {

namespace {

namespace fs = std::filesystem;

constexpr int ExitInterrupted = 130;

void LogLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::size_t Chars(const std::string& s) {
    std::size_t n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The stored default volume size, else 2M.
std::int64_t DefaultVolume(TVRAPP& app) {
    return OptionLists().volumeSizes[DefaultVolumeSizeIndex(*app.Connection())].value;
}

// The stored default compression (configuration view), else 自动.
int DefaultCompression(TVRAPP& app) {
    const auto& options = CompressionOptions();
    std::int32_t index = -1;
    if (GetSettingInt(*app.Connection(), CfgCompressionIndex, index) && index >= 0 &&
        index < static_cast<std::int32_t>(options.size()))
        return options[static_cast<std::size_t>(index)].level;
    return CompressionAuto;
}

// False with the problem in `problem` on bad usage.
bool CheckOptions(const TArgs& o, std::string& problem) {
    for (const char* required : {"--from", "--to", "--subject"})
        if (!o.values.contains(required)) {
            problem = std::string(required) + " is missing";
            return false;
        }
    if (o.words.empty()) {
        problem = "no PATH given";
        return false;
    }
    if (o.values.contains("--body") && o.values.contains("--body-file")) {
        problem = "give either --body or --body-file";
        return false;
    }
    if (o.values.contains("--password-env") && o.values.contains("--password-file")) {
        problem = "give either --password-env or --password-file";
        return false;
    }
    const bool archiveSource =
        o.values.contains("--archive-password-env") || o.values.contains("--archive-password-file");
    if (o.values.contains("--archive-password-env") && o.values.contains("--archive-password-file")) {
        problem = "give either --archive-password-env or --archive-password-file";
        return false;
    }
    if (archiveSource && !o.Has("--encrypt")) {
        problem = "an archive password needs --encrypt";
        return false;
    }
    return true;
}

// The input the window would hold; false with the problem on bad usage.
bool MakeInput(TVRAPP& app, const TArgs& o, TNewBatchInput& in, std::string& problem) {
    const std::string& from = o.values.at("--from");
    const std::size_t at = from.rfind('@');
    in.userName = at == std::string::npos ? from : from.substr(0, at);
    in.domain = at == std::string::npos ? "@" + app.Endpoints().mailDomain : from.substr(at);
    in.recipientText = o.values.at("--to");
    in.subject = o.values.at("--subject");
    if (auto it = o.values.find("--body"); it != o.values.end())
        in.body = it->second;
    if (auto it = o.values.find("--body-file"); it != o.values.end()) {
        std::ifstream file(it->second, std::ios::binary);
        if (!file) {
            problem = "cannot read the body file " + it->second;
            return false;
        }
        std::ostringstream text;
        text << file.rdbuf();
        in.body = text.str();
    }
    if (Chars(in.subject) > MaxSubjectChars || Chars(in.body) > MaxBodyChars) {
        problem = "the subject takes at most " + std::to_string(MaxSubjectChars) + " characters, the body " +
                  std::to_string(MaxBodyChars);
        return false;
    }
    const std::map<std::string, int> modes = {
        {"7z", PackSevenZipVolumes}, {"per-file", PackOneMailPerFile}, {"one-mail", PackAllFilesOneMail}};
    if (auto it = o.values.find("--mode"); it != o.values.end()) {
        if (!modes.contains(it->second)) {
            problem = "unknown mode: " + it->second;
            return false;
        }
        in.packMode = modes.at(it->second);
    }
    in.compression = in.packMode == PackSevenZipVolumes ? ZipSevenZip : ZipNone;
    in.volumeSize = DefaultVolume(app);
    if (auto it = o.values.find("--volume"); it != o.values.end()) {
        // "auto" is the same entry for a keyboard without Chinese input.
        const std::string wanted = it->second == "auto" ? "自动" : it->second;
        bool found = false;
        for (const TOption& size : OptionLists().volumeSizes)
            if (size.caption == wanted) {
                in.volumeSize = size.value;
                found = true;
            }
        if (!found) {
            problem = "unknown volume size: " + it->second;
            return false;
        }
    }
    in.compressionLevel = DefaultCompression(app);
    if (auto it = o.values.find("--compression");
        it != o.values.end() && !CompressionFromWord(it->second, in.compressionLevel)) {
        problem = "unknown compression: " + it->second;
        return false;
    }
    for (const std::string& p : o.words) {
        std::error_code ec;
        fs::path full = fs::absolute(p, ec).lexically_normal();
        if (!full.has_filename() && full.has_parent_path() && full != full.root_path())
            full = full.parent_path();
        const bool folder = fs::is_directory(full, ec);
        in.rows.push_back(
            {folder ? TFileListRow::Folder : TFileListRow::File, full.string(), EntrySize(full.string())});
    }
    return true;
}

} // namespace

int RunNew(TVRAPP& app, const TArgs& args) {
    const TArgs& options = args;
    TNewBatchInput input;
    std::string problem;
    if (!CheckOptions(options, problem))
        return BadUsage("new", problem);
    // The default volume size and the address domain come from the store.
    if (!OpenStore(app))
        return ExitFailure;
    if (!MakeInput(app, options, input, problem))
        return BadUsage("new", problem);

    const std::string accountEnv = options.Value("--password-env");
    // A sender signed in with OAuth 2.0 needs no password.
    TSignIn signIn;
    input.signedIn =
        FindSignIn(*app.Connection(),
                   std::string(TrimBlanks(input.userName)) + std::string(TrimBlanks(input.domain)), signIn);
    if (!input.signedIn) {
        const auto password = ReadPassword(accountEnv, options.Value("--password-file"), problem);
        if (!password) {
            LogLine(problem);
            return 1;
        }
        input.password = *password;
    }
    const std::string archiveEnv = options.Value("--archive-password-env");
    if (options.Has("--encrypt")) {
        const auto archivePassword =
            ReadPassword(archiveEnv, options.Value("--archive-password-file"), problem);
        if (!archivePassword || archivePassword->empty()) {
            LogLine(archivePassword ? "the archive password is empty" : problem);
            return 1;
        }
        input.archivePassword = *archivePassword;
    }
    // The archiver, started later, inherits our environment: it must find neither password there.
    for (const std::string& name : {accountEnv, archiveEnv})
        if (!name.empty())
            unsetenv(name.c_str());

    std::string message;
    if (!CheckInput(input, message)) {
        LogLine(message);
        return 1;
    }
    TNewBatch checked;
    FillFromWindow(input, checked);
    // "自动" needs the server's SIZE limit, which only the test login learns.
    if (options.Has("--verify") ||
        (input.packMode == PackSevenZipVolumes && input.volumeSize == VolumeSizeAuto)) {
        LogLine(rs_verifying_sender);
        std::string error;
        std::int64_t serverLimit = 0;
        if (!VerifySender(app.Endpoints(), checked.sender, checked.password, error, LogLine, {}, &serverLimit,
                          &app)) {
            for (const std::string& line : VerifyFailureLines(error))
                LogLine(line);
            return 1;
        }
        std::vector<std::string> lines;
        const bool fits = FitVolumeToServer(input, serverLimit, lines);
        for (const std::string& line : lines)
            LogLine(line);
        if (!fits)
            return 1;
    }

    LogLine(rs_preparing_mails);
    auto batch = std::make_unique<TNewBatch>();
    batch->store = &app;
    FillFromWindow(input, *batch);
    TPrepareMailThread worker(app.Dispatcher(), std::move(batch));
    worker.Handlers.onLog = LogLine;
    CatchInterrupt();
    if (!RunWorker(app, worker)) {
        // The worker's own lines stop with the stop request; say what became of the batch.
        LogLine("stopped: nothing of the batch was kept");
        return ExitInterrupted;
    }
    if (!worker.Result())
        return 1;
    std::printf("batch %lld\n", static_cast<long long>(worker.BatchId()));
    return 0;
}

} // namespace vr::cli
