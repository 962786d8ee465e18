// vostrel: the desktop program.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

#include "app/accountsettings.h"
#include "app/appinstance.h"
#include "app/demo.h"
#include "app/fraconfig.h"
#include "app/frmmain.h"
#include "app/guistyle.h"
#include "app/qttranslation.h"
#include "app/screenshots.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/loggrid.h"

namespace {
// The program's own bin folder goes first on PATH, so the archiver and tools beside the program are
// found before the system's.
void PutBinFolderOnPath(const vr::TVRAPP& app) {
    const QByteArray bin = QByteArray::fromStdString((app.ProgramFolder() / "bin").string());
    const QByteArray old = qgetenv("PATH");
    qputenv("PATH", old.isEmpty() ? bin : bin + ":" + old);
}

void ShowDemoNotice(vr::TForm_Main& window, const vr::TDemoAccount& demo) {
    auto* notice =
        new QLabel(QString::fromUtf8("演示: 本地测试邮件服务器, 从 %1 发送, 用 %2 接收")
                       .arg(QString::fromStdString(demo.sender), QString::fromStdString(demo.receiver)));
    notice->setStyleSheet("QLabel { color: #a00000; }");
    window.statusBar()->addPermanentWidget(notice);
}

// VOSTREL_DEMO_SELFTEST: the demo proves itself and ends. "测试连接" of the settings view runs with the
// demo account; its log goes to standard output and the exit status is 0 when both servers let it in.
void RunDemoSelfTest(vr::TForm_Main& window, int& status) {
    vr::TAccountSettings& account = *window.Frame_Config->Account;
    const auto finish = [&window, &account, &status](bool ok) {
        for (int i = 0; i < account.LogGrid_Test->rowCount(); ++i)
            std::printf("%s\n", account.LogGrid_Test->item(i, 1)->text().toUtf8().constData());
        std::fflush(stdout);
        status = ok ? 0 : 3;
        // Closed from the event loop: the done handler runs while the test's worker waits for it.
        QTimer::singleShot(0, &window, &QWidget::close);
    };
    QObject::connect(&account, &vr::TAccountSettings::TestDone, &window, finish);
    window.ToolButton_Config->click();
    account.BitBtn_TestConnection->click();
    if (!account.Testing()) // the fields were refused; the log says why
        finish(false);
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
    vr::InstallQtTranslation(qapp);
    app.SetProgramPath(QApplication::applicationFilePath().toStdString());
    PutBinFolderOnPath(app);

    // "--demo": the program folder is the demo's (scripts/demo.sh), with the local servers' settings.
    const QStringList args = QApplication::arguments();
    const bool demo = args.contains("--demo");
    if (demo) {
        std::string error;
        if (!vr::StartDemo(app, error)) {
            std::fprintf(stderr, "vostrel --demo: %s\n", error.c_str());
            return 1;
        }
    }

    vr::TForm_Main window(app);
    if (!window.DatabaseOpen())
        return 1;
    window.show();
    // "--check": the store opened and the window made; says where the store is and ends.
    if (args.contains("--check")) {
        std::printf("%s\n", app.DatabasePath().c_str());
        return 0;
    }
    if (demo) {
        ShowDemoNotice(window, *app.Demo());
        if (qEnvironmentVariableIsSet("VOSTREL_DEMO_SELFTEST")) {
            int status = 3;
            QTimer::singleShot(0, &window, [&] { RunDemoSelfTest(window, status); });
            QApplication::exec();
            return status;
        }
    }
    // "--screenshots FOLDER": a picture of every view, then the program ends (scripts/screenshots.sh).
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
