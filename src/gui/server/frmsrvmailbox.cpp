/*
 * Logs in to a mailbox and shows the inbox's batches on one page, the folders with their mails on
 * the other. The login starts one worker thread; fetching folders, listing a folder and deleting a
 * batch are jobs queued on it, so before a login a folder selection or a delete does nothing. The
 * jobs' callbacks reopen the grids from the local database. A download queues the batch locally,
 * sets a flag for the caller and closes the window. While the thread still runs, closing takes two
 * steps: done() asks it to stop, and a timer completes the close once it has ended.
 */
#include "server/frmsrvmailbox.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <optional>

#include "app/confirm.h"
#include "app/guistyle.h"
#include "app/guitext.h"
#include "app/layoutmemory.h"
#include "app/statusshape.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "server/imapjobs.h"
#include "server/imapthread.h"
#include "server/srvmailbox.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"

namespace vr {

namespace {
constexpr int TopBarHeight = 35;
constexpr int LogHeight = 65;
// How often a closing window asks whether the job thread has ended. Asking from a timer leaves the
// event loop running in between, which a blocking join would not.
constexpr int StopPollMs = 50;
const QColor CompleteColour(0x00, 0x80, 0x00);
const QColor ForeignColour(0x80, 0x80, 0x80);

// The stretch between the two groups keeps `left` at the left edge and the others at the right, in
// the order given. The bar has no parent yet: the caller adds it to a page layout, which takes it
// over.
QHBoxLayout* ButtonBar(QPushButton* left, std::initializer_list<QPushButton*> right) {
    auto* bar = new QHBoxLayout;
    bar->addWidget(left);
    bar->addStretch(1);
    for (QPushButton* b : right)
        bar->addWidget(b);
    return bar;
}
} // namespace

// The page builders create the grids and the folder splitter that the later lines use, so they run
// first. The colour rules and key columns are in place before the first RefreshLists, and the
// saved layout comes last, when the widgets it touches exist.
TForm_ServerMailBox::TForm_ServerMailBox(TVRAPP& app, QWidget* parent) : QDialog(parent), app_(app) {
    setWindowTitle(Text("接收"));
    resize(800, 600);
    QFont font = ChineseUiFont();
    font.setPixelSize(16);
    setFont(font);
    SetCreamBackground(*this);

    StringGrid_Log = new TLogGrid;
    PageControl_MailList = new QTabWidget;
    PageControl_MailList->addTab(BuildBatchPage(), Text("INBOX(收件箱)"));
    PageControl_MailList->addTab(BuildManagerPage(), Text("邮箱管理"));
    PageControl_MailList->setCurrentIndex(0);
    Splitter_Log = new QSplitter(Qt::Vertical);
    Splitter_Log->addWidget(StringGrid_Log);
    Splitter_Log->addWidget(PageControl_MailList);
    Splitter_Log->setStretchFactor(1, 1);
    // The log starts with 65 pixels and the pages with 535. With the stretch factor on the pages,
    // a taller window gives its extra height to them and not to the log.
    Splitter_Log->setSizes({LogHeight, 600 - LogHeight});
    StatusBar1 = new QStatusBar;
    StatusBar1->setSizeGripEnabled(false);

    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(4, 0, 4, 0);
    rows->setSpacing(2);
    rows->addWidget(BuildTopBar());
    rows->addWidget(Splitter_Log, 1);
    rows->addWidget(StatusBar1);

    // The batches' progress cell shows the sizes found; green once all of the batch is on the server.
    DBGrid_Vostrel->SetCellColour([](const TDbResult& r, size_t row, const std::string& column) {
        // An empty colour means that the rule has nothing to say about this cell.
        std::optional<QColor> colour;
        if (column == "progress") {
            // With basize 1000, a masize of 900 keeps the normal colour and 1000 turns green. A
            // zero in either column never counts as complete, although 0 >= 0 would hold.
            const std::int64_t masize = r.AsInt64(row, "masize");
            const std::int64_t basize = r.AsInt64(row, "basize");
            if (masize > 0 && basize > 0 && masize >= basize)
                colour = CompleteColour;
        }
        return colour;
    });
    // The column name is ignored, so the whole row turns grey. These are the rows
    // BitBtn_DelMailorBatchClick refuses, so the colour and that check have to keep using the same
    // messtype test.
    DBGrid_FullList->SetCellColour([](const TDbResult& r, size_t row, const std::string&) {
        std::optional<QColor> colour;
        if (r.AsInt(row, "messtype") != MessTypeOwn)
            colour = ForeignColour;
        return colour;
    });
    // RefreshMessageList enables the grid again. With a database connection that happens a few
    // lines below; without one the grid stays disabled.
    DBGrid_FullList->setEnabled(false);
    // The job thread reopens both lists while a folder is listed; the delete buttons act on the current
    // row, so a reopening must leave the user's row current rather than the first one.
    DBGrid_Vostrel->SetKeyColumn("batchguid");
    DBGrid_FullList->SetKeyColumn("id");
    // The batch list fits the window: the subject gives way, so "接收地址" stays in sight.
    DBGrid_Vostrel->SetFitColumn("subject");
    // The folder tree is still empty here, so the message list is opened for folder id -1.
    RefreshLists(nullptr);
    RestoreLayout();
}

// The names given here must match those in SaveLayout one for one; a name changed on one side
// loses that part of the saved layout.
void TForm_ServerMailBox::RestoreLayout() {
    RestoreWindowPlace(app_, *this, "server");
    RestoreSplitter(app_, *Splitter_Log, "server.log");
    RestoreSplitter(app_, *Splitter_Folders, "server.folders");
    RestoreColumns(app_, *DBGrid_Vostrel, "server.batches");
    RestoreColumns(app_, *DBGrid_FullList, "server.messages");
}

// done() calls this at the first request to close, while the window is still shown and its widgets
// have not been disabled.
void TForm_ServerMailBox::SaveLayout() {
    SaveWindowPlace(app_, *this, "server");
    SaveSplitter(app_, *Splitter_Log, "server.log");
    SaveSplitter(app_, *Splitter_Folders, "server.folders");
    SaveColumns(app_, *DBGrid_Vostrel, "server.batches");
    SaveColumns(app_, *DBGrid_FullList, "server.messages");
}

// The thread's handlers and the jobs' callbacks hold a pointer to this window, so the thread is
// stopped before the child widgets are destroyed. After a close through done() the pointer is
// already empty and nothing is left to do.
TForm_ServerMailBox::~TForm_ServerMailBox() {
    if (imapThread_)
        imapThread_->Stop();
}

QWidget* TForm_ServerMailBox::BuildTopBar() {
    auto* bar = new QWidget;
    bar->setFixedHeight(TopBarHeight);
    Shape1 = new TStatusShape;
    // The account entry has a panel of its own so that BitBtn_LoginClick can disable name, domain,
    // password and button in one call.
    Panel_MailAccount = new QWidget;
    Edit_MactUser = new QLineEdit;
    ComboBox_MActDomain = new QComboBox;
    ComboBox_MActDomain->addItem(QChar(u'@') + QString::fromStdString(app_.Endpoints().mailDomain));
    ComboBox_MActDomain->setCurrentIndex(0);
    Edit_MActPWD = new QLineEdit;
    Edit_MActPWD->setEchoMode(QLineEdit::Password);
    BitBtn_Login = new QPushButton(Text("登录"));
    // The account entry remembers the last login, never its password.
    if (TDbConnection* db = app_.Connection()) {
        std::string last;
        // The stored text is the part before the "@", as BitBtn_LoginClick saves it; the domain
        // comes from the combo box again.
        if (GetSettingText(*db, CfgLastLoginUser, last))
            Edit_MactUser->setText(QString::fromStdString(last));
    }
    if (const auto& demo = app_.Demo())
        Edit_MActPWD->setText(QString::fromStdString(demo->receiverPassword));
    auto* account = new QHBoxLayout(Panel_MailAccount);
    account->setContentsMargins(0, 0, 0, 0);
    account->addWidget(new QLabel(Text("接收地址")));
    account->addWidget(Edit_MactUser);
    account->addWidget(ComboBox_MActDomain);
    account->addWidget(new QLabel(Text("密码")));
    account->addWidget(Edit_MActPWD);
    account->addWidget(BitBtn_Login);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(Shape1);
    row->addStretch(1);
    row->addWidget(Panel_MailAccount);
    BitBtn_Login->setToolTip(Text("登录邮箱, 列出目录和批次 (Enter)"));
    connect(BitBtn_Login, &QPushButton::clicked, this, &TForm_ServerMailBox::BitBtn_LoginClick);
    // Enter goes through the button's click(), which does nothing on a disabled button, so it
    // cannot start a login that the button itself would refuse.
    connect(Edit_MActPWD, &QLineEdit::returnPressed, BitBtn_Login, &QPushButton::click);
    return bar;
}

QWidget* TForm_ServerMailBox::BuildBatchPage() {
    TabSheet_Vostrel = new QWidget;
    DBGrid_Vostrel = new TListView;
    BitBtn_DelInboxBatch = new QPushButton(Text("删除"));
    BitBtn_DownloadBatch = new QPushButton(Text("下载(&G)"));
    BitBtn_Cancel = new QPushButton(Text("取消(&C)"));
    auto* rows = new QVBoxLayout(TabSheet_Vostrel);
    rows->addWidget(DBGrid_Vostrel, 1);
    rows->addLayout(ButtonBar(BitBtn_DelInboxBatch, {BitBtn_DownloadBatch, BitBtn_Cancel}));
    BitBtn_DelInboxBatch->setToolTip(Text("在服务器上删除选中批次的邮件"));
    BitBtn_DownloadBatch->setToolTip(Text("把选中的批次加入接收队列 (Alt+G)"));
    BitBtn_Cancel->setToolTip(Text("关闭窗口 (Alt+C, Esc)"));
    connect(BitBtn_DelInboxBatch, &QPushButton::clicked, this,
            &TForm_ServerMailBox::BitBtn_DelInboxBatchClick);
    connect(BitBtn_DownloadBatch, &QPushButton::clicked, this,
            &TForm_ServerMailBox::BitBtn_DownloadBatchClick);
    // close() reaches done() by way of reject(), so this button, Esc and the window frame share
    // the same orderly stop of the job thread.
    connect(BitBtn_Cancel, &QPushButton::clicked, this, &QDialog::close);
    return TabSheet_Vostrel;
}

QWidget* TForm_ServerMailBox::BuildManagerPage() {
    TabSheet_MailManager = new QWidget;
    TreeView_Folders = new QTreeWidget;
    TreeView_Folders->setHeaderHidden(true);
    TreeView_Folders->setRootIsDecorated(false);
    TreeView_Folders->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid_FullList = new TListView;
    BitBtn_DelMailorBatch = new QPushButton(Text("删除"));
    BitBtn_Cancel1 = new QPushButton(Text("取消(&C)"));

    auto* left = new QWidget;
    auto* leftRows = new QVBoxLayout(left);
    leftRows->setContentsMargins(0, 0, 0, 0);
    leftRows->addWidget(new QLabel(Text("目录")));
    leftRows->addWidget(TreeView_Folders, 1);
    auto* right = new QWidget;
    auto* rightRows = new QVBoxLayout(right);
    rightRows->setContentsMargins(0, 0, 0, 0);
    rightRows->addWidget(new QLabel(Text("邮件列表")));
    rightRows->addWidget(DBGrid_FullList, 1);
    Splitter_Folders = new QSplitter(Qt::Horizontal);
    Splitter_Folders->addWidget(left);
    Splitter_Folders->addWidget(right);
    Splitter_Folders->setStretchFactor(1, 1);
    Splitter_Folders->setSizes({180, 600});

    auto* rows = new QVBoxLayout(TabSheet_MailManager);
    rows->addWidget(Splitter_Folders, 1);
    rows->addLayout(ButtonBar(BitBtn_DelMailorBatch, {BitBtn_Cancel1}));
    BitBtn_DelMailorBatch->setToolTip(Text("在服务器上删除选中邮件所属批次的邮件"));
    BitBtn_Cancel1->setToolTip(Text("关闭窗口 (Alt+C, Esc)"));
    TreeView_Folders->setToolTip(Text("选择目录, 或按 Enter, 重新列出它的邮件"));
    // Key presses in the tree pass through eventFilter first, which handles Enter there.
    TreeView_Folders->installEventFilter(this);
    // The node is null when the current item is cleared, as DeleteDone does on purpose;
    // TreeView_FoldersChange ignores that case.
    connect(TreeView_Folders, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node) { TreeView_FoldersChange(node); });
    connect(BitBtn_DelMailorBatch, &QPushButton::clicked, this,
            &TForm_ServerMailBox::BitBtn_DelMailorBatchClick);
    connect(BitBtn_Cancel1, &QPushButton::clicked, this, &QDialog::close);
    return TabSheet_MailManager;
}

