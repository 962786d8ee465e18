#include "batch/newbatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "base/tdatetime.h"
#include "base/textutil.h"
#include "batch/findnewfile.h"
#include "batch/foldersize.h"
#include "batch/packsources.h"
#include "batch/zunprocesstalk.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "mail/mimecoding.h"
#include "mail/smtpclient.h"
#include "signin/accountsignin.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/mailcache.h"
#include "store/newguid.h"
#include "store/sendrate.h"
#include "store/storecontext.h"

namespace vr {

std::size_t DefaultVolumeSizeIndex(TDbConnection& db) {
    const auto& sizes = OptionLists().volumeSizes;
    std::int32_t stored = -1;
    if (GetSettingInt(db, CfgVolumeSizeIndex, stored) && stored >= 0 &&
        static_cast<std::size_t>(stored) < sizes.size())
        return static_cast<std::size_t>(stored);
    const auto fallback = std::find_if(sizes.begin(), sizes.end(),
                                       [](const TOption& o) { return o.value == DefaultVolumeSize; });
    return static_cast<std::size_t>(fallback - sizes.begin());
}

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MaxSize32 = std::numeric_limits<std::int32_t>::max();

std::string Trim(std::string_view s) {
    return std::string(TrimBlanks(s));
}

bool IsLeadByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// Characters (UTF-8 code points) in `s`.
std::size_t CharCount(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), IsLeadByte));
}

// The first `maxChars` characters of `s`.
std::string CutChars(const std::string& s, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (IsLeadByte(s[i]) && chars++ == maxChars)
            return s.substr(0, i);
    }
    return s;
}

// Position from 1, in characters, of the first `c` in `s`; 0 when there is none.
std::size_t CharPos(std::string_view s, char c) {
    const std::size_t i = s.find(c);
    return i == std::string_view::npos ? 0 : CharCount(s.substr(0, i)) + 1;
}

std::string FileName(const std::string& path) {
    return fs::path(path).filename().string();
}

std::string AsciiLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TDbConnection& Store(const TStoreContext* store) {
    TDbConnection* db = store ? store->Connection() : nullptr;
    if (!db)
        throw TDbError("store is not open");
    return *db;
}

// Waits `ms`, ending early on a stop request.
void PauseFor(int ms, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
}

// Why a chosen file cannot be read: empty when it is a regular file (or a link to one) that this
// process may open for reading; "" with `missing` set when nothing is there. Opened without waiting,
// so that a named pipe among the chosen files cannot hang the check.
std::string UnreadableReason(const std::string& path, bool& missing) {
    missing = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        missing = errno == ENOENT;
        return std::generic_category().message(errno);
    }
    if (S_ISFIFO(st.st_mode))
        return "命名管道, 不是文件";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "设备, 不是文件";
    if (S_ISSOCK(st.st_mode))
        return "套接字, 不是文件";
    if (!S_ISREG(st.st_mode))
        return "不是文件";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::generic_category().message(errno);
    ::close(fd);
    return {};
}

// Why the receiving side could not write `name` as it is; empty when it can.
const char* NameFaultText(TFileNameFault fault) {
    switch (fault) {
    case TFileNameFault::None:
        return "";
    case TFileNameFault::NoName:
        return "没有文件名";
    case TFileNameFault::Separator:
        return "含有 \\";
    case TFileNameFault::Control:
        return "含有控制字符";
    case TFileNameFault::NotUtf8:
        return "不是有效的 UTF-8";
    case TFileNameFault::TooLong:
        return "长于 255 字节";
    }
    return "";
}

// `text` with its two %s replaced by `a` and `b`.
std::string Fill(std::string text, std::int64_t a, std::int64_t b) {
    text.replace(text.find("%s"), 2, std::to_string(a));
    text.replace(text.find("%s"), 2, std::to_string(b));
    return text;
}

// The batch folder must hold only what this preparation makes: a folder left under a reused batch id
// would otherwise lend its old volumes to the new batch.
void MakeEmptyFolder(const std::string& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

} // namespace

