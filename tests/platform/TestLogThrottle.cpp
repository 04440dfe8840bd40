// sorvel-test-labels: tsan
#include "platform/LogThrottle.h"
#include "platform/SystemLog.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel::platform;
using sorvel::test::FakeClock;
using sorvel::test::LogCapture;

namespace {

constexpr uint32_t kBadFrame = 1;
constexpr uint32_t kBadTag = 2;

} // namespace

TEST(LogThrottle, WritesOneLinePerIntervalAndCountsTheRestInTheNext)
{
    // The throttle is given this clock, so time moves only when the test calls advance, and the
    // clock is declared first so that it outlives the throttle.
    FakeClock clock;
    LogThrottle throttle(clock);
    const uint64_t source = LogThrottle::sourceOf("127.0.0.1:9000");
    LogCapture capture;

    // {seconds to advance before the call, logged?, line expected (when logged)}
    struct Step {
        double advanceSeconds;
        bool logged;
        const char* line;
    };
    // The advances add up. Calls 1 to 3 come at 0, 5 and 9.999 s after the first line and are held
    // back; call 4 comes at 10 s and is written with their count of 3. Call 5 follows at 20 s.
    // Call 6 at 29 s is only 9 s later, so it is held back and reported by call 7 at 59 s.
    const Step steps[] = {
        { 0.0, true, "bad frame 0" },
        { 0.0, false, nullptr },
        { 5.0, false, nullptr },
        { 4.999, false, nullptr },
        { 0.001, true, "bad frame 4 [3 similar lines suppressed]" },
        { 10.0, true, "bad frame 5" },   // nothing held back: no count
        { 9.0, false, nullptr },
        { 30.0, true, "bad frame 7 [1 similar lines suppressed]" },
    };
    // The index goes into the text, so the captured lines show that a line let through carries its
    // own message and not that of a call held back before it.
    int index = 0;
    for (const auto& step : steps) {
        clock.advance(step.advanceSeconds);
        EXPECT_EQ(throttle.logFormat(kBadFrame, source, "bad frame %d", index), step.logged) << "step " << index;
        ++index;
    }
    std::vector<std::string> expected;
    for (const auto& step : steps)
        if (step.logged)
            expected.emplace_back(step.line);
    EXPECT_EQ(capture.take(), expected);
    // 3 + 1 calls were held back. The total keeps growing even after a line has reported its
    // share.
    EXPECT_EQ(throttle.suppressedTotal(), 4u);
}

TEST(LogThrottle, KindsAndSourcesAreThrottledApart)
{
    FakeClock clock;
    LogThrottle throttle(clock);
    const uint64_t first = LogThrottle::sourceOf("first");
    const uint64_t second = LogThrottle::sourceOf("second");

    EXPECT_TRUE(throttle.admit(kBadFrame, first).log);
    EXPECT_TRUE(throttle.admit(kBadTag, first).log);
    EXPECT_TRUE(throttle.admit(kBadFrame, second).log);
    // The clock has not moved, so repeats are refused: one for kBadFrame from the first source,
    // two for kBadTag, none for the second source. These are the counts 1, 2 and 0 expected after
    // the interval.
    EXPECT_FALSE(throttle.admit(kBadFrame, first).log);
    EXPECT_FALSE(throttle.admit(kBadTag, first).log);
    EXPECT_FALSE(throttle.admit(kBadTag, first).log);

    clock.advance(LogThrottle::kDefaultIntervalSeconds);
    // Each kind/source reports only its own held-back lines.
    const auto frame = throttle.admit(kBadFrame, first);
    const auto tag = throttle.admit(kBadTag, first);
    const auto other = throttle.admit(kBadFrame, second);
    EXPECT_TRUE(frame.log && tag.log && other.log);
    EXPECT_EQ(frame.suppressed, 1u);
    EXPECT_EQ(tag.suppressed, 2u);
    EXPECT_EQ(other.suppressed, 0u);
}