void TForm_ServerMailBox::AddLog(const std::string& text) {
    StringGrid_Log->AddLog(text);
}

// repaint() draws the text at once instead of at the next turn of the event loop, so it is visible
// even if the caller goes on with slow work.
void TForm_ServerMailBox::ShowStatus(const QString& text) {
    StatusBar1->showMessage(text);
    StatusBar1->repaint();
}

// The lamp gets the whole code. The status bar gets what follows the StatusBusyJob prefix, so a
// code of that prefix plus "abc" shows "abc"; a code without the prefix clears the bar.
void TForm_ServerMailBox::OnImapStatus(const std::string& code) {
    Shape1->SetStatus(code);
    const std::string busy = StatusBusyJob;
    ShowStatus(code.rfind(busy, 0) == 0 ? QString::fromStdString(code.substr(busy.size())) : QString());
}

void TForm_ServerMailBox::BitBtn_LoginClick() {
    // One login per window: the entry stays disabled, also when the login fails.
    Panel_MailAccount->setEnabled(false);
    const QString user = Edit_MactUser->text().trimmed();
    LoginUser = (user + ComboBox_MActDomain->currentText().trimmed()).toStdString();
    LoginPassword = Edit_MActPWD->text().trimmed().toStdString();
    // Account selects the cached folders in StoreFolders, CachedFolders and the inbox lookup, so
    // it has to be set before the first job reports back.
    Account = LoginUser;
    if (TDbConnection* db = app_.Connection())
        SetSettingText(*db, CfgLastLoginUser, user.toStdString());
    StartImapThread();
}

