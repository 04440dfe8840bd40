#pragma once

// Holds a serial queue on purpose: the task it queues waits until the gate is
// opened, so whatever is queued after it waits too. Opened at the latest when
// the gate is destroyed, so a failing test never leaves the queue blocked
// (declare the gate after the queue it holds).

#include "platform/Dispatch.h"

#include <future>
#include <memory>
#include <utility>

namespace sorvel::test {

class QueueGate {
public:
    explicit QueueGate(platform::SerialQueue& queue)
    {
        queue.async([passed = passed] { passed.wait(); });
    }
    ~QueueGate() { open(); }
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;

    void open()
    {
        if (!std::exchange(isOpen, true))
            opened.set_value();
    }

private:
    std::promise<void> opened;
    std::shared_future<void> passed = opened.get_future().share();
    bool isOpen = false;
};

} // namespace sorvel::test
