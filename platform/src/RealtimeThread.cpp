#include "platform/RealtimeThread.h"

#include "platform/SystemLog.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace sorvel::platform {

bool promoteCurrentThreadToRealtime(const char* threadName, int priority)
{
    char name[16] = {};
    std::strncpy(name, threadName, sizeof(name) - 1);
    pthread_setname_np(pthread_self(), name);

    sched_param parameters{};
    parameters.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (error == 0) return true;
    logFormat("Warning: real-time priority refused for audio thread %s (%s); running at normal priority",
              name, std::strerror(error));
    return false;
}

bool currentThreadIsRealtime()
{
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return false;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

} // namespace sorvel::platform
