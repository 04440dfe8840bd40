#pragma once

// One gate that stalls whichever thread reaches it while it is shut, until
// it is opened. Reaching it is counted, so a test knows a thread is there.
// For tests that hold an engine thread in the middle of its work on purpose.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sorvel::test {

class ThreadGate {
public:
    void shut()
    {
        std::lock_guard lock(mutex);
        open = false;
        arrivals = 0;
    }
    void openGate()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(mutex);
        ++arrivals;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool waitForArrival(std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return arrivals > 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int arrivals = 0;
};

} // namespace sorvel::test
