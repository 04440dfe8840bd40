#pragma once

// DatagramSender: where the link hands its outgoing datagrams. The engine's UDP
// socket implements it; tests put a recording fake or a plain loopback socket
// in its place, so a Remote can be exercised without the socket layer.
//
// Thread safety: implementations must accept sendData from many threads at
// once (encode workers send audio of different channels concurrently).

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

class DatagramSender {
public:
    virtual ~DatagramSender() = default;

    // Sends one datagram of `length` bytes to `address`, fire and forget: no
    // time-out, no completion report, errors ignored. The bytes are handed over
    // before the call returns, so the caller may reuse its buffer at once.
    // Called on: any thread.
    virtual void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) = 0;
};

} // namespace sorvel
