#pragma once

// DatagramBatch: collects the datagrams of one send pass so that they reach
// the socket in one system call instead of one call each. At 2.5-ms frames a
// station sends one datagram per channel and destination 400 times a second;
// the per-call cost of the system dominates the work of building them.
//
// Senders may be many threads at once (the encode workers of one pass): each
// takes a slot with one atomic increment and copies its bytes there. When
// every slot is taken, a datagram goes straight to the target. flush() hands
// the collected datagrams over and must only run once every sender has
// returned (after the pass's workers have been waited for).
//
// Storage is made once, at construction: a pass allocates nothing.

#include "link/DatagramSender.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel {

class DatagramBatch final : public DatagramSender {
public:
    // Up to `capacity` datagrams of at most `maxLength` bytes each.
    DatagramBatch(size_t capacity, size_t maxLength);

    // Sends through `target` from here on; the batch must be empty.
    void setTarget(DatagramSender* target) { destination = target; }

    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override;

    // Hands every collected datagram to the target in one call and empties the batch.
    void flush();

    size_t pending() const { return std::min(used.load(std::memory_order_relaxed), capacity); }

private:
    const size_t capacity;
    const size_t maxLength;
    DatagramSender* destination = nullptr;
    std::vector<uint8_t> storage;
    std::vector<platform::OutgoingDatagram> datagrams;
    std::atomic<size_t> used { 0 };
};

} // namespace sorvel
