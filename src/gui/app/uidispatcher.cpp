#include "app/uidispatcher.h"

#include <QCoreApplication>
#include <QThread>

namespace vr {

void TUiDispatcher::Post(std::function<void()> task) {
    // Without the application there is no loop to run it: the task is dropped, as a stop would.
    if (qApp)
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

bool TUiDispatcher::OnUiThread() const {
    return qApp && QThread::currentThread() == qApp->thread();
}

} // namespace vr
