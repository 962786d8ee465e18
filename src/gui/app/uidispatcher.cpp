#include "app/uidispatcher.h"

#include <QCoreApplication>
#include <QThread>

namespace vr {

void TUiDispatcher::Post(std::function<void()> task) {
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

bool TUiDispatcher::OnUiThread() const {
    return qApp && QThread::currentThread() == qApp->thread();
}

} // namespace vr