void FillFromWindow(const TNewBatchInput& input, TNewBatch& batch) {
    batch.recipientText = Trim(input.recipientText);
    batch.recipients = SplitRecipients(batch.recipientText);
    batch.subject = Trim(CutChars(input.subject, MaxSubjectChars));
    batch.body.clear();
    TextToLines(CutChars(input.body, MaxBodyChars), batch.body);
    batch.sender = Trim(input.userName) + Trim(input.domain);
    batch.password = Trim(input.password);
    batch.folders.clear();
    batch.files.clear();
    batch.sourceSize = 0;
    for (const TFileListRow& row : input.rows) {
        (row.kind == TFileListRow::Folder ? batch.folders : batch.files).push_back(row.path);
        batch.sourceSize += row.size;
    }
    batch.zipType = input.compression;
    batch.packMode = input.packMode;
    batch.volumeSize = input.volumeSize;
    batch.compressionLevel = input.compressionLevel;
    // Taken as typed: blanks may belong to an archive password.
    batch.archivePassword = input.archivePassword;
    batch.parity = input.parity;
}

namespace {

// Modes 2 and 3 send the chosen files (folders are not used) under their own names, which the receiving
// side writes as they are: a name it could not write would lose the file there, and a mail holds at most
// MaxFilesPerMail files. Empty when the files may be sent, else the message to log.
std::string SendableFilesProblem(int packMode, const std::vector<std::string>& files) {
    if (packMode == PackSevenZipVolumes)
        return {}; // the names travel inside the archive
    if (files.empty())
        return rs_files_only;
    const auto count = static_cast<std::int64_t>(files.size());
    if (packMode == PackAllFilesOneMail && count > MaxFilesPerMail)
        return Fill(rs_too_many_files, MaxFilesPerMail, count);
    for (const std::string& path : files)
        if (const TFileNameFault fault = FileNameFault(FileName(path)); fault != TFileNameFault::None)
            // The path is shown as one line, whatever it holds.
            return std::string(rs_name_not_sendable) + Sep + LogLineText(path) + " (" + NameFaultText(fault) +
                   ")";
    return {};
}

} // namespace

