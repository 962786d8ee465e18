#pragma once
// Pictures of every view, for people to look at (scripts/screenshots.sh).
#include <QString>

namespace vr {

class TForm_Main;
class TVRAPP;

// Shows each view in turn (the inbox also as it looks while receiving, the outbox while sending) and
// writes the whole window as one PNG per view into `folder`, then the log window of a saving, the
// new-batch window filled with the program's own folder and the server mailbox window; false when a
// picture could not be written.
bool SaveScreenshots(TVRAPP& app, TForm_Main& window, const QString& folder);

} // namespace vr
