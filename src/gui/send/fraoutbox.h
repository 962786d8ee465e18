#pragma once
// The outbox view: the batches still being sent and the batches sent completely.
#include "app/hostedview.h"

class QPushButton;
class QTabWidget;

namespace vr {

class TBatchPage;
class TFrame_Progress;
class TLogGrid;
class TStatusShape;
class TVRAPP;

class TFrame_Outbox : public THostedView {
    Q_OBJECT
public:
    TFrame_Outbox(TVRAPP& app, QWidget* parent = nullptr);
    void Reload() override;
    void ShowQueuePage();
    void ShowSentPage();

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

private:
    TVRAPP& app_;
};

} // namespace vr
