#pragma once
// The jobs of the server mailbox: listing the folders, bringing one folder's cached message list up to
// date (and so recognising the program's own mails), and deleting a batch's mails on the server.
//
// A job runs on a worker thread with a client it borrows; everything it reports (log lines, refresh
// requests) and every store write it makes runs on the user-interface thread through the dispatcher.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/worker.h"
#include "mail/imapclient.h"
#include "mail/imapcommands.h"
#include "mail/mailheader.h"
#include "store/mailcache.h"

namespace vr {

class TStoreContext;
class TDbConnection;

class TImapJob {
public:
    using TLogHandler = std::function<void(const std::string& line)>;

    // `thread` is the dispatcher through which the job reports; `onLog` may be empty.
    TImapJob(TDispatcher& thread, const TStoreContext& app, TLogHandler onLog);
    virtual ~TImapJob();
    TImapJob(const TImapJob&) = delete;
    TImapJob& operator=(const TImapJob&) = delete;

    // The client for the next Execute (not owned) and the stop request of the thread that runs it; once
    // stop is requested the job's reports and store writes are dropped.
    void SetImap(TImapClient& client, std::stop_token stop = {});
    virtual void Execute() = 0;
    // Asks the job to end between items; a command in flight is never interrupted. Any thread.
    virtual void Cancel();
    bool Cancelled() const { return cancelled_.load(); }

    // Runs on the user-interface thread after Execute; the handler becomes the job's owner.
    std::function<void(std::unique_ptr<TImapJob> job)> OnDone;
    std::string LogText; // the last line given to Log

protected:
    void Log(const std::string& text);
    void LogLines(const TLines& lines);
    // Runs `task` on the user-interface thread and waits; false when a stop dropped it.
    bool RunOnUi(const std::function<void()>& task);
    // The same split in two: the job goes on while `task` runs, and collects it later.
    TUiTask LaterOnUi(std::function<void()> task);
    bool Collect(TUiTask& task);
    TDbConnection& Store() const;

    TImapClient* Imap = nullptr;
    const TStoreContext& App;

private:
    TDispatcher& thread_;
    TLogHandler onLog_;
    std::stop_token stop_;
    std::atomic<bool> cancelled_{false};
};

// A listed folder's server name with its folder type code.
struct TFolderName {
    std::string name;
    int type = 0;
};

// The folder type of a LIST or XLIST entry: the last of the flags Inbox, Trash, Sent, Spam/Junk,
// Drafts, AllMail/All that it carries, else Inbox for a folder named INBOX, else Normal.
int FolderTypeOf(const TListedFolder& folder);
// The order the folders are shown and numbered in, whatever order the server listed them in: INBOX
// first, then the special-use folders (trash, sent, drafts, spam, all mail), then the rest by name.
void SortFolders(std::vector<TFolderName>& folders);

class TGetFolders : public TImapJob {
public:
    using TImapJob::TImapJob;
    void Execute() override;

    std::vector<TFolderName> FolderNames;
    // One record per selectable folder (account fields empty: StoreFolders sets them).
    std::vector<TMailFolderCacheData> Folders;
    // The server answered the listing and every folder was asked: only then is the list the whole truth.
    bool Complete = false;
};

// Saves the folders of a listing for the account and, when the listing was complete, removes the
// account's cached folders (and their messages) that it no longer holds. Raises TDbError.
void StoreFolders(TDbConnection& db, const std::string& account, TGetFolders& job);

class TFolderList : public TImapJob {
public:
    TFolderList(TDispatcher& thread, const TStoreContext& app, TLogHandler onLog,
                TMailFolderCacheData folder);
    void Execute() override;

    // New rows are fetched up to this many at a time, with up to FetchDepth such commands in flight;
    // towards the end the chunks shrink, down to FetchTail.
    static constexpr std::size_t FetchChunk = 500;
    static constexpr std::size_t FetchDepth = 3;
    static constexpr std::size_t FetchTail = 50;
    // The size of the next chunk when `left` rows are still to be asked for.
    static std::size_t ChunkSize(std::size_t left);

    TMailFolderCacheData Folder;
    TLines UidList; // the UIDs the server returned
    std::uint32_t CurrentUid = 0;
    std::int64_t MessageSize = 0;
    TLines HeaderLines;
    TMailHeader Header;
    // Tells the owner that the cached list changed; runs on the user-interface thread; may be empty.
    std::function<void(TFolderList& job)> OnRefresh;

    int NewCount = 0;
    int DeletedCount = 0;
    // The whole list was read (select, search and every new header); false after a failure or Cancel.
    bool Listed = false;

    // Inserts the cache row of CurrentUid from MessageSize, HeaderLines and Header, recognising the
    // program's own mail by its private header fields. User-interface thread. Raises TDbError.
    void SaveHeader();
    // Deletes the cached rows of the folder whose UID is not in UidList. User-interface thread.
    void Reconcile();

private:
    // Fetches and saves the headers of `fresh` (each with its place in the server's list); false when
    // not all of them were saved.
    // `noop` gets the tag of the NOOP sent behind the last FETCH ('' when none was sent).
    bool FetchNew(const std::vector<std::pair<std::size_t, std::uint32_t>>& fresh, std::string& noop);
    // The fetched rows of one chunk, each with its place in the server's list.
    using TFetchedRows = std::vector<std::pair<std::size_t, TFetchedHeader>>;
    // Saves them in one transaction and reports them. User-interface thread. Raises TDbError.
    void SaveChunk(const TFetchedRows& rows);
    void Refresh();

    bool stale_ = false; // the folder's row changed under the listing: nothing more is saved
};

// Deletes the mails of one batch in one folder: moved to the Trash, or removed for good in the Trash.
// Nothing is done on the strength of the cache alone: the folder must still have the UIDVALIDITY the
// UIDs were read under, and only the UIDs whose headers, fetched right before, name the batch are
// touched. Mails are expunged by UID; a server without UIDPLUS gets a plain EXPUNGE only while no
// other mail of the folder is flagged \Deleted.
class TDeleteFolderBatch : public TImapJob {
public:
    TDeleteFolderBatch(TDispatcher& thread, const TStoreContext& app, TLogHandler onLog,
                       TMailFolderCacheData folder, std::string uidSet, std::string batchGuid);
    void Execute() override;

    TMailFolderCacheData Folder; // as it was when UidSet was read from the cache
    std::string UidSet;          // the UIDs of the mails in that folder ("1,5,7:9")
    std::string BatchGuid;       // the sender's batch GUID the mails must carry
    bool Deleted = false;        // the server confirmed the removal
    TLines LeftAlone;            // UIDs of UidSet that were not the batch's and were not touched
    // Cached UIDs of the batch proved to name other mails: the folder's cached list was dropped, to be
    // read afresh by the next listing.
    bool ListForgotten = false;

private:
    // The UIDs of UidSet whose headers name the batch; false when the headers could not be read.
    bool strangers_ = false; // OwnUids met a UID holding a mail of no batch or another
    bool OwnUids(std::vector<std::uint32_t>& own);
    // Without UIDPLUS: true when no mail of the folder outside `own` is flagged \Deleted.
    bool NoOtherDeleted(const std::vector<std::uint32_t>& own);
    bool Send(const std::string& command);
};

} // namespace vr
