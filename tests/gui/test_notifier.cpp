// Desktop notices through a notification service on a private session bus, and nothing breaks without.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

#include "app/notifier.h"

namespace vr {

namespace {

// What a desktop's notification service records of the calls it gets.
class TNoticeService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One entry per call, as app|summary|body.
    QStringList notices;

public slots:
    // QtDBus picks the slot by its name and argument types, so unused parameters must keep their
    // type and place. The returned id is the number of notices so far, 1 for the first.
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        notices << app + "|" + summary + "|" + body;
        return static_cast<uint>(notices.size());
    }
};

// A session bus of the test's own.
class TPrivateBus {
public:
    // Any failure returns early and leaves the address empty, which the test checks. --nofork
    // keeps the daemon as this process's child, so the destructor can end it, and the address is
    // read from its standard output.
    TPrivateBus() {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            return;
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted() || !daemon_.waitForReadyRead(10000))
            return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    // The names must match those given to Connect; the connections are dropped while the daemon
    // still runs.
    ~TPrivateBus() {
        for (const char* name : {"service", "client"})
            QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished();
    }
    // Different names give separate connections, so a notice really crosses the bus.
    QDBusConnection Connect(const char* name) const { return QDBusConnection::connectToBus(address_, name); }
    const QString& Address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

} // namespace

TEST(DesktopNotifier, NoticesGoToTheNotificationServiceOfTheSessionBus) {
    TPrivateBus bus;
    ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-daemon (package dbus) is needed";
    QDBusConnection service = bus.Connect("service");
    TNoticeService notices;
    // The object is in place before the service name is claimed, so no call can find the name
    // without it.
    ASSERT_TRUE(
        service.registerObject("/org/freedesktop/Notifications", &notices, QDBusConnection::ExportAllSlots));
    QWidget window;
    TDesktopNotifier notifier(window, bus.Connect("client"));
    EXPECT_NE(notifier.Way(), TDesktopNotifier::TWay::NotificationService) << "no service registered yet";

    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
    // The same notifier gives a new answer, so the way is not fixed when it is built.
    EXPECT_EQ(notifier.Way(), TDesktopNotifier::TWay::NotificationService);
    EXPECT_TRUE(notifier.Notify(QString::fromUtf8("发送完成"), QString::fromUtf8("已发出 5 封邮件")));
    // The service lives in this thread, so its slot needs the event loop to run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.notices.isEmpty(); }, 10000));
    EXPECT_EQ(notices.notices.front(), QString::fromUtf8("Vostrel|发送完成|已发出 5 封邮件"));
}

TEST(DesktopNotifier, WithoutABusOrATrayANoticeIsDroppedQuietly) {
    QWidget window;
    // No bus listens at this address, so the connection is never established.
    TDesktopNotifier notifier(window, QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none"));
    // The offscreen platform has no tray.
    EXPECT_EQ(notifier.Way(), TDesktopNotifier::TWay::None);
    EXPECT_FALSE(notifier.Notify("a", "b"));
    QDBusConnection::disconnectFromBus("none");
}

} // namespace vr

#include "test_notifier.moc"
