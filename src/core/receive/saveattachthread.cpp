#include "receive/saveattachthread.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "base/tdatetime.h"
#include "batch/zunprocesstalk.h"
#include "mail/headertext.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "receive/rebuildmails.h"
#include "store/dbaccess.h"
#include "store/mailcache.h"
#include "store/mailcore.h"
#include "store/storecontext.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

std::string Join(const char* text, const std::string& value) {
    return std::string(text) + LogSep + value;
}

// The last component of a name as a mail gives it.
std::string_view LastComponent(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string TooManyPartsText() {
    std::string text = rs_save_too_many_parts;
    text.replace(text.find("%s"), 2, std::to_string(MaxFilesPerMail));
    return text;
}

// Replaces any file at `path` with `bytes`; the error text on failure.
std::string WriteBytes(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::remove(path, ec);
    struct TCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, TCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return std::generic_category().message(errno);
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        return std::generic_category().message(errno);
    if (std::fclose(f.release()) != 0)
        return std::generic_category().message(errno);
    return {};
}

// Gives the file the modification time the sender recorded: its true date where the mail carries one,
// else its packed date stamp. A stamp that names no real date (0 when none was recorded) leaves the
// file as written.
void SetFileTime(const fs::path& path, const TAttachInfo& info) {
    const auto bits = static_cast<std::uint32_t>(info.FileAge);
    const auto month = bits >> 21 & 0x0F, day = bits >> 16 & 0x1F, hour = bits >> 11 & 0x1F,
               minute = bits >> 5 & 0x3F;
    const bool stamped =
        month >= 1 && month <= 12 && day >= 1 && hour <= 23 && minute <= 59 && (bits & 0x1F) <= 29;
    if (!info.FileTime && !stamped)
        return;
    const std::time_t t = info.FileTime ? static_cast<std::time_t>(*info.FileTime)
                                        : ToUnixTime(PackedFileDateToDateTime(info.FileAge));
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)),
                        ec);
}

// Gives the file the exact modification time its mail carries, in UTC whatever the time zones of both
// sides.
void SetExactFileTime(const fs::path& path, const TFileStamp& stamp) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp.Seconds), stamp.Nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace

std::string MailsMissingText(std::int64_t batchId, std::int64_t missing) {
    // The text carries two %s: the batch id and the number of mails still missing.
    const std::string_view text = rs_save_mails_missing;
    const auto first = text.find("%s"), second = text.find("%s", first + 2);
    return std::string(text.substr(0, first)) + std::to_string(batchId) +
           std::string(text.substr(first + 2, second - first - 2)) + std::to_string(missing) +
           std::string(text.substr(second + 2));
}

TSaveAttachThread::TSaveAttachThread(const TStoreContext& app, TDispatcher& dispatcher, std::int64_t batchId,
                                     std::string targetFolder)
    : TWorker(dispatcher), app_(app), batchId_(batchId), target_(std::move(targetFolder)) {}

TSaveAttachThread::~TSaveAttachThread() {
    StopAndWait();
    OPENSSL_cleanse(password_.data(), password_.size());
}

void TSaveAttachThread::SetArchivePassword(std::string password) {
    OPENSSL_cleanse(password_.data(), password_.size());
    password_ = std::move(password);
}

std::string TSaveAttachThread::WorkFolder() const {
    return app_.InboxFolder() + std::to_string(batchId_) + "/" + DetachFolderName;
}

bool TSaveAttachThread::Execute() {
    bool saved = false;
    try {
        saved = SaveBatch();
    } catch (const std::exception& e) {
        Log(e.what());
    }
    // The batch as the inbox lists name it, so that its number does not read like an error code.
    Log(saved ? Join(rs_save_done, target_)
              : Join(rs_save_failed, "第 " + std::to_string(batchId_) + " 批次"));
    Pause(ClosingPauseMs);
    std::error_code ec;
    fs::remove_all(WorkFolder(), ec);
    return saved;
}

bool TSaveAttachThread::CheckComplete() {
    TDbConnection& db = *app_.Connection();
    std::int32_t mailcount = 0, downloaded = 0;
    if (!GetValueInt(db, "select mailcount from mailbatch where id = " + std::to_string(batchId_),
                     mailcount) ||
        !GetValueInt(db,
                     " select count(id) from mailmess where batchid=" + std::to_string(batchId_) +
                         " and folderid = " + std::to_string(FolderDownloaded),
                     downloaded)) {
        Log(Join(rs_save_no_batch, std::to_string(batchId_)));
        return false;
    }
    if (mailcount > 0 && downloaded >= mailcount)
        return true;
    Log(MailsMissingText(batchId_, mailcount > downloaded ? mailcount - downloaded : 0));
    return false;
}

