#include "platform/Dispatch.h"
#include "DispatchAsio.h"
#include "platform/RealtimeThread.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace sorvel::platform {

namespace {

// Thread names are limited to 15 characters: keep the end of the label, which
// carries the queue's role ("...bgqueue", "...incoming.3").
void nameThisThread(const std::string& label)
{
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

// Raises the calling thread a little above default where the system allows it;
// failing is harmless (the queue still runs, just without the preference).
void applyPriority(QueuePriority priority)
{
    int nice = 0;
    switch (priority) {
    case QueuePriority::Default: return;
    case QueuePriority::UserInitiated: nice = -5; break;
    case QueuePriority::UserInitiatedMinusOne: nice = -4; break;
    case QueuePriority::AudioWorker:
        // Below the device callbacks, following them (RealtimeThread.h).
        joinAudioWorkers();
        return;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

std::chrono::steady_clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
}

// The pool behind every strand queue. It is never destroyed: queued work may
// still be running while static objects are torn down at exit.
asio::thread_pool& sharedPool()
{
    static asio::thread_pool* pool = [] {
        const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
        auto* created = new asio::thread_pool(threads);
        for (unsigned i = 0; i < threads; ++i)
            asio::post(*created, [] { nameThisThread("sorvel.pool"); });
        return created;
    }();
    return *pool;
}

void runAndWait(SerialQueue& queue, Task task)
{
    if (queue.isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    queue.async([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

class StrandQueue final : public SerialQueue {
public:
    explicit StrandQueue(std::string label)
        : name(std::move(label))
        , strand(asio::make_strand(sharedPool().get_executor()))
    {
    }

    void async(Task task) override { asio::post(strand, std::move(task)); }

    void after(double delaySeconds, Task task) override
    {
        auto timer = std::make_shared<asio::steady_timer>(strand, toDuration(delaySeconds));
        timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
            if (!error)
                task();
        });
    }

    void sync(Task task) override { runAndWait(*this, std::move(task)); }
    bool isCurrent() const override { return strand.running_in_this_thread(); }
    const std::string& label() const override { return name; }

private:
    std::string name;
    asio::strand<asio::thread_pool::executor_type> strand;
};

class ThreadQueue final : public SerialQueue {
public:
    ThreadQueue(std::string label, QueuePriority priority)
        : name(std::move(label))
        , loop(std::make_shared<Loop>())
    {
        // The thread holds the loop too: if the last reference to the queue is
        // dropped inside one of its own tasks, the loop outlives the object.
        thread = std::thread([loop = loop, label = name, priority] {
            nameThisThread(label);
            applyPriority(priority);
            loop->context.run();
        });
    }

    ~ThreadQueue() override
    {
        // Queued work still runs; delayed work not yet due is dropped.
        // The stop is queued before the work guard goes, so run() is still
        // going when it arrives; it must not own the loop (that would leak it
        // if it were never run).
        Loop* running = loop.get();
        asio::post(loop->context, [running] { running->context.stop(); });
        loop->work.reset();
        if (std::this_thread::get_id() == thread.get_id())
            thread.detach();
        else
            thread.join();
    }

    void async(Task task) override { asio::post(loop->context, std::move(task)); }

    void after(double delaySeconds, Task task) override
    {
        auto timer = std::make_shared<asio::steady_timer>(loop->context, toDuration(delaySeconds));
        timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
            if (!error)
                task();
        });
    }

    void sync(Task task) override { runAndWait(*this, std::move(task)); }
    bool isCurrent() const override { return std::this_thread::get_id() == thread.get_id(); }
    const std::string& label() const override { return name; }

    asio::io_context& context() { return loop->context; }

private:
    struct Loop {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> work { asio::make_work_guard(context) };
    };

    std::string name;
    std::shared_ptr<Loop> loop;
    std::thread thread;
};

class PoolQueue final : public ConcurrentQueue {
public:
    PoolQueue(std::string label, size_t workerCount, QueuePriority priority)
        : name(std::move(label))
        , workers(workerCount)
        , pool(workerCount)
    {
        // Each worker takes exactly one of these tasks (they wait for one
        // another), so every thread of the pool gets its name and priority.
        auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workerCount));
        for (size_t i = 0; i < workerCount; ++i)
            asio::post(pool, [this, priority, started] {
                nameThisThread(name);
                applyPriority(priority);
                started->arrive_and_wait();
            });
    }

    ~PoolQueue() override { pool.join(); }

    void async(Task task) override { asio::post(pool, std::move(task)); }

    void apply(size_t iterations, const std::function<void(size_t)>& body) override
    {
        // The caller works through the iterations itself and brings workers
        // in only once it has been busy for kHelpAfter with iterations left,
        // as many as share the rest in slices of about that length. Waking a
        // thread costs more than a cheap iteration (a raw frame, one datagram)
        // and, on a busy machine, as much as a codec frame: a pass that ends
        // within kHelpAfter is cheapest on one thread, while a long one still
        // spreads over every worker.
        const auto started = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::steady_clock::duration::zero();
        size_t i = 0;
        for (; i < iterations; ++i) {
            if (i > 0 && (elapsed = std::chrono::steady_clock::now() - started) >= kHelpAfter)
                break;
            body(i);
        }
        if (i == iterations)
            return;

        // From here iterations are taken from a shared counter by the workers
        // and by the caller, so a job never waits for a worker that the
        // system has not scheduled yet: the caller does the work instead.
        // Workers that start after every iteration was taken return without
        // touching `body`; the shared state outlives them.
        struct Shared {
            Shared(size_t first, size_t count) : next(first), finished(static_cast<std::ptrdiff_t>(count)) {}
            std::atomic<size_t> next;
            std::latch finished;
        };
        const size_t remaining = iterations - i;
        auto shared = std::make_shared<Shared>(i, remaining);
        const auto work = [iterations](Shared& state, const std::function<void(size_t)>& run) {
            for (size_t k = state.next.fetch_add(1); k < iterations; k = state.next.fetch_add(1)) {
                run(k);
                state.finished.count_down();
            }
        };
        const auto restEstimate = elapsed / static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(remaining);
        const auto slices = static_cast<size_t>(restEstimate / kHelpAfter);
        const size_t helpers = std::min({ remaining - 1, workers, std::max<size_t>(slices, 1) });
        for (size_t h = 0; h < helpers; ++h)
            asio::post(pool, [shared, &body, work] { work(*shared, body); });
        work(*shared, body);
        shared->finished.wait();
    }

    const std::string& label() const override { return name; }

private:
    static constexpr auto kHelpAfter = std::chrono::microseconds(500);

    std::string name;
    size_t workers;
    asio::thread_pool pool;
};

std::mutex mainBackendMutex;
MainQueueBackend* mainBackend = nullptr;

} // namespace

