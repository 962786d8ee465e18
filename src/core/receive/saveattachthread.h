#pragma once
// Saving a downloaded batch into a folder of the user's choice: the program's attachment parts are
// taken out of the batch's .eml files in sequence order; archive volumes are collected in a work folder
// and extracted once into the chosen folder, files sent as they are go straight there.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/vr_const.h"
#include "base/worker.h"

namespace vr {

class TStoreContext;
class TMailMess;
struct TPartSpan;

inline constexpr const char* rs_save_detach = "分离附件";
// The batch's password was let go when its last mail came: queueing it again from the server mailbox
// gives the login for the parity mails.
inline constexpr const char* rs_save_parity_queued = "冗余邮件已加入接收队列: 再次下载这个批次, 然后再保存";
inline constexpr const char* rs_save_extract = "解压缩附件";
inline constexpr const char* rs_save_mails_missing = "选择的第 %s 批次还有 %s 个邮件未下载";
inline constexpr const char* rs_save_folder_missing = "目录不存在";
inline constexpr const char* rs_save_no_batch = "找不到批次";
inline constexpr const char* rs_save_unknown_kind = "无法识别的批次类型";
inline constexpr const char* rs_save_mail_file_missing = "找不到邮件文件";
inline constexpr const char* rs_save_mail_file_unreadable = "无法读取邮件文件";
inline constexpr const char* rs_save_bad_name = "拒绝不安全的附件名";
inline constexpr const char* rs_save_renamed = "附件名不能用作文件名, 已改为";
inline constexpr const char* rs_save_too_many_parts = "邮件的附件超过上限 (%s 个), 不能完整保存";
inline constexpr const char* rs_save_incomplete = "附件不完整";
inline constexpr const char* rs_save_size_wrong = "附件大小不符";
inline constexpr const char* rs_save_name_twice = "两个不同的附件同名";
inline constexpr const char* rs_save_file_lost = "保存的文件不见了";
inline constexpr const char* rs_save_checksum_mismatch = "附件校验失败";
inline constexpr const char* rs_save_write_failed = "无法写入文件";
inline constexpr const char* rs_save_archiver_failed = "解压缩失败";
inline constexpr const char* rs_save_done = "附件已保存到";
inline constexpr const char* rs_save_failed = "保存附件失败";
inline constexpr const char* rs_save_password_needed = "此批次的分卷已加密, 需要压缩包密码";
inline constexpr const char* rs_save_wrong_password = "压缩包密码错误";

// "选择的第 <batch id> 批次还有 <missing> 个邮件未下载".
std::string MailsMissingText(std::int64_t batchId, std::int64_t missing);

class TSaveAttachThread : public TWorker {
public:
    TSaveAttachThread(const TStoreContext& app, TDispatcher& dispatcher, std::int64_t batchId,
                      std::string targetFolder);
    ~TSaveAttachThread() override;

    // How long the last lines stay readable before the thread ends (the view's log window closes then).
    int ClosingPauseMs = PauseAfterArchiverMs;

    // The password of an encrypted batch, when it is known before the start. Kept in memory only.
    void SetArchivePassword(std::string password);
    // Asked on the user-interface thread when the batch turns out to be encrypted and no password was
    // set; nothing (or no handler) ends the save as failed, with the downloaded mails kept.
    std::function<std::optional<std::string>()> onPasswordNeeded;

    // inbox/<batch id>/detach: where the volumes wait for the archiver.
    std::string WorkFolder() const;

protected:
    // True when every file of the batch was saved (and, for volumes, extracted with exit code 0).
    bool Execute() override;

private:
    bool SaveBatch();
    bool CheckComplete();
    bool DetachMail(const TMailMess& mail, const std::string& batchFolder, bool firstMail);
    // Writes one of our attachment parts into `folder` and gives its name in `written` and its size in
    // `size` (an empty name for a part that is not ours). False, with a log line, for a refused name, a
    // wrong checksum or size, a name already written with other bytes, or a failed write.
    bool DetachPart(TPartSpan& part, const std::string& folder, bool keepTime, std::string& written,
                    std::int64_t& size);
    // Every file this save wrote is still there with the size it was written with.
    bool CheckWrittenFiles();
    void QueueParityForDamaged(const TMailMess& mail, const std::set<int>& damaged);
    bool ExtractVolumes();

    const TStoreContext& app_;
    std::int64_t batchId_;
    std::string target_;
    std::int32_t packType_ = 0;
    std::int32_t zipType_ = 0;
    std::string firstVolume_;
    bool checksumMismatch_ = false; // set by DetachPart when bytes fail their VOSTRELSHA256
    // The files written by this save, by path, with their sizes.
    std::map<std::string, std::int64_t> written_;
    bool encrypted_ = false;
    std::string password_;
};

} // namespace vr
