#include "receive/frainbox.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <filesystem>

#include "app/batchpage.h"
#include "app/fraprogress.h"
#include "app/frmprogress.h"
#include "app/statusshape.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "receive/mailfetchthread.h"
#include "receive/saveattachthread.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"

namespace vr {

TFrame_Inbox::TFrame_Inbox(TVRAPP& app, QWidget* parent) : THostedView(parent), app_(app) {
    PageControl1 = new QTabWidget(this);
    TabSheet_Queue = new TBatchPage;
    TabSheet_Down = new TBatchPage;
    PageControl1->addTab(TabSheet_Queue, QString::fromUtf8("接收中"));
    PageControl1->addTab(TabSheet_Down, QString::fromUtf8("已下载"));

    TabSheet_Queue->AddWorkerParts();
    StringGrid_Log = TabSheet_Queue->Log;
    Frame_Progress = TabSheet_Queue->Progress;
    Shape1 = TabSheet_Queue->Shape;
    BitBtn_start = TabSheet_Queue->AddButton("开始接收");
    BitBtn_stop = TabSheet_Queue->AddButton("停止接收");
    BitBtn_DelBatch_Queue = TabSheet_Queue->AddButton("删除");
    TabSheet_Queue->Bar->addStretch(1);
    BitBtn_GetMail = TabSheet_Queue->AddButton("收邮件");
    BitBtn_GetMail->hide();
    BitBtn_DelBatch_Down = TabSheet_Down->AddButton("删除");
    TabSheet_Down->Bar->addStretch(1);
    BitBtn_SaveAttach = TabSheet_Down->AddButton("保存附件到指定文件夹");
    // The lists are reopened after every fetched mail: the user's row stays where "删除" and the save
    // find it.
    TabSheet_Queue->Grid->SetKeyColumn("batchid");
    TabSheet_Down->Grid->SetKeyColumn("batchid");

    BitBtn_start->setToolTip(QString::fromUtf8("开始接收队列中的邮件"));
    BitBtn_stop->setToolTip(QString::fromUtf8("停止接收; 未收完的邮件留在队列中"));
    for (QPushButton* b : {BitBtn_DelBatch_Queue, BitBtn_DelBatch_Down})
        b->setToolTip(QString::fromUtf8("把选中的批次移到回收站 (Delete)"));
    BitBtn_SaveAttach->setToolTip(QString::fromUtf8("把选中批次的文件还原到一个文件夹"));
    BitBtn_GetMail->setToolTip(QString::fromUtf8("登录邮箱, 选择要下载的批次"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(PageControl1);

    connect(BitBtn_start, &QPushButton::clicked, this, &TFrame_Inbox::BitBtn_startClick);
    connect(BitBtn_stop, &QPushButton::clicked, this, &TFrame_Inbox::BitBtn_stopClick);
    connect(BitBtn_DelBatch_Queue, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Queue->Grid); });
    connect(BitBtn_DelBatch_Down, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Down->Grid); });
    connect(BitBtn_SaveAttach, &QPushButton::clicked, this, &TFrame_Inbox::BitBtn_SaveAttachClick);
    connect(BitBtn_GetMail, &QPushButton::clicked, this, &TFrame_Inbox::GetMailRequested);
    progressLog_ = std::make_unique<TForm_ProgressLog>();
    ProgressLog = progressLog_.get();
    // Left open after a failure, it must not keep the program running once the main window closed.
    ProgressLog->setAttribute(Qt::WA_QuitOnClose, false);
    chooseFolder = [this](const QString& start) {
        return QFileDialog::getExistingDirectory(this, QString::fromUtf8("选择附件输出目录"), start);
    };
    askArchivePassword = [this]() -> std::optional<std::string> {
        bool ok = false;
        // Over the log window: the main window is disabled while it saves.
        const QString password =
            QInputDialog::getText(ProgressLog, QString::fromUtf8("保存附件"), QString::fromUtf8("压缩包密码"),
                                  QLineEdit::Password, QString(), &ok);
        if (!ok)
            return std::nullopt;
        return password.toStdString();
    };
    ShowQueuePage();
    Reload();
}

TFrame_Inbox::~TFrame_Inbox() {
    StopWorkers();
}

void TFrame_Inbox::RunEnded(bool emptied) {
    // A stop by the user needs no notice, nor a run that found nothing to do.
    if (stopping_)
        return;
    if (!emptied)
        emit Notice(QString::fromUtf8("接收停止"), QString::fromStdString(lastLine_));
    else if (doneInRun_ > 0)
        emit Notice(QString::fromUtf8("接收完成"), QString::fromUtf8("已收到 %1 封邮件").arg(doneInRun_));
}

void TFrame_Inbox::StopWorkers() {
    // Each destructor cancels its worker and joins it (a pending socket wait ends within a heartbeat);
    // reports not yet begun are dropped, as the windows are going.
    fetcher_.reset();
    saveThread_.reset();
}

void TFrame_Inbox::ShowQueuePage() {
    PageControl1->setCurrentWidget(TabSheet_Queue);
}

QPushButton* TFrame_Inbox::DeleteButton() const {
    return PageControl1->currentWidget() == TabSheet_Down ? BitBtn_DelBatch_Down : BitBtn_DelBatch_Queue;
}

