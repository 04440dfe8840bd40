#pragma once

// Keeps log lines caused by outside input (packets, frames, server answers) from
// flooding the log: at most one line per kind per source per interval (10 s by
// default). Lines held back are counted, and the next line let through for that
// kind and source says how many were suppressed.
//
// Usage, e.g. for packets that fail authentication:
//
//     enum LogKind : uint32_t { kAuthenticationFailure = 1 };
//     LogThrottle throttle;                     // one per object that logs
//     ...
//     throttle.logFormat(kAuthenticationFailure, LogThrottle::sourceOf(addressBytes),
//                        "Dropped a packet from %s: authentication failed", name);
//
// which writes "Dropped a packet from ...: authentication failed" at most once
// per 10 s for that address, the next one ending in " [41 similar lines suppressed]".
//
// `kind` is any number the caller picks to tell its kinds of line apart; `source`
// identifies who caused the line (sourceOf() hashes an address or a name into one).
//
// Memory is bounded: a fixed table of kTrackedSources entries, never grown.
// A new kind/source takes a free entry, or one whose interval has passed; when
// none is free (many sources all logging at once) it shares one overflow entry
// with every other untracked source, so the whole throttle still lets through at
// most kTrackedSources + 1 lines per interval.
//
// Thread safety: every function may be called from any thread at once, real-time
// and network threads included: no lock, no allocation, no system call beyond the
// clock (logFormat formats into a stack buffer and hands it to the lock-free
// system log). Counts stay exact for a kind/source as long as its entry is not
// taken over, which happens only after it has been quiet for a whole interval.

#include "platform/Clock.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvel::platform {

class LogThrottle {
public:
    static constexpr double kDefaultIntervalSeconds = 10.0;
    static constexpr size_t kTrackedSources = 64;   // power of two

    // The clock must outlive the throttle.
    explicit LogThrottle(const Clock& clock = MonotonicClock::shared(),
                         double intervalSeconds = kDefaultIntervalSeconds);
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    struct Admission {
        bool log = false;          // write this line
        uint64_t suppressed = 0;   // lines of this kind/source held back since the last one written
    };

    // Decides whether a line of `kind` from `source` may be written now, and
    // counts it as suppressed when not. For callers that format their own line.
    Admission admit(uint32_t kind, uint64_t source);

    // admit(), then logs the formatted line when allowed, followed by
    // " [N similar lines suppressed]" when N > 0. Returns whether it logged.
    bool logFormat(uint32_t kind, uint64_t source, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // Every line held back since construction (statistics).
    uint64_t suppressedTotal() const { return suppressedCount.load(std::memory_order_relaxed); }

    // A source key for a name or the raw bytes of an address (FNV-1a).
    static uint64_t sourceOf(std::string_view bytes);

private:
    struct Entry {
        std::atomic<uint64_t> key { 0 };   // 0: free
        std::atomic<int64_t> lastLineMicroseconds { 0 };
        std::atomic<uint64_t> suppressed { 0 };
    };

    Admission admitEntry(Entry& entry, int64_t nowMicroseconds, bool fresh);
    int64_t nowMicroseconds() const;

    const Clock& clock;
    const int64_t intervalMicroseconds;
    std::array<Entry, kTrackedSources> entries;
    Entry overflow;
    std::atomic<uint64_t> suppressedCount { 0 };
};

} // namespace sorvel::platform
