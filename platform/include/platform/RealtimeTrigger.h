#pragma once

// RealtimeTrigger: queues a prepared task on a serial queue from a thread that
// must not allocate, lock or wait (an audio callback).
//
// SerialQueue::async allocates (the task's closure and the queue's operation),
// so a real-time thread cannot call it. fire() instead marks the trigger in a
// lock-free list and wakes one process-wide relay thread (a semaphore post),
// which queues the task on the trigger's queue. Fires that arrive while the
// trigger is still marked are merged into one run.
//
// Ordering: everything the firing thread wrote before fire() happens before a
// run of the task that starts after that fire(). So a task that drains a
// single-producer queue filled before each fire() never misses an entry, even
// when fires are merged.
//
// Lifetime: the destructor waits for a run in progress and makes sure the task
// never runs again; the task may therefore use the trigger's owner freely. It
// must not destroy the trigger from inside its own run (that would wait for
// itself).
//
// Thread safety: fire() from any thread, real-time threads included (atomic
// operations and sem_post only). Construct and destroy off real-time threads.

#include "platform/Dispatch.h"

#include <memory>

namespace sorvel::platform {

class RealtimeTrigger {
public:
    // Starts the relay thread on first use. `queue` runs `task`.
    RealtimeTrigger(std::shared_ptr<SerialQueue> queue, Task task);
    ~RealtimeTrigger();
    RealtimeTrigger(const RealtimeTrigger&) = delete;
    RealtimeTrigger& operator=(const RealtimeTrigger&) = delete;

    // Makes the task run on its queue once more, after this call. Never
    // allocates, locks or waits. Called on: any thread.
    void fire() noexcept;

    // Shared with the relay thread while the trigger is marked; opaque here.
    struct State;

private:
    std::shared_ptr<State> state;
};

} // namespace sorvel::platform
