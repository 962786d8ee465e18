/*
 * Wraps the new-batch frame in a modal dialog and adds drag and drop, a remembered layout and a
 * close that can be refused. The title bar's close and Escape both ask the frame first; an allowed
 * close ends in done(), which stores the layout. Dropped local paths reach the frame in its own
 * coordinates.
 */
#include "batch/frmnewbatch.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/guistyle.h"
#include "app/layoutmemory.h"
#include "batch/franewbatch.h"

namespace vr {

namespace {
QStringList LocalFiles(const QMimeData* data) {
    QStringList names;
    if (data)
        for (const QUrl& url : data->urls())
            if (url.isLocalFile())
                names << url.toLocalFile();
    return names;
}
} // namespace

TForm_NewBatch::TForm_NewBatch(TVRAPP& app, QWidget* owner) : QDialog(owner), app_(app) {
    setWindowTitle(QString::fromUtf8("发送"));
    resize(800, 600);
    SetCreamBackground(*this);
    setAcceptDrops(true);
    Frame = new TFrame_NewBatch(app, this);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->addWidget(Frame);
    // close() passes through closeEvent(), so the frame must allow closing before it calls this.
    Frame->onClose = [this] { close(); };
    // Centres on the owner: with its centre at (960, 540), the 800x600 window, whose rect centre
    // is (399, 299), moves to (561, 241).
    if (owner)
        move(owner->geometry().center() - rect().center());
    RestoreWindowPlace(app_, *this, "newbatch");
    RestoreSplitter(app_, *Frame->Splitter1, "newbatch");
    RestoreColumns(app_, *Frame->StringGrid_DirFiles->horizontalHeader(), "newbatch.files");
}

void TForm_NewBatch::done(int result) {
    SaveWindowPlace(app_, *this, "newbatch");
    SaveSplitter(app_, *Frame->Splitter1, "newbatch");
    SaveColumns(app_, *Frame->StringGrid_DirFiles->horizontalHeader(), "newbatch.files");
    QDialog::done(result);
}

bool TForm_NewBatch::FormCloseQuery() {
    if (Frame->CanClose())
        return true;
    QApplication::beep();
    return false;
}

void TForm_NewBatch::closeEvent(QCloseEvent* event) {
    // QDialog::closeEvent() calls reject() on a visible dialog, so an allowed close asks twice; a
    // refused one stops here and beeps once.
    if (FormCloseQuery())
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void TForm_NewBatch::reject() {
    // Escape ends a dialog without a close event: the same rule holds.
    if (FormCloseQuery())
        QDialog::reject();
}

void TForm_NewBatch::FormDropFiles(const QStringList& names, const QPoint& pos) {
    Frame->DropFiles(names, Frame->mapFrom(this, pos));
}

void TForm_NewBatch::dragEnterEvent(QDragEnterEvent* event) {
    // Unless the enter event is accepted, Qt delivers no drop; the position only matters later, in
    // DropFiles().
    if (!LocalFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TForm_NewBatch::dragMoveEvent(QDragMoveEvent* event) {
    if (!LocalFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TForm_NewBatch::dropEvent(QDropEvent* event) {
    const QStringList names = LocalFiles(event->mimeData());
    if (names.isEmpty())
        return;
    FormDropFiles(names, event->position().toPoint());
    event->acceptProposedAction();
}

bool RunNewBatchWindow(TVRAPP& app, QWidget& owner) {
    TForm_NewBatch form(app, &owner);
    form.exec();
    // Read while the form still lives, since the frame is destroyed with it.
    return form.Frame->Prepared();
}

} // namespace vr