void TFrame_Inbox::Reload() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    // Both lists are opened even when the first fails; the error goes to the status bar.
    const bool queueOpen = TabSheet_Queue->Grid->Open(
        ReadInboxList(*db, FolderInboxQueue), InboxListLayout(FolderInboxQueue), BatchProgressColumn());
    const bool doneOpen = TabSheet_Down->Grid->Open(ReadInboxList(*db, FolderDownloaded),
                                                    InboxListLayout(FolderDownloaded), BatchProgressColumn());
    if (!queueOpen || !doneOpen)
        app_.ShowStatusText(db->LastError());
}

bool TFrame_Inbox::Fetching() const {
    return fetcher_ && fetcher_->Running();
}

void TFrame_Inbox::ShowStatus(const std::string& word) {
    Shape1->SetStatus(word);
    BitBtn_start->setEnabled(word == StatusEnded);
    // A batch whose mail is being fetched would come back out of the trash when the mail is stored.
    BitBtn_DelBatch_Queue->setEnabled(word == StatusEnded);
}

void TFrame_Inbox::BitBtn_startClick() {
    if (fetcher_ && (!fetcher_->Running() || fetcher_->Cancelled()))
        BitBtn_stopClick();
    if (fetcher_)
        return;
    fetcher_ = std::make_unique<TMailFetchThread>(app_, app_.Dispatcher());
    TWorkerHandlers& h = fetcher_->Handlers;
    h.onStatus = [this](const std::string& word) { ShowStatus(word); };
    h.onLog = [this](const std::string& line) {
        StringGrid_Log->AddLog(line);
        lastLine_ = line;
    };
    h.onProgress = [this](const TTransferProgress& progress) { Frame_Progress->ShowProgress(progress); };
    h.onChanged = [this] {
        ++doneInRun_;
        Reload();
    };
    h.onDone = [this](bool emptied) { RunEnded(emptied); };
    doneInRun_ = 0;
    lastLine_.clear();
    stopping_ = false;
    app_.Workers().Add(*fetcher_);
    // Shut at once, not only when the queue's first report arrives: a second press finds it shut.
    BitBtn_start->setEnabled(false);
    BitBtn_DelBatch_Queue->setEnabled(false);
    fetcher_->Start();
}

void TFrame_Inbox::BitBtn_stopClick() {
    if (!fetcher_)
        return;
    // Let go by the view first: a close of the program meanwhile finds nothing to stop twice.
    std::unique_ptr<TMailFetchThread> fetcher = std::move(fetcher_);
    stopping_ = true;
    fetcher->Cancel();
    WaitWhileReporting(*fetcher);
}

void TFrame_Inbox::BitBtn_SaveAttachClick() {
    TDbConnection* db = app_.Connection();
    const auto batchId = TabSheet_Down->Grid->CurrentInt("batchid");
    if (!db || !batchId) {
        QApplication::beep();
        return;
    }
    if (const std::int32_t missing = BatchMailsNotDownloaded(*db, *batchId); missing > 0) {
        app_.ShowStatusText(MailsMissingText(*batchId, missing));
        QApplication::beep();
        return;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string start;
    if (!GetSettingText(*db, CfgSaveAttachDir, start) || start.empty() || !fs::is_directory(start, ec))
        start = app_.ExportFolder();
    const QString chosen = chooseFolder ? chooseFolder(QString::fromStdString(start)) : QString();
    if (chosen.isEmpty())
        return;
    fs::create_directories(app_.ExportFolder(), ec);
    const std::string target = QDir::toNativeSeparators(chosen).toStdString();
    if (!fs::is_directory(target, ec)) {
        app_.ShowStatusText(std::string(rs_save_folder_missing) + Sep + target);
        QApplication::beep();
        return;
    }
    SetSettingText(*db, CfgSaveAttachDir, target);

    saveThread_.reset();
    saveThread_ = std::make_unique<TSaveAttachThread>(app_, app_.Dispatcher(), *batchId, target);
    ShowSaveLog();
    saveThread_->Handlers.onLog = [this](const std::string& line) { ProgressLog->AddLog(line); };
    saveThread_->Handlers.onDone = [this](bool saved) { SaveDone(saved); };
    saveThread_->onPasswordNeeded = [this]() -> std::optional<std::string> {
        return askArchivePassword ? askArchivePassword() : std::nullopt;
    };
    // The main window waits for the saving; the log window, not its child, stays usable.
    window()->setEnabled(false);
    app_.Workers().Add(*saveThread_);
    if (!saveThread_->Start())
        SaveDone(false);
}

void TFrame_Inbox::ShowSaveLog() {
    ProgressLog->setWindowTitle(QString::fromUtf8("保存附件"));
    ProgressLog->Label_Notice->setText(QString::fromUtf8("正在保存附件, 请稍候..."));
    ProgressLog->BitBtn_OK->hide();
    ProgressLog->ClearLog();
    ProgressLog->move(window()->geometry().center() - ProgressLog->rect().center());
    // The window manager keeps a window above the one it is transient for: without that, the log could
    // open behind the greyed main window and stay there for the whole save.
    ProgressLog->winId();
    if (QWindow* log = ProgressLog->windowHandle())
        log->setTransientParent(window()->windowHandle());
    ProgressLog->show();
    ProgressLog->raise();
    ProgressLog->activateWindow();
}

void TFrame_Inbox::SaveDone(bool saved) {
    window()->setEnabled(true);
    QApplication::beep();
    // After a failure its reason, already in the log, stays readable until the user closes the window.
    if (saved) {
        ProgressLog->close();
        return;
    }
    ProgressLog->Label_Notice->setText(QString::fromUtf8("保存附件失败, 原因见下面的记录"));
    ProgressLog->BitBtn_OK->show();
}

} // namespace vr
