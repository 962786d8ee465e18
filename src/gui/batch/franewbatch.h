#pragma once
// Everything of the new-batch window: recipients, subject and body, the file list with its packing
// choices, and the sending account. Its send button checks the input, optionally proves the account on
// a worker, and hands the batch to the preparation worker; the window closes once a batch was made.
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "batch/newbatch.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTableWidget;

namespace vr {

class TFolderSizeThread;
class TForm_ProgressLog;
class TPrepareMailThread;
class TVerifySenderThread;
class TVRAPP;
struct TFolderCount;

// Tags of the file list's path cells.
inline constexpr int FileTag = 100;
inline constexpr int FolderTag = 200;

class TFrame_NewBatch : public QWidget {
    Q_OBJECT
public:
    // Its workers report through the application's dispatcher.
    TFrame_NewBatch(TVRAPP& app, QWidget* parent = nullptr);
    // Stops a running preparation, test login or folder sizing and waits for it.
    ~TFrame_NewBatch() override;

    // Set by the form: closes it.
    std::function<void()> onClose;
    // False while the test login or the preparation runs.
    bool CanClose() const { return canClose_; }
    // A batch was handed over and prepared.
    bool Prepared() const { return prepared_; }
    // A folder is still being sized.
    bool Sizing() const;

    // Adds a file or a folder when it exists and is not listed yet (a folder is sized on a worker).
    void AddFile(const QString& path);
    void AddFolder(const QString& path);
    // Names dropped at `pos` (in this frame's coordinates): taken only over the file list.
    void DropFiles(const QStringList& names, const QPoint& pos);
    // Sum of the size column.
    std::int64_t TotalSize() const;
    // Files in the list: the listed files and those found in the listed folders.
    std::int64_t TotalFiles() const;
    // The window's fields as the checks and the preparation read them.
    TNewBatchInput Input() const;

    void ComboBox_volChange();
    void BitBtn_AddFilesClick();
    void BitBtn_AddDirClick();
    void BitBtn_DeleteClick();
    void BitBtn_PrepareMailsClick();
    void BitBtn_CancelClick();

    QWidget* Panel_Mail = nullptr;
    QWidget* Panel_MailTitle = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit_SentTo = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* Edit_Subject = nullptr;
    QPlainTextEdit* Memo_body = nullptr;
    QComboBox* ComboBox_zip = nullptr;
    QSplitter* Splitter1 = nullptr;
    QWidget* Panel_FileOp = nullptr;
    QComboBox* ComboBox_vol = nullptr;
    QLabel* Label_volsize = nullptr;
    QComboBox* ComboBox_volsize = nullptr;
    QLabel* Label_compression = nullptr;
    QComboBox* ComboBox_compression = nullptr; // 自动, 不压缩, 快速, 标准, 最大 (mode 1 only)
    QPushButton* BitBtn_AddFiles = nullptr;
    QPushButton* BitBtn_AddDir = nullptr;
    QPushButton* BitBtn_Delete = nullptr;
    QLabel* Label_Size = nullptr;
    QWidget* Panel_FileOption = nullptr;
    QTableWidget* StringGrid_DirFiles = nullptr;
    QWidget* Panel_MailAccount = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Edit_SendFrom = nullptr;
    QComboBox* ComboBox_From_domain = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit_SendPW = nullptr;
    QCheckBox* CheckBox_CheckSender = nullptr;
    QPushButton* BitBtn_PrepareMails = nullptr;
    QPushButton* BitBtn_Cancel = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    // Encryption of the volumes with an archive password, typed twice.
    QWidget* Panel_Encrypt = nullptr;
    QCheckBox* CheckBox_Encrypt = nullptr;
    QLabel* Label_ArchivePW = nullptr;
    QLineEdit* Edit_ArchivePW = nullptr;
    QLabel* Label_ArchivePW2 = nullptr;
    QLineEdit* Edit_ArchivePW2 = nullptr;
    TForm_ProgressLog* ProgressLog = nullptr;

private:
    QWidget* BuildMailArea();
    QWidget* BuildFileArea();
    QWidget* BuildAccountRow();
    QWidget* BuildEncryptRow();
    void EncryptChange();
    bool Encrypting() const;
    void FillSelectors();
    void SetHints();
    bool Listed(const QString& path) const;
    int AddRow(const QString& kind, const QString& path, int tag);
    void SetRowSize(int row, std::int64_t bytes);
    int RowOf(const std::string& path) const;
    void UpdateTotal();
    void SizeNextFolder();
    void FolderFound(const TFolderCount& count, const std::string& path);
    void FolderSized();
    void UpdateSendButton();
    void AddLog(const std::string& line);
    // The log window's notice: what is going on, or how the send button's press ended.
    void Notice(const std::string& text);
    // A check refused the input: the reason goes to the log and the notice, and nothing is prepared.
    void Refuse(const std::string& reason);
    void SetBusy(bool busy);
    void VerifyDone(bool ok);
    void Prepare(const TNewBatchInput& input);
    void PreparationDone(bool ok);
    QString SettingText(int number) const;
    void StoreSetting(int number, const QString& value);

    TVRAPP& app_;
    bool canClose_ = true;
    bool prepared_ = false;
    TNewBatchInput pending_; // the input being verified
    std::deque<std::string> foldersToSize_;
    std::unique_ptr<TFolderSizeThread> sizer_;
    std::unique_ptr<TVerifySenderThread> verifier_;
    std::unique_ptr<TPrepareMailThread> preparation_;
};

} // namespace vr
