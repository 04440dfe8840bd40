/*
 * Hands tasks to the Qt application's event loop and tells whether the caller is on its thread.
 */
#include "shell/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace sorvel {

void QtMainQueue::post(platform::Task task)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || !task)
        return;
    // Queued even from the main thread, so the task never runs inside post.
    QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

bool QtMainQueue::isMainThread() const
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace sorvel
