#include "receive/frainbox.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/batchpage.h"
#include "app/fraprogress.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/listview.h"
#include "store/loggrid.h"

namespace vr {

TFrame_Inbox::TFrame_Inbox(TVRAPP& app, QWidget* parent) : THostedView(parent), app_(app) {
    PageControl1 = new QTabWidget(this);
    TabSheet_Queue = new TBatchPage;
    TabSheet_Down = new TBatchPage;
    PageControl1->addTab(TabSheet_Queue, QString::fromUtf8("接收中"));
    PageControl1->addTab(TabSheet_Down, QString::fromUtf8("已下载"));

    StringGrid_Log = new TLogGrid;
    TabSheet_Queue->Splitter->addWidget(StringGrid_Log);
    Frame_Progress = new TFrame_Progress;
    TabSheet_Queue->Rows->insertWidget(1, Frame_Progress);
    BitBtn_start = new QPushButton(QString::fromUtf8("开始接收"));
    BitBtn_stop = new QPushButton(QString::fromUtf8("停止接收"));
    BitBtn_DelBatch_Queue = new QPushButton(QString::fromUtf8("删除"));
    TabSheet_Queue->Bar->addWidget(BitBtn_start);
    TabSheet_Queue->Bar->addWidget(BitBtn_stop);
    TabSheet_Queue->Bar->addWidget(BitBtn_DelBatch_Queue);
    TabSheet_Queue->Bar->addStretch(1);
    BitBtn_DelBatch_Down = new QPushButton(QString::fromUtf8("删除"));
    BitBtn_SaveAttach = new QPushButton(QString::fromUtf8("保存附件到指定文件夹"));
    TabSheet_Down->Bar->addWidget(BitBtn_DelBatch_Down);
    TabSheet_Down->Bar->addStretch(1);
    TabSheet_Down->Bar->addWidget(BitBtn_SaveAttach);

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
    TabSheet_Queue->Grid->Open(*db, InboxListSql(FolderInboxQueue), InboxListLayout(FolderInboxQueue),
                               BatchProgressText);
    TabSheet_Down->Grid->Open(*db, InboxListSql(FolderDownloaded), InboxListLayout(FolderDownloaded),
                              BatchProgressText);
}

} // namespace vr
