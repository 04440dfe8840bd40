// sorvel-test-labels: tsan
//
// RealtimeTrigger: fire() from a thread that may not allocate or wait, the
// ordering it promises (what was written before a fire is seen by a run that
// starts after it), merging, and the end of a trigger's life.

#include "platform/Dispatch.h"
#include "platform/RealtimeTrigger.h"

#include "support/AllocationTrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace sorvel::platform;

namespace {

// Polls until `done` or 10 s; returns done().
template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A plain (non-atomic) value written before each fire and read by the task:
// without the ordering the trigger promises, ThreadSanitizer reports a race
// and the task may read an old value.
TEST(RealtimeTrigger, RunAfterAFireSeesWhatWasWrittenBeforeItAndFiringAllocatesNothing)
{
    auto queue = SerialQueue::create("trigger.test");
    int payload = 0;
    std::atomic<int> acknowledged { 0 };
    RealtimeTrigger trigger(queue, [&] { acknowledged.store(payload, std::memory_order_release); });

    std::thread firing([&] {
        size_t allocations = 0;
        for (int i = 1; i <= 2000; ++i) {
            payload = i;
            {
                sorvel::test::AllocationTrap trap;
                trigger.fire();
                allocations += trap.allocations();
            }
            if (!waitFor([&] { return acknowledged.load(std::memory_order_acquire) == i; })) {
                ADD_FAILURE() << "no run saw fire " << i;
                return;
            }
        }
        EXPECT_EQ(allocations, 0u);
    });
    firing.join();
    queue->sync([] {});
}

// Fires from two threads at full speed: they may merge, but the last one is
// always followed by a run that sees every count made before it.
TEST(RealtimeTrigger, MergedFiresStillEndInARunThatSeesTheLastOne)
{
    constexpr int kFiresPerThread = 20000;
    auto queue = SerialQueue::create("trigger.test");
    std::atomic<int> fired { 0 };
    std::atomic<int> seen { 0 };
    std::atomic<int> runs { 0 };
    RealtimeTrigger trigger(queue, [&] {
        runs.fetch_add(1);
        seen.store(fired.load(std::memory_order_relaxed));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kFiresPerThread; ++i) {
                fired.fetch_add(1, std::memory_order_relaxed);
                trigger.fire();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(waitFor([&] { return seen.load() == 2 * kFiresPerThread; }));
    queue->sync([] {});
    EXPECT_GE(runs.load(), 1);
    EXPECT_LE(runs.load(), 2 * kFiresPerThread);
}

// Once destroyed, a trigger's task never runs, even when it was fired just
// before: its owner may be gone.
TEST(RealtimeTrigger, DestroyedTriggerNeverRunsItsTaskAgain)
{
    auto queue = SerialQueue::create("trigger.test");
    std::atomic<bool> destroyed { false };
    std::atomic<int> runsAfterDestruction { 0 };
    for (int round = 0; round < 200; ++round) {
        destroyed.store(false);
        auto first = std::make_unique<RealtimeTrigger>(queue, [&] {
            if (destroyed.load())
                runsAfterDestruction.fetch_add(1);
        });
        first->fire();
        first.reset();
        destroyed.store(true);

        // A later trigger on the same queue: its run comes after whatever the
        // first one's mark queued.
        std::atomic<bool> ran { false };
        RealtimeTrigger second(queue, [&] { ran.store(true); });
        second.fire();
        ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    }
    queue->sync([] {});
    EXPECT_EQ(runsAfterDestruction.load(), 0);
}

// Destroying a trigger while its task runs waits for the run to end.
TEST(RealtimeTrigger, DestructionWaitsForARunInProgress)
{
    auto queue = SerialQueue::create("trigger.test");
    std::atomic<bool> started { false };
    std::atomic<bool> release { false };
    std::atomic<bool> finished { false };
    auto trigger = std::make_unique<RealtimeTrigger>(queue, [&] {
        started.store(true);
        while (!release.load())
            std::this_thread::yield();
        finished.store(true);
    });
    trigger->fire();
    ASSERT_TRUE(waitFor([&] { return started.load(); }));

    std::atomic<bool> finishedWhenDestroyed { false };
    std::thread destroying([&] {
        trigger.reset();
        finishedWhenDestroyed.store(finished.load());
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();   // let the destructor reach its wait
    release.store(true);
    destroying.join();
    EXPECT_TRUE(finishedWhenDestroyed.load());
}

} // namespace
