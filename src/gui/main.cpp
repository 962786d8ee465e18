// vostrel: the desktop program.
#include <QApplication>

#include "app/appinstance.h"
#include "app/frmmain.h"
#include "base/vr_const.h"
#include "app/vrapp.h"

int main(int argc, char** argv) {
    vr::TVRAPP app;
    vr::TAppInstance guard(vr::InstanceName);
    // A second copy ends at once, without a window or a word.
    if (!guard.Check())
        return 0;

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(vr::TVRAPP::ProductName()));
    app.SetProgramPath(QApplication::applicationFilePath().toStdString());

    vr::TForm_Main window(app);
    if (!window.DatabaseOpen())
        return 1;
    window.show();
    return QApplication::exec();
}