// Handlers, name and password are set before Start(), because the thread may need them as soon as
// it runs. The folder job is queued right after, and its result is what fills the tree. The login
// panel stays disabled, so this runs once per window.
void TForm_ServerMailBox::StartImapThread() {
    imapThread_ = std::make_unique<TImapThread>(app_.Dispatcher(), app_);
    imapThread_->Handlers.onLog = [this](const std::string& line) { AddLog(line); };
    imapThread_->Handlers.onStatus = [this](const std::string& code) { OnImapStatus(code); };
    imapThread_->UserName = LoginUser;
    imapThread_->Password = LoginPassword;
    app_.Workers().Add(*imapThread_);
    imapThread_->Start();
    auto job = std::make_unique<TGetFolders>(app_.Dispatcher(), app_,
                                             [this](const std::string& line) { AddLog(line); });
    job->OnDone = [this](std::unique_ptr<TImapJob> done) { GetFoldersDone(std::move(done)); };
    imapThread_->AddJob(std::move(job));
}

// The folders go into the database first and the tree is then read back from there, so its entries
// carry the cache ids by which the message list is looked up. A database error is logged, and the
// steps after it still run with the tree as it is.
void TForm_ServerMailBox::GetFoldersDone(std::unique_ptr<TImapJob> job) {
    auto* folders = dynamic_cast<TGetFolders*>(job.get());
    if (!folders)
        return;
    try {
        StoreFolders(*app_.Connection(), Account, *folders);
        LoadFolderTree();
    } catch (const TDbError& e) {
        AddLog(e.what());
    }
    // LoadFolderTree fills the tree with its signals blocked, so this selection is what triggers
    // TreeView_FoldersChange and queues the first listing, that of the inbox.
    SelectFolderByType(FolderTypeInbox);
    // The inbox may have entered the cache just now, so the batch list is read again with its id.
    RefreshLists(nullptr);
    AddLog("已取得邮箱目录");
}

