#pragma once

// A value that any thread may read or replace whole: a reader gets a copy of
// the old or of the new value, never a half-written one. For texts, addresses,
// optional records and other values too large for std::atomic.
//
//     Guarded<std::optional<std::string>> hostName;
//     hostName.set("studio-b");
//     std::optional<std::string> now = hostName.get();
//
// Values that must change together live in one struct in one Guarded; `with`
// reads or changes them under the lock in one step:
//
//     addresses.with([&](Addresses& a) { if (!a.current) a.current = sender; });
//
// Thread safety: each object has its own small lock, held only while the value
// is copied, moved or handed to `with`. The lock is a leaf: the function given
// to `with` must not take other locks, call out, or block. Not for real-time
// threads (the lock does not inherit priority and a copy may allocate).

#include <mutex>
#include <utility>

namespace sorvel::platform {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const
    {
        std::lock_guard lock(mutex);
        return value;
    }

    void set(T replacement)
    {
        std::lock_guard lock(mutex);
        value = std::move(replacement);
    }

    // Calls `function` with the value under the lock and returns its result.
    template <typename Function>
    decltype(auto) with(Function&& function)
    {
        std::lock_guard lock(mutex);
        return std::forward<Function>(function)(value);
    }

    template <typename Function>
    decltype(auto) with(Function&& function) const
    {
        std::lock_guard lock(mutex);
        return std::forward<Function>(function)(std::as_const(value));
    }

private:
    mutable std::mutex mutex;
    T value {};
};

} // namespace sorvel::platform
