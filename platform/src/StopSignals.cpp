#include "platform/StopSignals.h"

#include "platform/SystemLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace sorvel::platform::StopSignals {

namespace {

// Everything the handler touches: lock-free atomics and a pipe descriptor
// written once, before the handlers are installed.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
std::atomic<int> signalCount { 0 };
std::atomic<int> firstSignal { 0 };
std::atomic<int64_t> firstSignalTime { 0 };
// Signals this close to the first one are the same request delivered twice.
constexpr int64_t kRepeatWindowNanoseconds = 200'000'000;
int pipeWriteEnd = -1;

// The watcher's side.
std::once_flag installOnce;
std::mutex actionMutex;           // guards the two below; held while the action runs
std::function<void()> stopAction;
bool actionRan = false;

// Writes a fixed text to standard error; safe in a signal handler.
void writeError(const char* text)
{
    size_t remaining = std::strlen(text);
    while (remaining > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, remaining);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return;
        }
        text += written;
        remaining -= static_cast<size_t>(written);
    }
}

int64_t monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);   // async-signal-safe
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void handleSignal(int signalNumber)
{
    const int savedErrno = errno;
    const int64_t now = monotonicNanoseconds();
    // The first signal's time is set before it is counted, so a signal
    // handled at the same moment on another thread already sees it.
    int64_t firstTime = 0;
    if (firstSignalTime.compare_exchange_strong(firstTime, now))
        firstTime = now;
    if (signalCount.fetch_add(1) > 0) {
        // One stop can arrive twice at once (`timeout` and process-group
        // kills signal the process and its group): only a signal that comes
        // later is a second request.
        if (now - firstTime >= kRepeatWindowNanoseconds) {
            writeError("sorvel: second stop signal, ending now\n");
            _exit(128 + signalNumber);
        }
        errno = savedErrno;
        return;
    }
    firstSignal.store(signalNumber);
    // The pipe never fills up: only the first signal writes to it.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeWriteEnd, &byte, 1);
    errno = savedErrno;
}

// Runs the action once, unless it ran already or none is set.
void runActionOnceLocked()
{
    if (actionRan || !stopAction)
        return;
    actionRan = true;
    stopAction();
}

void watch(int readEnd, std::chrono::milliseconds gracePeriod)
{
    pthread_setname_np(pthread_self(), "sorvel.stop");
    char byte = 0;
    while (::read(readEnd, &byte, 1) != 1) {
        // Only an interrupted read ends early; a broken pipe cannot happen
        // (the write end is never closed), so the loop never spins.
    }
    const auto deadline = std::chrono::steady_clock::now() + gracePeriod;
    const int signalNumber = firstSignal.load();
    logFormat("Stop signal %d received; stopping", signalNumber);
    {
        std::lock_guard lock(actionMutex);
        runActionOnceLocked();
    }
    // The process normally ends before the deadline and this thread with it.
    std::this_thread::sleep_until(deadline);
    char line[96];
    std::snprintf(line, sizeof line, "sorvel: still running %lld ms after the stop signal, ending now\n",
                  static_cast<long long>(gracePeriod.count()));
    writeError(line);
    _exit(128 + signalNumber);
}

} // namespace

void install(std::chrono::milliseconds gracePeriod)
{
    std::call_once(installOnce, [gracePeriod] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            logFormat("Can't make the stop signal pipe: %s", std::strerror(errno));
            return;
        }
        // Only the handler's end must never block.
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        pipeWriteEnd = ends[1];
        // Detached: the thread must not hold up exit(), and it lives as long
        // as the process.
        std::thread(watch, ends[0], gracePeriod).detach();

        struct sigaction action {};
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    });
}

void setStopAction(std::function<void()> action)
{
    std::lock_guard lock(actionMutex);
    stopAction = std::move(action);
    if (stopRequested())
        runActionOnceLocked();
}

bool stopRequested()
{
    return signalCount.load() > 0;
}

} // namespace sorvel::platform::StopSignals
