/*
 * Claims slots in preallocated storage for concurrent senders, then passes the filled ones to the
 * target together; without a target, sends are discarded.
 */
#include "send/DatagramBatch.h"

#include <algorithm>
#include <cstring>

namespace sorvel {

DatagramBatch::DatagramBatch(size_t capacity, size_t maxLength)
    : capacity(capacity)
    , maxLength(maxLength)
    , storage(capacity * maxLength)
    , datagrams(capacity)
{
}

void DatagramBatch::sendData(const uint8_t* data, size_t length, const sockaddr_in& address)
{
    if (!destination)
        return;
    // An oversized datagram gets `capacity` as its slot, so it goes out directly without using one
    // up.
    const size_t slot = length <= maxLength ? used.fetch_add(1, std::memory_order_relaxed) : capacity;
    if (slot >= capacity) {
        destination->sendData(data, length, address);
        return;
    }
    uint8_t* bytes = storage.data() + slot * maxLength;
    std::memcpy(bytes, data, length);
    datagrams[slot] = { bytes, length, address };
}

void DatagramBatch::flush()
{
    // With capacity 64 and 70 sends, `used` reaches 70 but pending() gives 64.
    const size_t count = pending();
    if (count > 0 && destination)
        destination->sendDatagrams(datagrams.data(), count);
    used.store(0, std::memory_order_relaxed);
}

} // namespace sorvel
