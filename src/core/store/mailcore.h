#pragma once
// Batch, mail and attachment records as the send queue, the fetch queue and the attachment saver load
// them, and the batch-level questions and updates those workers ask of the store. Rows are created
// elsewhere (mail preparation, and the server cache in store/mailcache.h).
#include <cstdint>
#include <string>
#include <vector>

#include "base/lanetally.h"
#include "base/tdatetime.h"

namespace vr {

class TDbConnection;
class TStoreContext;

// One batch row. Field names are the column names.
class TMailBatch {
public:
    std::int64_t id = 0;
    std::string batchguid;
    std::int64_t rbatchid = 0;
    std::string rbatchguid;
    std::int32_t batchtype = 0;
    std::int32_t packtype = 0;
    std::int32_t ziptype = 0;
    std::string sendfrom;
    std::string sendto;
    std::string subject;
    std::string body;
    std::int32_t prelen = 0;
    std::int32_t mactid = 0;
    std::string maccount;
    std::string mactuser;
    std::string mactpwd; // the plain password once loaded; the row holds a cipher text or a keyring reference
    std::int32_t servertype = 0;
    std::string dirnames;
    std::string filenames;
    std::int32_t dircount = 0;
    std::int32_t filecount = 0;
    std::int32_t mailcount = 0;
    std::int64_t srcsize = 0;
    std::int64_t attachsize = 0;
    std::int32_t volsize = 0;
    TDateTime batchtime = 0;
    TDateTime donetime = 0;
    TDateTime createtime = 0;
    std::int32_t encrypted = 0; // 1: the volumes are encrypted with an archive password kept nowhere

    // Why the password could not be recalled (the keyring lacks it or cannot be asked); '' otherwise.
    std::string passwordProblem;

    // Reads the row with this id and recalls the password (store/batchpassword.h). False when no
    // row, or more than one, came back.
    bool Load(const TStoreContext& app, std::int64_t batchId);
    // The row alone, mactpwd as stored; RecallPassword then turns it into the password, once.
    bool ReadRow(TDbConnection& db, std::int64_t batchId);
    void RecallPassword(const TStoreContext& app);
};

// One attachment row of an outgoing mail.
class TMailAttach {
public:
    std::int64_t id = 0;
    std::string attachguid;
    std::int32_t ziptype = 0;
    std::int32_t attachseq = 0;
    std::string filename; // full path
    std::int64_t filesize = 0;
    std::int32_t fileage = 0;
    TDateTime filetime = 0; // the file's date; beyond the packed stamp's range its true date
};

// One mail row with its batch and its attachments. Members are declared so that they are destroyed
// as the mail owns them: attachments first, then the batch, then the recipient list.
class TMailMess {
public:
    std::vector<std::string> tolist; // one recipient per stored line
    TMailBatch batch;

    std::int64_t id = 0;
    std::int32_t folderid = 0;
    std::int32_t folderidpre = 0; // 0 when the mail never moved
    std::int64_t batchid = 0;
    std::string batchguid;
    std::int32_t batchtype = 0;
    std::string mailguid;
    std::int32_t mailseq = 0;
    std::string sendfrom;
    std::string sendto;
    std::string subject;
    std::string body;
    std::int32_t prelen = 0;
    std::int64_t rbatchid = 0;
    std::string rbatchguid;
    std::int64_t messsize = 0;
    TDateTime messdate = 0;
    std::string msgid;
    std::string foldernameutf8;
    std::string foldernameselect;
    std::int64_t uidvalidity = 0; // unsigned 32-bit on the wire; -1 when the server gave none
    std::uint32_t uid = 0;
    std::string uidl;
    std::string filenames;
    std::int32_t attachcount = 0;
    std::int64_t attachsize = 0;
    std::string messfilename;
    std::int64_t messfilesize = 0;
    TDateTime donetime = 0;
    TDateTime createtime = 0;

    std::vector<TMailAttach> attachments;

