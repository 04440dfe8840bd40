#pragma once

// A plain non-blocking UDP socket bound to 127.0.0.1 on a port the system
// chooses, for tests that need real datagrams without the engine's socket
// layer. Sends go through the DatagramSender interface; receiving waits with
// poll() for a datagram, up to a time-out, so tests never sleep.

#include "engine/DatagramSender.h"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sorvel::test {

struct ReceivedDatagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from {};
};

class LoopbackUdpSocket final : public DatagramSender {
public:
    // Binds 127.0.0.1:0; a failure fails the calling test (ADD_FAILURE).
    LoopbackUdpSocket();
    ~LoopbackUdpSocket() override;
    LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
    LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override;

    // The next datagram, or nullopt when none arrives within `timeoutSeconds`.
    std::optional<ReceivedDatagram> receive(double timeoutSeconds = 5.0);

    uint16_t port() const;
    // 127.0.0.1 and this socket's port.
    sockaddr_in address() const;

private:
    int descriptor = -1;
    sockaddr_in bound {};
};

} // namespace sorvel::test
