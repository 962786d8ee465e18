#pragma once
// The inbox view: the batches still being received and the batches complete on disk. It starts and
// stops the fetch queue, shows its lamp, log and transfer progress, saves a downloaded batch into a
// folder of the user's choice, and moves whole batches to the trash.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/hostedview.h"

class QPushButton;
class QTabWidget;

namespace vr {

class TBatchPage;
class TForm_ProgressLog;
class TMailFetchThread;
class TSaveAttachThread;
class TFrame_Progress;
class TLogGrid;
class TStatusShape;
class TVRAPP;

class TFrame_Inbox : public THostedView {
    Q_OBJECT
public:
    // The fetch queue and the saving report through the application's dispatcher.
    TFrame_Inbox(TVRAPP& app, QWidget* parent = nullptr);
    ~TFrame_Inbox() override;
    void Reload() override;
    QPushButton* DeleteButton() const override;
    void StopWorkers() override;
    void ShowQueuePage();

    // Starts the fetch queue unless it runs; a queue that has ended is let go first.
    void BitBtn_startClick();
    // Cancels the fetch queue and waits for it, running its last reports meanwhile.
    void BitBtn_stopClick();
    // True while a fetch queue exists and has not ended.
    bool Fetching() const;
    // The lamp and the buttons for a state word of the fetch queue.
    void ShowStatus(const std::string& word);

    void BitBtn_SaveAttachClick();
    // The folder chooser "选择附件输出目录", opened at `start`; an empty answer is a cancel. Tests replace
    // it.
    std::function<QString(const QString& start)> chooseFolder;
    // The archive password of an encrypted batch, asked when the saving finds one; nothing is a cancel,
    // which fails the saving with the mails kept. Tests replace it.
    std::function<std::optional<std::string>()> askArchivePassword;
    TSaveAttachThread* SaveThread() const { return saveThread_.get(); }
    // The log window of a saving, empty, over the main window.
    void ShowSaveLog();

    QTabWidget* PageControl1 = nullptr;
    TBatchPage* TabSheet_Queue = nullptr;
    TBatchPage* TabSheet_Down = nullptr;
    TLogGrid* StringGrid_Log = nullptr;
    TFrame_Progress* Frame_Progress = nullptr;
    TStatusShape* Shape1 = nullptr;
    QPushButton* BitBtn_start = nullptr;
    QPushButton* BitBtn_stop = nullptr;
    QPushButton* BitBtn_DelBatch_Queue = nullptr;
    QPushButton* BitBtn_DelBatch_Down = nullptr;
    QPushButton* BitBtn_SaveAttach = nullptr;
    QPushButton* BitBtn_GetMail = nullptr; // hidden
    // Owned by the view; a window of its own, not a child, so that it stays usable while the main
    // window waits disabled, and kept above the main window while it saves.
    TForm_ProgressLog* ProgressLog = nullptr;

signals:
    // "收邮件": the server mailbox window, as the tool bar's "接收" opens it.
    void GetMailRequested();

signals:
    // A long run ended, stopped on an error or paused: the main window shows it as a desktop notice.
    void Notice(const QString& title, const QString& text);

private:
    void RunEnded(bool emptied);
    // Ends the saving: the main window comes back; the log window closes after a success and stays
    // with its reason after a failure.
    void SaveDone(bool saved);

    TVRAPP& app_;
    // The current run: mails done, its last log line, and whether the user stopped it.
    int doneInRun_ = 0;
    std::string lastLine_;
    bool stopping_ = false;
    // A window of its own, not a child: a child would be disabled with the main window while it waits.
    std::unique_ptr<TForm_ProgressLog> progressLog_;
    std::unique_ptr<TMailFetchThread> fetcher_;
    std::unique_ptr<TSaveAttachThread> saveThread_;
};

} // namespace vr
