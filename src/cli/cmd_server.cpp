// vostrel-cli server: the server mailbox without a window. It lists and caches the account's folders,
// brings a folder's cached message list up to date, shows the program's batches found there, queues one
// for download or deletes it on the server, all through the same IMAP jobs as the window.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "base/worker.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "jsonwriter.h"
#include "mail/maildate.h"
#include "server/imapjobs.h"
#include "server/imapthread.h"
#include "server/srvmailbox.h"
#include "store/dbaccess.h"
#include "store/mailcache.h"

namespace vr::cli {

namespace {

// Log lines and errors go to standard error, so standard output carries just the listing and can
// be piped or parsed.
void PrintLog(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

// One login to the account, kept while the command runs its jobs.
class TServerSession {
public:
    // The credentials and the log handler are set before Start, so the thread has them from its
    // first step. Registering with the application's workers is what lets StopWorkers reach this
    // thread on Ctrl-C. ui_ is declared before thread_ because members are built in that order and
    // thread_ takes it.
    TServerSession(TVRAPP& app, const std::string& user, const std::string& password)
        : app_(app), ui_(LoopDispatcher(app)), thread_(ui_, app) {
        thread_.UserName = user;
        thread_.Password = password;
        thread_.Handlers.onLog = PrintLog;
        app_.Workers().Add(thread_);
        thread_.Start();
    }
    // Leaving the command's scope by return or by exception stops the thread before its members
    // are destroyed.
    ~TServerSession() { thread_.Stop(); }

    TDispatcher& Ui() { return ui_; }

    // Runs the job to its end; nothing when the login was refused, the server could not be reached or
    // the user interrupted.
    template <class TJob> std::unique_ptr<TJob> Run(std::unique_ptr<TJob> job) {
        // Ownership makes a round trip: the job moves into the thread's queue and OnDone moves it
        // back into this local. OnDone has to be set before AddJob, since `job` is empty after the
        // move.
        std::unique_ptr<TImapJob> back;
        job->OnDone = [&back](std::unique_ptr<TImapJob> finished) { back = std::move(finished); };
        thread_.AddJob(std::move(job));
        // Handles the loop's events here until one of the conditions holds. A single failed
        // attempt is enough to give up, so the command ends with an error and does not wait
        // through further connection attempts.
        ui_.RunUntil([&] {
            return back || thread_.LoginFailed() || thread_.FailedAttempts() > 0 || Interrupted() ||
                   !thread_.Running();
        });
        // Ctrl-C takes the path of closing the program: every worker is stopped and joined.
        if (Interrupted())
            app_.StopWorkers();
        // Tested before the reasons for failure: a job that came back is returned even when Ctrl-C
        // arrived meanwhile. Otherwise a refused login is named ahead of an interrupt, and
        // anything else is reported as an unreachable server.
        if (!back) {
            std::fprintf(stderr, "%s\n",
                         thread_.LoginFailed() ? "server: the login was refused"
                         : Interrupted()       ? "server: interrupted"
                                               : "server: cannot reach the IMAP server");
            return nullptr;
        }
        // The cast holds because jobs are run one at a time through this method, so the job handed
        // back is the one queued above. release() gives up the base pointer so that just one owner
        // remains.
        return std::unique_ptr<TJob>(static_cast<TJob*>(back.release()));
    }

    // Lists the folders and stores them in the cache.
    std::unique_ptr<TGetFolders> Folders() {
        // A null result means Run has already printed the reason, and the cache is left as it was.
        auto job = Run(std::make_unique<TGetFolders>(ui_, app_, PrintLog));
        if (job)
            StoreFolders(*app_.Connection(), thread_.UserName, *job);
        return job;
    }

    // The cached folder with this display name, listing the folders first when it is not cached.
    bool Folder(const std::string& name, TMailFolderCacheData& folder) {
        // Looks in the cache, lists the folders on the server if the name is missing, then looks
        // once more. A folder created since the last listing is therefore found, while a known
        // name costs no extra folder listing. `folder` may be relied on only after true.
        TDbConnection& db = *app_.Connection();
        if (FindCachedFolder(db, thread_.UserName, name, folder))
            return true;
        if (!Folders())
            return false;
        if (FindCachedFolder(db, thread_.UserName, name, folder))
            return true;
        std::fprintf(stderr, "server: no folder named %s (see: vostrel-cli server ... folders)\n",
                     name.c_str());
        return false;
    }

    // Brings the folder's cached list up to date; `folder` becomes the record the listing ended with
    // (a folder found made again on the server has a new UIDVALIDITY and GUID).
    bool List(TMailFolderCacheData& folder) {
        // Three outcomes: no job, where Run has printed why and `folder` stays unchanged; a job
        // that could not read the whole list, which updates `folder` but returns false; and a
        // whole list, which returns true.
        auto job = Run(std::make_unique<TFolderList>(ui_, app_, PrintLog, folder));
        if (job && !job->Listed)
            std::fprintf(stderr, "server: the list of %s could not be read whole\n",
                         folder.foldernameutf8.c_str());
        if (job)
            folder = job->Folder;
        return job && job->Listed;
    }

private:
    TVRAPP& app_;
    TLoopDispatcher& ui_;
    TImapThread thread_;
};

// The result points into `batches`, so the caller must keep that vector alive and unchanged while
// using it. Null means the guid was not found and the message is already printed.
const TServerBatch* FindBatch(const std::vector<TServerBatch>& batches, const std::string& guid) {
    for (const auto& b : batches)
        if (b.batchguid == guid)
            return &b;
    std::fprintf(stderr, "server: no batch %s in that folder\n", guid.c_str());
    return nullptr;
}

// An incomplete listing is still printed, and the exit status alone tells a script that folders
// may be missing.
int Folders(TServerSession& s) {
    auto job = s.Folders();
    if (!job)
        return ExitFailure;
    for (const auto& f : job->Folders)
        std::printf("%d %lld %s\n", f.foldertype, static_cast<long long>(f.uidvalidity),
                    f.foldernameutf8.c_str());
    return job->Complete ? 0 : ExitFailure;
}

// The rows come from the cache, read after s.List has refreshed it. folder.id is taken after that
// call too, because s.List may replace the whole record.
int List(TVRAPP& app, TServerSession& s, const std::string& name) {
    TMailFolderCacheData folder;
    if (!s.Folder(name, folder) || !s.List(folder))
        return ExitFailure;
    for (const auto& m : CachedMessages(*app.Connection(), folder.id))
        std::printf("%u %lld %s %d %s\n", m.uid, static_cast<long long>(m.messsize),
                    FormatStamp("yyyy-mm-dd hh:nn:ss", m.messdate).c_str(), m.messtype, m.subject.c_str());
    return 0;
}

int Batches(TVRAPP& app, TServerSession& s, const std::string& name, bool json) {
    TMailFolderCacheData folder;
    if (!s.Folder(name, folder) || !s.List(folder))
        return ExitFailure;
    // The JSON form gathers every batch into one array and prints it at the end, so a folder
    // without batches gives "[]". The text form prints a line for each, with "3/5 incomplete" for
    // a batch with present 3 and mailcount 5.
    if (json) {
        std::vector<std::string> batches;
        for (const auto& b : ServerBatches(*app.Connection(), folder.id))
            batches.push_back(TJsonObject()
                                  .Text("batchguid", b.batchguid)
                                  .Number("present", b.present)
                                  .Number("mailcount", b.mailcount)
                                  .Number("copies", b.copies)
                                  .Flag("complete", b.Complete())
                                  .Text("subject", b.subject)
                                  .Close());
        return PrintJson(JsonArray(batches)) ? 0 : ExitFailure;
    }
    for (const auto& b : ServerBatches(*app.Connection(), folder.id))
        std::printf("%s %d/%d %s %s\n", b.batchguid.c_str(), b.present, b.mailcount,
                    b.Complete() ? "complete" : "incomplete", b.subject.c_str());
    return 0;
}

int Queue(TVRAPP& app, TServerSession& s, const std::string& name, const std::string& guid,
          const std::string& user, const std::string& password) {
    TMailFolderCacheData folder;
    if (!s.Folder(name, folder) || !s.List(folder))
        return ExitFailure;
    TDbConnection& db = *app.Connection();
    // Kept in a named local because `batch` points into it and is used until the queueing and the
    // lookup are done.
    const auto batches = ServerBatches(db, folder.id);
    const TServerBatch* batch = FindBatch(batches, guid);
    if (!batch)
        return ExitFailure;
    std::string notice;
    // The count alone does not decide success, as 0 is also what a batch queued earlier gives. The
    // test is whether the local store holds the batch afterwards, looked up through the first of
    // its cached mails.
    const int count = QueueServerBatch(app, folder.id, guid, batch->batchid, user, password, &notice);
    if (!notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());
    std::vector<TCacheMailInfo> mails;
    LoadCachedBatchMails(db, folder.id, guid, batch->batchid, mails);
    std::int64_t localId = 0;
    std::string localGuid;
    if (mails.empty() || !FindLocalBatch(db, mails.front(), localId, localGuid)) {
        std::fprintf(stderr, "server: the batch could not be queued\n");
        return ExitFailure;
    }
    std::fprintf(stderr, "%d mails queued\n", count);
    if (count == 0)
        std::fprintf(stderr, "queued before: the mails still to fetch use this login\n");
    // The local id goes to standard output by itself, apart from the messages, so a script can
    // pick it up. It is the local store's number, not the guid given as argument.
    std::printf("batch %lld\n", static_cast<long long>(localId));
    return 0;
}

int Delete(TVRAPP& app, TServerSession& s, const std::string& name, const std::string& guid) {
    TMailFolderCacheData folder;
    if (!s.Folder(name, folder) || !s.List(folder))
        return ExitFailure;
    TDbConnection& db = *app.Connection();
    const auto batches = ServerBatches(db, folder.id);
    const TServerBatch* batch = FindBatch(batches, guid);
    if (!batch)
        return ExitFailure;
    // The UIDs are read from the cache that s.List has just refreshed, so the set matches the
    // folder as last seen on the server. The guid goes along with the set.
    auto job = s.Run(std::make_unique<TDeleteFolderBatch>(
        s.Ui(), app, PrintLog, folder, BatchUidSet(db, folder.id, batch->batchid, guid), guid));
    if (!job)
        return ExitFailure;
    // Listing the folder again drops the deleted mails from the cache.
    s.List(folder);
    if (!job->Deleted) {
        std::fprintf(stderr, "server: the batch was not deleted\n");
        return ExitFailure;
    }
    std::fprintf(stderr, "deleted %s\n", guid.c_str());
    return 0;
}

} // namespace

// Checks run from cheap to costly: arguments, then the store, then the password, and the session
// comes last because building it starts the connection thread.
int RunServer(TVRAPP& app, const TArgs& args) {
    const std::string user = args.Value("--user");
    const std::string envName = args.Value("--password-env");
    const std::string file = args.Value("--password-file");
    const std::vector<std::string>& rest = args.words;
    struct TForm {
        const char* name;
        std::size_t argc;
    };
    // The number of arguments after the command word. "queue" has 2, a folder and a batch guid, so
    // `rest` must hold 3 words; this check is what makes rest[1] and rest[2] below valid.
    static constexpr TForm Forms[] = {
        {"folders", 0}, {"list", 1}, {"batches", 1}, {"queue", 2}, {"delete", 2}};
    const TForm* form = nullptr;
    for (const auto& f : Forms)
        if (!rest.empty() && rest[0] == f.name)
            form = &f;
    if (user.empty())
        return BadUsage("server", "--user is missing");
    if (!envName.empty() && !file.empty())
        return BadUsage("server", "give either --password-env or --password-file");
    if (rest.empty())
        return BadUsage("server", "the command is missing");
    if (!form)
        return BadUsage("server", "unknown command " + rest[0]);
    if (rest.size() != form->argc + 1)
        return BadUsage("server", rest[0] + " takes " + std::to_string(form->argc) + " argument(s)");
    if (args.Has("--json") && rest[0] != "batches")
        return BadUsage("server", "--json is for batches");
    if (!OpenStore(app))
        return ExitFailure;
    std::string error;
    // A user signed in with OAuth 2.0 needs no password.
    TSignIn signIn;
    // An empty string and an empty optional differ here: a stored sign-in yields "" and passes the
    // check below, while a failed ReadPassword yields no value and ends the command with its
    // error.
    const auto password = FindSignIn(*app.Connection(), user, signIn) ? std::optional<std::string>("")
                                                                      : ReadPassword(envName, file, error);
    if (!password) {
        std::fprintf(stderr, "server: %s\n", error.c_str());
        return ExitFailure;
    }
    CatchInterrupt();
    // The session lives inside the try block, so when a database error is thrown its destructor
    // has stopped the thread before the message is printed.
    try {
        TServerSession session(app, user, *password);
        const std::string& command = rest[0];
        if (command == "folders")
            return Folders(session);
        if (command == "list")
            return List(app, session, rest[1]);
        if (command == "batches")
            return Batches(app, session, rest[1], args.Has("--json"));
        if (command == "queue")
            return Queue(app, session, rest[1], rest[2], user, *password);
        // Just "delete" can reach this point, since the table above has turned away unknown words.
        // A new entry in the table needs its own branch before this line, or it would delete.
        return Delete(app, session, rest[1], rest[2]);
    } catch (const TDbError& e) {
        std::fprintf(stderr, "server: %s\n", e.what());
        return ExitFailure;
    }
}

} // namespace vr::cli
