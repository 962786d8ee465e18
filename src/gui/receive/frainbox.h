#pragma once
// The inbox view: the batches still being received and the batches complete on disk.
#include "app/hostedview.h"

class QPushButton;
class QTabWidget;

namespace vr {

class TBatchPage;
class TFrame_Progress;
class TLogGrid;
class TStatusShape;
class TVRAPP;

class TFrame_Inbox : public THostedView {
    Q_OBJECT
public:
    TFrame_Inbox(TVRAPP& app, QWidget* parent = nullptr);
    void Reload() override;
    void ShowQueuePage();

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

private:
    TVRAPP& app_;
};

} // namespace vr