bool TSaveAttachThread::SaveBatch() {
    if (!app_.Connection() || !CheckComplete())
        return false;
    std::error_code ec;
    if (!fs::is_directory(target_, ec)) {
        Log(std::string(rs_save_folder_missing) + Sep + target_);
        return false;
    }
    auto rows = app_.Connection()->Select(
        " select id from mailmess where batchid=" + std::to_string(batchId_) +
        " and folderid = " + std::to_string(FolderDownloaded) + " order by mailseq ");
    if (!rows)
        return false;
    written_.clear();
    std::vector<TMailMess> data;
    std::vector<TDownloadedMail> downloaded;
    bool parity = false;
    for (std::size_t i = 0; i < rows->Size(); ++i) {
        TMailMess mail;
        std::string batchFolder;
        if (!mail.Load(app_, rows->AsInt64(i, "id")) ||
            !BatchFolder(app_, mail.batchid, mail.batchguid, batchFolder)) {
            Log(Join(rs_save_no_batch, std::to_string(batchId_)));
            return false;
        }
        packType_ = mail.batch.packtype;
        zipType_ = mail.batch.ziptype;
        // Parity mails were fetched in place of lost data mails: they are used below, never saved.
        const bool isParity = !mail.parityhead.empty();
        parity = parity || isParity;
        downloaded.push_back({isParity ? 0 : mail.mailseq, batchFolder + SafeFileName(mail.messfilename)});
        if (!isParity)
            data.push_back(std::move(mail));
    }
    const bool volumes = zipType_ == ZipSevenZip && packType_ == PackSevenZipVolumes;
    if (!volumes && zipType_ != ZipNone) {
        Log(Join(rs_save_unknown_kind, std::to_string(zipType_) + "/" + std::to_string(packType_)));
        return false;
    }
    if (volumes)
        fs::create_directories(WorkFolder(), ec);
    // With parity mails at hand, every data mail of their stripes is checked against the digests they
    // name; a damaged one is rebuilt like a missing one.
    std::set<int> damaged;
    if (parity) {
        std::int32_t dataCount = 0;
        GetValueInt(*app_.Connection(),
                    "select mailcount from mailbatch where id = " + std::to_string(batchId_), dataCount);
        const TRebuildOutcome rebuilt =
            RebuildMissingMails(downloaded, dataCount, {}, volumes ? WorkFolder() : target_, !volumes,
                                [this](const std::string& l) { Log(l); });
        if (!rebuilt.ok) {
            if (rebuilt.lacking > 0 && !rebuilt.damaged.empty() && !data.empty())
                QueueParityForDamaged(data.front(), rebuilt.damaged);
            return false;
        }
        damaged = rebuilt.damaged;
        written_.insert(rebuilt.written.begin(), rebuilt.written.end());
        if (volumes && rebuilt.files.count(1) && !rebuilt.files.at(1).empty())
            firstVolume_ = rebuilt.files.at(1).front();
    }
    bool first = true;
    for (const TMailMess& mail : data) {
        if (damaged.count(mail.mailseq))
            continue;
        std::string batchFolder;
        BatchFolder(app_, mail.batchid, mail.batchguid, batchFolder);
        checksumMismatch_ = false;
        if (!DetachMail(mail, batchFolder, first)) {
            if (checksumMismatch_)
                QueueParityForDamaged(mail, {mail.mailseq});
            return false;
        }
        first = false;
    }
    if (!CheckWrittenFiles())
        return false;
    if (zipType_ == ZipSevenZip)
        return ExtractVolumes();
    return true;
}

// Parity mails the server still holds are queued for damaged data mails; the next fetch brings them and
// the save can be repeated.
void TSaveAttachThread::QueueParityForDamaged(const TMailMess& mail, const std::set<int>& damaged) {
    try {
        if (const int queued = QueueParityFor(*app_.Connection(), mail, damaged); queued > 0)
            Log(Join(rs_save_parity_queued, std::to_string(queued)));
    } catch (const std::exception& e) {
        Log(e.what());
    }
}

bool TSaveAttachThread::CheckWrittenFiles() {
    for (const auto& [path, size] : written_) {
        std::error_code ec;
        const auto now = fs::file_size(path, ec);
        if (ec || static_cast<std::int64_t>(now) != size) {
            Log(Join(rs_save_file_lost, path));
            return false;
        }
    }
    return true;
}

