#pragma once

// IncomingRingHandover: how an incoming channel replaces its jitter ring while
// the decoding queue writes it and the playback side (or the resampling queue)
// reads it.
//
// The ring is replaced when the latency changes (a new capacity) and when it is
// flushed (a fresh, empty ring of the same capacity). Those calls come from the
// engine's background queue and from the decoding queue itself, and they are
// not synchronised with either user of the ring. So instead of resizing or
// rewinding a ring in place, which would let a user index a freed array or
// carry an index past a smaller capacity, a replacement builds a new ring and
// publishes it with one atomic pointer swap. The replaced ring is retired, and
// freed only when no user holds it:
//
//  - A user pins the current ring for the length of one operation (a mix, a
//    copy, a write, a fill query): it claims a hazard slot, stores the ring's
//    pointer there and checks that the ring is still current (both seq_cst),
//    retrying otherwise. Pinning is lock-free and never allocates, so the
//    playback callback may do it.
//  - replace() swaps the pointer, adds the old ring to the retired list and
//    frees every retired ring that no hazard slot names. It runs under a mutex
//    (two control threads may replace at once) and never on a real-time thread.
//    A ring still pinned stays retired until a later replace() or the
//    destructor, so at most one retired ring per concurrent user is kept.
//
// Why seq_cst: if a user's re-check still finds its ring current, the swap comes
// later in the single total order, so the retiring thread's scan of the slots
// sees the hazard and keeps the ring.
//
// Samples written into a ring after it was replaced are lost with it: a flush
// or a latency change discards the buffered audio anyway.
//
// Thread safety: pin from any thread (at most kHazardSlots pins at once; a
// channel has four users at most: decoding queue, reader, control thread and an
// observer); replace() from any non-real-time thread.

#include "receive/IncomingRing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvel {

class IncomingRingHandover {
public:
    static constexpr size_t kHazardSlots = 8;

    // Starts with an empty ring of `capacity` samples.
    explicit IncomingRingHandover(int64_t capacity);
    ~IncomingRingHandover();
    IncomingRingHandover(const IncomingRingHandover&) = delete;
    IncomingRingHandover& operator=(const IncomingRingHandover&) = delete;

    // Holds the current ring for one operation. Not movable: construct it in
    // place, use it, let it go out of scope.
    class Pin {
    public:
        explicit Pin(const IncomingRingHandover& handover);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

        IncomingRing& operator*() const { return *ring; }
        IncomingRing* operator->() const { return ring; }

    private:
        std::atomic<IncomingRing*>* slot = nullptr;
        IncomingRing* ring = nullptr;
    };

    // Publishes a new empty ring of `capacity` samples and frees the retired
    // rings nobody holds. Allocates; never call on a real-time thread.
    void replace(int64_t capacity);

    // Capacity of the current ring (any thread).
    int64_t currentCapacity() const;
    // Retired rings not yet freed because a user held them at the last scan.
    size_t retiredCount() const;

private:
    std::atomic<IncomingRing*> current;
    mutable std::array<std::atomic<IncomingRing*>, kHazardSlots> hazards {};
    mutable std::mutex replacementLock;
    std::vector<std::unique_ptr<IncomingRing>> retired;   // guarded by replacementLock
    uint64_t nextGeneration = 1;                          // guarded by replacementLock

    void freeUnheldRetiredRings();   // with replacementLock held
};

} // namespace sorvel
