#pragma once
// The archiver runner: a line reader over a byte stream, a child process whose merged output is read
// line by line, the run protocol both callers follow, and the two 7-Zip command lines (pack into
// volumes, extract from the first volume).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch/bytestream.h"
#include "batch/childprocess.h"

namespace vr {

// Splits a byte stream into lines. CR LF and LF CR each end one line, a lone CR or LF ends a line,
// CR CR gives an empty line between; a pair split across reads or calls still counts once.
class TTextReader {
public:
    static constexpr std::size_t kReadChunk = 100;

    explicit TTextReader(TByteStream& stream);                 // not owned
    explicit TTextReader(std::unique_ptr<TByteStream> stream); // owned, freed with the reader
    TTextReader(const TTextReader&) = delete;
    TTextReader& operator=(const TTextReader&) = delete;

    // The next line without its terminator; waits until a terminator arrives or the stream ends. At
    // the end it returns whatever is left, possibly nothing.
    std::string ReadLine();
    // True when no line is left: nothing pending but the second half of the last terminator, and
    // the stream yields nothing more. May wait for a byte.
    bool AtEnd();

private:
    bool Fill(); // false at the end of the stream
    void DropPairHalf();

    std::unique_ptr<TByteStream> owned_;
    TByteStream& stream_;
    char lastTerminator_ = 0;
    std::string pending_;
};

// A child process with a line reader over its merged standard output and standard error.
class TProcessLineTalk : public TChildProcess {
public:
    // Starts the child and puts a new reader over its output in place of the previous one.
    bool Execute(const std::vector<std::string>& args, std::string* error);
    std::string ReadLine() { return Reader().ReadLine(); }
    TTextReader& Reader() { return *reader_; }

private:
    std::unique_ptr<TTextReader> reader_;
};

// A command for the archiver: the text shown in the log, and the argument vector the child really
// gets, made from the same parts.
struct TArchiverCommand {
    std::string text;
    std::vector<std::string> args;
    // Why the command must not run (a name from a mail that is no plain file name); empty when it may.
    // RunArchiver reports it as its one line instead of starting anything.
    std::string refused;
    // Written to the archiver's standard input (an archive password where 7-Zip asks for one); it is
    // never part of `text` or `args`.
    std::string input;
    // Passed on to the archiver (see TChildProcess::ShareDescriptor); -1 for none.
    int sharedFd = -1;
};

using TLineHandler = std::function<void(const std::string&)>;

inline constexpr const char* rs_archiver_exit_code = "7zip Exit code";
inline constexpr const char* rs_archiver_not_started = "无法启动7zip";
inline constexpr const char* rs_archiver_stopped = "7zip已被中止";
inline constexpr const char* rs_archiver_unsafe_volume = "分卷文件名不安全";
// The locale the archiver always runs in, whatever the caller's is.
inline constexpr const char* ArchiverLocale = "C.UTF-8";
// RunArchiver's result when no child could be started.
inline constexpr int ArchiverNotStarted = -1;

// The archiver to run: `besideProgram` (bin/7za in the program folder) when it can be executed, else
// the bare name 7za, which the start looks up on PATH.
std::string FindArchiver(const std::string& besideProgram);

// " a -bd -mx<level> -v<size> -- " then the archive folder/archiveName, the folders and the files, each
// quoted between spaces (level 5 is today's, 0 stores without compression, 9 packs hardest); " -spd" stands
// before " -- " when a source path holds * or ?. Relative paths are made absolute, as the child gets no
// working folder of its own. With a password the archive is encrypted with AES-256, file names included (" -p
// -mhe=on"); the archiver asks for the password and reads it from the command's input. `storeLinks` adds
// " -snl" before " -- ": symbolic links are stored as links.
TArchiverCommand BuildPackCommand(const std::string& archiver, std::int64_t volumeSize,
                                  const std::string& batchFolder, const std::string& archiveName,
                                  const std::vector<std::string>& folders,
                                  const std::vector<std::string>& files, const std::string& password = "",
                                  int level = 5, bool storeLinks = false);
// " x -aoa -snld -o<target> " then workFolder/firstVolume; the archiver finds the further volumes itself.
// The first volume's name comes from a mail: unless it is a plain file name (no folder part, not "."
// or "..", no control character) the command is refused. A password is the answer to the archiver's
// question when it meets an encrypted archive.
TArchiverCommand BuildExtractCommand(const std::string& archiver, const std::string& targetFolder,
                                     const std::string& workFolder, const std::string& firstVolume,
                                     const std::string& password = "");
// True for a line in which the archiver says that the password did not open the archive.
bool IsWrongPasswordLine(const std::string& line);

// Runs the command and hands every printed line to `onLine` (at least one line, empty lines too);
// returns the exit status. A child that cannot be started gives one line naming the reason and
// ArchiverNotStarted; a stop request kills the child, reports rs_archiver_stopped and returns the
// status of the killed child. Nothing here throws but what `onLine` throws.
int RunArchiver(const TArchiverCommand& command, const TLineHandler& onLine, const TStopFlag* stop = nullptr);

// The exit report the callers log after a run: "7zip Exit code: <status>".
std::string ArchiverExitLine(int status);

} // namespace vr