asio::io_context* ioContextOf(SerialQueue& queue)
{
    auto* threaded = dynamic_cast<ThreadQueue*>(&queue);
    return threaded ? &threaded->context() : nullptr;
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, QueuePriority)
{
    return std::make_shared<StrandQueue>(std::move(label));
}

std::shared_ptr<SerialQueue> SerialQueue::createWithThread(std::string label, QueuePriority priority)
{
    return std::make_shared<ThreadQueue>(std::move(label), priority);
}

std::shared_ptr<ConcurrentQueue> ConcurrentQueue::create(std::string label, size_t workerCount,
                                                         QueuePriority priority)
{
    if (workerCount == 0)
        workerCount = std::max(1u, std::thread::hardware_concurrency());
    return std::make_shared<PoolQueue>(std::move(label), workerCount, priority);
}

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(toDuration(seconds));
}

namespace MainQueue {

void install(MainQueueBackend* backend)
{
    std::lock_guard lock(mainBackendMutex);
    mainBackend = backend;
}

bool isMainThread()
{
    std::lock_guard lock(mainBackendMutex);
    return mainBackend && mainBackend->isMainThread();
}

void async(Task task)
{
    std::lock_guard lock(mainBackendMutex);
    if (mainBackend)
        mainBackend->post(std::move(task));
}

void runOnUiThread(Task task)
{
    if (isMainThread()) {
        task();
        return;
    }
    async(std::move(task));
}

} // namespace MainQueue

struct MainLoop::State {
    std::thread::id mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool quitRequested = false;

    // Runs queued tasks until the deadline or until stop() says so; each task
    // runs without the lock so it may post more work.
    template <class Stop>
    void runLoop(std::chrono::steady_clock::time_point deadline, Stop stop)
    {
        std::unique_lock lock(mutex);
        while (!stop()) {
            if (tasks.empty()) {
                if (wake.wait_until(lock, deadline) == std::cv_status::timeout && tasks.empty())
                    return;
                continue;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
};

MainLoop::MainLoop()
    : state(std::make_unique<State>())
{
}

MainLoop::~MainLoop() = default;

void MainLoop::post(Task task)
{
    // Signalled under the lock, as quit() is: the posted task may end the
    // loop, and its owner destroy it, as soon as the lock is free.
    std::lock_guard lock(state->mutex);
    state->tasks.push_back(std::move(task));
    state->wake.notify_one();
}

bool MainLoop::isMainThread() const
{
    return std::this_thread::get_id() == state->mainThread;
}

void MainLoop::run()
{
    // A far but finite deadline: the end of time overflows some clock conversions.
    const auto forever = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 50);
    // A quit asked before the loop runs ends this run at once: a stop signal
    // that arrives during start-up must not be forgotten. The request is used
    // up (under the lock, where the loop sees it) so the next run runs again.
    state->runLoop(forever, [this] {
        const bool stop = state->quitRequested;
        state->quitRequested = false;
        return stop;
    });
}

void MainLoop::runFor(double seconds)
{
    state->runLoop(std::chrono::steady_clock::now() + toDuration(seconds), [] { return false; });
}

bool MainLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + toDuration(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        // Wake at least every few milliseconds to re-check a condition that
        // another thread may change without posting to the loop.
        runFor(0.005);
    }
    return true;
}

void MainLoop::drain()
{
    std::deque<Task> batch;
    {
        std::lock_guard lock(state->mutex);
        batch.swap(state->tasks);
    }
    for (auto& task : batch)
        task();
}

void MainLoop::quit()
{
    // Signalled under the lock: once the loop has seen the request, its
    // owner may destroy the loop, so nothing here may touch it after the
    // lock is given back.
    std::lock_guard lock(state->mutex);
    state->quitRequested = true;
    state->wake.notify_all();
}

} // namespace sorvel::platform
