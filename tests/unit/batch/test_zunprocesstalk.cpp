/*
 * Takes packing and extracting from the splitting of text into lines up to finished 7-Zip runs.
 * The line reader is tested against an in-memory stream that controls where each read ends. The
 * command builders yield a printable text, an argument list and, for a rejected volume name, a
 * refusal, and the runner turns such a command into output lines and an exit status. Small shell
 * scripts stand in for the archiver where output, failure and stopping matter. The last group
 * needs a real 7-Zip and fails, rather than skips, without one: it packs into volumes, extracts
 * them and compares the two trees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "batch/zunprocesstalk.h"
#include "testsupport.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// Hands out its text in the pieces given, never more than asked for; then the end.
class TPieceStream : public TByteStream {
public:
    explicit TPieceStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    std::size_t Read(char* buf, std::size_t size) override {
        // Returning 0 means the end of the stream, so an empty piece must be stepped over here.
        // Otherwise the "" in the middle of a case's pieces would cut off the text behind it.
        while (next_ < pieces_.size() && pieces_[next_].empty())
            ++next_;
        if (next_ >= pieces_.size())
            return 0;
        // A reference, because the erase below has to shorten the stored piece. What did not fit
        // into `size` stays at its front for the next call, and `next_` moves on only once the
        // piece is used up.
        std::string& p = pieces_[next_];
        const std::size_t n = std::min(size, p.size());
        std::copy_n(p.data(), n, buf);
        p.erase(0, n);
        return n;
    }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
};

std::vector<std::string> ReadAll(TTextReader& r) {
    std::vector<std::string> lines;
    // The end must be asked for before each read: ReadLine gives "" both for an empty line and
    // past the end, so its result cannot stop the loop.
    while (!r.AtEnd())
        lines.push_back(r.ReadLine());
    return lines;
}

TEST(TextReader, LineRules) {
    const std::string x99(99, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // CR and LF in either order make one terminator, two equal ones make two, and a character
    // already used in a pair cannot start another. In "a\r\n\rb" the CR LF ends "a", and the
    // second CR then ends an empty line before "b". With 99 x's the CR is byte 100 and the LF byte
    // 101, so a reader that fetches 100 bytes at a time sees the pair in two halves.
    const Case cases[] = {
        {"CR LF, LF, and a last line without terminator", {"a\r\nb\nc"}, {"a", "b", "c"}},
        {"LF CR is one terminator", {"a\n\rb"}, {"a", "b"}},
        {"CR CR gives an empty line", {"a\r\rb"}, {"a", "", "b"}},
        {"LF LF gives an empty line", {"a\n\nb"}, {"a", "", "b"}},
        {"lone CR and lone LF", {"a\rb\nc\r"}, {"a", "b", "c"}},
        {"a pair is used once: CR LF CR", {"a\r\n\rb"}, {"a", "", "b"}},
        {"empty lines only", {"\r\n\r\n"}, {"", ""}},
        {"a last CR LF leaves no line behind", {"x\r\n"}, {"x"}},
        {"pair split across two 100-byte reads", {x99 + "\r\nnext"}, {x99, "next"}},
        {"pair split across pieces", {"a\r", "\nb\n", "\r", "c"}, {"a", "b", "c"}},
        {"line split across many pieces", {"ab", "c", "", "de\n", "f"}, {"abcde", "f"}},
        {"a long line", {std::string(1000, 'y') + "\n"}, {std::string(1000, 'y')}},
        {"empty stream", {}, {}},
    };
    for (const Case& c : cases) {
        // The reader takes over this stream, which works on its own copy of the pieces. The test
        // below uses the other constructor, where the stream stays a local that has to outlive the
        // reader.
        TTextReader r(std::make_unique<TPieceStream>(c.pieces));
        EXPECT_EQ(ReadAll(r), c.lines) << c.name;
        // Reading on after the end has to be harmless: an empty string, and AtEnd still true
        // afterwards.
        EXPECT_EQ(r.ReadLine(), "") << c.name << ": past the end";
        EXPECT_TRUE(r.AtEnd()) << c.name;
    }
}

TEST(TextReader, PairRuleReachesAcrossCalls) {
    // The CR is returned with "a" before the LF exists in the stream at all.
    TPieceStream s({"a\r", "\nb"});
    TTextReader r(s);
    EXPECT_EQ(r.ReadLine(), "a");
    // The LF still waiting is the second half of the pair, not an empty line. There is more to
    // read only because "b" follows it.
    EXPECT_FALSE(r.AtEnd());
    EXPECT_EQ(r.ReadLine(), "b");
    EXPECT_TRUE(r.AtEnd());
}

TEST(ArchiverCommand, PackAndExtractLines) {
    const TArchiverCommand pack = BuildPackCommand("/p/bin/7za", 1048576, "/p/working/outbox/17", "attach.7z",
                                                   {"/home/u/docs"}, {"/home/u/a b.txt"});
    // `text` is the line for people, with quotes around the paths and doubled spaces that are part
    // of the expected format. `args` holds the same words unquoted, one element per argument, so
    // the blank in "a b.txt" needs no escaping.
    EXPECT_EQ(pack.text, "\"/p/bin/7za\" a -bd -mx5 -v1048576 --  \"/p/working/outbox/17/attach.7z\"  "
                         "\"/home/u/docs\"  \"/home/u/a b.txt\" ");
    EXPECT_EQ(pack.args, (std::vector<std::string>{"/p/bin/7za", "a", "-bd", "-mx5", "-v1048576", "--",
                                                   "/p/working/outbox/17/attach.7z", "/home/u/docs",
                                                   "/home/u/a b.txt"}));

    // Links stored as links only where the sources hold one.
    const TArchiverCommand links =
        BuildPackCommand("7za", 1048576, "/o", "attach.7z", {"/d"}, {}, "", 5, true);
    // Switches have to stand before "--", since 7-Zip takes whatever follows it as a name.
    EXPECT_EQ(links.text, "\"7za\" a -bd -mx5 -v1048576 -snl --  \"/o/attach.7z\"  \"/d\" ");

    const TArchiverCommand extract =
        BuildExtractCommand("7za", "/home/u/拿到", "/p/working/inbox/3/detach/", "attach.7z.001");
    // -o takes its folder without a space, so switch and path form a single argument while the
    // text quotes just the path. The trailing slash of the detach folder must not turn into a
    // double one.
    EXPECT_EQ(extract.text,
              "\"7za\" x -aoa -snld -o\"/home/u/拿到\"  \"/p/working/inbox/3/detach/attach.7z.001\" ");
    EXPECT_EQ(extract.args, (std::vector<std::string>{"7za", "x", "-aoa", "-snld", "-o/home/u/拿到",
                                                      "/p/working/inbox/3/detach/attach.7z.001"}));

    // A relative path becomes absolute, so a leading dash can never read as a switch.
    const TArchiverCommand rel = BuildExtractCommand("7za", "-out", "-work", "attach.7z.001");
    // Index 4 is the -o argument and 5 the volume, after the program, x, -aoa and -snld. A new
    // switch in front of them shifts both numbers.
    EXPECT_EQ(rel.args[4], "-o" + (fs::current_path() / "-out").string());
    EXPECT_EQ(rel.args[5], (fs::current_path() / "-work" / "attach.7z.001").string());
    // A source name that 7-Zip would read as a pattern is taken as it is.
    const TArchiverCommand star = BuildPackCommand("7za", 460800, "/b", "attach.7z", {}, {"/f/a*b?"});
    // -spd turns off wildcard matching. It shows up here because of the * and ? in the name; the
    // commands above, without such characters, do not have it.
    EXPECT_EQ(star.text, "\"7za\" a -bd -mx5 -v460800 -spd --  \"/b/attach.7z\"  \"/f/a*b?\" ");
    EXPECT_EQ(star.args, (std::vector<std::string>{"7za", "a", "-bd", "-mx5", "-v460800", "-spd", "--",
                                                   "/b/attach.7z", "/f/a*b?"}));
    // The level stands where today's 5 stood; nothing else of the line changes.
    const TArchiverCommand stored = BuildPackCommand("7za", 460800, "/b", "attach.7z", {}, {"/f/a"}, "", 0);
    EXPECT_EQ(stored.text, "\"7za\" a -bd -mx0 -v460800 --  \"/b/attach.7z\"  \"/f/a\" ");
    EXPECT_EQ(stored.args[3], "-mx0");
    EXPECT_EQ(ArchiverExitLine(2), "7zip Exit code: 2");
}

// The first volume's name comes from a mail: anything but a plain file name is refused by the builder
// itself, and the run then starts nothing.
TEST(ArchiverCommand, ExtractRefusesAVolumeNameThatIsNoPlainFileName) {
    for (const char* name : {"../../etc/attach.7z.001", "sub/attach.7z.001", "..\\attach.7z.001", "..", ".",
                             "", "attach\n.7z.001"}) {
        const TArchiverCommand c = BuildExtractCommand("7za", "/home/u/target", "/p/detach", name);
        // An empty argument list goes together with the refusal text. RunArchiver then passes that
        // text on as its single line and returns ArchiverNotStarted.
        EXPECT_TRUE(c.args.empty()) << name;
        EXPECT_EQ(c.refused, std::string("分卷文件名不安全:   ") + name);
        std::vector<std::string> lines;
        EXPECT_EQ(RunArchiver(c, [&](const std::string& l) { lines.push_back(l); }), ArchiverNotStarted);
        EXPECT_EQ(lines, std::vector<std::string>{c.refused});
    }
    // Blanks, Chinese characters and a leading dash are all allowed. The dash does no harm because
    // the folder is put in front of the name.
    EXPECT_TRUE(BuildExtractCommand("7za", "/t", "/p/detach", "-attach 卷.7z.001").refused.empty());
}

TArchiverCommand Command(std::vector<std::string> args) {
    // The text is a mere label: what gets run is `args`, with the first element as the program.
    return TArchiverCommand{"(test)", std::move(args)};
}

TEST(RunArchiver, SilentChildGivesOneEmptyLineAndItsStatus) {
    std::vector<std::string> lines;
    const int status =
        RunArchiver(Command({"sh", "-c", "exit 2"}), [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(status, 2);
    // Even a child that prints nothing yields one line, so the callback runs at least once.
    EXPECT_EQ(lines, std::vector<std::string>{""});
}

TEST(RunArchiver, EveryLineOfBothStreamsInOrder) {
    std::vector<std::string> lines;
    // Standard output and standard error have to arrive interleaved as written, which two
    // separately read pipes could not guarantee. The doubled backslashes leave the escapes for the
    // shell's printf, which then produces real CR LF pairs.
    const int status =
        RunArchiver(Command({"sh", "-c", "echo one; echo two >&2; echo; printf 'x\\r\\ny\\r\\n'; exit 1"}),
                    [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "x", "y"}));
}

TEST(RunArchiver, ChattyChildIsDrainedWithoutPauses) {
    // 20000 lines and one line far larger than a pipe holds; a pause per line would take half an hour.
    std::vector<std::string> lines;
    const int status =
        RunArchiver(Command({"sh", "-c", "seq 1 20000; head -c 300000 /dev/zero | tr '\\0' z"}),
                    [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(status, 0);
    // 20000 numbers plus the run of z's, which has no terminator and must still be delivered as a
    // line when the output ends.
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[19999], "20000");
    EXPECT_EQ(lines[20000], std::string(300000, 'z'));
}

TEST(RunArchiver, MissingArchiverGivesAClearLineAndAFailedResult) {
    std::vector<std::string> lines;
    const std::string missing = "/nonexistent/bin/7za";
    const int status =
        RunArchiver(BuildPackCommand(missing, 460800, "/tmp/x", "attach.7z", {}, {"/etc/hostname"}),
                    [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(status, ArchiverNotStarted);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The reason inside the parentheses is left open, as
    // its wording comes from the system.
    EXPECT_EQ(lines[0].rfind(std::string("无法启动7zip:   ") + missing + " (", 0), 0u) << lines[0];
}

TEST(RunArchiver, FindArchiverPrefersTheProgramFolder) {
    TTempDir dir;
    const std::string beside = (dir / "bin" / "7za").string();
    // Three states of the same path: missing, present but not executable, executable. The first
    // two fall back to the bare name, which is then looked up in PATH.
    EXPECT_EQ(FindArchiver(beside), "7za");
    WriteFile(beside, "#!/bin/sh\n");
    EXPECT_EQ(FindArchiver(beside), "7za") << "not executable";
    fs::permissions(beside, fs::perms::owner_all);
    EXPECT_EQ(FindArchiver(beside), beside);
}

TEST(RunArchiver, StopRequestEndsALongRunningChildWithinASecond) {
    struct Case {
        const char* name;
        const char* script;
    };
    // Each child strains the stop differently. A silent one leaves the reader waiting with nothing
    // to wake it, while "yes" always has data ready, so the flag must be looked at between reads
    // too. In the second, sh may leave sleep as a process of its own that keeps the pipe open;
    // killing sh alone and reading to the end would then take the full 30 seconds.
    for (const Case& c : {Case{"silent", "sleep 30"}, Case{"talking then silent", "echo started; sleep 30"},
                          Case{"never silent", "yes"}}) {
        TStopFlag stop{false};
        std::size_t lines = 0; // "yes" prints millions of them: only count
        std::string last;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        const int status = RunArchiver(
            Command({"sh", "-c", c.script}),
            [&](const std::string& l) {
                ++lines;
                last = l;
            },
            &stop);
        const auto took = std::chrono::steady_clock::now() - t0;
        // The thread refers to `stop`, and destroying a thread that was not joined ends the
        // program, so this comes before the end of the loop body. The time is taken first to keep
        // the join out of it.
        stopper.join();
        // 300 ms until the flag is set plus the one second allowed for ending the child.
        EXPECT_LT(took, std::chrono::milliseconds(1300)) << c.name;
        // 128 + 9, the shell's usual way to report a process ended by SIGKILL.
        EXPECT_EQ(status, 137) << c.name;
        // The closing message and at least one line before it; for the silent child that is the
        // empty line.
        EXPECT_GE(lines, 2u) << c.name;
        EXPECT_EQ(last, "7zip已被中止:   sh") << c.name;
    }
}

// --- the real 7-Zip ---

std::string Archiver() {
    return FindArchiver((test::ProgramHome() / "bin" / "7za").string());
}

// Every file below `root` by its relative path, with its contents.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Folders get a marker instead of contents, so a lost empty folder shows up in the comparison
    // as well.
    for (const auto& e : fs::recursive_directory_iterator(root))
        files[fs::relative(e.path(), root).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
    return files;
}

struct TRun {
    int status = 0;
    std::vector<std::string> lines;
};

TRun RunCommand(const TArchiverCommand& c) {
    TRun r;
    // No stop flag is passed, so this waits until the archiver ends by itself.
    r.status = RunArchiver(c, [&](const std::string& l) { r.lines.push_back(l); });
    return r;
}

// Packs `folder` and `file` from `src` into volumes in `batch`, extracts them into `out`, and
// compares what came back with what went in.
void RoundTrip(const fs::path& src, const std::string& folder, const std::string& file, const fs::path& batch,
               const fs::path& out, std::size_t expectVolumes) {
    fs::create_directories(batch);
    const TRun pack = RunCommand(BuildPackCommand(Archiver(), 460800, batch.string(), "attach.7z",
                                                  {(src / folder).string()}, {(src / file).string()}));
    // A failed ASSERT leaves only this helper, not the test that called it. The caller carries on
    // with its next statement.
    ASSERT_EQ(pack.status, 0) << ::testing::PrintToString(pack.lines);
    EXPECT_NE(std::find(pack.lines.begin(), pack.lines.end(), "Everything is Ok"), pack.lines.end());

    std::vector<std::string> volumes;
    for (const auto& e : fs::directory_iterator(batch))
        volumes.push_back(e.path().filename().string());
    // Directory iteration has no defined order. The three-digit, zero-padded numbers make sorting
    // by name the same as sorting by volume.
    std::sort(volumes.begin(), volumes.end());
    ASSERT_EQ(volumes.size(), expectVolumes);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "attach.7z.%03zu", i + 1);
        EXPECT_EQ(volumes[i], name);
        // Every volume except the last must have exactly the requested size; the last holds the
        // remainder.
        if (i + 1 < volumes.size()) {
            EXPECT_EQ(fs::file_size(batch / volumes[i]), 460800u);
        }
    }

    fs::create_directories(out);
    const TRun extract =
        RunCommand(BuildExtractCommand(Archiver(), out.string(), batch.string(), "attach.7z.001"));
    ASSERT_EQ(extract.status, 0) << ::testing::PrintToString(extract.lines);

    std::map<std::string, std::string> expected;
    // Tree gives paths relative to the folder itself, while the archive keeps the folder's name,
    // so it is put back in front. The folder's own entry is not part of that listing and is added
    // below.
    for (const auto& [rel, data] : Tree(src / folder))
        expected[(fs::path(folder) / rel).string()] = data;
    expected[folder] = "<dir>";
    expected[file] = ReadFile(src / file);
    // Comparing whole maps also catches files that should not have been packed. EXPECT_TRUE keeps
    // a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(Tree(out) == expected);
}

TEST(RealArchiver, PacksIntoVolumesAndExtractsByteIdentical) {
    TTempDir dir;
    WriteFile(dir / "src" / "docs" / "big.bin", test::RandomBytes(1000000, 1));
    WriteFile(dir / "src" / "docs" / "sub" / "note.txt", "hello\nworld\n");
    WriteFile(dir / "src" / "docs" / "sub" / "empty.txt", "");
    WriteFile(dir / "src" / "single.bin", test::RandomBytes(400000, 2));
    // Random bytes do not compress: about 1,400,000 bytes against 3 * 460800 = 1,382,400 just
    // needs a fourth volume. Smaller inputs would change the expected count.
    RoundTrip(dir / "src", "docs", "single.bin", dir / "outbox" / "1", dir / "target", 4);

    // Extracting again over the same files replaces them without asking.
    WriteFile(dir / "target" / "single.bin", "changed");
    const TRun again = RunCommand(BuildExtractCommand(Archiver(), (dir / "target").string(),
                                                      (dir / "outbox" / "1").string(), "attach.7z.001"));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(ReadFile(dir / "target" / "single.bin"), ReadFile(dir / "src" / "single.bin"));
}

TEST(RealArchiver, HostilePathsSurvivePackAndExtract) {
    TTempDir dir;
    const fs::path root = dir / "源 \"q\" $HOME `id`";
    const std::string folder = "-rf 文件夹 $(touch pwned) \"x\"";
    const std::string file = "--help; 中文 '名' $PATH *.txt"; // 7-Zip would read * as a pattern
    // A decoy that the * in `file` would match. If it were packed, the extracted tree would hold
    // one file too many and the comparison in RoundTrip would fail.
    WriteFile(root / "src" / "--help; 中文 '名' $PATH also packed by a pattern.txt", "not chosen");
    WriteFile(root / "src" / folder / "-v1 \"inner\" 数据.bin", test::RandomBytes(600000, 3));
    WriteFile(root / "src" / file, "中文内容\n");
    // 600,000 random bytes lie between one volume of 460,800 and two of 921,600, hence 2.
    RoundTrip(root / "src", folder, file, root / "out box" / "-7", root / "目标 $x \"t\"", 2);
    // A relative path, so this looks in the working directory, where a shell expanding $(touch
    // pwned) would have left the file.
    EXPECT_FALSE(fs::exists("pwned"));
}

// The archiver runs in a UTF-8 locale whatever ours is: Chinese names go in and come back the same
// under LANG=C.
TEST(RealArchiver, ChineseNamesUnderTheCLocale) {
    const char* oldAll = std::getenv("LC_ALL");
    // Copied before setenv, which may invalidate the string getenv returned. Afterwards the old
    // pointers are only tested for null.
    const std::string savedAll = oldAll ? oldAll : "";
    const char* oldLang = std::getenv("LANG");
    const std::string savedLang = oldLang ? oldLang : "";
    setenv("LC_ALL", "C", 1);
    setenv("LANG", "C", 1);
    std::vector<std::string> env;
    RunArchiver(Command({"env"}), [&](const std::string& l) { env.push_back(l); });
    EXPECT_NE(std::find(env.begin(), env.end(), "LC_ALL=C.UTF-8"), env.end());
    // Exactly one entry: with a second LC_ALL left over from our own environment, it would be up
    // to the child which one counts.
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("LC_ALL="); }),
        1);

    TTempDir dir;
    WriteFile(dir / "src" / "文件夹" / "说明 文档.txt", "内容\n");
    WriteFile(dir / "src" / "数据.bin", test::RandomBytes(1000, 4));
    RoundTrip(dir / "src", "文件夹", "数据.bin", dir / "outbox" / "1", dir / "目标", 1);

    // The environment belongs to the whole process, so later tests would otherwise run under C. A
    // variable that was not set before is removed again, not set to an empty string.
    oldAll ? setenv("LC_ALL", savedAll.c_str(), 1) : unsetenv("LC_ALL");
    oldLang ? setenv("LANG", savedLang.c_str(), 1) : unsetenv("LANG");
}

TEST(RealArchiver, MissingSourceFailsWithTheArchiversOwnMessage) {
    TTempDir dir;
    fs::create_directories(dir / "batch");
    const TRun pack = RunCommand(BuildPackCommand(Archiver(), 460800, (dir / "batch").string(), "attach.7z",
                                                  {}, {(dir / "nope").string()}));
    EXPECT_NE(pack.status, 0);
    // More than one line shows that 7-Zip itself ran and reported the problem; an archiver that
    // could not be started gives a single line.
    EXPECT_GT(pack.lines.size(), 1u);
}

} // namespace
} // namespace vr
