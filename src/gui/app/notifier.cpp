#include "app/notifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <QWidget>

#include "app/vrapp.h"

namespace vr {

namespace {
const char* const Service = "org.freedesktop.Notifications";
const char* const Path = "/org/freedesktop/Notifications";
constexpr int ShowMs = 10000;
} // namespace

TDesktopNotifier::TDesktopNotifier(QWidget& window, QDBusConnection bus)
    : QObject(&window), window_(window), bus_(std::move(bus)) {}

TDesktopNotifier::~TDesktopNotifier() = default;

TDesktopNotifier::TWay TDesktopNotifier::Way() const {
    if (bus_.isConnected() && bus_.interface() && bus_.interface()->isServiceRegistered(Service))
        return TWay::NotificationService;
    if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
        return TWay::TrayIcon;
    return TWay::None;
}

bool TDesktopNotifier::Notify(const QString& title, const QString& text) {
    switch (Way()) {
    case TWay::NotificationService: {
        // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout); the
        // answer (the notice's id) is not waited for.
        QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Service, "Notify");
        call << QString::fromStdString(TVRAPP::ProductName()).trimmed() << 0u << QString("mail-send-receive")
             << title << text << QStringList() << QVariantMap() << ShowMs;
        return bus_.send(call);
    }
    case TWay::TrayIcon:
        if (!tray_) {
            tray_ = std::make_unique<QSystemTrayIcon>(window_.windowIcon());
            tray_->setToolTip(window_.windowTitle());
            tray_->show();
        }
        tray_->showMessage(title, text, QSystemTrayIcon::Information, ShowMs);
        return true;
    case TWay::None:
        break;
    }
    return false;
}

} // namespace vr