// An empty cache leaves the tree and folders_ as they were.
void TForm_ServerMailBox::LoadFolderTree() {
    auto folders = CachedFolders(*app_.Connection(), Account);
    if (folders.empty())
        return;
    // Clearing the tree could report a change of the current item while nodes and folders_ are out
    // of step. The block lasts to the end of the method, so a rebuild queues no listing; the
    // caller selects a folder afterwards.
    const QSignalBlocker quiet(TreeView_Folders);
    TreeView_Folders->clear();
    folders_ = std::move(folders);
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        auto* node =
            new QTreeWidgetItem(TreeView_Folders, {QString::fromStdString(folders_[i].foldernameutf8)});
        // Each node keeps its index into folders_, so the vector must not be reordered or replaced
        // without rebuilding the tree.
        node->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
    }
}

// The pointer refers into folders_ and is valid until LoadFolderTree replaces that vector; do not
// keep it across a return to the event loop. Null means no selection, or an index outside the
// vector.
const TMailFolderCacheData* TForm_ServerMailBox::SelectedFolder() const {
    const QTreeWidgetItem* node = TreeView_Folders->currentItem();
    if (!node)
        return nullptr;
    const auto i = node->data(0, Qt::UserRole).toULongLong();
    return i < folders_.size() ? &folders_[i] : nullptr;
}

