/*
 * Swaps in a new ring while other threads may still be using the old one. A Pin names a ring in a
 * hazard slot and then confirms it is current, whereas replace publishes first and scans the slots
 * afterwards. That order on both sides keeps a pinned ring alive.
 */
#include "receive/IncomingRingHandover.h"

#include <algorithm>

namespace sorvel {

IncomingRingHandover::IncomingRingHandover(int64_t capacity)
    : current(new IncomingRing(capacity, 0))
{
}

IncomingRingHandover::~IncomingRingHandover()
{
    // No user is left: the owner outlives every pin.
    delete current.load(std::memory_order_acquire);
}

IncomingRingHandover::Pin::Pin(const IncomingRingHandover& handover)
{
    IncomingRing* candidate = handover.current.load(std::memory_order_seq_cst);
    // Claim a free slot. A channel has fewer users than slots, so the scan
    // finds one at once; it only goes round again if that ever stops holding.
    for (size_t index = 0;; index = (index + 1) % kHazardSlots) {
        IncomingRing* expected = nullptr;
        if (handover.hazards[index].compare_exchange_strong(expected, candidate,
                                                            std::memory_order_seq_cst)) {
            slot = &handover.hazards[index];
            break;
        }
    }
    // The candidate may already be deleted here, so it is only compared, not dereferenced, until
    // the slot names the ring that is still current.
    for (;;) {
        IncomingRing* now = handover.current.load(std::memory_order_seq_cst);
        if (now == candidate)
            break;
        candidate = now;
        slot->store(candidate, std::memory_order_seq_cst);
    }
    ring = candidate;
}

IncomingRingHandover::Pin::~Pin()
{
    // Release orders the accesses made through the pin before the slot empties, so a scan that
    // sees null may delete the ring.
    slot->store(nullptr, std::memory_order_release);
}

void IncomingRingHandover::replace(int64_t capacity)
{
    std::lock_guard<std::mutex> lock(replacementLock);
    auto fresh = std::make_unique<IncomingRing>(capacity, nextGeneration++);
    // Growing the list before the swap means a failed allocation leaves the current ring in place,
    // and emplace_back need not allocate once the old ring is unlinked.
    retired.reserve(retired.size() + 1);
    IncomingRing* old = current.exchange(fresh.release(), std::memory_order_seq_cst);
    retired.emplace_back(old);
    freeUnheldRetiredRings();
}

void IncomingRingHandover::freeUnheldRetiredRings()
{
    std::array<IncomingRing*, kHazardSlots> held {};
    for (size_t i = 0; i < kHazardSlots; ++i)
        held[i] = hazards[i].load(std::memory_order_seq_cst);
    std::erase_if(retired, [&](const std::unique_ptr<IncomingRing>& ring) {
        return std::find(held.begin(), held.end(), ring.get()) == held.end();
    });
}

int64_t IncomingRingHandover::currentCapacity() const
{
    // The pin stops the ring from being deleted between loading its pointer and reading its
    // capacity.
    Pin pin(*this);
    return pin->capacity();
}

size_t IncomingRingHandover::retiredCount() const
{
    std::lock_guard<std::mutex> lock(replacementLock);
    return retired.size();
}

} // namespace sorvel
