#include "app/frmmain.h"

#include <QApplication>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include "base/vr_const.h"
#include "app/vrapp.h"

namespace vr {

TForm_Main::TForm_Main(TVRAPP& app, QWidget* parent) : QMainWindow(parent), app_(app) {
    const QString caption = QString::fromStdString(TVRAPP::ProductName());
    setWindowTitle(caption);
    QApplication::setApplicationDisplayName(QString());
    resize(960, 640);

    if (!app_.OpenDatabase()) {
        QMessageBox::critical(this, caption, QString::fromUtf8(rs_data_file_missing), QMessageBox::Ok);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return;
    }
    databaseOpen_ = true;
    app_.onStatusText = [this](const std::string& text) {
        statusBar()->showMessage(QString::fromStdString(text));
    };
    statusBar()->showMessage(caption);
}

TForm_Main::~TForm_Main() {
    app_.onStatusText = nullptr;
    app_.CloseDatabase();
}

} // namespace vr
