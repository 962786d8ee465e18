#pragma once
// The question asked before a step that cannot be undone.
#include <QString>

class QWidget;

namespace vr {

// A modal question over `owner` with a button named after the step and "取消" (the default, also
// Escape); true only when the user pressed the step's button.
bool ConfirmStep(QWidget* owner, const QString& question, const QString& step);

} // namespace vr
