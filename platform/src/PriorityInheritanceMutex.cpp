/*
 * Wraps a pthread mutex that asks for priority inheritance, so a low-priority holder is raised
 * while a higher-priority thread waits for it, and falls back to a default mutex when
 * initialisation with that protocol fails.
 */
#include "platform/PriorityInheritanceMutex.h"

#include <cerrno>
#include <system_error>

namespace sorvel::platform {

PriorityInheritanceMutex::PriorityInheritanceMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    priorityInheritance = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0;
    if (pthread_mutex_init(&handle, &attributes) != 0) {
        // A system that refuses the protocol still gets a working mutex.
        priorityInheritance = false;
        pthread_mutex_init(&handle, nullptr);
    }
    pthread_mutexattr_destroy(&attributes);
}

PriorityInheritanceMutex::~PriorityInheritanceMutex()
{
    pthread_mutex_destroy(&handle);
}

void PriorityInheritanceMutex::lock()
{
    // An error becomes an exception, so a caller that returns normally holds the mutex.
    const int error = pthread_mutex_lock(&handle);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "PriorityInheritanceMutex::lock");
}

bool PriorityInheritanceMutex::try_lock()
{
    // Any error, not just a busy mutex, reads as not acquired.
    return pthread_mutex_trylock(&handle) == 0;
}

void PriorityInheritanceMutex::unlock()
{
    pthread_mutex_unlock(&handle);
}

} // namespace sorvel::platform
