#include "faultharness.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mail/imapclient.h"
#include "mail/mailparts.h"
#include "mail/mimemessage.h"
#include "mailboxprobe.h"
#include "store/dbaccess.h"

namespace fs = std::filesystem;

namespace vr::test {

int FaultPoints(int small) {
    const char* v = std::getenv("VOSTREL_FAULT_POINTS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : small;
}

unsigned FaultSeed(const std::string& scenario) {
    const char* v = std::getenv("VOSTREL_FAULT_SEED");
    const unsigned seed =
        v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : std::random_device{}();
    std::printf("%s: seed %u (replay with VOSTREL_FAULT_SEED=%u)\n", scenario.c_str(), seed, seed);
    std::fflush(stdout);
    return seed;
}

void PrintFigure(const std::string& scenario, int good, int total, const std::string& extra) {
    std::printf("FIGURE %s %d/%d %s%s%s\n", scenario.c_str(), good, total, good == total ? "ok" : "FAILED",
                extra.empty() ? "" : "  ", extra.c_str());
    std::fflush(stdout);
}

bool SaysDiskFull(const std::string& output) {
    return output.find("No space left on device") != std::string::npos ||
           output.find("disk is full") != std::string::npos;
}

std::string Token(std::mt19937& random) {
    std::string token = "f";
    token += std::to_string(std::random_device{}());
    token += "x";
    token += std::to_string(random());
    return token;
}

namespace {

// The servers' settings as environment words, so the command takes the local endpoints.
std::string ServerEnvWords() {
    std::string words;
    for (const auto& [key, value] : ServerSettings())
        if (key.rfind("VOSTREL_", 0) == 0 && key.find("TEST") == std::string::npos)
            words += key + "='" + value + "' ";
    return words;
}

std::string Quoted(const fs::path& p) {
    std::string quoted = "'";
    quoted += p.string();
    quoted += "'";
    return quoted;
}

} // namespace

TProgramFolder::TProgramFolder(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "working" / "outbox");
    fs::create_directories(dir_ / "working" / "inbox");
    fs::copy_file(ProgramHome() / "vostrel-cli", dir_ / "vostrel-cli", fs::copy_options::overwrite_existing);
    MakeStoreFile(dir_ / "db" / "vostrel.db");
}

TRun TProgramFolder::Run(const std::string& args, const std::string& env) const {
    return RunCommand("cd " + Quoted(dir_) + " && " + shellPrefix + " env " + ServerEnvWords() + env +
                      " ./vostrel-cli " + args + " </dev/null 2>&1");
}

pid_t TProgramFolder::Start(const std::string& args, const fs::path& log, const std::string& env) const {
    const std::string cmd = "cd " + Quoted(dir_) + " && " + shellPrefix + " exec env " + ServerEnvWords() +
                            env + " ./vostrel-cli " + args + " </dev/null >" + Quoted(log) + " 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int TProgramFolder::Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> TProgramFolder::StoreProblems() const {
    std::vector<std::string> problems;
    TDbConnection db((dir_ / "db" / "vostrel.db").string());
    auto check = db.Select("PRAGMA integrity_check");
    if (!check || check->Empty() || ToText(check->rows[0][0]) != "ok")
        problems.push_back("integrity check: " +
                           (check && !check->Empty() ? ToText(check->rows[0][0]) : "failed"));
    auto batches = db.Select("select id, batchtype, mailcount, donetime from mailbatch");
    if (!batches)
        return {"cannot read the batches: " + db.LastError()};
    for (std::size_t b = 0; b < batches->Size(); ++b) {
        const std::int64_t id = batches->AsInt64(b, "id");
        const bool sending = batches->AsInt(b, "batchtype") == 101;
        const int count = batches->AsInt(b, "mailcount");
        const bool done = batches->AsDateTime(b, "donetime") > 0;
        const std::string name = "batch " + std::to_string(id) + ": ";
        auto mails = db.Select(
            "select id, folderid, messfilename, messfilesize from mailmess where batchid = ?", {id});
        if (!mails)
            return {"cannot read the mails: " + db.LastError()};
        if (count == 0 && !mails->Empty() && sending)
            problems.push_back(name + "mails queued while the mail count is 0");
        if (count == 0)
            continue;
        if (sending && static_cast<int>(mails->Size()) != count)
            problems.push_back(name + std::to_string(mails->Size()) + " mails of " + std::to_string(count));
        int finished = 0;
        for (std::size_t m = 0; m < mails->Size(); ++m) {
            const int folder = mails->AsInt(m, "folderid");
            const std::int64_t mailId = mails->AsInt64(m, "id");
            const std::string mail = name + "mail " + std::to_string(mailId) + ": ";
            if (sending && folder != 10 && folder != 11)
                problems.push_back(mail + "in folder " + std::to_string(folder));
            if (!sending && folder != 30 && folder != 31)
                problems.push_back(mail + "in folder " + std::to_string(folder));
            finished += folder == (sending ? 11 : 31);
            if (sending && folder == 10) {
                auto files =
                    db.Select("select filename, filesize from mailattach where mailid = ?", {mailId});
                for (std::size_t f = 0; files && f < files->Size(); ++f) {
                    std::error_code ec;
                    const auto size = fs::file_size(files->AsText(f, "filename"), ec);
                    if (ec || static_cast<std::int64_t>(size) != files->AsInt64(f, "filesize"))
                        problems.push_back(mail + "attachment file missing or changed");
                }
            }
            if (!sending && folder == 31) {
                const fs::path file =
                    dir_ / "working" / "inbox" / std::to_string(id) / mails->AsText(m, "messfilename");
                std::error_code ec;
                const auto size = fs::file_size(file, ec);
                if (ec || static_cast<std::int64_t>(size) != mails->AsInt64(m, "messfilesize"))
                    problems.push_back(mail + "downloaded file missing or of another size");
            }
        }
        if (done && finished != count)
            problems.push_back(name + "done with " + std::to_string(finished) + " of " +
                               std::to_string(count));
    }
    return problems;
}

std::vector<int> TProgramFolder::MailFolders(std::int64_t batchId) const {
    TDbConnection db((dir_ / "db" / "vostrel.db").string());
    std::vector<int> folders;
    auto r = db.Select("select folderid from mailmess where batchid = ? order by mailseq", {batchId});
    for (std::size_t i = 0; r && i < r->Size(); ++i)
        folders.push_back(r->AsInt(i, "folderid"));
    return folders;
}

std::vector<std::int64_t> TProgramFolder::Batches(int batchType) const {
    TDbConnection db((dir_ / "db" / "vostrel.db").string());
    std::vector<std::int64_t> ids;
    auto r = db.Select("select id from mailbatch where batchtype = ? order by id", {std::int64_t{batchType}});
    for (std::size_t i = 0; r && i < r->Size(); ++i)
        ids.push_back(r->AsInt64(i, "id"));
    return ids;
}

TSmallDisk::TSmallDisk(const fs::path& dir, std::int64_t bytes) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ =
        ::mount("vostrel-faults", dir_.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
}

TSmallDisk::~TSmallDisk() {
    if (mounted_)
        ::umount2(dir_.c_str(), MNT_DETACH);
}

void TSmallDisk::LeaveFree(std::int64_t freeBytes) {
    Free();
    std::int64_t fill = FreeBytes() - freeBytes;
    // The program may write meanwhile and take some of the room we measured: the filler then gets
    // what is left and the disk is full all the same. Called from a proxy's thread too, so it never
    // throws.
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string chunk(64 * 1024, 'x');
    while (fill > 0) {
        const ssize_t n =
            ::write(fd, chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(fill, chunk.size())));
        if (n <= 0)
            break;
        fill -= n;
    }
    ::close(fd);
}

