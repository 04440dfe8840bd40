// sorvel-test-labels: tsan
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/RealtimeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace sorvel::platform;

namespace {

struct QueueKind {
    const char* name;
    std::shared_ptr<SerialQueue> (*make)(std::string);
};

std::shared_ptr<SerialQueue> makeStrand(std::string label) { return SerialQueue::create(std::move(label)); }
std::shared_ptr<SerialQueue> makeThread(std::string label) { return SerialQueue::createWithThread(std::move(label)); }

class SerialQueueTest : public ::testing::TestWithParam<QueueKind> {};

} // namespace

TEST_P(SerialQueueTest, RunsTasksOneAtATimeInOrderPerPoster)
{
    auto queue = GetParam().make("com.sorvel.test.serial");
    constexpr int kPosters = 8;
    constexpr int kTasksEach = 2000;
    std::vector<int> lastSeen(kPosters, -1);
    std::atomic<int> running { 0 };
    std::atomic<bool> overlapped { false };
    std::atomic<bool> outOfOrder { false };
    std::atomic<int> finished { 0 };

    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i)
                queue->async([&, p, i] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    // Plain (non-atomic) state: the queue's serial guarantee
                    // is what makes this safe, and TSan checks it.
                    if (lastSeen[p] != i - 1)
                        outOfOrder = true;
                    lastSeen[p] = i;
                    running.fetch_sub(1);
                    finished.fetch_add(1);
                });
        });
    for (auto& poster : posters)
        poster.join();
    queue->sync([] {});
    EXPECT_EQ(finished.load(), kPosters * kTasksEach);
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(outOfOrder.load());
}

TEST_P(SerialQueueTest, KnowsWhenItIsCurrentAndSyncRunsInlineOnItself)
{
    auto queue = GetParam().make("com.sorvel.test.current");
    EXPECT_FALSE(queue->isCurrent());
    bool insideCurrent = false;
    bool nestedRan = false;
    queue->sync([&] {
        insideCurrent = queue->isCurrent();
        queue->sync([&] { nestedRan = true; });
    });
    EXPECT_TRUE(insideCurrent);
    EXPECT_TRUE(nestedRan);
    EXPECT_EQ(queue->label(), "com.sorvel.test.current");
}

