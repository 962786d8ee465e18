// vostrel: the desktop program.
#include <QApplication>
#include <QTimer>

#include "app/appinstance.h"
#include "app/frmmain.h"
#include "app/guistyle.h"
#include "app/screenshots.h"
#include "app/vrapp.h"
#include "base/vr_const.h"

namespace {
// The program's own bin folder goes first on PATH, so the archiver and tools beside the program are
// found before the system's.
void PutBinFolderOnPath(const vr::TVRAPP& app) {
    const QByteArray bin = QByteArray::fromStdString((app.ProgramFolder() / "bin").string());
    const QByteArray old = qgetenv("PATH");
    qputenv("PATH", old.isEmpty() ? bin : bin + ":" + old);
}
} // namespace

int main(int argc, char** argv) {
    vr::TVRAPP app;
    vr::TAppInstance guard(vr::InstanceName);
    // A second copy ends at once, without a window or a word.
    if (!guard.Check())
        return 0;

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(vr::TVRAPP::ProductName()));
    QApplication::setFont(vr::ChineseUiFont());
    app.SetProgramPath(QApplication::applicationFilePath().toStdString());
    PutBinFolderOnPath(app);

    vr::TForm_Main window(app);
    if (!window.DatabaseOpen())
        return 1;
    window.show();
    // "--screenshots FOLDER": a picture of every view, then the program ends (scripts/screenshots.sh).
    const QStringList args = QApplication::arguments();
    if (const qsizetype at = args.indexOf("--screenshots"); at >= 0 && at + 1 < args.size()) {
        int status = 0;
        QTimer::singleShot(500, &window, [&] {
            status = vr::SaveScreenshots(app, window, args[at + 1]) ? 0 : 2;
            window.close();
        });
        const int loop = QApplication::exec();
        return status ? status : loop;
    }
    return QApplication::exec();
}