void TSmallDisk::Free() {
    std::error_code ec;
    fs::remove(dir_ / "filler", ec);
}

std::int64_t TSmallDisk::FreeBytes() const {
    struct statvfs s {};
    return ::statvfs(dir_.c_str(), &s) == 0
               ? static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize)
               : 0;
}

std::map<std::string, int> MailboxCopies(int user, const std::string& token, std::size_t atLeast,
                                         std::map<std::string, std::string>* attachments) {
    std::map<std::string, int> copies;
    TImapClient imap;
    if (!ConnectTestUser(imap, ServerSettings(), user) || !imap.SelectFolder("INBOX"))
        return copies;
    for (const std::int64_t number : WaitForSubject(imap, token, atLeast)) {
        TMimeMessage m;
        if (!imap.FetchMessage(number, m.Lines))
            continue;
        m.Parse();
        const std::string guid = m.Header.FindExtra("VOSTRELID2");
        if (copies[guid]++ == 0 && attachments && m.Root.SubParts.size() > 1) {
            std::string bytes, name;
            if (ExtractFilePart(*m.Root.SubParts[1], bytes, name))
                (*attachments)[guid] = std::move(bytes);
        }
    }
    imap.Logout();
    return copies;
}

std::map<std::string, std::string> OutboxAttachments(const TProgramFolder& program, std::int64_t batchId) {
    TDbConnection db((program.Dir() / "db" / "vostrel.db").string());
    std::map<std::string, std::string> files;
    auto r = db.Select("select mailguid, filename from mailattach where batchid = ?", {batchId});
    for (std::size_t i = 0; r && i < r->Size(); ++i)
        files[r->AsText(i, "mailguid")] = ReadFile(r->AsText(i, "filename"));
    return files;
}

} // namespace vr::test
