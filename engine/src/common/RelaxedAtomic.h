#pragma once

// RelaxedAtomic: a word-sized value that one thread writes and another reads
// as a whole, with no ordering against any other memory.
//
// The engine shares a number of flags and counters between its threads as
// plain values (a drift flag set by the decoding queue and read by the sync
// path, a meter peak raised by the decoding queue and reset by the main
// thread). Going through std::atomic makes that sharing defined and visible to
// ThreadSanitizer; the relaxed order adds no fence. Where one side must see
// memory the other wrote before the value, use a std::atomic with
// acquire/release instead.
//
// Thread safety: every operation may be called from any thread, real-time
// threads included (lock-free for every type the engine uses).

#include <atomic>

namespace sorvel {

template <class T>
class RelaxedAtomic {
public:
    static_assert(std::atomic<T>::is_always_lock_free, "shared engine values must be lock-free");

    constexpr RelaxedAtomic(T initial = T {}) noexcept
        : value(initial)
    {
    }
    RelaxedAtomic(const RelaxedAtomic&) = delete;
    RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;

    operator T() const noexcept { return value.load(std::memory_order_relaxed); }
    RelaxedAtomic& operator=(T newValue) noexcept
    {
        value.store(newValue, std::memory_order_relaxed);
        return *this;
    }

    T load() const noexcept { return value.load(std::memory_order_relaxed); }
    void store(T newValue) noexcept { value.store(newValue, std::memory_order_relaxed); }
    T exchange(T newValue) noexcept { return value.exchange(newValue, std::memory_order_relaxed); }

    // Adds to a counter (integral types only).
    void add(T amount) noexcept { value.fetch_add(amount, std::memory_order_relaxed); }

    // Raises the value to `candidate` when the candidate is larger; a
    // concurrent exchange (a reset) is never overwritten by a stale maximum.
    void raiseTo(T candidate) noexcept
    {
        T current = value.load(std::memory_order_relaxed);
        while (candidate > current
               && !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
        }
    }

private:
    std::atomic<T> value;
};

} // namespace sorvel
