#pragma once

// A DatagramSender that keeps every datagram it is given, with its address,
// instead of sending it. Thread-safe, so concurrent senders can share one.

#include "link/DatagramSender.h"

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace sorvel::test {

struct SentDatagram {
    std::vector<uint8_t> bytes;
    sockaddr_in address {};
};

class RecordingDatagramSender final : public DatagramSender {
public:
    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override
    {
        std::lock_guard lock(mutex);
        sent.push_back({ std::vector<uint8_t>(data, data + length), address });
    }

    std::vector<SentDatagram> datagrams() const
    {
        std::lock_guard lock(mutex);
        return sent;
    }

    size_t count() const
    {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    // The last datagram sent; an empty one when nothing was sent.
    SentDatagram last() const
    {
        std::lock_guard lock(mutex);
        return sent.empty() ? SentDatagram {} : sent.back();
    }

    void clear()
    {
        std::lock_guard lock(mutex);
        sent.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<SentDatagram> sent;
};

} // namespace sorvel::test
