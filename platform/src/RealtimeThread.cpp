/*
 * Moves audio threads to SCHED_FIFO and keeps registered workers below the device callbacks.
 * Callbacks report their start and end with a priority; each report derives the worker priority
 * again from the lowest running callback and, if it changed, applies it to the registered threads.
 * A worker joins from its own thread and leaves the list through a thread-local destructor when it
 * ends. One mutex guards the callback set, the worker list and the current priority.
 */
#include "platform/RealtimeThread.h"

#include "platform/SystemLog.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace sorvel::platform {

namespace {

// A worker that cannot run in real time still runs ahead of ordinary threads.
constexpr int kWorkerFallbackNice = -5;

// Both identities are needed: pthread_setschedparam takes the pthread handle, setpriority the
// kernel's thread id.
struct Worker {
    pthread_t thread;
    pid_t tid;
};

// The audio workers and the device callbacks running now. Never destroyed:
// workers may end while static objects are torn down at exit.
struct Workers {
    std::mutex mutex;
    std::multiset<int> callbacks;   // priorities of the running device callbacks
    int priority = kAudioThreadPriority - kWorkerBelowDevice;
    std::vector<Worker> threads;
    bool refusalLogged = false;
};

Workers& workers()
{
    static auto* state = new Workers;
    return *state;
}

// Sets one worker to `priority` (0: ordinary scheduling with the fallback
// nice value). Caller holds the workers' mutex, which keeps the thread alive.
bool applyWorkerPriority(Workers& state, const Worker& worker, int priority)
{
    sched_param parameters{};
    if (priority > 0) {
        parameters.sched_priority = priority;
        const int error = pthread_setschedparam(worker.thread, SCHED_FIFO, &parameters);
        if (error == 0) return true;
        if (!state.refusalLogged) {
            state.refusalLogged = true;
            logFormat("Warning: real-time priority refused for audio workers (%s); running at raised normal priority",
                      std::strerror(error));
        }
    }
    // Reached for priority 0 and after a refusal. SCHED_OTHER accepts only priority 0, and the
    // nice value set next has an effect only under ordinary scheduling.
    parameters.sched_priority = 0;
    pthread_setschedparam(worker.thread, SCHED_OTHER, &parameters);
    setpriority(PRIO_PROCESS, static_cast<id_t>(worker.tid), kWorkerFallbackNice);
    return false;
}

// Caller holds the mutex: the workers follow the lowest running callback.
void followCallbacks(Workers& state)
{
    // With no callback running the last priority stands, and workers that join meanwhile get it.
    if (state.callbacks.empty()) return;
    const int lowest = *state.callbacks.begin();
    const int wanted = workerPriorityBelow(lowest);
    if (wanted == state.priority) return;
    state.priority = wanted;
    if (wanted > 0)
        logFormat("Audio workers run at real-time priority %d, below the device callbacks' %d", wanted, lowest);
    else
        logFormat("Audio workers run at normal priority: a device callback runs at real-time priority %d", lowest);
    for (const Worker& worker : state.threads) applyWorkerPriority(state, worker, wanted);
}

// Takes the calling thread off the worker list when it ends.
struct WorkerMembership {
    bool joined = false;
    // Runs on the ending thread and takes the mutex, so a priority change in progress finishes
    // with this thread before its handle becomes invalid.
    ~WorkerMembership()
    {
        if (!joined) return;
        Workers& state = workers();
        std::lock_guard lock(state.mutex);
        const pthread_t self = pthread_self();
        std::erase_if(state.threads, [&](const Worker& worker) { return pthread_equal(worker.thread, self); });
    }
};

thread_local WorkerMembership membership;

} // namespace

bool promoteCurrentThreadToRealtime(const char* threadName, int priority)
{
    // Linux refuses thread names longer than 15 characters plus the terminator, so the name is cut
    // to fit.
    char name[16] = {};
    std::strncpy(name, threadName, sizeof(name) - 1);
    pthread_setname_np(pthread_self(), name);
    sched_param parameters{};
    parameters.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (error == 0) return true;
    logFormat("Warning: real-time priority refused for audio thread %s (%s); running at normal priority",
              name, std::strerror(error));
    return false;
}

bool currentThreadIsRealtime()
{
    return currentThreadRealtimePriority() > 0;
}

int currentThreadRealtimePriority()
{
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return 0;
    return policy == SCHED_FIFO || policy == SCHED_RR ? parameters.sched_priority : 0;
}

int workerPriorityBelow(int devicePriority)
{
    // Priority 1 leaves no real-time level underneath, so the workers get 0, ordinary scheduling.
    // Above that the result is held at 1 or more, however large the step down is.
    if (devicePriority <= 1) return 0;
    return std::max(1, devicePriority - kWorkerBelowDevice);
}

void deviceCallbackStarted(int priority)
{
    Workers& state = workers();
    std::lock_guard lock(state.mutex);
    // A callback without real-time priority counts as 0, which makes it the lowest and moves the
    // workers to ordinary scheduling.
    state.callbacks.insert(std::max(0, priority));
    followCallbacks(state);
}

void deviceCallbackEnded(int priority)
{
    Workers& state = workers();
    std::lock_guard lock(state.mutex);
    // Erasing through the iterator removes a single entry; erasing by value would also drop other
    // callbacks running at the same priority.
    if (auto found = state.callbacks.find(std::max(0, priority)); found != state.callbacks.end())
        state.callbacks.erase(found);
    followCallbacks(state);
}

int audioWorkerPriority()
{
    Workers& state = workers();
    std::lock_guard lock(state.mutex);
    return state.priority;
}

bool joinAudioWorkers()
{
    Workers& state = workers();
    std::lock_guard lock(state.mutex);
    const Worker self{pthread_self(), static_cast<pid_t>(syscall(SYS_gettid))};
    // Joining again from the same thread adds no second entry but still applies the current
    // priority. The result is false when that priority is 0 or was refused.
    if (!membership.joined) {
        membership.joined = true;
        state.threads.push_back(self);
    }
    return applyWorkerPriority(state, self, state.priority);
}

} // namespace sorvel::platform