bool CheckInput(const TNewBatchInput& input, std::string& message) {
    TNewBatch scratch;
    FillFromWindow(input, scratch);
    if (scratch.recipientText.empty() || scratch.recipients.empty()) {
        message = rs_enter_recipient;
        return false;
    }
    for (const std::string& entry : scratch.recipients) {
        if (CharPos(entry, '@') < 2 || CharPos(entry, '.') < 4) {
            message = std::string(rs_recipient_wrong) + LogSep + LogLineText(entry);
            return false;
        }
    }
    if (scratch.subject.empty())
        message = rs_enter_subject;
    else if (input.rows.empty())
        message = rs_choose_files;
    else if (Trim(input.userName).empty())
        message = rs_enter_sender;
    else if (scratch.password.empty() && !input.signedIn)
        message = rs_enter_password;
    else if (!input.archivePassword.empty() && input.packMode != PackSevenZipVolumes)
        message = rs_encrypt_volumes_only;
    // The archiver reads the password as one line of its input.
    else if (input.archivePassword.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        message = rs_archive_password_bad;
    else
        message = SendableFilesProblem(input.packMode, scratch.files);
    return message.empty();
}

bool VerifySender(const TMailEndpoints& endpoints, const std::string& sender, const std::string& password,
                  std::string& error, const TProgressHandler& log, std::stop_token stop,
                  std::int64_t* serverLimit, const TStoreContext* signIns) {
    TSmtpClient client;
    auto onStatus = [&](TBlockSocket&, TSocketEvent reason, const std::string& value) {
        if (reason == TSocketEvent::ResolvingEnd)
            log(std::string(rs_resolved) + " " + value);
        else if (reason == TSocketEvent::Error)
            log(std::string(rs_socket_error) + " " + value);
    };
    auto onConnected = [&](TBlockSocket& socket) {
        log(std::string(rs_connected) + LogSep + endpoints.smtpHost + "(" + socket.PeerAddress() + ")");
    };
    // A stop ends any wait of the login within one heartbeat.
    auto onHeartbeat = [&](TBlockSocket& socket) {
        if (stop.stop_requested())
            socket.StopFlag = true;
    };
    const auto connect = [&](std::string& why) {
        return ConnectSmtp(client, endpoints, sender, password, onStatus, onConnected, nullptr, onHeartbeat,
                           why);
    };
    if (!(signIns ? ConnectWithSignIn(*signIns, client, sender, connect, error) : connect(error)))
        return false;
    if (serverLimit)
        *serverLimit = SmtpMessageLimit(client.ESMTPSize ? client.MaxSize : 0, ProviderLimits(endpoints));
    client.Quit();
    return true;
}

std::vector<std::string> VerifyFailureLines(const std::string& error) {
    return {rs_verify_failed, std::string(rs_verify_hint) + "\n" + std::string(76, '-') + "\n" + error};
}

std::int64_t EntrySize(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return CountFolder(path).bytes;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

bool TNewBatch::Run(const TProgressHandler& progress, std::stop_token stop,
                    const std::function<void()>& beep) {
    Store(store); // raises before anything is done when there is no open store
    batchGuid = NewGuid();
    zipType = packMode == PackSevenZipVolumes ? ZipSevenZip : ZipNone;
    attachSize = 0;
    mailCount = 0;
    parityCount = 0;
    batchId = 0;
    volumes.clear();
    // "自动" that no check step resolved: the size it takes when the server announces no limit.
    if (volumeSize == VolumeSizeAuto)
        volumeSize = FallbackVolumeSize;
    if (!CheckSources(progress, stop))
        return false;
    {
        // The row and its lock show together: a cleanup, which looks in a write transaction of its
        // own, never finds the row of a running preparation unlocked.
        TDbTransaction transaction(Store(store));
        const std::int64_t id = InsertBatchRow();
        fs::create_directories(store->OutboxFolder());
        const std::string lockPath = PreparationLockPath(store->OutboxFolder(), id);
        // Only a holder that is letting go of a freed id's lock can be met here; never wait for long
        // with the store's write lock held.
        if (!preparationLock.Take(lockPath, std::chrono::seconds(5)))
            throw std::system_error(errno, std::generic_category(), "cannot lock " + lockPath);
        transaction.Commit();
        batchId = id;
    }
    if (!passwordNotice.empty())
        progress(passwordNotice);
    batchFolder = store->OutboxFolder() + std::to_string(batchId);
    MakeEmptyFolder(batchFolder);
    std::vector<TMailPlan> mails;
    const bool made = packMode == PackSevenZipVolumes ? PackVolumes(progress, stop, mails)
                                                      : CopyFiles(progress, stop, mails);
    if (!made || stop.stop_requested() || !WriteMails(mails, progress, stop))
        return false;
    if (packMode == PackSevenZipVolumes) {
        for (int s = 1; s <= mailCount; ++s)
            progress(std::string(rs_prepare_mail) + LogSep + MakeSubjectPrefix(s, mailCount) + subject);
        if (beep) {
            beep();
            PauseFor(PauseAfterArchiverMs, stop);
            beep();
        }
    }
    return true;
}

// Every source the mode uses must be there and readable before anything is written, so that a
// missing one cannot leave a batch that the receiving side can never complete.
bool TNewBatch::CheckSources(const TProgressHandler& progress, std::stop_token stop) {
    auto refuse = [&](const char* why, const std::string& path) {
        progress(std::string(why) + Sep + path);
        return false;
    };
    // A missing path is named as such; any other that cannot be read with its true reason.
    auto unreadable = [&](const std::string& path, bool missing, const std::string& reason) {
        return missing ? refuse(rs_file_not_found, path) : refuse(rs_cannot_read, path + " (" + reason + ")");
    };
    sourceLinks = false;
    if (packMode == PackSevenZipVolumes) {
        // The archiver would store a chosen link itself, not what it points to.
        for (const auto* list : {&folders, &files})
            for (const std::string& path : *list)
                if (std::error_code ec; fs::is_symlink(path, ec))
                    return refuse(rs_cannot_send_link, path + " (" + rs_chosen_link + ")");
        for (const std::string& folder : folders) {
            std::error_code ec;
            fs::directory_iterator it(folder, ec);
            if (ec)
                return unreadable(folder, ec == std::errc::no_such_file_or_directory, ec.message());
            // Every entry inside, before the archiver meets it: it would pack a named pipe as an empty
            // file, pass an unreadable file with a warning at the end, and store links that the
            // receiving side cannot restore.
            bool links = false;
            const auto fault = FolderPackFault(folder, links, stop);
            if (stop.stop_requested())
                return false;
            if (fault)
                return refuse(fault->kind == TPackFault::Link ? rs_cannot_send_link : rs_cannot_read,
                              fault->path + " (" + fault->reason + "), " + rs_no_batch_made);
            sourceLinks = sourceLinks || links;
        }
    }
    if (const std::string problem = SendableFilesProblem(packMode, files); !problem.empty()) {
        progress(problem);
        return false;
    }
    std::set<std::string> names;
    std::int64_t total = 0;
    for (const std::string& file : files) {
        std::error_code ec;
        bool missing = false;
        if (const std::string reason = UnreadableReason(file, missing); !reason.empty())
            return unreadable(file, missing, reason);
        if (packMode == PackSevenZipVolumes)
            continue;
        // Sizes travel as 32-bit numbers in the rows and the information texts.
        const auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
        total += size;
        if (ec || size > MaxSize32 || (packMode == PackAllFilesOneMail && total > MaxSize32))
            return refuse(rs_file_too_big, file);
        // Copies lie side by side in the batch folder: a second file of the same name would replace
        // the first one, which would then never be sent.
        if (!names.insert(FileName(file)).second)
            return refuse(rs_same_file_name, file);
    }
    return true;
}

// The level the archiver packs with; 自动 decides here, from samples of the files and the send queue's
// recent rate, and says why in one line.
int TNewBatch::ChooseLevel(const TProgressHandler& progress, std::stop_token stop) {
    if (compressionLevel != CompressionAuto) {
        progress(std::string(rs_compression) + Sep + CompressionCaption(compressionLevel));
        return compressionLevel;
    }
    const TCompressionChoice choice =
        ChooseCompression(folders, files, RecentSendRate(Store(store)), std::move(stop));
    progress(choice.LogLine());
    return choice.level;
}

bool TNewBatch::PackVolumes(const TProgressHandler& progress, std::stop_token stop,
                            std::vector<TMailPlan>& mails) {
    const int level = ChooseLevel(progress, stop);
    if (stop.stop_requested())
        return false;
    TArchiverCommand command =
        BuildPackCommand(FindArchiver(store->ArchiverPath()), volumeSize, batchFolder, archiveName, folders,
                         files, archivePassword, level, sourceLinks);
    // An archiver that outlives a killed preparation still writes into the batch folder: it holds the
    // batch's lock as well, so that no cleanup removes the folder under it.
    command.sharedFd = preparationLock.Descriptor();
    // The watcher and the archiver's reader report from two threads; one line at a time, in order.
    std::mutex lineMutex;
    const TProgressHandler line = [&](const std::string& text) {
        std::lock_guard lock(lineMutex);
        progress(text);
    };
    line(command.text);
    TStopFlag stopFlag{false};
    std::stop_callback onStop(stop, [&] { stopFlag = true; });
    TFindNewFileThread watcher(batchFolder, archiveName, line);
    watcher.Start();
    const int status = RunArchiver(command, line, &stopFlag);
    watcher.Stop();
    line(ArchiverExitLine(status));
    if (stop.stop_requested())
        return false;
    if (status != 0) {
        // The archiver's warnings name what it could not read; the batch goes with its volumes.
        line(std::string(rs_pack_failed) + ", " + rs_no_batch_made);
        return false;
    }
    CollectVolumes();
    mailCount = static_cast<int>(volumes.size());
    for (const std::string& volume : volumes)
        mails.push_back({FileName(volume), {volume}});
    return true;
}

bool TNewBatch::CopyFiles(const TProgressHandler& progress, std::stop_token stop,
                          std::vector<TMailPlan>& mails) {
    std::vector<std::string> copies;
    for (const std::string& file : files) {
        if (stop.stop_requested())
            return false;
        const std::string target = batchFolder + "/" + FileName(file);
        // copy_file streams (in the kernel where it can); the copy keeps the source's date stamp.
        std::error_code ec;
        fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            const auto stamp = fs::last_write_time(file, ec);
            if (!ec)
                fs::last_write_time(target, stamp, ec);
        }
        if (ec) {
            progress(std::string(rs_copy_failed) + LogSep + file + Sep + ec.message());
            return false;
        }
        copies.push_back(target);
    }
    if (packMode == PackOneMailPerFile) {
        mailCount = static_cast<int>(copies.size());
        for (const std::string& copy : copies)
            mails.push_back({FileName(copy), {copy}});
        return true;
    }
    TMailPlan all;
    for (const std::string& copy : copies)
        all.fileNames += (all.fileNames.empty() ? "" : "\r\n") + FileName(copy);
    all.attachments = copies;
    mailCount = 1;
    mails.push_back(std::move(all));
    return true;
}

// The mails, their attachments and the batch's totals become visible together, so a running send
// queue never takes a mail of this batch while its mail count is still 0.
// Parity mails are part of the same unit: a data mail is never sent before the parity that covers it
// is queued behind it.
bool TNewBatch::WriteMails(const std::vector<TMailPlan>& mails, const TProgressHandler& progress,
                           std::stop_token stop) {
    // The GUIDs come first: the parity mails name every data mail and attachment of their stripe.
    std::vector<TDataShardPlan> shards;
    for (const TMailPlan& mail : mails) {
        TDataShardPlan shard{NewGuid(), mail.attachments, {}, {}};
        for (const std::string& path : mail.attachments) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                throw fs::filesystem_error("cannot read the attachment file", path,
                                           std::error_code(errno, std::generic_category()));
            shard.attachGuids.push_back(NewGuid());
            shard.fileAges.push_back(PackedFileDate(st.st_mtime));
        }
        shards.push_back(std::move(shard));
    }
    const TParityResult parityMails = MakeParity(shards, parity, batchGuid, batchFolder, NewGuid, stop);
    if (stop.stop_requested())
        return false;
    parityCount = static_cast<int>(parityMails.mails.size());
    if (parityCount > 0)
        progress(std::string(rs_parity_made) + LogSep + std::to_string(parityCount) + " (" +
                 ParityChoiceText(parity) + "), " + std::to_string(parityMails.bytes) + " 字节, " +
                 std::to_string(static_cast<int>(parityMails.seconds * 1000)) + " ms");
    TDbTransaction transaction(Store(store));
    int sequence = 0;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        const TMailPlan& mail = mails[i];
        const TDataShardPlan& shard = shards[i];
        std::int64_t mailSize = 0;
        for (const std::string& path : mail.attachments)
            mailSize += static_cast<std::int64_t>(fs::file_size(path));
        const std::int64_t mailId = InsertMailRow(shard.mailGuid, ++sequence, mail.fileNames, mailSize);
        int position = 0;
        for (std::size_t a = 0; a < mail.attachments.size(); ++a)
            InsertAttachmentRow(shard.attachGuids[a], mailId, shard.mailGuid, mail.attachments[a], ++position,
                                zipType);
        attachSize += mailSize;
    }
    for (const TParityMailPlan& mail : parityMails.mails) {
        const std::int64_t mailId = InsertParityMailRow(mail, ++sequence);
        InsertAttachmentRow(NewGuid(), mailId, mail.mailGuid, mail.path, 1, zipType);
    }
    UpdateBatchTotals();
    transaction.Commit();
    return true;
}

