#include "send/fraoutbox.h"

#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/batchpage.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/listview.h"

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
    TabSheet_Sent->Bar->addStretch(1);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(PageControl1);

    connect(BitBtn_DelBatch_Queue, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Queue->Grid); });
    connect(BitBtn_DelBatch_Sent, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Sent->Grid); });
    ShowQueuePage();
    Reload();
}

void TFrame_Outbox::ShowQueuePage() {
    PageControl1->setCurrentWidget(TabSheet_Queue);
}

void TFrame_Outbox::ShowSentPage() {
    PageControl1->setCurrentWidget(TabSheet_Sent);
}

void TFrame_Outbox::Reload() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    // Both lists are opened even when the first fails; the error goes to the status bar.
    const bool queueOpen = TabSheet_Queue->Grid->Open(*db, OutboxListSql(FolderOutboxQueue),
                                                      OutboxListLayout(FolderOutboxQueue), BatchProgressText);
    const bool doneOpen = TabSheet_Sent->Grid->Open(*db, OutboxListSql(FolderSent),
                                                    OutboxListLayout(FolderSent), BatchProgressText);
    if (!queueOpen || !doneOpen)
        app_.ShowStatusText(db->LastError());
}

} // namespace vr
