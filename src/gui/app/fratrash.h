#pragma once
// The trash view: the trashed batches, restored to where they were or purged for good.
#include "app/hostedview.h"

class QPushButton;
class QTabWidget;

namespace vr {

class TListView;
class TVRAPP;

class TFrame_Trash : public THostedView {
    Q_OBJECT
public:
    TFrame_Trash(TVRAPP& app, QWidget* parent = nullptr);
    void Reload() override;
    QPushButton* DeleteButton() const override;

    QTabWidget* PageControl = nullptr;
    TListView* DBGrid_Trash = nullptr;
    QPushButton* BitBtn_RemoveBatch = nullptr;
    QPushButton* BitBtn_Restore = nullptr;

private:
    void BitBtn_RestoreClick();
    void BitBtn_RemoveBatchClick();

    TVRAPP& app_;
};

} // namespace vr
