#pragma once

// DatagramSender: where the link hands its outgoing datagrams. The engine's UDP
// socket implements it; tests put a recording fake or a plain loopback socket
// in its place, so a Remote can be exercised without the socket layer.
//
// Thread safety: implementations must accept sendData from many threads at
// once (encode workers send audio of different channels concurrently).

#include "platform/OutgoingDatagram.h"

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

    // Sends `count` datagrams, each as sendData would; a socket hands them to
    // the system in one call. Called on: any thread.
    virtual void sendDatagrams(const platform::OutgoingDatagram* datagrams, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            sendData(datagrams[i].bytes, datagrams[i].length, datagrams[i].to);
    }
};

} // namespace sorvel
