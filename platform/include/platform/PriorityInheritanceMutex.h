#pragma once

// A mutex with priority inheritance (PTHREAD_PRIO_INHERIT): while a real-time
// audio thread waits for it, the thread that holds it runs at the waiter's
// priority, so a normal-priority holder cannot be pre-empted for long by
// unrelated work while an audio callback is blocked behind it.
//
// It meets the standard Lockable requirements (lock, try_lock, unlock), so
// std::lock_guard, std::unique_lock and std::scoped_lock work with it.
//
// Thread safety: as std::mutex. Not recursive. lock and unlock neither
// allocate nor log; uncontended they stay in user space.

#include <pthread.h>

namespace sorvel::platform {

class PriorityInheritanceMutex {
public:
    PriorityInheritanceMutex();
    ~PriorityInheritanceMutex();
    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Whether the system accepted the inheritance protocol; when it did not,
    // the mutex works as a plain one.
    bool inheritsPriority() const { return priorityInheritance; }

    pthread_mutex_t* native_handle() { return &handle; }

private:
    pthread_mutex_t handle;
    bool priorityInheritance = false;
};

} // namespace sorvel::platform
