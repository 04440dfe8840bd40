#pragma once

// Waits for a condition that another thread makes true: polls it every
// millisecond until it holds or `timeoutSeconds` pass (a limit reached only
// when something is broken). Returns whether it held.

#include <chrono>
#include <functional>
#include <thread>

namespace sorvel::test {

inline bool waitFor(const std::function<bool()>& done, double timeoutSeconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace sorvel::test
