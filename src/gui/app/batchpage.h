#pragma once
// One page of the outbox or inbox view: a list of batches with the body of the current one beneath it,
// and a bar of buttons at the bottom that the view fills.
#include <QWidget>

class QHBoxLayout;
class QPlainTextEdit;
class QSplitter;
class QVBoxLayout;

namespace vr {

class TListView;
class TVRAPP;

// Moves the batch of the list's current row to the trash; nothing when the list is empty. A store error
// goes to the status bar.
void TrashCurrentBatch(TVRAPP& app, const TListView& list);

class TBatchPage : public QWidget {
    Q_OBJECT
public:
    explicit TBatchPage(QWidget* parent = nullptr);

    TListView* Grid = nullptr;
    QPlainTextEdit* Memo_Body = nullptr;
    // Holds the list and the body; a view adds its log below them.
    QSplitter* Splitter = nullptr;
    QHBoxLayout* Bar = nullptr;
    // Between the splitter and the bar: the progress strip of the queue pages.
    QVBoxLayout* Rows = nullptr;
};

} // namespace vr
