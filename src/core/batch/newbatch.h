#pragma once
// The new batch: what one press of the send button turns into queued mails. It is filled from the
// window's fields (or the command line's), checked, optionally proved against the mail server, and
// then prepared: its row, its working folder with the attachment files, one mail row per mail and one
// attachment row per attachment file.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/vr_const.h"
#include "batch/compression.h"
#include "batch/paritymaker.h"
#include "batch/preparationlock.h"
#include "mail/mailendpoints.h"

namespace vr {

class TStoreContext;

inline constexpr const char* rs_enter_recipient = " 请输入接收地址";
inline constexpr const char* rs_recipient_wrong = " 接收地址错误";
inline constexpr const char* rs_enter_subject = " 请输入邮件标题 ";
inline constexpr const char* rs_choose_files = " 请选择需要发送的文件 ";
inline constexpr const char* rs_enter_sender = " 请输入发送地址 ";
inline constexpr const char* rs_enter_password = " 请输入发送密码 ";
inline constexpr const char* rs_verifying_sender = "正在检验发送地址 / 密码...";
inline constexpr const char* rs_verify_failed = "检验发送地址 / 密码失败";
inline constexpr const char* rs_verify_hint = "网络连接 / 发送地址密码错误?";
inline constexpr const char* rs_connected = "已连接";
inline constexpr const char* rs_resolved = "解析结束 ";
inline constexpr const char* rs_socket_error = "错误";
inline constexpr const char* rs_preparing_mails = "正在准备邮件...";
inline constexpr const char* rs_prepare_mail = "准备发送邮件";
inline constexpr const char* rs_file_not_found = "没有找到文件";
inline constexpr const char* rs_copy_failed = "复制文件失败";
inline constexpr const char* rs_file_too_big = "文件太大";
inline constexpr const char* rs_same_file_name = "文件名重复";
inline constexpr const char* rs_encrypt_volumes_only = " 加密只用于7zip分卷发送 ";
inline constexpr const char* rs_archive_password_bad = " 压缩包密码不能包含换行 ";
inline constexpr const char* rs_cannot_read = "无法读取";
inline constexpr const char* rs_cannot_send_link = "不能发送的链接";
inline constexpr const char* rs_no_batch_made = "没有生成批次";
inline constexpr const char* rs_pack_failed = "打包失败";
inline constexpr const char* rs_files_only = " 这种发送方式只发送文件, 不发送目录: 请选择文件 ";
inline constexpr const char* rs_too_many_files = " 一个邮件最多包含 %s 个文件, 选择了 %s 个 ";
inline constexpr const char* rs_name_not_sendable = "接收端不能保存的文件名";
inline constexpr const char* rs_parity_made = "冗余邮件";

// The window's field limits, in characters.
inline constexpr std::size_t MaxSubjectChars = 70;
inline constexpr std::size_t MaxBodyChars = 8000;
inline constexpr std::int64_t DefaultVolumeSize = 2097152;

class TDbConnection;
// The entry of the volume size list that new batches start with, as the configuration view shows it:
// the stored one (setting 1000) when it names an entry, else that of DefaultVolumeSize.
std::size_t DefaultVolumeSizeIndex(TDbConnection& db);

// One row of the window's file list (after its title row).
struct TFileListRow {
    enum TKind { File, Folder };
    TKind kind = File;
    std::string path;      // full path
    std::int64_t size = 0; // bytes shown in the size column (a folder: all its files)
};

// What the new-batch window holds when its send button is pressed; the command line fills the same.
struct TNewBatchInput {
    std::string recipientText;
    std::string subject;
    std::string body;
    std::string userName;
    std::string domain; // with its leading at-sign
    std::string password;
    // The sender signs in with OAuth 2.0: no password is asked for or stored.
    bool signedIn = false;
    std::vector<TFileListRow> rows;
    // Selector codes.
    int compression = ZipSevenZip; // read, decides nothing
    int packMode = PackSevenZipVolumes;
    std::int64_t volumeSize = DefaultVolumeSize; // VolumeSizeAuto: chosen at the check step
    // Encrypts the volumes (mode 1 only) when not empty. Used for packing, never stored or logged.
    std::string archivePassword;
    // The archiver's level for mode 1 (-mx0, 1, 5 or 9), or CompressionAuto to choose it from samples of
    // the files and the link's rate.
    int compressionLevel = CompressionAuto;
    // 冗余: parity mails sent after the data mails, so that lost or damaged ones can be rebuilt. None
    // unless the window or the command line sets it (their default is the configuration's, else 10 %).
    TParityChoice parity{0, 0};
};

using TProgressHandler = std::function<void(const std::string& line)>;

class TNewBatch {
public:
    // The running program's store and folders; not owned. Needed by Run and the row operations only.
    const TStoreContext* store = nullptr;
    std::int64_t batchId = 0;
    std::string batchGuid;
    int zipType = ZipSevenZip;
    int packMode = PackSevenZipVolumes;
    std::int64_t volumeSize = DefaultVolumeSize;
    int compressionLevel = CompressionAuto; // mode 1: -mx<level>, or chosen when packing
    std::string batchFolder;                // no trailing separator
    std::int64_t sourceSize = 0;
    std::int64_t attachSize = 0;
    std::vector<std::string> recipients;
    std::string recipientText;
    std::string subject;
    std::vector<std::string> body;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string sender;
    std::string password;
    std::string archivePassword; // empty: volumes without encryption
    // Set by InsertBatchRow when the keyring was chosen for the password but refused it.
    std::string passwordNotice;
    int mailCount = 0; // data mails
    TParityChoice parity{0, 0};
    int parityCount = 0; // parity mails queued after the data mails
    std::string archiveName = ArchiveBaseName;
    std::vector<std::string> volumes;
    // The chosen folders hold symbolic links (mode 1): the archiver is told to store them as links.
    bool sourceLinks = false;
    // Held from the moment the batch row shows until the preparation object ends (or the lock is
    // moved on to whoever purges a failed batch): the row of a running preparation is never taken for
    // the remains of a dead one.
    TPreparationLock preparationLock;

