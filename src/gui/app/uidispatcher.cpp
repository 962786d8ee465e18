#include "app/uidispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace vr {

void TUiDispatcher::Post(std::function<void()> task) {
    // Without the application there is no loop to run it: the task is dropped, as a stop would.
    if (qApp)
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

bool TUiDispatcher::OnUiThread() const {
    return qApp && QThread::currentThread() == qApp->thread();
}

void WaitWhileReporting(TWorker& worker) {
    if (worker.Running()) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!worker.Running())
                loop.quit();
        });
        poll.start(20);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    worker.Wait();
}

} // namespace vr
