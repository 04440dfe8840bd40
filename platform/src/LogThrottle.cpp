#include "platform/LogThrottle.h"

#include "platform/SystemLog.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace sorvel::platform {

namespace {

// How many neighbouring entries a key may land in before it takes over a quiet
// one or falls back to the overflow entry; keeps every call a short, fixed walk.
constexpr size_t kProbeLength = 8;

// An entry that has never written a line: any clock reading is an interval past it.
constexpr int64_t kNeverMicroseconds = INT64_MIN / 4;

// Room kept at the end of a cut line for the suppressed count.
constexpr size_t kSuffixBytes = 48;

uint64_t mixKey(uint32_t kind, uint64_t source)
{
    // splitmix64 finaliser: neighbouring sources spread over the whole table.
    uint64_t value = source ^ (static_cast<uint64_t>(kind) * 0x9E3779B97F4A7C15ull);
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    value ^= value >> 31;
    return value == 0 ? 1 : value;   // 0 marks a free entry
}

} // namespace

LogThrottle::LogThrottle(const Clock& clock, double intervalSeconds)
    : clock(clock)
    , intervalMicroseconds(static_cast<int64_t>(std::llround(std::max(intervalSeconds, 0.0) * 1e6)))
{
    for (auto& entry : entries)
        entry.lastLineMicroseconds.store(kNeverMicroseconds, std::memory_order_relaxed);
    overflow.lastLineMicroseconds.store(kNeverMicroseconds, std::memory_order_relaxed);
}

int64_t LogThrottle::nowMicroseconds() const
{
    return static_cast<int64_t>(std::llround(clock.now() * 1e6));
}

LogThrottle::Admission LogThrottle::admit(uint32_t kind, uint64_t source)
{
    const uint64_t key = mixKey(kind, source);
    const int64_t now = nowMicroseconds();
    Entry* quiet = nullptr;
    uint64_t quietKey = 0;
    for (size_t step = 0; step < kProbeLength; ++step) {
        Entry& entry = entries[(key + step) & (kTrackedSources - 1)];
        uint64_t held = entry.key.load(std::memory_order_acquire);
        if (held == 0) {
            if (entry.key.compare_exchange_strong(held, key, std::memory_order_acq_rel))
                return admitEntry(entry, now, false);
            // Another thread took it first, perhaps for the same key.
        }
        if (held == key)
            return admitEntry(entry, now, false);
        if (!quiet && now - entry.lastLineMicroseconds.load(std::memory_order_relaxed) >= intervalMicroseconds) {
            quiet = &entry;
            quietKey = held;
        }
    }
    // No entry of its own: take over one whose source has been quiet for an
    // interval (its last line is old enough that a new one may follow anyway).
    if (quiet && quiet->key.compare_exchange_strong(quietKey, key, std::memory_order_acq_rel))
        return admitEntry(*quiet, now, true);
    return admitEntry(overflow, now, false);
}

LogThrottle::Admission LogThrottle::admitEntry(Entry& entry, int64_t now, bool takenOver)
{
    if (takenOver) {
        // The previous source's held-back lines stay in suppressedTotal(); they
        // are not reported as this source's.
        entry.suppressed.store(0, std::memory_order_relaxed);
    }
    int64_t last = entry.lastLineMicroseconds.load(std::memory_order_relaxed);
    while (now - last >= intervalMicroseconds) {
        if (entry.lastLineMicroseconds.compare_exchange_weak(last, now, std::memory_order_acq_rel))
            return { true, entry.suppressed.exchange(0, std::memory_order_acq_rel) };
    }
    entry.suppressed.fetch_add(1, std::memory_order_acq_rel);
    suppressedCount.fetch_add(1, std::memory_order_relaxed);
    return { false, 0 };
}

bool LogThrottle::logFormat(uint32_t kind, uint64_t source, const char* format, ...)
{
    const Admission admission = admit(kind, source);
    if (!admission.log)
        return false;
    char line[kMaxLogLineBytes];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    size_t length = written < 0 ? 0 : std::min(static_cast<size_t>(written), sizeof line - 1);
    if (admission.suppressed > 0) {
        length = std::min(length, sizeof line - kSuffixBytes);
        const int suffix = std::snprintf(line + length, sizeof line - length, " [%llu similar lines suppressed]",
                                         static_cast<unsigned long long>(admission.suppressed));
        if (suffix > 0)
            length = std::min(length + static_cast<size_t>(suffix), sizeof line - 1);
    }
    logLine(std::string_view(line, length));
    return true;
}

uint64_t LogThrottle::sourceOf(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace sorvel::platform