// The first match in tree order wins. Without a match the selection stays as it was and the result
// is false.
bool TForm_ServerMailBox::SelectFolder(const std::function<bool(const TMailFolderCacheData&)>& match) {
    for (int i = 0; i < TreeView_Folders->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = TreeView_Folders->topLevelItem(i);
        const auto k = node->data(0, Qt::UserRole).toULongLong();
        if (k < folders_.size() && match(folders_[k])) {
            // This emits currentItemChanged, and so queues a listing, only if the node was not
            // current already.
            TreeView_Folders->setCurrentItem(node);
            return true;
        }
    }
    return false;
}

bool TForm_ServerMailBox::SelectFolderByType(int folderType) {
    return SelectFolder([&](const TMailFolderCacheData& f) { return f.foldertype == folderType; });
}

bool TForm_ServerMailBox::SelectFolderByImapName(const std::string& name) {
    return SelectFolder([&](const TMailFolderCacheData& f) { return f.foldernameimap == name; });
}

// The node serves only as a test for null; the folder itself is read from the tree's current item.
void TForm_ServerMailBox::TreeView_FoldersChange(QTreeWidgetItem* node) {
    const TMailFolderCacheData* folder = node ? SelectedFolder() : nullptr;
    if (!folder || !imapThread_)
        return;
    auto job = std::make_unique<TFolderList>(
        app_.Dispatcher(), app_, [this](const std::string& line) { AddLog(line); }, *folder);
    // The job hands itself over, so that RefreshMessageList can compare its folder with the one
    // selected by then.
    job->OnRefresh = [this](TFolderList& sender) { RefreshLists(&sender); };
    // The lists are refreshed through OnRefresh, so the end needs no work: the finished job is
    // destroyed with the parameter.
    job->OnDone = [](std::unique_ptr<TImapJob>) {};
    imapThread_->AddJob(std::move(job));
    // Shows the mails already cached for the new folder at once, without waiting for the server.
    RefreshMessageList(nullptr);
}

