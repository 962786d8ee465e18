#pragma once
// What every fault scenario needs: a program folder of its own (the built vostrel-cli beside a fresh
// store), the command run as a child that can be killed at any moment, a sound-store check, the copies
// of a batch's mails in a test mailbox, and the seeded choice of fault points with one figure line per
// scenario.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mailboxprobe.h"
#include "testsupport.h"

namespace vr::test {

// How many fault points a scenario tries: VOSTREL_FAULT_POINTS when set, else `small`.
int FaultPoints(int small);
// The seed of a scenario's random choices: VOSTREL_FAULT_SEED when set, else a fresh one. Printed, so
// that a failing run can be replayed with the same choices.
unsigned FaultSeed(const std::string& scenario);
// The figure line of a scenario, e.g. "FIGURE kill9-send 20/20 ok"; the figure script collects them.
void PrintFigure(const std::string& scenario, int good, int total, const std::string& extra = "");

// The program as a user installs it: vostrel-cli, db/vostrel.db and the working folders in `dir`.
class TProgramFolder {
public:
    explicit TProgramFolder(const std::filesystem::path& dir);
    const std::filesystem::path& Dir() const { return dir_; }
    // Shell words run before the command, e.g. a file size limit.
    std::string shellPrefix;
    // Runs `vostrel-cli <args>` with the extra environment settings (KEY=value words), waits for it.
    TRun Run(const std::string& args, const std::string& env = "") const;
    // Starts it with standard output and error in `log`; returns the process id.
    pid_t Start(const std::string& args, const std::filesystem::path& log, const std::string& env = "") const;
    // Waits for a started command; its exit status, or 128 + the signal that ended it.
    static int Wait(pid_t pid);
    // The store's problems, empty when it is sound: integrity, and every batch either complete with
    // its mails and files or without any mail in a queue.
    std::vector<std::string> StoreProblems() const;
    // Folder of every mail of a batch, by sequence.
    std::vector<int> MailFolders(std::int64_t batchId) const;
    // The ids of the batches of a type, in order.
    std::vector<std::int64_t> Batches(int batchType) const;

private:
    std::filesystem::path dir_;
};

// A small file system for a program folder: a tmpfs of `bytes` mounted at `dir` while the object
// lives. Mounted() is false where this process may not mount (the tests then limit the file size).
class TSmallDisk {
public:
    TSmallDisk(const std::filesystem::path& dir, std::int64_t bytes);
    ~TSmallDisk();
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;
    bool Mounted() const { return mounted_; }
    const std::filesystem::path& Dir() const { return dir_; }
    // Fills the disk with a file until only `freeBytes` are left; Free() removes it again.
    void LeaveFree(std::int64_t freeBytes);
    void Free();
    std::int64_t FreeBytes() const;

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// The copies of the program's mails in a test user's INBOX whose subject holds `token`, by the mail
// GUID of their VOSTRELID2 line; waits until at least `atLeast` mails are there. `attachments` gets
// the attachment bytes of the first copy of each.
std::map<std::string, int> MailboxCopies(int user, const std::string& token, std::size_t atLeast,
                                         std::map<std::string, std::string>* attachments = nullptr);

// Mail GUID -> the bytes of its attachment file in the outbox working folder, for a send batch.
std::map<std::string, std::string> OutboxAttachments(const TProgramFolder& program, std::int64_t batchId);

// True when a command's output says that the disk is full, in the system's or the store's words.
bool SaysDiskFull(const std::string& output);

// A word that no other run puts into a subject.
std::string Token(std::mt19937& random);

} // namespace vr::test
