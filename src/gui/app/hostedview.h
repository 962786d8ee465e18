#pragma once
// A view hosted in the main window's content panel. The main window asks every view to reload its
// lists after a folder move and to stop its workers before the store closes.
#include <QWidget>

namespace vr {

class THostedView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void Reload() {}
    // Stops the view's workers and waits for them.
    virtual void StopWorkers() {}
};

} // namespace vr