std::int64_t TNewBatch::InsertBatchRow() {
    const TDateTime now = Now();
    TDbRow row;
    // A batch without encryption is written as it always was.
    if (!archivePassword.empty())
        row.SetInt("encrypted", 1);
    // Inside the caller's write transaction, as the keyring's secret must be (store/batchpassword.h).
    passwordNotice.clear();
    const std::string storedPassword = KeepBatchPassword(*store, sender, password, passwordNotice);
    return Store(store).InsertRow("mailbatch",
                                  row.SetText("batchguid", batchGuid)
                                      .SetInt("batchtype", BatchTypeSend)
                                      .SetInt("packtype", packMode)
                                      .SetInt("ziptype", zipType)
                                      .SetText("sendfrom", sender)
                                      .SetText("sendto", recipientText)
                                      .SetText("maccount", sender)
                                      .SetText("mactuser", sender)
                                      .SetText("mactpwd", storedPassword)
                                      .SetInt("servertype", ServerTypeGmail)
                                      .SetText("dirnames", LinesToText(folders))
                                      .SetText("filenames", LinesToText(files))
                                      .SetInt("dircount", static_cast<std::int64_t>(folders.size()))
                                      .SetInt("filecount", static_cast<std::int64_t>(files.size()))
                                      .SetInt("mailcount", 0)
                                      .SetInt("srcsize", sourceSize)
                                      .SetInt("attachsize", attachSize)
                                      .SetDateTime("batchtime", now)
                                      .SetDateTime("createtime", now));
}

