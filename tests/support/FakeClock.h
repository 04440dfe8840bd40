#pragma once

// A monotonic clock that moves only when the test says so.

#include "platform/Clock.h"

#include <atomic>

namespace sorvel::test {

class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(double startSeconds = 1000.0)
        : seconds(startSeconds)
    {
    }

    double now() const override { return seconds.load(); }
    void advance(double deltaSeconds) { seconds.store(seconds.load() + deltaSeconds); }
    void set(double nowSeconds) { seconds.store(nowSeconds); }

private:
    std::atomic<double> seconds;
};

} // namespace sorvel::test
