#pragma once

// Holds a client's delegate for answers that arrive after the request was
// sent. The client owns the slot jointly with its requests under way; when the
// client goes, it clears the slot, so a late answer finds no delegate and is
// dropped. Clearing waits for a call in progress on another thread, so once
// the client's destructor has returned the delegate is never called again.
// (A delegate may destroy the client from inside a call: the lock is
// recursive.)

#include <memory>
#include <mutex>

namespace sorvel {

template <class Delegate>
class DelegateSlot {
public:
    explicit DelegateSlot(Delegate* delegate) : delegate(delegate) {}

    // Runs `call(delegate)` when a delegate is set; does nothing otherwise.
    template <class Call>
    void notify(Call&& call)
    {
        std::lock_guard lock(mutex);
        if (delegate)
            call(*delegate);
    }

    void clear()
    {
        std::lock_guard lock(mutex);
        delegate = nullptr;
    }

private:
    std::recursive_mutex mutex;
    Delegate* delegate;
};

} // namespace sorvel
