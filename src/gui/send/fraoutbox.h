#pragma once
// The outbox view: the batches still being sent and the batches sent completely. It starts and stops
// the send queue, shows its lamp, log and transfer progress, and moves whole batches to the trash.
#include <memory>

#include "app/hostedview.h"

class QPushButton;
class QTabWidget;

namespace vr {

class TBatchPage;
class TFrame_Progress;
class TLogGrid;
class TMailSendThread;
class TStatusShape;
class TVRAPP;

class TFrame_Outbox : public THostedView {
    Q_OBJECT
public:
    // The send queue reports through the application's dispatcher.
    TFrame_Outbox(TVRAPP& app, QWidget* parent = nullptr);
    ~TFrame_Outbox() override;
    void Reload() override;
    QPushButton* DeleteButton() const override;
    void StopWorkers() override;
    void ShowQueuePage();
    void ShowSentPage();

    // Starts the send queue unless it runs; a queue that has ended is let go first.
    void BitBtn_startClick();
    // Cancels the send queue and waits for it, running its last reports meanwhile.
    void BitBtn_stopClick();
    // True while a send queue exists and has not ended.
    bool Sending() const;
    // The send queue's status word: the lamp, and the queue's delete button enabled only once it ended.
    void ShowStatus(const std::string& word);

    QTabWidget* PageControl1 = nullptr;
    TBatchPage* TabSheet_Queue = nullptr;
    TBatchPage* TabSheet_Sent = nullptr;
    TLogGrid* StringGrid_Log = nullptr;
    TFrame_Progress* Frame_Progress = nullptr;
    TStatusShape* Shape1 = nullptr;
    QPushButton* BitBtn_start = nullptr;
    QPushButton* BitBtn_stop = nullptr;
    QPushButton* BitBtn_DelBatch_Queue = nullptr;
    QPushButton* BitBtn_DelBatch_Sent = nullptr;
    QPushButton* BitBtn_Newmail = nullptr; // hidden; opens the new-batch window as the tool bar does

signals:
    // A long run ended, stopped on an error or paused: the main window shows it as a desktop notice.
    void Notice(const QString& title, const QString& text);

private:
    void RunEnded(bool emptied);
    TVRAPP& app_;
    // The current run: mails done, its last log line, and whether the user stopped it.
    int doneInRun_ = 0;
    std::string lastLine_;
    bool stopping_ = false;
    std::unique_ptr<TMailSendThread> sender_;
};

} // namespace vr
