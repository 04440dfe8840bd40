/*
 * Reads the system's monotonic clock in seconds and provides one shared clock object, created on
 * first use.
 */
#include "platform/Clock.h"

#include <ctime>

namespace sorvel::platform {

double monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const MonotonicClock& MonotonicClock::shared()
{
    static const MonotonicClock clock;
    return clock;
}

} // namespace sorvel::platform
