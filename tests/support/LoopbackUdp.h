#pragma once

// UDP on 127.0.0.1 for tests: the address of a loopback port, and a socket at
// a port of the system's choosing that stands for a peer: what the code under
// test sends to its port waits there to be read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sorvel::test {

inline sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class LoopbackUdpPeer {
public:
    LoopbackUdpPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = loopbackAddress(0);
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        sockaddr_in bound {};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
    }
    ~LoopbackUdpPeer() { close(fd); }
    LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
    LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

    // Room for `bytes` of datagrams not yet read, so that a burst is not
    // dropped by the socket itself (the forced size needs privileges; the
    // plain one is capped by the system).
    void enlargeReceiveBuffer(int bytes) const
    {
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // The length of the next datagram, read into `buffer` (cut to its size),
    // or none when none arrives within `wait` (zero: none is waiting now).
    std::optional<size_t> receive(std::span<uint8_t> buffer,
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const
    {
        pollfd ready { fd, POLLIN, 0 };
        if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
            return std::nullopt;
        const ssize_t length = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length < 0)
            return std::nullopt;
        return static_cast<size_t>(length);
    }

    void sendTo(uint16_t toPort, const void* data, size_t length) const
    {
        const sockaddr_in to = loopbackAddress(toPort);
        sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    uint16_t port = 0;

private:
    int fd = -1;
};

} // namespace sorvel::test
