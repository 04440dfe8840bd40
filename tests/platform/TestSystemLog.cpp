// sorvel-test-labels: tsan
#include "platform/SystemLog.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace sorvel::platform;

using sorvel::test::LogCapture;

TEST(SystemLog, FormatsOneLinePerEvent)
{
    LogCapture capture;
    logFormat("Lost chan %d, got %x, expected %x, last was %x, lost %ld, time %f", 3, 0x10, 0x0e, 0x0d, 2L, 1.5);
    logLine("Socket is open and listening on UDP port 20102");
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Lost chan 3, got 10, expected e, last was d, lost 2, time 1.500000");
    EXPECT_EQ(lines[1], "Socket is open and listening on UDP port 20102");
}

TEST(SystemLog, CutsOverlongLinesInsteadOfOverrunning)
{
    LogCapture capture;
    logLine(std::string(5000, 'x'));
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    // One byte of kMaxLogLineBytes is not available to the text, so the 5000 characters come back
    // as kMaxLogLineBytes - 1. The check needs a limit of at most 5000.
    EXPECT_EQ(lines[0].size(), kMaxLogLineBytes - 1);
}

TEST(SystemLog, ManyThreadsLoseNoLineWhileTheRingKeepsUp)
{
    LogCapture capture;
    constexpr int kThreads = 6;
    constexpr int kEach = 300;
    // The counter may already hold drops from earlier logging, so only its growth during this test
    // is used.
    const uint64_t droppedBefore = droppedLogLines();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                logFormat("thread %d line %d", t, i);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    for (auto& thread : threads)
        thread.join();
    const auto lines = capture.take();
    const uint64_t dropped = droppedLogLines() - droppedBefore;
    // A line either arrives or is counted as dropped, so the two add up to 6 * 300 = 1800 even
    // when the ring overflows.
    EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kThreads * kEach));
    // Per thread, the lines that arrived arrive in the order they were logged.
    std::map<int, int> last;
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        auto it = last.find(t);
        if (it != last.end()) {
            // Strictly greater, not i + 1: a dropped line may leave a gap, but a repeated or
            // overtaken line fails.
            EXPECT_GT(i, it->second) << line;
        }
        last[t] = i;
    }
}

TEST(SystemLog, FlushWaitsUntilTheObserverHasSeenTheLine)
{
    // Lines logged earlier must be out before the observer is set, or they could end up in `seen`.
    flushLog();
    setLogToStandardError(false);
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> observing { false };
    setLogObserver([&](const std::string& line) {
        observing = true;
        // A slow observer: a flush that starts meanwhile must wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(mutex);
        seen.push_back(line);
    });
    logLine("seen before the flush returns");
    // Ensures the flush starts while the observer holds the line but, as a rule, is still sleeping
    // and has not stored it. A flush that returned early would then find `seen` empty.
    while (!observing)
        std::this_thread::yield();
    flushLog();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, std::vector<std::string> { "seen before the flush returns" });
    }
    // The observer refers to locals of this test, so it must be removed before they go out of
    // scope.
    setLogObserver({});
    setLogToStandardError(true);
}
