#pragma once
// Process-wide constants, codes, worker status words, option lists and the texts the windows show.
#include <cstdint>
#include <string>
#include <vector>

namespace vr {

// Private header fields and the keys of the information texts.
inline constexpr const char* HeaderId1 = "VOSTRELID1";
inline constexpr const char* HeaderId2 = "VOSTRELID2";
inline constexpr const char* HeaderId3 = "VOSTRELID3";
inline constexpr const char* HeaderAttachInfo = "VOSTRELAINFO";
inline constexpr const char* HeaderInfo = "DIVADOVOVUZ";
// The SHA-256 of an attachment's bytes (lower-case hex), after VOSTRELAINFO; mails of older senders lack it.
inline constexpr const char* HeaderAttachSha256 = "VOSTRELSHA256";
// In an attachment part of a file sent as it is (pack modes 2 and 3), before VOSTRELSHA256: the file's
// modification time in UTC to the nanosecond. The packed date of VOSTRELAINFO stays for readers that know
// only it; mails of older senders lack the line.
inline constexpr const char* HeaderFileTime = "VOSTRELMTIME";
// Top level, after VOSTRELID2, only on mails whose volumes are encrypted: the receiving side asks for the
// archive password. Mails of older senders, and every mail without encryption, lack it.
inline constexpr const char* HeaderEncrypted = "VOSTRELENCRYPTED";
inline constexpr const char* EncryptedValue = "AES-256";
inline const std::vector<std::string> MailInfoKeys = {"PT", "BI", "ZM", "MC", "MS", "PL", "BSZ", "BZ", "MZ"};
inline const std::vector<std::string> AttachInfoKeys = {"AS", "AZ", "AA"};

inline constexpr const char* DefaultCipherKey = "DuvediZoduz";
inline constexpr int PauseAfterArchiverMs = 5000;
inline constexpr const char* MailerName = "Vostrel Service 2009";
inline constexpr const char* ArchiveBaseName = "attach.7z";
inline constexpr const char* MailFileExt = ".eml";
inline constexpr const char* DetachFolderName = "detach";
inline constexpr const char* Sep = ": ";
inline constexpr const char* LogSep = ":   ";
inline constexpr const char* InstanceName = "VOSTREL_SERVICE";
inline constexpr const char* ProductName = " Vostrel ";
inline constexpr int MailboxCheckInterval = 60;
// The volume size entry "自动": the size is chosen from the SMTP server's SIZE limit at the check step.
inline constexpr std::int64_t VolumeSizeAuto = 0;
// The volume size "自动" falls back to when the server announces no limit (5M).
inline constexpr std::int64_t FallbackVolumeSize = 5242880;
// Gmail's published ceiling for the attachments of one mail; "自动" never chooses more.
inline constexpr std::int64_t AttachmentCeiling = 25000000;

// Worker status words.
inline constexpr const char* StatusBusyJob = "EJ";
inline constexpr const char* StatusRunning = "R";
inline constexpr const char* StatusIdle = "IDLE";
inline constexpr const char* StatusEnded = "T";

struct TRgb {
    int r, g, b;
    bool operator==(const TRgb&) const = default;
};
inline constexpr TRgb ColorGreen{0, 255, 0};
inline constexpr TRgb ColorRed{255, 0, 0};

// How a view shows a worker's status word; `known` is false for any other word (leave the lamp alone).
struct TStatusLamp {
    bool known = false;
    int imageIndex = 0;
    TRgb color{};
};
TStatusLamp StatusLamp(const std::string& word);

// Local folders.
inline constexpr int FolderOutboxQueue = 10;
inline constexpr int FolderSent = 11;
inline constexpr int FolderInboxQueue = 30;
inline constexpr int FolderDownloaded = 31;
inline constexpr int FolderTrash = 50;
// Batch, pack, zip, server and message types.
inline constexpr int BatchTypeSend = 101;
inline constexpr int BatchTypeReceive = 201;
inline constexpr int PackSevenZipVolumes = 1;
inline constexpr int PackOneMailPerFile = 2;
inline constexpr int PackAllFilesOneMail = 3;
inline constexpr int ZipSevenZip = 1;
inline constexpr int ZipNone = 3;
// The most files one mail may carry: the new-batch check refuses more, the mail parser reads at least
// this many parts (the text part besides), and saving fails by name on a mail that holds more.
inline constexpr int MaxFilesPerMail = 10000;
inline constexpr int ServerTypeGmail = 12;
inline constexpr int MessTypePlain = 1;
inline constexpr int MessTypeOwn = 16;
// Server folder types.
inline constexpr int FolderTypeNormal = 300;
inline constexpr int FolderTypeInbox = 301;
inline constexpr int FolderTypeTrash = 302;
inline constexpr int FolderTypeSent = 303;
inline constexpr int FolderTypeDrafts = 304;
inline constexpr int FolderTypeSpam = 305;
inline constexpr int FolderTypeAllMail = 306;

// Settings numbers. 1000-1003 hold the volume size and the last folders; 1010 and up the mail endpoints
// and the cipher key.
inline constexpr int CfgVolumeSizeIndex = 1000;
inline constexpr int CfgSaveAttachDir = 1001;
inline constexpr int CfgAddFilesDir = 1002;
inline constexpr int CfgAddFolderDir = 1003;
inline constexpr int CfgSmtpHost = 1010;
inline constexpr int CfgSmtpPort = 1011;
inline constexpr int CfgImapHost = 1012;
inline constexpr int CfgImapPort = 1013;
inline constexpr int CfgMailDomain = 1014;
inline constexpr int CfgExtraCaFile = 1015;
inline constexpr int CfgCipherKey = 1016;
// How the SMTP and the IMAP connection are protected: "tls" (implicit TLS) or "starttls"; unset: SMTP
// STARTTLS, IMAP TLS.
inline constexpr int CfgSmtpSecurity = 1018;
inline constexpr int CfgImapSecurity = 1019;
// The user part of the last sender address of the new-batch window (never its password).
inline constexpr int CfgLastSender = 1017;
// The user part of the server mailbox window's last login (never the password).
inline constexpr int CfgLastLoginUser = 1020;
// Mails one sender may send in 24 hours (0 or less: no limit; unset: 450 for Gmail's endpoint, else none),
// and the pause in seconds after the server refused for quota (unset: an hour).
inline constexpr int CfgDailySendLimit = 1030;
inline constexpr int CfgQuotaPauseSeconds = 1031;
// The default compression of 7z batches (position in the compression list, 自动 when unset), and the
// send queue's recent sending rate ("<bytes> <milliseconds>", sums that fade with every mail sent).
inline constexpr int CfgCompressionIndex = 1040;
inline constexpr int CfgRecentSendRate = 1041;
// The desktop program's remembered layout, "name=value" lines (store/settingentries.h): the places and
// sizes of its windows, the sizes of its splitters, the column widths of its lists.
inline constexpr int CfgWindowPlaces = 1050;
inline constexpr int CfgSplitterSizes = 1051;
inline constexpr int CfgColumnWidths = 1052;
// 1: the account passwords of new batches go to the desktop keyring (store/batchpassword.h); unset or 0:
// they stay in the batch rows under the cipher.
inline constexpr int CfgPasswordsInKeyring = 1101;
// How many connections the fetch and the send queue use at once (1 to MaxQueueConnections; unset: the
// defaults below). Large providers allow several per account: Gmail 15 IMAP connections.
inline constexpr int CfgFetchConnections = 1060;
inline constexpr int CfgSendConnections = 1061;
inline constexpr int DefaultFetchConnections = 4;
inline constexpr int DefaultSendConnections = 3;
inline constexpr int MaxQueueConnections = 15;

// Texts shown to the user.
inline constexpr const char* rs_zip_option_7zip = "压缩(7zip)";
inline constexpr const char* rs_zip_option_no_compress = "不压缩 ";
inline constexpr const char* rs_vol_option_7zip_pack_and_vol = "用7zip打包分卷发送 ";
inline constexpr const char* rs_vol_option_one_mail_for_one_file = "每个文件用一个邮件发送 ";
inline constexpr const char* rs_vol_option_one_mail_for_all_file = "全部文件用一个邮件发送 ";
inline constexpr const char* rs_data_file_missing = "数据文件丢失";
inline constexpr const char* rs_exiting = "正在退出, 请稍候...";
// The send queue's log.
inline constexpr const char* rs_sendmail_queue_empty = "没有需要发送的邮件";
inline constexpr const char* rs_sendmail_logged_in = "已登录";
inline constexpr const char* rs_sendmail_login_failed = "登录失败";
inline constexpr const char* rs_sendmail_recipient = "接收地址";
inline constexpr const char* rs_sendmail_recipient_refused = "接收地址错误";
inline constexpr const char* rs_sendmail_sending = "发送邮件";
inline constexpr const char* rs_sendmail_send_failed = "发送邮件失败";
inline constexpr const char* rs_sendmail_sent = "已发送邮件";
inline constexpr const char* rs_sendmail_cancel = "取消发送邮件";
inline constexpr const char* rs_sendmail_resolving = "解析";
inline constexpr const char* rs_sendmail_connected = "已连接";
inline constexpr const char* rs_sendmail_error = "错误";
inline constexpr const char* rs_sendmail_halted = "发送已停止: 无法记录已发送的邮件";
inline constexpr const char* rs_sendmail_server_reply = "服务器回复";
inline constexpr const char* rs_sendmail_attachment_unreadable = "无法读取附件";

// Lunar calendar names for the status-bar clock.
extern const std::vector<std::string> LunarMonthNames; // "一月" ... "十二月"
extern const std::vector<std::string> LunarDayNames;   // "初一" ... "三十"

// A caption with an attached integer, as the option lists hold them.
struct TOption {
    std::string caption;
    std::int64_t value;
};

// The four option lists, built once and kept for the whole run.
struct TOptionLists {
    std::vector<TOption> zip;
    std::vector<TOption> pack;
    std::vector<TOption> volumeSizes;
    std::vector<std::string> help;
};
const TOptionLists& OptionLists();

} // namespace vr
