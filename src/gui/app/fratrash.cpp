#include "app/fratrash.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/confirm.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "store/listview.h"

namespace vr {

TFrame_Trash::TFrame_Trash(TVRAPP& app, QWidget* parent) : THostedView(parent), app_(app) {
    PageControl = new QTabWidget(this);
    auto* page = new QWidget;
    DBGrid_Trash = new TListView(page);
    DBGrid_Trash->setShowGrid(true);
    BitBtn_RemoveBatch = new QPushButton(QString::fromUtf8("永久删除"), page);
    BitBtn_Restore = new QPushButton(QString::fromUtf8("恢复"), page);
    auto* bar = new QHBoxLayout;
    bar->addWidget(BitBtn_RemoveBatch);
    bar->addStretch(1);
    bar->addWidget(BitBtn_Restore);
    auto* rows = new QVBoxLayout(page);
    rows->addWidget(DBGrid_Trash, 1);
    rows->addLayout(bar);
    PageControl->addTab(page, QString::fromUtf8("已删除"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(PageControl);

    BitBtn_RemoveBatch->setToolTip(
        QString::fromUtf8("删除选中的批次: 邮件记录和已下载的文件, 不能恢复 (Delete)"));
    BitBtn_Restore->setToolTip(QString::fromUtf8("把选中的批次放回删除前所在的列表"));
    connect(BitBtn_Restore, &QPushButton::clicked, this, &TFrame_Trash::BitBtn_RestoreClick);
    connect(BitBtn_RemoveBatch, &QPushButton::clicked, this, &TFrame_Trash::BitBtn_RemoveBatchClick);
    Reload();
}

QPushButton* TFrame_Trash::DeleteButton() const {
    return BitBtn_RemoveBatch;
}

void TFrame_Trash::Reload() {
    TDbConnection* db = app_.Connection();
    if (db && !DBGrid_Trash->Open(ReadTrashList(*db), TrashLayout(), TrashSizeColumn()))
        app_.ShowStatusText(db->LastError());
}

void TFrame_Trash::BitBtn_RestoreClick() {
    const auto batchId = DBGrid_Trash->CurrentInt("batchid");
    if (!batchId) {
        QApplication::beep();
        return;
    }
    try {
        app_.RestoreBatch(static_cast<std::int32_t>(*batchId));
    } catch (const TDbError& e) {
        app_.ShowStatusText(e.what());
    }
}

void TFrame_Trash::BitBtn_RemoveBatchClick() {
    const auto batchId = DBGrid_Trash->CurrentInt("batchid");
    if (!batchId) {
        QApplication::beep();
        return;
    }
    const QString question =
        QString::fromUtf8("永久删除第 %1 批次?\n它的邮件记录和已下载的文件都会被删除, 不能恢复.")
            .arg(*batchId);
    if (!ConfirmStep(this, question, QString::fromUtf8("永久删除")))
        return;
    try {
        app_.PurgeBatch(*batchId);
    } catch (const TDbError& e) {
        app_.ShowStatusText(e.what());
    }
}

} // namespace vr
