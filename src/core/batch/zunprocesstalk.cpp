#include "batch/zunprocesstalk.h"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "base/vr_const.h"
#include "mail/mailparts.h"

namespace vr {

namespace fs = std::filesystem;

TTextReader::TTextReader(TByteStream& stream) : stream_(stream) {}

TTextReader::TTextReader(std::unique_ptr<TByteStream> stream) : owned_(std::move(stream)), stream_(*owned_) {}

bool TTextReader::Fill() {
    const std::size_t had = pending_.size();
    pending_.resize(had + kReadChunk);
    const std::size_t got = stream_.Read(pending_.data() + had, kReadChunk);
    pending_.resize(had + got);
    return got > 0;
}

std::string TTextReader::ReadLine() {
    std::size_t i = 0;
    for (;;) {
        if (i >= pending_.size() && !Fill()) {
            std::string line;
            line.swap(pending_);
            return line;
        }
        const char c = pending_[i];
        if ((c == '\n' && lastTerminator_ == '\r') || (c == '\r' && lastTerminator_ == '\n')) {
            // Second half of a two-byte terminator; only ever at the front, as any other byte
            // clears the remembered one.
            pending_.erase(0, 1);
            lastTerminator_ = 0;
            continue;
        }
        if (c == '\r' || c == '\n') {
            std::string line = pending_.substr(0, i);
            lastTerminator_ = c;
            pending_.erase(0, i + 1);
            DropPairHalf();
            return line;
        }
        lastTerminator_ = 0;
        const std::size_t next = pending_.find_first_of("\r\n", i + 1);
        i = next == std::string::npos ? pending_.size() : next;
    }
}

void TTextReader::DropPairHalf() {
    if (!pending_.empty() && lastTerminator_ != 0 && pending_.front() != lastTerminator_ &&
        (pending_.front() == '\r' || pending_.front() == '\n')) {
        pending_.erase(0, 1);
        lastTerminator_ = 0;
    }
}

bool TTextReader::AtEnd() {
    // The second half of a terminator is no line of its own, so it does not count as pending.
    for (;;) {
        DropPairHalf();
        if (!pending_.empty())
            return false;
        if (!Fill())
            return true;
    }
}

bool TProcessLineTalk::Execute(const std::vector<std::string>& args, std::string* error) {
    if (!Start(args, error))
        return false;
    reader_ = std::make_unique<TTextReader>(Output());
    return true;
}

std::string FindArchiver(const std::string& besideProgram) {
    if (!besideProgram.empty() && access(besideProgram.c_str(), X_OK) == 0 &&
        !fs::is_directory(besideProgram))
        return besideProgram;
    return "7za";
}

namespace {

// The child runs in the program's own working folder, so every path it gets is absolute; this also
// keeps a name that begins with a dash or an at sign from reading as a switch or a list file.
std::string Absolute(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.string();
}

// folder + separator + name, never with a doubled separator.
std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string s = folder;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    if (s != "/")
        s += '/';
    return s + name;
}

// One entry of the shown command line: `before`, the quoted path, `after`.
void AppendQuoted(std::string& text, const char* before, const std::string& path, const char* after) {
    text.append(before).append(1, '"').append(path).append(1, '"').append(after);
}

} // namespace

