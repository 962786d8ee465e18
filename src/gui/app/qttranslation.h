#pragma once
// Qt's own texts (the buttons and messages of its dialogs) in Chinese, like every text of the program.
class QCoreApplication;

namespace vr {

// Installs Qt's Simplified Chinese translation from Qt's translations folder (Debian package
// qt6-translations-l10n); false, with Qt's English kept, when the file is not there.
bool InstallQtTranslation(QCoreApplication& app);

} // namespace vr
