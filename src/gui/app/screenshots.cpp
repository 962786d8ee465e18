#include "app/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>

#include <functional>

#include "app/fraconfig.h"
#include "app/frahelp.h"
#include "app/frmmain.h"
#include "receive/frainbox.h"
#include "send/fraoutbox.h"

namespace vr {

bool SaveScreenshots(TForm_Main& window, const QString& folder) {
    if (!QDir().mkpath(folder))
        return false;
    const std::pair<const char*, std::function<void()>> views[] = {
        {"inbox", [&] { window.SelectNode(NodeInbox); }},
        {"inbox-downloaded",
         [&] {
             window.SelectNode(NodeInbox);
             window.Frame_Inbox->PageControl1->setCurrentIndex(1);
         }},
        {"outbox", [&] { window.SelectNode(NodeOutbox); }},
        {"sent", [&] { window.SelectNode(NodeSent); }},
        {"trash", [&] { window.SelectNode(NodeTrash); }},
        {"config", [&] { window.ShowFrame(window.Frame_Config); }},
        {"help", [&] { window.ShowFrame(window.Frame_Help); }},
    };
    bool ok = true;
    for (const auto& [name, show] : views) {
        show();
        QApplication::processEvents();
        ok = window.grab().save(QDir(folder).filePath(QString(name) + ".png")) && ok;
    }
    return ok;
}

} // namespace vr
