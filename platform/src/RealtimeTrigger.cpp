#include "platform/RealtimeTrigger.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace sorvel::platform {

namespace {

class Relay;

} // namespace

struct RealtimeTrigger::State {
    std::shared_ptr<SerialQueue> queue;
    Task task;
    Relay* relay = nullptr;

    // Held while the task runs and by the destructor, so that a destroyed
    // trigger's task neither runs nor is running.
    std::mutex runLock;
    bool alive = true;   // guarded by runLock

    // Set by the first fire() after the relay last took the mark. While it is
    // set, the state sits in the relay's list (through `next`) and the relay
    // owns a reference to it (`keptWhileMarked`); only the firing thread
    // writes those two, before the list push that publishes them.
    std::atomic<bool> marked { false };
    State* next = nullptr;
    std::shared_ptr<State> keptWhileMarked;
};

namespace {

// The one thread that turns marks into queued tasks. It allocates (the queue's
// closure) so that the firing threads do not have to.
class Relay {
public:
    Relay()
    {
        sem_init(&signal, 0, 0);
        std::thread([this] { run(); }).detach();
    }

    // Lock-free push; wakes the relay when the list was empty (a non-empty
    // list already has a wake-up on its way).
    void push(RealtimeTrigger::State* state) noexcept
    {
        RealtimeTrigger::State* head = top.load(std::memory_order_relaxed);
        do {
            state->next = head;
        } while (!top.compare_exchange_weak(head, state, std::memory_order_release, std::memory_order_relaxed));
        if (head == nullptr)
            sem_post(&signal);
    }

private:
    sem_t signal;
    std::atomic<RealtimeTrigger::State*> top { nullptr };

    void run()
    {
        pthread_setname_np(pthread_self(), "sorvel.trigger");
        // As high as the queues it feeds; failing is harmless.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -5);
        for (;;) {
            while (sem_wait(&signal) != 0 && errno == EINTR) {
            }
            // Taking the whole list at once leaves no node that another
            // thread could pop, so the push needs no ABA guard.
            RealtimeTrigger::State* list = top.exchange(nullptr, std::memory_order_acquire);
            RealtimeTrigger::State* oldestFirst = nullptr;
            while (list) {
                RealtimeTrigger::State* next = list->next;
                list->next = oldestFirst;
                oldestFirst = list;
                list = next;
            }
            while (oldestFirst) {
                // Read the link before the mark is cleared: from then on a
                // firing thread may push this state again.
                RealtimeTrigger::State* next = oldestFirst->next;
                std::shared_ptr<RealtimeTrigger::State> state = std::move(oldestFirst->keptWhileMarked);
                // An exchange, not a store: reading the mark synchronises with
                // every fire() merged into it, so their writes happen before
                // the run queued below.
                state->marked.exchange(false, std::memory_order_acq_rel);
                state->queue->async([state] {
                    std::lock_guard lock(state->runLock);
                    if (state->alive)
                        state->task();
                });
                oldestFirst = next;
            }
        }
    }
};

// Never destroyed: its thread runs for the life of the process.
Relay& sharedRelay()
{
    static Relay* relay = new Relay;
    return *relay;
}

} // namespace

RealtimeTrigger::RealtimeTrigger(std::shared_ptr<SerialQueue> queue, Task task)
    : state(std::make_shared<State>())
{
    state->queue = std::move(queue);
    state->task = std::move(task);
    state->relay = &sharedRelay();
}

RealtimeTrigger::~RealtimeTrigger()
{
    std::lock_guard lock(state->runLock);
    state->alive = false;
}

void RealtimeTrigger::fire() noexcept
{
    if (state->marked.exchange(true, std::memory_order_acq_rel))
        return;   // still marked: the run it leads to starts after this call
    // A copy of a shared pointer is an atomic increment: no allocation. The
    // previous copy was moved out by the relay before it cleared the mark.
    state->keptWhileMarked = state;
    state->relay->push(state.get());
}

} // namespace sorvel::platform