bool TForm_ServerMailBox::eventFilter(QObject* watched, QEvent* event) {
    // Enter on the folder tree lists the selected folder again; the dialog must not take it as a press
    // of a button.
    if (watched == TreeView_Folders && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Called directly because Enter on the current folder changes no selection, and the
            // tree would send no signal for it.
            TreeView_FoldersChange(TreeView_Folders->currentItem());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The sender restricts the message list alone. The batch list belongs to the inbox, not to the
// selected folder, and is reopened in either case.
void TForm_ServerMailBox::RefreshLists(const TFolderList* sender) {
    RefreshMessageList(sender);
    RefreshInboxBatches();
}

// A null sender reopens the list unconditionally. With a sender, a listing of folder 7 that
// reports after the user moved on to folder 9 is ignored.
void TForm_ServerMailBox::RefreshMessageList(const TFolderList* sender) {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    const TMailFolderCacheData* folder = SelectedFolder();
    // A listing of another folder leaves the shown list alone.
    if (folder && sender && sender->Folder.id != folder->id)
        return;
    if (!DBGrid_FullList->Open(ReadServerMessageList(*db, folder ? folder->id : -1), ServerMessageLayout()))
        AddLog(db->LastError());
    DBGrid_FullList->setEnabled(true);
}

void TForm_ServerMailBox::RefreshInboxBatches() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    // -1 stands for no inbox, and a failed lookup puts it back in case the variable was changed on
    // the way.
    std::int64_t inboxId = -1;
    if (!FindCachedInboxFolder(*db, Account, ServerTypeGmail, inboxId))
        inboxId = -1;
    const auto progress = [](const TDbResult& r, size_t row) {
        // A batch already queued here says where it is.
        const std::string local = ServerBatchLocalText(
            r.IsNull(row, "localfolder") ? std::nullopt
                                         : std::optional<std::int64_t>(r.AsInt64(row, "localfolder")));
        const std::string sizes = ServerBatchProgressText(r.AsInt64(row, "masize"), r.AsInt64(row, "basize"));
        // A batch with a local text "A" and a size text "B" reads "[A] B"; without a local copy it
        // reads "B".
        return local.empty() ? sizes : "[" + local + "] " + sizes;
    };
    if (!DBGrid_Vostrel->Open(ReadServerBatchList(*db, inboxId), ServerBatchLayout(),
                              {{"progress", {progress, {"masize", "basize"}}}}))
        AddLog(db->LastError());
    DBGrid_Vostrel->setEnabled(true);
}

// Nothing is fetched here: the mails are added to the local queue, and DownloadRequested tells the
// caller about it. If nothing was added the window stays open, so the user can pick another batch.
void TForm_ServerMailBox::BitBtn_DownloadBatchClick() {
    const auto folderId = DBGrid_Vostrel->CurrentInt("folderid");
    const auto batchId = DBGrid_Vostrel->CurrentInt("batchid");
    if (!folderId || !batchId) {
        QApplication::beep();
        return;
    }
    int queued = 0;
    std::string notice;
    try {
        queued = QueueServerBatch(app_, *folderId, DBGrid_Vostrel->CurrentText("batchguid"), *batchId,
                                  LoginUser, LoginPassword, &notice);
    } catch (const TDbError& e) {
        AddLog(e.what());
    }
    // A keyring that refused the password: said here and in the main window, which stays when this
    // window closes.
    if (!notice.empty()) {
        // Reported before the count is looked at, so the notice appears whether or not mails were
        // queued.
        AddLog(notice);
        app_.ShowStatusText(notice);
    }
    if (queued == 0) {
        // Say why nothing was added: every mail of the batch is here already, or none is listed.
        const auto local = DBGrid_Vostrel->CurrentInt("localfolder");
        const std::string why = local ? "这个批次的邮件都已在本地, 没有加入新的邮件" + std::string(LogSep) +
                                            ServerBatchLocalText(local)
                                      : std::string("这个批次没有可以下载的邮件");
        AddLog(why);
        ShowStatus(Text(why));
        QApplication::beep();
        return;
    }
    // Set before accept(), because ShowServerMailBox reads this flag and not the dialog's result.
    // accept() leads to done(), so the window may stay a moment until the job thread has ended.
    DownloadRequested = true;
    accept();
}

void TForm_ServerMailBox::BitBtn_DelInboxBatchClick() {
    const auto batchId = DBGrid_Vostrel->CurrentInt("batchid");
    const auto folderId = DBGrid_Vostrel->CurrentInt("folderid");
    if (!batchId || !folderId) {
        QApplication::beep();
        return;
    }
    QueueDelete(*batchId, DBGrid_Vostrel->CurrentText("batchguid"), BitBtn_DelInboxBatch, *folderId);
}

// One selected mail stands for its whole batch: what goes on to QueueDelete is the batch's id,
// guid and folder, not the mail. An empty list has no messtype and ends in the same beep as a
// foreign mail.
void TForm_ServerMailBox::BitBtn_DelMailorBatchClick() {
    const auto messType = DBGrid_FullList->CurrentInt("messtype");
    if (!messType || *messType != MessTypeOwn) {
        QApplication::beep();
        return;
    }
    QueueDelete(DBGrid_FullList->CurrentInt("batchid").value_or(0), DBGrid_FullList->CurrentText("batchguid"),
                BitBtn_DelMailorBatch, DBGrid_FullList->CurrentInt("folderid").value_or(0));
}

// Collects the batch from the cache, asks the user and queues the deletion. It returns without a
// message when there is no login yet or the cache holds no uids, folder or mails for the batch.
void TForm_ServerMailBox::QueueDelete(std::int64_t batchId, const std::string& batchGuid, QPushButton* button,
                                      std::int64_t folderId) {
    if (!imapThread_)
        return;
    TDbConnection& db = *app_.Connection();
    TMailFolderCacheData folder;
    std::string uids;
    std::vector<TCacheMailInfo> mails;
    try {
        // The uid set is read before the question, and this same set goes to the job; mails cached
        // while the question is open are not added to it.
        uids = BatchUidSet(db, folderId, batchId, batchGuid);
        if (uids.empty() || !folder.Load(db, folderId) ||
            !LoadCachedBatchMails(db, folderId, batchGuid, batchId, mails) || mails.empty())
            return;
    } catch (const TDbError& e) {
        AddLog(e.what());
        return;
    }
    // The batch as the lists show it (the sender's batch number is in no column).
    const TCacheMailInfo& first = mails.front();
    // Limits prelen to the range from 0 to the subject's length, since substr throws for a start
    // beyond the end. For the subject "[1]Report", prelen 3 leaves "Report", -1 leaves the full
    // text and 20 leaves an empty title.
    const std::size_t prefix =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(first.prelen, 0)), first.subject.size());
    const QString question = Text("从邮箱目录 %1 删除这个批次的 %2 封邮件?\n标题: %3\n发送地址: "
                                  "%4\n邮件在服务器上被删除, 本地的记录不变.")
                                 .arg(Text(folder.foldernameutf8))
                                 .arg(mails.size())
                                 .arg(Text(first.subject.substr(prefix)))
                                 .arg(Text(first.sendfrom));
    if (!ConfirmStep(this, question, Text("删除")))
        return;
    auto job = std::make_unique<TDeleteFolderBatch>(
        app_.Dispatcher(), app_, [this](const std::string& line) { AddLog(line); }, std::move(folder), uids,
        batchGuid);
    // The button comes back with the job's end, whatever its outcome; a dropped job (closing) needs none.
    job->OnDone = [this, button](std::unique_ptr<TImapJob> done) {
        DeleteDone(std::move(done));
        button->setEnabled(true);
    };
    imapThread_->AddJob(std::move(job));
    // Only the button that was pressed is disabled; the delete button of the other page stays
    // usable while this job waits or runs.
    button->setEnabled(false);
}

