#pragma once
// A view hosted in the main window's content panel. The main window asks every view to reload its
// lists after a folder move and to stop its workers before the store closes.
#include <QWidget>

class QPushButton;

namespace vr {

class THostedView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void Reload() {}
    // Stops the view's workers and waits for them.
    virtual void StopWorkers() {}
    // The button that deletes the selected batch of the page shown (the Delete key presses it); none
    // where the view has no such button.
    virtual QPushButton* DeleteButton() const { return nullptr; }
};

} // namespace vr
