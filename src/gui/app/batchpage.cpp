#include "app/batchpage.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/fraprogress.h"
#include "app/statusshape.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/listview.h"
#include "store/loggrid.h"

namespace vr {

TBatchPage::TBatchPage(QWidget* parent) : QWidget(parent) {
    Grid = new TListView;
    // The subject gives way so the last columns stay in sight without scrolling sideways.
    Grid->SetFitColumn("subject");
    Memo_Body = new QPlainTextEdit;
    Memo_Body->setReadOnly(true);
    Splitter = new QSplitter(Qt::Vertical, this);
    Splitter->addWidget(Grid);
    Splitter->addWidget(Memo_Body);
    Splitter->setStretchFactor(0, 3);
    Splitter->setStretchFactor(1, 1);
    Bar = new QHBoxLayout;
    Bar->setSpacing(10);
    rows_ = new QVBoxLayout(this);
    rows_->addWidget(Splitter, 1);
    rows_->addLayout(Bar);
    connect(Grid, &TListView::CurrentRowChanged, this,
            [this] { Memo_Body->setPlainText(QString::fromStdString(Grid->CurrentText("body"))); });
}

void TBatchPage::AddWorkerParts() {
    Log = new TLogGrid;
    Splitter->addWidget(Log);
    Progress = new TFrame_Progress;
    rows_->insertWidget(1, Progress);
    Shape = new TStatusShape;
    Bar->addWidget(Shape);
}

QPushButton* TBatchPage::AddButton(const char* caption) {
    auto* button = new QPushButton(QString::fromUtf8(caption));
    Bar->addWidget(button);
    return button;
}

void TrashCurrentBatch(TVRAPP& app, const TListView& list) {
    const auto batchId = list.CurrentInt("batchid");
    if (!batchId)
        return;
    try {
        app.MoveBatchToFolder(static_cast<std::int32_t>(*batchId), FolderTrash);
    } catch (const TDbError& e) {
        app.ShowStatusText(e.what());
    }
}

} // namespace vr