    // Reads the mail row with this id, its batch and its attachment rows (in the order returned). False
    // when no row, or more than one, came back; the record keeps what was read before.
    bool Load(const TStoreContext& app, std::int64_t mailId);
    // Loads the mail with the highest sequence of the batch; false when the batch has no mail.
    bool LoadLastOfBatch(const TStoreContext& app, std::int64_t batchId, const std::string& batchGuid);
    // The recipient list as stored: one item per line.
    std::string ToListText() const;
    // The mail information text of the private header, from this mail and its batch.
    std::string BuildInfoText() const;
    // Reads a mail information text into this mail and its batch (batch id, pack and zip type, mail
    // count, sequence, prefix length, sizes). False when the text is unreadable; values read before the
    // failure stay.
    bool ParseInfoText(const std::string& text);

private:
    // `batchRead` tells whether the batch row was read, its password still as stored.
    bool LoadRows(TDbConnection& db, std::int64_t mailId, bool& batchRead);
};

// Adds the batch table's later column (encrypted) and the index of sent times to a store made before
// them; stores of other programs read the tables as before.
void AddLaterColumns(TDbConnection& db);

// Splits stored recipient text into its lines (LF or CR LF), dropping empty lines.
std::vector<std::string> SplitToList(const std::string& text);

// True when the batch has mailcount > 0 mails and exactly that many are in the sent folder (11).
bool BatchAllSent(TDbConnection& db, std::int64_t batchId);
// True when the batch has mailcount > 0 mails and exactly that many are in the downloaded folder (31).
bool BatchAllDownloaded(TDbConnection& db, std::int64_t batchId);
// How many of the batch's mails (its mailcount) are not in the downloaded folder (31); 0 when the batch
// is not found.
std::int32_t BatchMailsNotDownloaded(TDbConnection& db, std::int64_t batchId);
// The mails of the batch still in its queue folder (10 for a send batch, 30 for a receive batch), each
// with its attachment bytes: what a run still has to carry of it. Empty when the batch is not found.
std::vector<TItemBytes> BatchMailsLeft(TDbConnection& db, std::int64_t batchId, const std::string& batchGuid);
// The working folder of the batch: the outbox folder (send) or the inbox folder (receive) followed by
// the batch id and a separator. False when the batch is not found or has another type.
bool BatchFolder(const TStoreContext& app, std::int64_t batchId, const std::string& batchGuid,
                 std::string& path);
// Called by the queues' record step after each mail: once every mail of the batch is sent (a send
// batch) or downloaded (a receive batch) and none waits in a queue, its password is blanked in the row
// and, unless another waiting batch refers to the same secret, removed from the keyring
// (store/batchpassword.h). Any other batch is left as it is. Store failures are traced, never raised:
// the mail's record has been made already.
void ReleaseDoneBatchPassword(const TStoreContext& app, std::int64_t batchId);
// The same for every finished batch that still holds a password, in one transaction; the queues call it
// when they start.
void ReleaseDonePasswords(const TStoreContext& app);
// Sets the batch's done time; false when there is no such row or the store refused.
bool SetBatchDoneTime(TDbConnection& db, std::int64_t batchId, TDateTime doneTime);
// Keeps a new body on the batch; false when the stored body already equals it (nothing written), the
// batch is missing or the store refused.
bool SetBatchBody(TDbConnection& db, std::int64_t batchId, const std::string& body);
// The most recent (by batch time) receive batch with mails in the inbox folders that is not finished
// and still misses mails here (one whose other mails are in the trash waits for nothing).
bool FindUnfinishedReceiveBatch(TDbConnection& db, std::int64_t& batchId, std::string& batchGuid);
// True when a mail with this GUID is queued for download (30) or downloaded (31).
bool MailAlreadyQueued(TDbConnection& db, const std::string& mailGuid);

// One send queue and one fetch queue run per program folder, each holding the lock of its file
// (base/queuelock.h) for its whole run. A queue claims a mail (a row of mailclaim) in the same
// transaction that picks it, and the claim goes in the transaction that records the mail, or when the
// attempt ends otherwise. A queue that finds claims of its kind from another run drops them: it holds
// the lock, so that run is dead. Folder moves refuse a batch with a claim whose queue still runs.
enum class TQueueKind { Send, Fetch };

// The queue's lock file: <outbox>/send.lock or <inbox>/fetch.lock.
std::string QueueLockPath(const TStoreContext& app, TQueueKind queue);
// The owner name of a new queue run, unique among the runs of every process.
std::string NewClaimOwner(TQueueKind queue);
// Drops the claims of this kind of queue that other runs left.
void DropLeftOverClaims(TDbConnection& db, TQueueKind queue, const std::string& owner);
// In one write transaction, the first mail id `candidates` selects (a column "id", in queue order,
// excluding claimed mails with ClaimFreeMail) is claimed for `owner`; 0 when it selects none.
// Raises TDbError when the store refuses.
std::int64_t ClaimFirstMail(TDbConnection& db, const std::string& candidates, const std::string& owner);
// The condition that leaves out claimed mails, after a mail id column: "t1.id" + ClaimFreeMail.
inline constexpr const char* ClaimFreeMail = " not in (select mailid from mailclaim)";
// Gives the claim back; also the statement a record step runs inside its transaction.
void ReleaseClaim(TDbConnection& db, std::int64_t mailId, const std::string& owner);
// True when a running queue has claimed a mail of the batch. Raises TDbError.
bool BatchInUse(const TStoreContext& app, TDbConnection& db, std::int64_t batchId);

} // namespace vr
