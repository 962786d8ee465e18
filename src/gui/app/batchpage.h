#pragma once
// One page of the outbox or inbox view: a list of batches with the body of the current one beneath it,
// and a bar of buttons at the bottom that the view fills.
#include <QWidget>

class QHBoxLayout;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QVBoxLayout;

namespace vr {

class TFrame_Progress;
class TListView;
class TLogGrid;
class TStatusShape;
class TVRAPP;

// Moves the batch of the list's current row to the trash; nothing when the list is empty. A store error
// goes to the status bar.
void TrashCurrentBatch(TVRAPP& app, const TListView& list);

class TBatchPage : public QWidget {
    Q_OBJECT
public:
    explicit TBatchPage(QWidget* parent = nullptr);
    // The queue pages: a worker log beneath the body, the progress strip above the bar and the worker's
    // lamp at the bar's left.
    void AddWorkerParts();
    // A button at the end of the bar.
    QPushButton* AddButton(const char* caption);

    TListView* Grid = nullptr;
    QPlainTextEdit* Memo_Body = nullptr;
    // Holds the list and the body; a view adds its log below them.
    QSplitter* Splitter = nullptr;
    QHBoxLayout* Bar = nullptr;
    TLogGrid* Log = nullptr;             // queue pages only
    TFrame_Progress* Progress = nullptr; // queue pages only
    TStatusShape* Shape = nullptr;       // queue pages only

private:
    QVBoxLayout* rows_ = nullptr;
};

} // namespace vr