TEST(LogThrottle, ManySourcesAtOnceStayWithinTheTableAndReuseQuietEntries)
{
    FakeClock clock;
    LogThrottle throttle(clock);
    constexpr int kSources = 10000;
    // Offers each of the 10000 sources three times without moving the clock, 30000 calls in all,
    // and adds each bool as 0 or 1 to count the lines let through.
    auto linesLetThrough = [&] {
        size_t lines = 0;
        for (int round = 0; round < 3; ++round)
            for (int source = 0; source < kSources; ++source)
                lines += throttle.admit(kBadFrame, LogThrottle::sourceOf(std::to_string(source))).log;
        return lines;
    };
    const size_t firstInterval = linesLetThrough();
    // The extra one is for the overflow entry, which can let through a line of its own besides
    // those of the tracked sources.
    EXPECT_LE(firstInterval, LogThrottle::kTrackedSources + 1);
    EXPECT_GE(firstInterval, LogThrottle::kTrackedSources / 2);   // the table is used, not just the overflow entry
    // Each call is either let through or counted, so the two numbers must add up to 30000.
    EXPECT_EQ(throttle.suppressedTotal(), 3u * kSources - firstInterval);

    // Once the interval has passed, quiet entries go to new sources: the flood
    // keeps getting lines, still within the bound.
    clock.advance(LogThrottle::kDefaultIntervalSeconds);
    const size_t secondInterval = linesLetThrough();
    EXPECT_LE(secondInterval, LogThrottle::kTrackedSources + 1);
    EXPECT_GE(secondInterval, LogThrottle::kTrackedSources / 2);

    // A brand-new source, when the table is busy, still gets one line per interval.
    clock.advance(LogThrottle::kDefaultIntervalSeconds);
    const uint64_t late = LogThrottle::sourceOf("late");
    EXPECT_TRUE(throttle.admit(kBadTag, late).log);
    EXPECT_FALSE(throttle.admit(kBadTag, late).log);
}

TEST(LogThrottle, AnOverlongLineKeepsItsSuppressedCount)
{
    FakeClock clock;
    LogThrottle throttle(clock);
    LogCapture capture;
    const std::string text(5000, 'x');
    // The first call is written, the second is held back, and the third, one interval later, is
    // written with a count of 1. The capture therefore holds two lines and lines[1] is the one
    // with the suffix.
    throttle.logFormat(kBadFrame, 7, "%s", text.c_str());
    throttle.logFormat(kBadFrame, 7, "%s", text.c_str());
    clock.advance(LogThrottle::kDefaultIntervalSeconds);
    throttle.logFormat(kBadFrame, 7, "%s", text.c_str());
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    // The limit and the suffix are checked on the same line: any shortening has to come out of the
    // repeated text and leave the count whole.
    EXPECT_LT(lines[1].size(), kMaxLogLineBytes);
    EXPECT_NE(lines[1].find(" [1 similar lines suppressed]"), std::string::npos) << lines[1].substr(lines[1].size() - 60);
}

TEST(LogThrottle, ThreadsHammeringOneSourceGetOneLineAndEveryOtherCallCounted)
{
    FakeClock clock;
    LogThrottle throttle(clock);
    constexpr int kThreads = 6;
    constexpr int kEach = 20000;
    std::atomic<int> ready { 0 };
    std::atomic<uint64_t> lines { 0 };
    std::atomic<uint64_t> reported { 0 };
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads run; the rest is
    // captured by reference and stays valid until the joins below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread spins until all six have arrived, so the calls overlap instead of
            // running one thread after another.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kEach; ++i) {
                // Half the threads also move the clock: several intervals pass mid-flood.
                if (t % 2 == 0 && i % 5000 == 4999)
                    clock.advance(LogThrottle::kDefaultIntervalSeconds);
                const auto admission = throttle.admit(kBadFrame, 42);
                if (admission.log) {
                    lines.fetch_add(1);
                    reported.fetch_add(admission.suppressed);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Threads 0, 2 and 4 each advance the clock 4 times (20000 / 5000), so there are 1 + 3 * 4 =
    // 13 intervals. This is an upper bound on lines, since two advances can follow each other with
    // no call admitted between them.
    const uint64_t intervals = 1 + (kThreads / 2) * (kEach / 5000);
    EXPECT_GE(lines.load(), 1u);
    EXPECT_LE(lines.load(), intervals);
    // All 6 * 20000 = 120000 calls must be accounted for; a lost or doubled update under
    // contention would break the sum.
    EXPECT_EQ(lines.load() + throttle.suppressedTotal(), static_cast<uint64_t>(kThreads) * kEach);
    // What is still held back plus what lines reported is everything suppressed.
    clock.advance(LogThrottle::kDefaultIntervalSeconds);
    // One more interval lets this call through, and it collects what was held back since the last
    // line. Being logged itself, it adds nothing to the total.
    const auto last = throttle.admit(kBadFrame, 42);
    ASSERT_TRUE(last.log);
    EXPECT_EQ(reported.load() + last.suppressed, throttle.suppressedTotal());
}
