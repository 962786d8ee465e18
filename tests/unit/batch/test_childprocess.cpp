/*
 * Starts real programs and checks what a child receives and what it hands back: descriptors,
 * session, standard input, output and exit status. A test starts the child, reads its output where
 * that matters, and calls WaitForEnd before it looks at ExitStatus. The scripts rely on sh, cat,
 * sleep and a Linux /proc.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "batch/zunprocesstalk.h"

namespace vr {
namespace {

// The first read comes before the AtEnd test, so the result has at least one entry and
// lines.back() is valid even for a silent child.
std::vector<std::string> AllLines(TProcessLineTalk& talk) {
    std::vector<std::string> lines;
    do {
        lines.push_back(talk.ReadLine());
    } while (!talk.Reader().AtEnd());
    return lines;
}

TEST(ChildProcess, ChildGetsOnlyItsThreeDescriptorsAndNoTerminal) {
    // A descriptor opened here without close-on-exec must still not reach the child.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    TProcessLineTalk talk;
    std::string error;
    // $$ is the shell's own pid, so ls shows the shell's descriptors, not its own; field 6 of stat
    // is the session id. The cat returns only if standard input ends, otherwise stdin-done is
    // never printed.
    ASSERT_TRUE(talk.Execute({"sh", "-c",
                              "ls /proc/$$/fd | sed 's/^/fd /'; "
                              "echo pid $$; echo sid $(cut -d' ' -f6 /proc/$$/stat); "
                              "cat; echo stdin-done"},
                             &error))
        << error;
    const std::vector<std::string> lines = AllLines(talk);
    talk.WaitForEnd();
    close(leaky);

    std::set<std::string> fds;
    std::string pid, sid;
    for (const std::string& l : lines) {
        if (l.rfind("fd ", 0) == 0)
            fds.insert(l.substr(3));
        else if (l.rfind("pid ", 0) == 0)
            pid = l.substr(4);
        else if (l.rfind("sid ", 0) == 0)
            sid = l.substr(4);
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(sid, pid) << "the child leads a session of its own";
    EXPECT_EQ(lines.back(), "stdin-done") << "standard input is at its end at once";
    EXPECT_EQ(talk.ExitStatus(), 0);
}

TEST(ChildProcess, ASharedDescriptorKeepsItsLockUntilTheChildEnds) {
    char path[] = "/tmp/vostrel-sharedlock-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    TProcessLineTalk talk;
    // A flock belongs to the open file description, which the child shares through its copy, so
    // closing ours does not release it.
    talk.ShareDescriptor(fd);
    std::string error;
    ASSERT_TRUE(talk.Execute({"sleep", "30"}, &error)) << error;
    close(fd); // our copy is gone; the child's still holds the lock
    // Opening the path again makes a separate description, whose lock request conflicts even
    // within the same process.
    const int other = open(path, O_RDWR);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    talk.Kill();
    // The lock goes when the child's copy is closed, so the wait must come before the second
    // attempt.
    talk.WaitForEnd();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    unlink(path);
}

TEST(ChildProcess, ExitStatusAndSignals) {
    struct Case {
        const char* script;
        int status;
    };
    // Death by a signal is reported the shell's way, as 128 plus the signal number: 128 + 9 = 137.
    for (const Case& c :
         {Case{"exit 0", 0}, Case{"exit 2", 2}, Case{"exit 255", 255}, Case{"kill -9 $$", 137}}) {
        TProcessLineTalk talk;
        std::string error;
        ASSERT_TRUE(talk.Execute({"sh", "-c", c.script}, &error)) << error;
        AllLines(talk);
        EXPECT_FALSE(talk.WaitForEnd());
        EXPECT_FALSE(talk.Running());
        EXPECT_EQ(talk.ExitStatus(), c.status) << c.script;
    }
}

TEST(ChildProcess, AProgramThatIsMissingOrNotExecutableIsNotStarted) {
    // The cases are a missing path, a name not found in the search path, a file that exists but is
    // not executable, and an empty command.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/nonexistent/bin/7za"},
                                                 {"vostrel-no-such-program"},
                                                 {"/etc/hostname"},
                                                 {}}) {
        TProcessLineTalk talk;
        std::string error;
        EXPECT_FALSE(talk.Execute(args, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(talk.Running());
    }
}

TEST(ChildProcess, OutputOfAChildThatLeftADescendantBehindStillEnds) {
    // The descendant keeps the pipe open for a long time; the child's end is what counts.
    TProcessLineTalk talk;
    std::string error;
    ASSERT_TRUE(talk.Execute({"sh", "-c", "sleep 30 & echo bye"}, &error)) << error;
    EXPECT_EQ(AllLines(talk), std::vector<std::string>{"bye"});
    talk.WaitForEnd();
    EXPECT_EQ(talk.ExitStatus(), 0);
    // The child led its own session and thus its own process group; the negative pid addresses
    // that group, which still holds the sleep.
    kill(-talk.Pid(), SIGKILL); // leaves no sleeper behind after the test
}

TEST(ChildProcess, InputReachesTheChildsStandardInputAndEnds) {
    TChildProcess child;
    child.SetInput("first line\nsecond\n");
    ASSERT_TRUE(child.Start({"cat"}, nullptr));
    std::string out;
    char buf[64];
    // Read returns 0 at the end of the output, which ends the loop.
    for (std::size_t n; (n = child.Output().Read(buf, sizeof buf)) > 0;)
        out.append(buf, n);
    EXPECT_FALSE(child.WaitForEnd());
    EXPECT_EQ(child.ExitStatus(), 0);
    EXPECT_EQ(out, "first line\nsecond\n");

    TChildProcess tooMuch;
    // One byte above the limit must make Start fail with a message, not cut the input short.
    tooMuch.SetInput(std::string(TChildProcess::kMaxInput + 1, 'x'));
    std::string error;
    EXPECT_FALSE(tooMuch.Start({"cat"}, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace vr