std::int64_t TNewBatch::InsertMailRow(const std::string& mailGuid, int sequence, const std::string& fileNames,
                                      std::int64_t mailAttachSize) {
    const std::string prefix = MakeSubjectPrefix(sequence, mailCount);
    return Store(store).InsertRow("mailmess", TDbRow()
                                                  .SetText("mailguid", mailGuid)
                                                  .SetInt("folderid", FolderOutboxQueue)
                                                  .SetInt("batchid", batchId)
                                                  .SetText("batchguid", batchGuid)
                                                  .SetInt("batchtype", BatchTypeSend)
                                                  .SetInt("mailseq", sequence)
                                                  .SetInt("prelen", static_cast<std::int64_t>(prefix.size()))
                                                  .SetText("tolist", LinesToText(recipients))
                                                  .SetText("sendto", recipientText)
                                                  .SetText("subject", prefix + subject)
                                                  .SetText("body", LinesToText(body))
                                                  .SetText("sendfrom", sender)
                                                  .SetInt("attachcount", 0)
                                                  .SetInt("attachsize", mailAttachSize)
                                                  .SetDateTime("createtime", Now())
                                                  .SetText("filenames", fileNames));
}

std::int64_t TNewBatch::InsertParityMailRow(const TParityMailPlan& mail, int sequence) {
    const std::string prefix = MakeParitySubjectPrefix(sequence - mailCount, parityCount);
    return Store(store).InsertRow("mailmess",
                                  TDbRow()
                                      .SetText("mailguid", mail.mailGuid)
                                      .SetInt("folderid", FolderOutboxQueue)
                                      .SetInt("batchid", batchId)
                                      .SetText("batchguid", batchGuid)
                                      .SetInt("batchtype", BatchTypeSend)
                                      .SetInt("mailseq", sequence)
                                      .SetInt("prelen", static_cast<std::int64_t>(prefix.size()))
                                      .SetText("tolist", LinesToText(recipients))
                                      .SetText("sendto", recipientText)
                                      .SetText("subject", prefix + subject)
                                      .SetText("body", LinesToText(body))
                                      .SetText("sendfrom", sender)
                                      .SetInt("attachcount", 0)
                                      .SetInt("attachsize", mail.info.length)
                                      .SetDateTime("createtime", Now())
                                      .SetText("filenames", FileName(mail.path))
                                      .SetText("parityhead", LinesToText(BuildParityHeader(mail.info))));
}