    // Prepares the batch; every line of the window's log goes to `progress` (from this thread and, while
    // the archiver runs, from the volume watcher's; never at once). A stop request ends the archiver
    // and the preparation with false. `beep`, when set, is rung twice, 5 s apart, after a packed batch
    // was written. Nothing is written before the chosen files and folders are found; what was written
    // before a failure is left for the caller's purge. Store errors raise TDbError.
    bool Run(const TProgressHandler& progress, std::stop_token stop = {},
             const std::function<void()>& beep = {});

    std::int64_t InsertBatchRow();
    std::int64_t InsertMailRow(const std::string& mailGuid, int sequence, const std::string& fileNames,
                               std::int64_t mailAttachSize);
    // A parity mail's row: after the data mails, with its private header lines.
    std::int64_t InsertParityMailRow(const TParityMailPlan& mail, int sequence);
    std::int64_t InsertAttachmentRow(const std::string& attachGuid, std::int64_t mailId,
                                     const std::string& mailGuid, const std::string& path, int position,
                                     int attachZipType);
    void UpdateBatchTotals();
    // The volumes in the batch folder (archive name, a dot, a number), in volume order.
    void CollectVolumes();

private:
    struct TMailPlan {
        std::string fileNames;
        std::vector<std::string> attachments; // full paths
    };
    bool CheckSources(const TProgressHandler& progress, std::stop_token stop);
    int ChooseLevel(const TProgressHandler& progress, std::stop_token stop);
    bool PackVolumes(const TProgressHandler& progress, std::stop_token stop, std::vector<TMailPlan>& mails);
    bool CopyFiles(const TProgressHandler& progress, std::stop_token stop, std::vector<TMailPlan>& mails);
    bool WriteMails(const std::vector<TMailPlan>& mails, const TProgressHandler& progress,
                    std::stop_token stop);
};

// Copies the window's fields into the batch (trimmed; subject and body cut to the field limits).
void FillFromWindow(const TNewBatchInput& input, TNewBatch& batch);
// True when the batch may be prepared; otherwise false with the message to log.
bool CheckInput(const TNewBatchInput& input, std::string& message);
// A test login with the account over SMTP; `log` gets the connection's progress lines. False with the
// server's answer in `error` when the account was refused or the server could not be reached. A stop
// request ends it within one socket heartbeat, as a failure. `serverLimit`, when given, gets the message
// size the mails must stay under: the SIZE of the server's EHLO reply or the provider's documented limit,
// the smaller of the two (0 when neither is known). With `signIns`, an account that has an
// OAuth 2.0 sign-in logs in with its access token.
bool VerifySender(const TMailEndpoints& endpoints, const std::string& sender, const std::string& password,
                  std::string& error, const TProgressHandler& log, std::stop_token stop = {},
                  std::int64_t* serverLimit = nullptr, const TStoreContext* signIns = nullptr);
// The two log entries after a failed verification.
std::vector<std::string> VerifyFailureLines(const std::string& error);
// Bytes of a file, or of all files below a folder (what the file list shows); 0 when unreadable.
std::int64_t EntrySize(const std::string& path);

} // namespace vr
