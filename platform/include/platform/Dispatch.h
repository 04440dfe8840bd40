#pragma once

// Dispatch: serial queues, a concurrent queue with "run N workers and wait",
// delayed work and the main-queue hop.
//
// Two kinds of serial queue exist, because some queues block and others must be
// cheap enough to have hundreds of:
//  - SerialQueue::create(label): an asio strand over a shared pool of worker
//    threads. Cheap (a few hundred bytes). Work on it must not block for long
//    (no sleeps, no DNS, no waiting on other queues), or it starves the pool.
//  - SerialQueue::createWithThread(label): a dedicated thread. For queues whose
//    work sleeps or waits ("bgqueue", "sendaudioqueue", "resolvequeue").
// Both run their tasks one at a time in the order they were queued.
//
// Thread safety: every operation may be called from any thread. A task holds
// whatever its closure captures; capture a shared_ptr to keep an object alive
// until queued work has run.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace sorvel::platform {

using Task = std::function<void()>;

enum class QueuePriority {
    Default,
    UserInitiated,            // higher than default
    UserInitiatedMinusOne,    // user-initiated, relative priority -1
    // Real-time (SCHED_FIFO) where the system allows it, else user-initiated.
    // For work an audio callback waits for: a real-time thread blocked on a
    // lock held by this work lends its priority to the holder, but not to the
    // workers the holder waits for, so those must not queue behind ordinary
    // threads. The rule: always below the device callbacks running now, as
    // their backends report them (a JACK server's clients run at the
    // server's priority less 5, 5 by default; ALSA's at 70): 10 below the
    // lowest of them, at least 1, and not real-time when a callback runs at 1
    // or without real-time priority. The workers follow when that changes
    // (joinAudioWorkers in RealtimeThread.h).
    AudioWorker,
};

class SerialQueue {
public:
    virtual ~SerialQueue() = default;

    // A strand on the shared pool: cheap, for non-blocking work. It runs at
    // the pool threads' priority: `priority` is not applied.
    static std::shared_ptr<SerialQueue> create(std::string label,
                                               QueuePriority priority = QueuePriority::Default);
    // A queue with a thread of its own: for work that sleeps or blocks.
    static std::shared_ptr<SerialQueue> createWithThread(std::string label,
                                                         QueuePriority priority = QueuePriority::Default);

    // Queues a task and returns at once.
    virtual void async(Task task) = 0;
    // Queues a task to run on this queue after `delaySeconds` (monotonic clock).
    virtual void after(double delaySeconds, Task task) = 0;
    // Runs a task on this queue and waits for it. Must not be called from the
    // queue itself (that would deadlock); it runs the task inline in that case.
    virtual void sync(Task task) = 0;
    // True when the calling thread is running a task of this queue.
    virtual bool isCurrent() const = 0;

    virtual const std::string& label() const = 0;
};

// A concurrent queue: tasks may run at the same time on its own workers.
class ConcurrentQueue {
public:
    virtual ~ConcurrentQueue() = default;

    // `workerCount` 0 means one per processor.
    static std::shared_ptr<ConcurrentQueue> create(std::string label, size_t workerCount = 0,
                                                   QueuePriority priority = QueuePriority::UserInitiated);

    virtual void async(Task task) = 0;
    // Runs body(0) .. body(iterations - 1) on the queue's workers (the caller may
    // run some itself) and returns when all have finished ("apply and wait").
    // The workers belong to this queue alone, so a caller blocked here never
    // starves the pool it is waiting on.
    virtual void apply(size_t iterations, const std::function<void(size_t)>& body) = 0;

    virtual const std::string& label() const = 0;
};

// Blocks the calling thread. Never call on a real-time thread or on a strand queue.
void sleepSeconds(double seconds);

// The main queue: the thread everything the user sees runs on. In the
// application it is the Qt event loop; in tests and the console station it is
// a MainLoop. Exactly one backend is installed at a time.
class MainQueueBackend {
public:
    virtual ~MainQueueBackend() = default;
    virtual void post(Task task) = 0;
    virtual bool isMainThread() const = 0;
};

namespace MainQueue {
// Installs the backend (nullptr removes it). Tasks posted without a backend
// are dropped.
void install(MainQueueBackend* backend);
bool isMainThread();
// Always queues, even on the main thread ("next turn of the main queue").
void async(Task task);
// Runs at once when already on the main thread, else queues asynchronously,
// never waiting. Order is kept per posting thread.
void runOnUiThread(Task task);
} // namespace MainQueue

// A simple main loop for tests and the console station. The thread that
// constructs it is the main thread; install() makes it the main queue.
class MainLoop final : public MainQueueBackend {
public:
    MainLoop();
    ~MainLoop() override;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void post(Task task) override;
    bool isMainThread() const override;

    // Runs tasks until quit() is called. A quit asked while the loop was not
    // running ends the next run() at once (before any task).
    void run();
    // Runs tasks for `seconds`, then returns.
    void runFor(double seconds);
    // Runs tasks until `done()` is true or `timeoutSeconds` pass. Returns done().
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Runs the tasks queued now, then returns.
    void drain();
    // Makes run() return, or the next run() when none is running (callable
    // from any thread; not from a signal handler: it takes a lock).
    void quit();

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace sorvel::platform

// The engine's and the shell's names for the main-thread hop.
#define RUN_ON_UI_THREAD(...) ::sorvel::platform::MainQueue::runOnUiThread(__VA_ARGS__)
#define DEL_RUN_ON_UI_THREAD(...) ::sorvel::platform::MainQueue::runOnUiThread(__VA_ARGS__)
