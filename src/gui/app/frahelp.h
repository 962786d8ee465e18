#pragma once
// The help view: an about text, a picture and the usage help.
#include "app/hostedview.h"

class QPlainTextEdit;
class QTextEdit;

namespace vr {

// The panel that paints the program's picture stretched over its area.
class TPicturePanel : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TFrame_Help : public THostedView {
    Q_OBJECT
public:
    explicit TFrame_Help(QWidget* parent = nullptr);

    QTextEdit* Memo_About = nullptr;
    TPicturePanel* Panel_Image = nullptr;
    QPlainTextEdit* Memo_Help = nullptr;
};

} // namespace vr