TEST_P(SerialQueueTest, DelayedWorkWaitsAtLeastItsDelayAndKeepsOrderOfDeadlines)
{
    auto queue = GetParam().make("com.sorvel.test.after");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> done { 0 };
    const double start = monotonicSeconds();
    std::atomic<double> firstRanAt { 0 };
    // Queued first, so a slow scheduler cannot let a timer overtake it.
    queue->async([&] {
        std::lock_guard lock(mutex);
        order.push_back(0);
        done++;
    });
    queue->after(0.4, [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
        done++;
    });
    queue->after(0.05, [&] {
        firstRanAt = monotonicSeconds();
        std::lock_guard lock(mutex);
        order.push_back(1);
        done++;
    });
    while (done.load() < 3)
        std::this_thread::yield();
    EXPECT_GE(firstRanAt.load() - start, 0.05);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialQueueTest,
                         ::testing::Values(QueueKind { "Strand", makeStrand }, QueueKind { "Thread", makeThread }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialQueues, HundredsOfStrandsStayIndependentAndCheap)
{
    constexpr int kQueues = 300;
    std::vector<std::shared_ptr<SerialQueue>> queues;
    std::vector<int> counters(kQueues, 0);
    for (int q = 0; q < kQueues; ++q)
        queues.push_back(SerialQueue::create("com.sorvel.test.incoming." + std::to_string(q)));
    for (int round = 0; round < 50; ++round)
        for (int q = 0; q < kQueues; ++q)
            queues[q]->async([&counters, q] { counters[q]++; });
    for (auto& queue : queues)
        queue->sync([] {});
    for (int q = 0; q < kQueues; ++q)
        EXPECT_EQ(counters[q], 50) << "queue " << q;
}

TEST(SerialQueues, AThreadQueueMayBlockWithoutStallingStrands)
{
    auto blocking = SerialQueue::createWithThread("com.sorvel.test.bgqueue");
    std::atomic<bool> release { false };
    blocking->async([&] {
        while (!release.load())
            std::this_thread::yield();
    });
    auto strand = SerialQueue::create("com.sorvel.test.free");
    std::atomic<bool> ran { false };
    strand->sync([&] { ran = true; });
    EXPECT_TRUE(ran.load());
    release = true;
    blocking->sync([] {});
}

// Audio workers run below the device callbacks running now, as the backends
// report them (here injected, as a backend would): 10 below the lowest, at
// least 1, not real-time beside a callback at 1; a worker follows at once,
// and keeps its priority while no callback runs.
TEST(AudioWorkers, FollowTheLowestDeviceCallback)
{
    auto worker = SerialQueue::createWithThread("test.audioworker", QueuePriority::AudioWorker);
    const auto priority = [&] {
        int value = -1;
        worker->sync([&] { value = currentThreadRealtimePriority(); });
        return value;
    };
    if (priority() == 0 && audioWorkerPriority() > 0)
        GTEST_SKIP() << "real-time scheduling is refused here";
    struct Step {
        bool starts;
        int device;
        int expected;
    };
    const Step steps[] = {
        { true, 70, 60 },    // an ALSA stream
        { true, 5, 1 },      // a JACK client at jackd's default priority
        { true, 30, 1 },     // the lowest one counts
        { false, 5, 20 },
        { true, 1, 0 },      // nothing real-time fits below 1
        { true, 0, 0 },      // a callback without real-time priority
        { false, 1, 0 },
        { false, 0, 20 },
        { false, 30, 60 },
        { false, 70, 60 },   // none runs: kept
    };
    for (const Step& step : steps) {
        if (step.starts)
            deviceCallbackStarted(step.device);
        else
            deviceCallbackEnded(step.device);
        EXPECT_EQ(audioWorkerPriority(), step.expected) << step.starts << " " << step.device;
        EXPECT_EQ(priority(), step.expected) << step.starts << " " << step.device;
    }
}

TEST(ConcurrentQueue, ApplyRunsEveryIterationAndWaitsForAll)
{
    auto queue = ConcurrentQueue::create("com.sorvel.test.encodeQueue_%d", 4);
    for (size_t iterations : { size_t(0), size_t(1), size_t(7), size_t(64) }) {
        std::vector<std::atomic<int>> hits(iterations);
        queue->apply(iterations, [&](size_t i) {
            std::this_thread::yield();
            hits[i]++;
        });
        for (size_t i = 0; i < iterations; ++i)
            EXPECT_EQ(hits[i].load(), 1) << "iterations " << iterations << ", i = " << i;
    }
}

TEST(ConcurrentQueue, ApplySpreadsLongPassesOverWorkersAndKeepsShortOnesOnTheCaller)
{
    auto queue = ConcurrentQueue::create("com.sorvel.test.parallel", 4);
    const auto caller = std::this_thread::get_id();

    // Short iterations: a pass runs on the calling thread, no worker woken
    // (unless the system happened to stop the caller for long mid-pass, so
    // one pass in twenty on the caller alone is asked for).
    std::mutex lock;
    int passesOnCallerAlone = 0;
    for (int pass = 0; pass < 20; ++pass) {
        std::set<std::thread::id> shortThreads;
        queue->apply(64, [&](size_t) {
            std::lock_guard guard(lock);
            shortThreads.insert(std::this_thread::get_id());
        });
        passesOnCallerAlone += shortThreads == std::set<std::thread::id> { caller } ? 1 : 0;
    }
    EXPECT_GE(passesOnCallerAlone, 1);

    // A long first iteration brings the workers in; every later iteration
    // then waits until a second thread has joined, which only finishes when
    // the queue really runs iterations side by side.
    std::set<std::thread::id> threads;
    queue->apply(8, [&](size_t i) {
        {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
        }
        if (i == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            return;
        }
        for (;;) {
            {
                std::lock_guard guard(lock);
                if (threads.size() >= 2)
                    return;
            }
            std::this_thread::yield();
        }
    });
    EXPECT_GE(threads.size(), 2u);
    EXPECT_TRUE(threads.count(caller));
}

TEST(MainQueue, HopRunsInlineOnMainThreadAndQueuesFromOthersInPosterOrder)
{
    MainLoop loop;
    MainQueue::install(&loop);
    EXPECT_TRUE(MainQueue::isMainThread());

    bool ranInline = false;
    RUN_ON_UI_THREAD([&] { ranInline = true; });
    EXPECT_TRUE(ranInline);

    bool asyncRan = false;
    MainQueue::async([&] { asyncRan = true; });
    EXPECT_FALSE(asyncRan) << "async always waits for the next turn";

    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<int> lastSeen(kThreads, -1);   // touched on the main thread only
    bool allOnMain = true;
    bool inOrder = true;
    int count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            EXPECT_FALSE(MainQueue::isMainThread());
            for (int i = 0; i < kEach; ++i)
                RUN_ON_UI_THREAD([&, t, i] {
                    allOnMain = allOnMain && MainQueue::isMainThread();
                    inOrder = inOrder && lastSeen[t] == i - 1;
                    lastSeen[t] = i;
                    ++count;
                });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(loop.runUntil([&] { return count == kThreads * kEach; }, 30.0));
    EXPECT_TRUE(asyncRan);
    EXPECT_TRUE(allOnMain);
    EXPECT_TRUE(inOrder);
    MainQueue::install(nullptr);
}

TEST(MainQueue, QuitEndsRunFromAnotherThread)
{
    MainLoop loop;
    auto queue = SerialQueue::create("com.sorvel.test.quitter");
    queue->after(0.02, [&] { loop.quit(); });
    loop.run();
    SUCCEED();
}

TEST(MainQueue, AQuitAskedBeforeRunIsKeptForOneRun)
{
    // A stop that arrives during start-up must end the loop that runs later;
    // the request is then used up, so a later run runs again.
    MainLoop loop;
    bool taskRan = false;
    loop.quit();
    loop.post([&] { taskRan = true; });
    loop.run();
    EXPECT_FALSE(taskRan) << "the quit asked before run() must end it before any task";

    auto queue = SerialQueue::create("com.sorvel.test.quitagain");
    queue->after(0.05, [&] { loop.quit(); });
    loop.run();
    EXPECT_TRUE(taskRan) << "the second run() must run the queued task, not end at once";
}

TEST(SerialQueues, AThreadQueueMayReleaseItselfFromItsOwnTask)
{
    auto queue = SerialQueue::createWithThread("com.sorvel.test.selfrelease");
    std::atomic<bool> released { false };
    std::atomic<bool> posted { false };
    auto* raw = queue.get();
    raw->after(3600.0, [] {});   // pending delayed work must not keep it alive
    raw->async([queue = std::move(queue), &released, &posted]() mutable {
        // Wait until the poster is out of async(): posting to a queue while it
        // is being destroyed is the caller's fault, not what this checks.
        while (!posted.load())
            std::this_thread::yield();
        queue.reset();
        released = true;
    });
    posted = true;
    while (!released.load())
        std::this_thread::yield();
    SUCCEED();
}
