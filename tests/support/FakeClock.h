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
    void advance(double delta) { seconds.store(seconds.load() + delta); }

private:
    std::atomic<double> seconds;
};

} // namespace sorvel::test
