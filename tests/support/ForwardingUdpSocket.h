#pragma once

// A UdpSocket that hands every call to a real one. Tests wrap the engine's
// socket in a subclass (through the environment's socket factory) and
// override the calls they make fail or stall on demand.

#include "platform/UdpSocket.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sorvel::test {

class ForwardingUdpSocket : public platform::UdpSocket {
public:
    explicit ForwardingUdpSocket(std::unique_ptr<platform::UdpSocket> real) : real(std::move(real)) {}

    bool isClosed() const override { return real->isClosed(); }
    bool isBound() const override { return real->isBound(); }
    bool isReceiving() const override { return real->isReceiving(); }
    uint16_t localPort() const override { return real->localPort(); }
    std::optional<std::string> bindToPort(uint16_t port, std::string_view interfaceName) override
    {
        return real->bindToPort(port, interfaceName);
    }
    std::optional<std::string> beginReceiving() override { return real->beginReceiving(); }
    void pauseReceiving() override { real->pauseReceiving(); }
    void close() override { real->close(); }
    void sendData(const uint8_t* bytes, size_t length, const sockaddr_in& to) override
    {
        real->sendData(bytes, length, to);
    }
    void sendDatagrams(const platform::OutgoingDatagram* datagrams, size_t count) override
    {
        real->sendDatagrams(datagrams, count);
    }
    std::optional<std::string> typeOfServiceError() const override { return real->typeOfServiceError(); }

protected:
    const std::unique_ptr<platform::UdpSocket> real;
};

} // namespace sorvel::test
