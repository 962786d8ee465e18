#include "send/fraoutbox.h"

#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/batchpage.h"
#include "app/fraprogress.h"
#include "app/statusshape.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "send/mailsendthread.h"
#include "store/listview.h"
#include "store/loggrid.h"

namespace vr {

TFrame_Outbox::TFrame_Outbox(TVRAPP& app, QWidget* parent) : THostedView(parent), app_(app) {
    PageControl1 = new QTabWidget(this);
    TabSheet_Queue = new TBatchPage;
    TabSheet_Sent = new TBatchPage;
    PageControl1->addTab(TabSheet_Queue, QString::fromUtf8("发送中"));
    PageControl1->addTab(TabSheet_Sent, QString::fromUtf8("已发出"));

    TabSheet_Queue->AddWorkerParts();
    StringGrid_Log = TabSheet_Queue->Log;
    Frame_Progress = TabSheet_Queue->Progress;
    Shape1 = TabSheet_Queue->Shape;
    BitBtn_start = TabSheet_Queue->AddButton("开始发送");
    BitBtn_stop = TabSheet_Queue->AddButton("停止发送");
    BitBtn_DelBatch_Queue = TabSheet_Queue->AddButton("删除");
    TabSheet_Queue->Bar->addStretch(1);
    BitBtn_Newmail = TabSheet_Queue->AddButton("新邮件");
    BitBtn_Newmail->hide();
    BitBtn_DelBatch_Sent = TabSheet_Sent->AddButton("删除");
    // The lists are reopened after every sent mail: the user's row stays where "删除" will find it.
    TabSheet_Queue->Grid->SetKeyColumn("batchid");
    TabSheet_Sent->Grid->SetKeyColumn("batchid");
    TabSheet_Sent->Bar->addStretch(1);

    BitBtn_start->setToolTip(QString::fromUtf8("开始发送队列中的邮件"));
    BitBtn_stop->setToolTip(QString::fromUtf8("停止发送; 未发完的邮件留在队列中"));
    for (QPushButton* b : {BitBtn_DelBatch_Queue, BitBtn_DelBatch_Sent})
        b->setToolTip(QString::fromUtf8("把选中的批次移到回收站 (Delete)"));
    BitBtn_Newmail->setToolTip(QString::fromUtf8("新邮件 (Ctrl+N)"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(PageControl1);

    connect(BitBtn_start, &QPushButton::clicked, this, &TFrame_Outbox::BitBtn_startClick);
    connect(BitBtn_stop, &QPushButton::clicked, this, &TFrame_Outbox::BitBtn_stopClick);
    connect(BitBtn_DelBatch_Queue, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Queue->Grid); });
    connect(BitBtn_DelBatch_Sent, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Sent->Grid); });
    ShowQueuePage();
    Reload();
}

TFrame_Outbox::~TFrame_Outbox() {
    StopWorkers();
}

void TFrame_Outbox::ShowQueuePage() {
    PageControl1->setCurrentWidget(TabSheet_Queue);
}

void TFrame_Outbox::ShowSentPage() {
    PageControl1->setCurrentWidget(TabSheet_Sent);
}

QPushButton* TFrame_Outbox::DeleteButton() const {
    return PageControl1->currentWidget() == TabSheet_Sent ? BitBtn_DelBatch_Sent : BitBtn_DelBatch_Queue;
}

void TFrame_Outbox::Reload() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    // Both lists are opened even when the first fails; the error goes to the status bar.
    const bool queueOpen = TabSheet_Queue->Grid->Open(
        ReadOutboxList(*db, FolderOutboxQueue), OutboxListLayout(FolderOutboxQueue), BatchProgressColumn());
    const bool doneOpen = TabSheet_Sent->Grid->Open(ReadOutboxList(*db, FolderSent),
                                                    OutboxListLayout(FolderSent), BatchProgressColumn());
    if (!queueOpen || !doneOpen)
        app_.ShowStatusText(db->LastError());
}

bool TFrame_Outbox::Sending() const {
    return sender_ && sender_->Running();
}

void TFrame_Outbox::ShowStatus(const std::string& word) {
    Shape1->SetStatus(word);
    // No batch leaves the queue while the queue may be sending it.
    BitBtn_DelBatch_Queue->setEnabled(word == StatusEnded);
}

void TFrame_Outbox::BitBtn_startClick() {
    // A queue that has ended, or is ending, is let go and a new one started: one that is ending would
    // not see the mails queued meanwhile.
    if (sender_ && (!sender_->Running() || sender_->Cancelled() || sender_->Ending()))
        BitBtn_stopClick();
    if (sender_)
        return;
    sender_ = std::make_unique<TMailSendThread>(app_, app_.Dispatcher());
    TWorkerHandlers& h = sender_->Handlers;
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
    sender_->onPaused = [this](const std::string& line) {
        emit Notice(QString::fromUtf8("发送暂停"), QString::fromStdString(line));
    };
    app_.Workers().Add(*sender_);
    sender_->Start();
}

void TFrame_Outbox::BitBtn_stopClick() {
    if (!sender_)
        return;
    // Let go by the view first: a close of the program meanwhile finds nothing to stop twice.
    std::unique_ptr<TMailSendThread> sender = std::move(sender_);
    stopping_ = true;
    sender->Cancel();
    // The queue's last reports (its cancel line, the status "T") run while it ends; the user's clicks and
    // keys wait until it has.
    WaitWhileReporting(*sender);
}

void TFrame_Outbox::RunEnded(bool emptied) {
    // A stop by the user needs no notice, nor a run that found nothing to do.
    if (stopping_)
        return;
    if (!emptied)
        emit Notice(QString::fromUtf8("发送停止"), QString::fromStdString(lastLine_));
    else if (doneInRun_ > 0)
        emit Notice(QString::fromUtf8("发送完成"), QString::fromUtf8("已发出 %1 封邮件").arg(doneInRun_));
}

void TFrame_Outbox::StopWorkers() {
    // The queue's destructor cancels it, ends a pending socket wait within a heartbeat and joins it;
    // reports it had not begun are dropped, as the windows are going.
    sender_.reset();
}

} // namespace vr