bool TSaveAttachThread::DetachMail(const TMailMess& mail, const std::string& batchFolder, bool firstMail) {
    const std::string name = SafeFileName(mail.messfilename);
    const std::string path = batchFolder + name;
    std::error_code ec;
    if (name.empty() || !fs::is_regular_file(path, ec)) {
        Log(Join(rs_save_mail_file_missing, name.empty() ? batchFolder : path));
        return false;
    }
    std::string text;
    try {
        text = LoadTextFromFile(path);
    } catch (const std::exception& e) {
        Log(Join(rs_save_mail_file_unreadable, e.what()));
        return false;
    }
    TMailHeader header;
    std::vector<TPartSpan> parts;
    if (!ScanMailParts(text, header, parts)) {
        // Its first files only would be saved, and the rest lost without a word.
        Log(Join(TooManyPartsText().c_str(), path));
        return false;
    }
    const bool volumes = zipType_ == ZipSevenZip;
    // The sender marks encrypted volumes on every mail; asked once, before anything is written.
    if (volumes && firstMail && !header.FindExtra(HeaderEncrypted).empty()) {
        encrypted_ = true;
        if (password_.empty() && onPasswordNeeded) {
            std::optional<std::string> given;
            RunOnUi([&] { given = onPasswordNeeded(); });
            if (given)
                SetArchivePassword(std::move(*given));
        }
        if (password_.empty()) {
            Log(rs_save_password_needed);
            return false;
        }
    }
    const std::string folder = volumes ? WorkFolder() : target_;
    int files = 0;
    std::int64_t bytes = 0;
    for (auto& part : parts) {
        std::string written;
        std::int64_t size = 0;
        if (!DetachPart(part, folder, !volumes, written, size))
            return false;
        if (written.empty())
            continue;
        ++files;
        bytes += size;
        // The first file of the batch's first mail is the first volume.
        if (volumes && firstMail && firstVolume_.empty())
            firstVolume_ = written;
    }
    // The mail's information text gives the bytes of all its files: a file that never reached the mail
    // file, or that this save did not find in it, shows here.
    TMailInfo info;
    if (ParseInfoText(header.FindExtra(HeaderInfo), info) && info.MailAttachSize >= 0 &&
        bytes != info.MailAttachSize) {
        Log(Join(rs_save_incomplete, path + " (" + std::to_string(files) + " 个文件, " +
                                         std::to_string(bytes) + " Bytes; 邮件信息为 " +
                                         std::to_string(info.MailAttachSize) + " Bytes)"));
        return false;
    }
    return true;
}

bool TSaveAttachThread::DetachPart(TPartSpan& part, const std::string& folder, bool keepTime,
                                   std::string& written, std::int64_t& size) {
    TMailHeader header;
    header.ReadFrom(part.Part.Headers);
    if (header.FindExtra(HeaderId3).empty())
        return true; // not one of ours: left out
    const std::string given = DecodeHeaderText(part.Part.RawFileName(), CharsetId::UTF8);
    std::string bytes, name;
    if (!ExtractFilePart(part, bytes, name)) {
        Log(Join(rs_save_bad_name, given));
        return false;
    }
    // A name no file should carry (made by another program) is saved under its replacement.
    if (LastComponent(given) != name)
        Log(Join(rs_save_renamed, std::string(LastComponent(given)) + " -> " + name));
    const std::string expected = header.FindExtra(HeaderAttachSha256);
    if (!expected.empty() && UpperAscii(Sha256Hex(bytes)) != UpperAscii(TrimBlanks(expected))) {
        Log(Join(rs_save_checksum_mismatch, name));
        checksumMismatch_ = true;
        return false;
    }
    TAttachInfo info;
    int position = 0;
    const bool known = ParseAttachmentInfoText(header.FindExtra(HeaderAttachInfo), info, position);
    if (known && info.FileSize >= 0 && static_cast<std::int64_t>(bytes.size()) != info.FileSize) {
        Log(Join(rs_save_size_wrong, name + " (" + std::to_string(bytes.size()) + " Bytes; 邮件信息为 " +
                                         std::to_string(info.FileSize) + " Bytes)"));
        return false;
    }
    const fs::path destination = fs::path(folder) / name;
    // Two parts of one name would leave only the second: the same bytes again are no loss, others are.
    if (written_.contains(destination.string())) {
        std::string before;
        try {
            before = LoadTextFromFile(destination.string());
        } catch (const std::exception&) {
        }
        if (before != bytes) {
            Log(Join(rs_save_name_twice, name));
            return false;
        }
    }
    if (const std::string error = WriteBytes(destination, bytes); !error.empty()) {
        Log(Join(rs_save_write_failed, destination.string() + " (" + error + ")"));
        return false;
    }
    written_[destination.string()] = static_cast<std::int64_t>(bytes.size());
    if (TFileStamp stamp; keepTime && ParseFileStamp(header.FindExtra(HeaderFileTime), stamp))
        SetExactFileTime(destination, stamp);
    else if (keepTime && known)
        SetFileTime(destination, info);
    Log(Join(rs_save_detach, name));
    size = static_cast<std::int64_t>(bytes.size());
    written = std::move(name);
    return true;
}

bool TSaveAttachThread::ExtractVolumes() {
    if (firstVolume_.empty())
        firstVolume_ = std::string(ArchiveBaseName) + ".001";
    const auto command = BuildExtractCommand(FindArchiver(app_.ArchiverPath()), target_, WorkFolder(),
                                             firstVolume_, encrypted_ ? password_ : std::string());
    Log(Join(rs_save_extract, firstVolume_));
    TStopFlag stopped{false};
    std::stop_callback onStop(StopToken(), [&] { stopped = true; });
    bool wrongPassword = false;
    const int status = RunArchiver(
        command,
        [&](const std::string& line) {
            wrongPassword = wrongPassword || (encrypted_ && IsWrongPasswordLine(line));
            Log(line);
        },
        &stopped);
    Log(ArchiverExitLine(status));
    if (status != 0 && wrongPassword)
        Log(rs_save_wrong_password);
    if (status != 0) {
        Log(Join(rs_save_archiver_failed, std::to_string(status)));
        return false;
    }
    return true;
}

} // namespace vr
