#pragma once

// Real-time scheduling for audio threads.
//
// Audio I/O threads ask for SCHED_FIFO. Where the system refuses (no
// CAP_SYS_NICE, no RLIMIT_RTPRIO), the thread runs at normal priority and one
// warning line goes to the system log: a warning, never a failure.
//
// The engine's audio workers (threads a device callback may wait for:
// sending, the socket and its delegate, the encoders) run below every device
// callback running now, whatever priority the callback got: the ALSA layer
// and the virtual device run theirs at kAudioThreadPriority, but a JACK
// server runs its clients' callbacks at a priority of its own (jackd2: the
// server's less 5, so 5 by default). Each backend reports the priority its
// callbacks really run at while a stream runs (deviceCallbackStarted/Ended),
// and every worker follows: kWorkerBelowDevice under the lowest of them, at
// least 1, and not real-time at all (nice -5) when a callback runs at 1 or
// not in real time. While no callback runs, the workers keep the priority
// they had (kAudioThreadPriority - kWorkerBelowDevice at first).
//
// Thread safety: promoteCurrentThreadToRealtime on the thread to promote,
// before its real-time loop; the rest from any non-real-time thread.

namespace sorvel::platform {

// Priority of device I/O threads; other real-time threads are set relative to it.
inline constexpr int kAudioThreadPriority = 70;
// How far below the lowest running device callback the audio workers run.
inline constexpr int kWorkerBelowDevice = 10;

// Names the calling thread (at most 15 characters are kept) and asks for
// SCHED_FIFO at `priority`. Returns whether real-time scheduling was granted.
bool promoteCurrentThreadToRealtime(const char* threadName, int priority = kAudioThreadPriority);

// Whether the calling thread runs under SCHED_FIFO or SCHED_RR.
bool currentThreadIsRealtime();
// The calling thread's real-time priority; 0 when it is not real-time.
int currentThreadRealtimePriority();

// A device stream's callback runs from now on at real-time `priority` (0: not
// real-time), until the matching deviceCallbackEnded.
void deviceCallbackStarted(int priority);
void deviceCallbackEnded(int priority);

// The real-time priority audio workers run at now (0: not real-time).
int audioWorkerPriority();
// The worker priority that goes with a device callback at `devicePriority`.
int workerPriorityBelow(int devicePriority);

// Makes the calling thread an audio worker for the rest of its life: it runs
// at audioWorkerPriority() now and follows every change. Returns whether it
// runs in real time now.
bool joinAudioWorkers();

} // namespace sorvel::platform
