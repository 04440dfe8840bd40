#pragma once

// StopSignals: how a program ends on SIGTERM and SIGINT.
//
// The signal handler does only what is async-signal-safe: it counts the signal
// in a lock-free atomic and writes one byte into a non-blocking pipe. It takes
// no lock and allocates nothing. A watcher thread of this module reads the
// pipe and calls the program's stop action there, so:
//  - a stop is never lost: one that arrives before the action is set (during
//    start-up, before the main loop runs) is acted on as soon as it is set;
//  - a second signal ends the process at once (_exit from the handler); one
//    that comes within 200 ms of the first is taken for the same request
//    delivered twice (to the process and to its process group);
//  - when the process is still there `gracePeriod` after the first signal (a
//    main thread blocked in shut-down, or a start-up step that cannot be
//    interrupted, such as a slow settings load), the watcher ends it.
// A forced end exits with status 128 + the signal number, as a shell reports
// a death by that signal, after one line on standard error; a stop that the
// program completes itself exits however the program chooses.
//
// Thread safety: every operation may be called from any thread. The stop
// action runs on the watcher thread (or on the thread that sets it, when the
// stop was already asked for) and must not block: it should only ask the main
// loop to stop (MainLoop::quit, a queued call into the Qt event loop).

#include <chrono>
#include <functional>

namespace sorvel::platform::StopSignals {

// The programs' grace period: a stop ends the process within a second, start-up
// included, while an orderly shut-down (audio stopped, log written) fits well
// inside it.
inline constexpr std::chrono::milliseconds kGracePeriod { 750 };

// Installs the handlers for SIGTERM and SIGINT and starts the watcher. Call
// once, first thing in main; later calls change nothing.
void install(std::chrono::milliseconds gracePeriod);

// Sets the action for the first signal; an empty function removes it (the
// grace period still applies). When a stop was already asked for and no action
// has run yet, `action` is called at once. The action runs at most once per
// process. Once this returns, a previous action is not running and will not
// run again, so remove the action before what it refers to is destroyed.
void setStopAction(std::function<void()> action);

// True once a stop signal has arrived.
bool stopRequested();

} // namespace sorvel::platform::StopSignals
