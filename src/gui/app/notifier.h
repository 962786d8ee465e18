#pragma once
// Desktop notifications: through the freedesktop notification service on the session bus where one
// runs, else as a message of a tray icon where the desktop has a tray, else not at all.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

class QSystemTrayIcon;
class QWidget;

namespace vr {

class TDesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class TWay { None, NotificationService, TrayIcon };

    // `window` gives the tray icon its picture.
    explicit TDesktopNotifier(QWidget& window, QDBusConnection bus = QDBusConnection::sessionBus());
    ~TDesktopNotifier() override;

    // The way the desktop offers now.
    TWay Way() const;
    // Shows the notice; false when the desktop has no way to show it.
    bool Notify(const QString& title, const QString& text);

private:
    QWidget& window_;
    QDBusConnection bus_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

} // namespace vr
