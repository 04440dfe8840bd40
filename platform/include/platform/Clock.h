#pragma once

// Time. The monotonic clock in seconds serves every interval, throttle and time
// stamp; wall-clock time only serves log lines, schedules and names.
//
// Thread safety: all functions are safe from any thread, real-time ones included
// (clock_gettime does not block or allocate).

namespace sorvel::platform {

// Seconds on the monotonic clock (CLOCK_MONOTONIC), as the engine's
// CACurrentMediaTime.
double monotonicSeconds();

// An injectable clock for classes whose timing tests must control.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;   // monotonic seconds
};

class MonotonicClock final : public Clock {
public:
    double now() const override { return monotonicSeconds(); }
    static const MonotonicClock& shared();
};

} // namespace sorvel::platform

inline double CACurrentMediaTime()
{
    return sorvel::platform::monotonicSeconds();
}
