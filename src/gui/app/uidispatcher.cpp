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
        // Reports are also delivered by hand: when the stop itself came from a posted call, the loop
        // would not deliver reports that were posted before it began.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            QCoreApplication::sendPostedEvents();
            if (!worker.Running())
                loop.quit();
        });
        poll.start(10);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    worker.Wait();
}

} // namespace vr
