#pragma once
// Pictures of every view, for people to look at (scripts/screenshots.sh).
#include <QString>

namespace vr {

class TForm_Main;

// Shows each view in turn and writes the whole window as one PNG per view into `folder`; false when a
// picture could not be written.
bool SaveScreenshots(TForm_Main& window, const QString& folder);

} // namespace vr