std::int64_t TNewBatch::InsertAttachmentRow(const std::string& attachGuid, std::int64_t mailId,
                                            const std::string& mailGuid, const std::string& path,
                                            int position, int attachZipType) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read the attachment file", path,
                                   std::error_code(errno, std::generic_category()));
    const std::int32_t age = PackedFileDate(st.st_mtime);
    // The stamp holds 1980 to 2107 only: the row keeps the true date of a file outside for its mail.
    TDateTime time = PackedFileDateToDateTime(age);
    if (!FitsPackedFileDate(FromUnixTime(st.st_mtime)))
        time = FromUnixTime(st.st_mtime);
    return Store(store).InsertRow("mailattach", TDbRow()
                                                    .SetText("attachguid", attachGuid)
                                                    .SetInt("mailid", mailId)
                                                    .SetText("mailguid", mailGuid)
                                                    .SetInt("batchid", batchId)
                                                    .SetText("batchguid", batchGuid)
                                                    .SetInt("ziptype", attachZipType)
                                                    .SetInt("attachseq", position)
                                                    .SetText("filename", path)
                                                    .SetText("filenamenp", FileName(path))
                                                    .SetInt("filesize", static_cast<std::int64_t>(st.st_size))
                                                    .SetInt("fileage", age)
                                                    .SetDateTime("filetime", time)
                                                    .SetDateTime("createtime", Now()));
}

void TNewBatch::UpdateBatchTotals() {
    TDbRow row;
    // The batch's attachment size stays that of its data mails: the data mails carry it as they always did.
    row.SetInt("mailcount", mailCount + parityCount).SetInt("attachsize", attachSize);
    if (parityCount > 0)
        row.SetInt("paritycount", parityCount);
    if (packMode == PackSevenZipVolumes)
        row.SetInt("volsize", volumeSize);
    Store(store).EditRow("mailbatch", batchId, row);
}

void TNewBatch::CollectVolumes() {
    volumes.clear();
    for (const auto& entry : fs::directory_iterator(batchFolder)) {
        if (entry.is_regular_file() && IsVolumeName(entry.path().filename().string(), archiveName))
            volumes.push_back(entry.path().string());
    }
    // By name ignoring case; a shorter name first, so that a thousandth volume (".1000") follows ".999".
    std::sort(volumes.begin(), volumes.end(), [](const std::string& a, const std::string& b) {
        const std::string x = AsciiLower(a), y = AsciiLower(b);
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
}

} // namespace vr
