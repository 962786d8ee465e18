#include "receive/frainbox.h"

#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/batchpage.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/listview.h"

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
    BitBtn_DelBatch_Down = TabSheet_Down->AddButton("删除");
    TabSheet_Down->Bar->addStretch(1);
    BitBtn_SaveAttach = TabSheet_Down->AddButton("保存附件到指定文件夹");

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(PageControl1);

    connect(BitBtn_DelBatch_Queue, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Queue->Grid); });
    connect(BitBtn_DelBatch_Down, &QPushButton::clicked, this,
            [this] { TrashCurrentBatch(app_, *TabSheet_Down->Grid); });
    ShowQueuePage();
    Reload();
}

void TFrame_Inbox::ShowQueuePage() {
    PageControl1->setCurrentWidget(TabSheet_Queue);
}

void TFrame_Inbox::Reload() {
    TDbConnection* db = app_.Connection();
    if (!db)
        return;
    // Both lists are opened even when the first fails; the error goes to the status bar.
    const bool queueOpen = TabSheet_Queue->Grid->Open(*db, InboxListSql(FolderInboxQueue),
                                                      InboxListLayout(FolderInboxQueue), BatchProgressText);
    const bool doneOpen = TabSheet_Down->Grid->Open(*db, InboxListSql(FolderDownloaded),
                                                    InboxListLayout(FolderDownloaded), BatchProgressText);
    if (!queueOpen || !doneOpen)
        app_.ShowStatusText(db->LastError());
}

} // namespace vr
