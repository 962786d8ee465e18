#pragma once
// The server mailbox window: log into the account, see the program's batches in the server's inbox with
// their completeness, queue one for download or delete it on the server, and browse every folder. It
// shows only the local cache; the IMAP job thread it owns keeps the cache up to date.
#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/mailcache.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace vr {

class TFolderList;
class TImapJob;
class TImapThread;
class TListView;
class TLogGrid;
class TStatusShape;
class TVRAPP;

class TForm_ServerMailBox : public QDialog {
    Q_OBJECT
public:
    TForm_ServerMailBox(TVRAPP& app, QWidget* parent = nullptr);
    ~TForm_ServerMailBox() override;

    // Set when the download button queued at least one mail; read by the caller.
    bool DownloadRequested = false;
    std::string Account;
    std::string LoginUser;
    std::string LoginPassword;
    TImapThread* ImapThread() const { return imapThread_.get(); }

    void AddLog(const std::string& text);
    void ShowStatus(const QString& text);
    void OnImapStatus(const std::string& code);
    // Reloads the message list (unless `sender` lists another folder) and the inbox batches.
    void RefreshLists(const TFolderList* sender);
    void RefreshMessageList(const TFolderList* sender);
    void RefreshInboxBatches();
    // The cached folder record of the selected tree node; none without a selection.
    const TMailFolderCacheData* SelectedFolder() const;
    bool SelectFolderByType(int folderType);
    bool SelectFolderByImapName(const std::string& name);

    TStatusShape* Shape1 = nullptr;
    QWidget* Panel_MailAccount = nullptr;
    QLineEdit* Edit_MactUser = nullptr;
    QComboBox* ComboBox_MActDomain = nullptr;
    QLineEdit* Edit_MActPWD = nullptr;
    QPushButton* BitBtn_Login = nullptr;
    TLogGrid* StringGrid_Log = nullptr;
    QTabWidget* PageControl_MailList = nullptr;
    QWidget* TabSheet_Vostrel = nullptr;
    QWidget* TabSheet_MailManager = nullptr;
    TListView* DBGrid_Vostrel = nullptr;
    QPushButton* BitBtn_DelInboxBatch = nullptr;
    QPushButton* BitBtn_DownloadBatch = nullptr;
    QPushButton* BitBtn_Cancel = nullptr;
    QTreeWidget* TreeView_Folders = nullptr;
    TListView* DBGrid_FullList = nullptr;
    QPushButton* BitBtn_DelMailorBatch = nullptr;
    QPushButton* BitBtn_Cancel1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QSplitter* Splitter_Log = nullptr;     // the log and the pages
    QSplitter* Splitter_Folders = nullptr; // the folder tree and the mail list

    void BitBtn_LoginClick();
    void BitBtn_DownloadBatchClick();
    void BitBtn_DelInboxBatchClick();
    void BitBtn_DelMailorBatchClick();

public slots:
    // Every way of closing ends here: the job thread is stopped first, with the window still painting.
    void done(int result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* BuildTopBar();
    QWidget* BuildBatchPage();
    QWidget* BuildManagerPage();
    void RestoreLayout();
    void SaveLayout();
    void StartImapThread();
    // Asks the thread to stop and closes the window once it has ended.
    void StopImapThread();
    void GetFoldersDone(std::unique_ptr<TImapJob> job);
    void DeleteDone(std::unique_ptr<TImapJob> job);
    void LoadFolderTree();
    void TreeView_FoldersChange(QTreeWidgetItem* node);
    void QueueDelete(std::int64_t batchId, const std::string& batchGuid, QPushButton* button,
                     std::int64_t folderId);
    bool SelectFolder(const std::function<bool(const TMailFolderCacheData&)>& match);

    TVRAPP& app_;
    // The records behind the tree's nodes (node data: the index here); rebuilt only with the tree.
    std::vector<TMailFolderCacheData> folders_;
    QTimer* stopTimer_ = nullptr;
    int closeResult_ = Rejected;
    std::unique_ptr<TImapThread> imapThread_;
};

// Runs the window modally over `owner`; true when mails were queued for download.
bool ShowServerMailBox(TVRAPP& app, QWidget& owner);

} // namespace vr
