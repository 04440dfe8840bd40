#pragma once

// The system log: one formatted line per event, written to syslog (ident
// "sorvel", which the journal collects) and to standard error.
//
// logLine/logFormat never block and never allocate on the calling thread: the
// line is formatted into a fixed slot of a lock-free ring and written by a
// logger thread, which a semaphore post wakes (it sleeps while there is
// nothing to write), so real-time and decoding threads may call them. When the
// ring is full the line is dropped and counted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sorvel::platform {

// Longest line kept; longer lines are cut.
inline constexpr size_t kMaxLogLineBytes = 1024;

void logLine(std::string_view line);
void logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits until every line logged before the call has been written (and seen by
// the observer). For tests and orderly shutdown; never call on a real-time thread.
void flushLog();

// Lines dropped because the ring was full.
uint64_t droppedLogLines();

// Test hook: called on the logger thread with each line after it is written.
// Pass an empty function to remove it.
void setLogObserver(std::function<void(const std::string&)> observer);

// Turns the copy to standard error on or off (on by default).
void setLogToStandardError(bool enabled);

} // namespace sorvel::platform
