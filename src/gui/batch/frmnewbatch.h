#pragma once
// The new-batch window: a modal dialog around the new-batch frame that takes files dropped on its file
// list and refuses to close (with a beep) while a batch is being checked or prepared.
#include <QDialog>

namespace vr {

class TFrame_NewBatch;
class TVRAPP;

class TForm_NewBatch : public QDialog {
    Q_OBJECT
public:
    TForm_NewBatch(TVRAPP& app, QWidget* owner = nullptr);

    // Hands dropped names to the frame; `pos` in this window's coordinates.
    void FormDropFiles(const QStringList& names, const QPoint& pos);

    TFrame_NewBatch* Frame = nullptr;

public slots:
    // Every way of closing ends here: the window's place and its splitter and columns are kept.
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool FormCloseQuery();

    TVRAPP& app_;
};

// Runs the window modally over `owner`; true when a batch was prepared.
bool RunNewBatchWindow(TVRAPP& app, QWidget& owner);

} // namespace vr
