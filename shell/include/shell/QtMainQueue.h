#pragma once

// The main queue of the windowed application: the Qt event loop of the
// QApplication's thread. Installed with platform::MainQueue::install() once the
// QApplication exists, removed before it is destroyed.
//
// Thread safety: post() and isMainThread() may be called from any thread. A
// task posted while no application object exists is dropped, as tasks posted
// with no backend installed are.

#include "platform/Dispatch.h"

namespace sorvel {

class QtMainQueue final : public platform::MainQueueBackend {
public:
    // Queues the task on the application object's thread; tasks from one
    // posting thread run in the order they were posted.
    void post(platform::Task task) override;
    // True on the thread that owns the application object.
    bool isMainThread() const override;
};

} // namespace sorvel
