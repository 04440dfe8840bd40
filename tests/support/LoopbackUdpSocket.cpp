/*
 * Gives a test a real UDP endpoint on the loopback interface. The constructor opens and binds the
 * socket and stores the address the system assigned, which port() and address() then report. After
 * a failed bind that stored address stays all zero, so the port reads as 0. receive() waits in
 * poll() and then reads a single datagram, while sendData() ignores the result of the send.
 */
#include "support/LoopbackUdpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sorvel::test {

LoopbackUdpSocket::LoopbackUdpSocket()
{
    descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "bind: " << std::strerror(errno);
        return;
    }
    // Port 0 in the bind request lets the system pick, so the real number has to be read back
    // here.
    socklen_t length = sizeof bound;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length);
}

LoopbackUdpSocket::~LoopbackUdpSocket()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void LoopbackUdpSocket::sendData(const uint8_t* data, size_t length, const sockaddr_in& address)
{
    ::sendto(descriptor, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<ReceivedDatagram> LoopbackUdpSocket::receive(double timeoutSeconds)
{
    pollfd waiting { descriptor, POLLIN, 0 };
    // 0.25 s becomes 250 ms, and anything under 1 ms becomes 0, which only checks. Both a time-out
    // and a poll error end as nullopt.
    if (::poll(&waiting, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0)
        return std::nullopt;
    ReceivedDatagram datagram;
    datagram.bytes.resize(9216);
    socklen_t fromLength = sizeof datagram.from;
    const ssize_t received = ::recvfrom(descriptor, datagram.bytes.data(), datagram.bytes.size(), 0,
                                        reinterpret_cast<sockaddr*>(&datagram.from), &fromLength);
    if (received < 0)
        return std::nullopt;
    // Cuts the 9216-byte buffer to what arrived. A zero-length datagram is returned with empty
    // bytes, not as nullopt.
    datagram.bytes.resize(static_cast<size_t>(received));
    return datagram;
}

uint16_t LoopbackUdpSocket::port() const
{
    return ntohs(bound.sin_port);
}

sockaddr_in LoopbackUdpSocket::address() const
{
    return bound;
}

} // namespace sorvel::test
