#pragma once

// The Linux UdpSocket: a non-blocking AF_INET datagram descriptor whose
// readiness is watched by an asio reactor thread shared by all sockets. The
// reactor only wakes the socket queue; reading, binding and closing happen on
// the socket queue or the calling thread under the socket's lock, and sends go
// straight from the caller's thread with sendto(MSG_DONTWAIT).
//
// Received datagrams are gathered per readiness event into one batch from a
// small pool (the batch's storage is reused, so steady receiving does not
// allocate per datagram) and delivered by one task on the delegate queue.

#include <memory>

#include "platform/UdpSocket.h"

namespace sorvel::platform {

class UdpSocketAsio final : public UdpSocket {
public:
    UdpSocketAsio(UdpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue,
                  std::shared_ptr<SerialQueue> socketQueue);
    // Closes the descriptor without a callback; callbacks still queued are
    // dropped, and one running on another thread is waited for.
    ~UdpSocketAsio() override;
    UdpSocketAsio(const UdpSocketAsio&) = delete;
    UdpSocketAsio& operator=(const UdpSocketAsio&) = delete;

    bool isClosed() const override;
    bool isBound() const override;
    bool isReceiving() const override;
    uint16_t localPort() const override;
    [[nodiscard]] std::optional<std::string> bindToPort(uint16_t port,
                                                        std::string_view interfaceName = {}) override;
    [[nodiscard]] std::optional<std::string> beginReceiving() override;
    void pauseReceiving() override;
    void close() override;
    void sendData(const uint8_t* bytes, size_t length, const sockaddr_in& to) override;
    void sendDatagrams(const OutgoingDatagram* datagrams, size_t count) override;
    std::optional<std::string> typeOfServiceError() const override;

    // The open descriptor, or -1. For tests and diagnostics only: it may be
    // closed by another thread at any time.
    int nativeHandle() const;

private:
    struct Core;
    std::shared_ptr<Core> core;
};

} // namespace sorvel::platform
