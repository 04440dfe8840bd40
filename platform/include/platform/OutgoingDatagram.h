#pragma once

// One datagram of a batch handed to a socket in a single call.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace sorvel::platform {

struct OutgoingDatagram {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    sockaddr_in to {};
};

} // namespace sorvel::platform
