#pragma once

// Sends UDP datagrams on loopback with a source address and port of the
// test's choosing (what a forger on the path can do), through a raw IPv4
// socket. Opening one needs CAP_NET_RAW: without it available() is false and
// tests that need it say so and skip.

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sorvel::test {

class SpoofedUdpSender {
public:
    SpoofedUdpSender() : fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
    ~SpoofedUdpSender()
    {
        if (fd >= 0)
            close(fd);
    }
    SpoofedUdpSender(const SpoofedUdpSender&) = delete;
    SpoofedUdpSender& operator=(const SpoofedUdpSender&) = delete;

    bool available() const { return fd >= 0; }

    // One datagram from `from` to `to`; false when it could not be sent.
    bool send(const sockaddr_in& from, const sockaddr_in& to, const uint8_t* data, size_t length) const
    {
        if (fd < 0)
            return false;
        std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + length);
        auto* ip = reinterpret_cast<iphdr*>(packet.data());
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = from.sin_addr.s_addr;
        ip->daddr = to.sin_addr.s_addr;
        ip->tot_len = htons(static_cast<uint16_t>(packet.size()));   // the kernel fills the checksum
        auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
        udp->source = from.sin_port;
        udp->dest = to.sin_port;
        udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + length));
        udp->check = 0;   // none: allowed on IPv4
        std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), data, length);
        return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
            == static_cast<ssize_t>(packet.size());
    }

private:
    int fd = -1;
};

} // namespace sorvel::test