TArchiverCommand BuildPackCommand(const std::string& archiver, std::int64_t volumeSize,
                                  const std::string& batchFolder, const std::string& archiveName,
                                  const std::vector<std::string>& folders,
                                  const std::vector<std::string>& files, const std::string& password,
                                  int level, bool storeLinks) {
    TArchiverCommand c;
    const std::string volumes = "-v" + std::to_string(volumeSize);
    const std::string archive = Absolute(JoinPath(batchFolder, archiveName));
    const std::string mx = "-mx" + std::to_string(level);
    AppendQuoted(c.text, "", archiver, " a -bd ");
    c.text.append(mx).append(" ").append(volumes);
    c.args = {archiver, "a", "-bd", mx, volumes};
    // 7-Zip reads * and ? in a source path as a pattern, so a chosen file named "a*b" would also
    // pack "axxb" and mail it; -spd takes such names as they are.
    auto pattern = [](const std::string& p) { return p.find_first_of("*?") != std::string::npos; };
    if (std::any_of(folders.begin(), folders.end(), pattern) ||
        std::any_of(files.begin(), files.end(), pattern)) {
        c.text.append(" -spd");
        c.args.push_back("-spd");
    }
    // Links are stored as links, never as what they point to; said only where the sources hold one,
    // so every other pack line stays as it always was.
    if (storeLinks) {
        c.text.append(" -snl");
        c.args.push_back("-snl");
    }
    if (!password.empty()) {
        // -p without a value makes the archiver ask; newer ones ask a second time to verify.
        c.text.append(" -p -mhe=on");
        c.args.insert(c.args.end(), {"-p", "-mhe=on"});
        c.input = password + "\n" + password + "\n";
    }
    c.text.append(" -- ");
    AppendQuoted(c.text, " ", archive, " ");
    c.args.insert(c.args.end(), {"--", archive});
    for (const auto* list : {&folders, &files}) {
        for (const std::string& entry : *list) {
            const std::string path = Absolute(entry);
            AppendQuoted(c.text, " ", path, " ");
            c.args.push_back(path);
        }
    }
    return c;
}

TArchiverCommand BuildExtractCommand(const std::string& archiver, const std::string& targetFolder,
                                     const std::string& workFolder, const std::string& firstVolume,
                                     const std::string& password) {
    TArchiverCommand c;
    if (firstVolume.empty() || SafeFileName(firstVolume) != firstVolume) {
        c.refused = std::string(rs_archiver_unsafe_volume) + LogSep + firstVolume;
        return c;
    }
    const std::string target = Absolute(targetFolder);
    const std::string volume = Absolute(JoinPath(workFolder, firstVolume));
    // -snld restores a link whose target begins with ".." (one made inside a chosen folder and checked
    // when the batch was made); the archiver still refuses one that leaves the target folder or passes
    // another link.
    AppendQuoted(c.text, "", archiver, " x -aoa -snld -o");
    AppendQuoted(c.text, "", target, " ");
    AppendQuoted(c.text, " ", volume, " ");
    c.args = {archiver, "x", "-aoa", "-snld", "-o" + target, volume};
    // No -p here: on extraction an empty -p means an empty password, not a question.
    if (!password.empty())
        c.input = password + "\n";
    return c;
}

bool IsWrongPasswordLine(const std::string& line) {
    return line.find("Wrong password") != std::string::npos;
}

int RunArchiver(const TArchiverCommand& command, const TLineHandler& onLine, const TStopFlag* stop) {
    if (!command.refused.empty()) {
        onLine(command.refused);
        return ArchiverNotStarted;
    }
    TProcessLineTalk talk;
    talk.SetStopFlag(stop);
    // Names are UTF-8 here; in another locale the archiver would store and print them otherwise.
    talk.SetEnvironment("LC_ALL", ArchiverLocale);
    talk.SetInput(command.input);
    talk.ShareDescriptor(command.sharedFd);
    std::string error;
    const std::string program = command.args.empty() ? std::string() : command.args.front();
    if (!talk.Execute(command.args, &error)) {
        onLine(std::string(rs_archiver_not_started) + LogSep + program + " (" + error + ")");
        return ArchiverNotStarted;
    }
    // Lines are passed on as they come; the only pause is the reader's wait for more output.
    // The platform's text is UTF-8 already, so lines need no conversion.
    do {
        onLine(talk.ReadLine());
    } while (!talk.Reader().AtEnd());
    if (talk.WaitForEnd())
        onLine(std::string(rs_archiver_stopped) + LogSep + program);
    return talk.ExitStatus();
}

std::string ArchiverExitLine(int status) {
    return std::string(rs_archiver_exit_code) + Sep + std::to_string(status);
}

} // namespace vr