void TForm_ServerMailBox::DeleteDone(std::unique_ptr<TImapJob> job) {
    auto* deletion = dynamic_cast<TDeleteFolderBatch*>(job.get());
    if (!deletion)
        return;
    const std::string name = deletion->Folder.foldernameimap;
    RefreshLists(nullptr);
    // Listing the folder again drops the deleted mails from the cache and the lists.
    TreeView_Folders->setCurrentItem(nullptr);
    // The selection was cleared first so that this counts as a change even when the folder was
    // current before; otherwise no signal would come and no listing would be queued. If the user
    // has moved to another folder meanwhile, this brings the tree back to the one deleted from.
    SelectFolderByImapName(name);
}

// Accepting, rejecting and closing all end here. Without a running thread the dialog closes at
// once; otherwise the result is kept and the timer in StopImapThread finishes the close.
void TForm_ServerMailBox::done(int result) {
    if (!stopTimer_)
        SaveLayout(); // once, at the first request to close
    ShowStatus(Text(rs_exiting));
    if (!imapThread_ || !imapThread_->Running()) {
        imapThread_.reset();
        QDialog::done(result);
        return;
    }
    // A further request while stopping replaces the result and does nothing else.
    // ShowServerMailBox is not affected, as it reads DownloadRequested.
    closeResult_ = result;
    if (stopTimer_)
        return; // already stopping
    // The job in flight ends at its next step; meanwhile the window keeps painting but takes no input.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        w->setEnabled(w == StatusBar1);
    // Override cursors are stacked for the whole application, so this needs exactly one
    // restoreOverrideCursor(), which the timer's handler makes.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    StopImapThread();
}

// The stop is requested before the current job is cancelled, so that the thread does not go on to
// the next queued job when the cancelled one ends.
void TForm_ServerMailBox::StopImapThread() {
    imapThread_->RequestStop();
    imapThread_->CancelCurrentJob();
    // A non-null stopTimer_ is also how done() knows that the layout is saved and the stop is
    // under way.
    stopTimer_ = new QTimer(this);
    stopTimer_->setInterval(StopPollMs);
    connect(stopTimer_, &QTimer::timeout, this, [this] {
        if (imapThread_->Running())
            return;
        stopTimer_->stop();
        imapThread_->Stop(); // joins a thread that has ended
        imapThread_.reset();
        QApplication::restoreOverrideCursor();
        // Calls the base class directly: this is the step that hides the dialog and lets exec()
        // return.
        QDialog::done(closeResult_);
    });
    stopTimer_->start();
}

// exec() returns after the base done(), by which time a thread that was running has been joined,
// so the window on the stack can be destroyed without waiting for a job. True means that mails
// were queued and the caller should see to their fetching.
bool ShowServerMailBox(TVRAPP& app, QWidget& owner) {
    TForm_ServerMailBox window(app, &owner);
    window.exec();
    return window.DownloadRequested;
}

} // namespace vr
