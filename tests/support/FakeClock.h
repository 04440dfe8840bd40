#pragma once

// A clock that only moves when the test says so.

#include "platform/Clock.h"

#include <atomic>

namespace sorvel::test {

class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(double startSeconds = 1000.0) : seconds(startSeconds) {}
    double now() const override { return seconds.load(); }
    void set(double value) { seconds.store(value); }
    // One atomic step: tests advance it from several threads at once, and a
    // load-then-store there could move the clock back past a reading taken.
    void advance(double delta) { seconds.fetch_add(delta); }

private:
    std::atomic<double> seconds;
};

} // namespace sorvel::test
