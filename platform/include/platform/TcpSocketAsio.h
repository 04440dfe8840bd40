#pragma once

// The Linux TcpSocket: an asio TCP socket whose operations are started under
// the object's lock from any thread and completed on the shared reactor
// thread; host names are resolved by asio's resolver (getaddrinfo on a
// thread of its own). Completions only move bytes and state; every delegate
// call is posted to the delegate queue.

#include <memory>

#include "platform/TcpSocket.h"

namespace sorvel::platform {

class TcpSocketAsio final : public TcpSocket {
public:
    TcpSocketAsio(TcpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue);
    ~TcpSocketAsio() override;
    TcpSocketAsio(const TcpSocketAsio&) = delete;
    TcpSocketAsio& operator=(const TcpSocketAsio&) = delete;

    TcpSocketState state() const override;
    [[nodiscard]] std::optional<std::string> connectToHost(const std::string& host, uint16_t port,
                                                           double timeoutSeconds) override;
    void readToTerminator(std::vector<uint8_t> terminator, size_t maxLength, int64_t tag) override;
    void write(std::vector<uint8_t> data, int64_t tag) override;
    void disconnect() override;

private:
    struct Core;
    std::shared_ptr<Core> core;
};

} // namespace sorvel::platform
