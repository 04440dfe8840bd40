#pragma once

// Real-time scheduling for audio threads.
//
// Audio I/O threads ask for SCHED_FIFO. Where the system refuses (no
// CAP_SYS_NICE, no RLIMIT_RTPRIO), the thread runs at normal priority and one
// warning line goes to the system log: a warning, never a failure.
//
// Thread safety: call on the thread to promote, before its real-time loop.

namespace sorvel::platform {

// Priority of device I/O threads; other real-time threads are set relative to it.
inline constexpr int kAudioThreadPriority = 70;

// Names the calling thread (at most 15 characters are kept) and asks for
// SCHED_FIFO at `priority`. Returns whether real-time scheduling was granted.
bool promoteCurrentThreadToRealtime(const char* threadName, int priority = kAudioThreadPriority);

// Whether the calling thread runs under SCHED_FIFO or SCHED_RR.
bool currentThreadIsRealtime();

} // namespace sorvel::platform
