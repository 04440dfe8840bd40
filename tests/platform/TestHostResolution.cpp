/*
 * Exercises the host helpers as a chain: a text is classed as a numeric IPv4 or IPv6 address or as
 * neither, numeric text becomes a socket address of one family, and a host is resolved to an IPv4
 * address. Refused input comes back as None or an empty optional, so a caller has to check before
 * dereferencing. Ports and addresses sit in the structures in network byte order, which is why the
 * checks convert them before comparing.
 */
#include "platform/HostResolution.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

using namespace sorvel::platform;

TEST(HostResolution, TellsNumericAddressesByFamily)
{
    const struct {
        std::string text;
        NumericAddressKind kind;
    } cases[] = {
        { "127.0.0.1", NumericAddressKind::IPv4 },
        { "192.0.2.255", NumericAddressKind::IPv4 },
        { "::1", NumericAddressKind::IPv6 },
        { "2001:db8::7", NumericAddressKind::IPv6 },
        { "::ffff:192.0.2.1", NumericAddressKind::IPv6 },
        { "", NumericAddressKind::None },
        { "localhost", NumericAddressKind::None },
        { "1.2.3", NumericAddressKind::None },
        { "256.1.1.1", NumericAddressKind::None },
        { " 127.0.0.1", NumericAddressKind::None },
        { "127.0.0.1 ", NumericAddressKind::None },
        { "fe80::1%eth0", NumericAddressKind::None },
        { std::string("127.0.0.1\0junk", 14), NumericAddressKind::None },
        { std::string(200, '1'), NumericAddressKind::None },
    };
    for (const auto& row : cases) {
        EXPECT_EQ(numericAddressKind(row.text), row.kind) << "'" << row.text << "'";
        // Both functions must agree on a text: a None row in the table also means false here.
        EXPECT_EQ(isNumericAddress(row.text), row.kind != NumericAddressKind::None) << "'" << row.text << "'";
    }
}

TEST(HostResolution, MakesSocketAddressesOfOneFamilyWithoutALookUp)
{
    // 20102 is 0x4E86; a port stored without htons would read back as 0x864E, 34382, on a
    // little-endian machine.
    const auto v4 = ipv4SocketAddress("192.0.2.7", 20102);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4->sin_port), 20102);
    EXPECT_EQ(portOf(*v4), 20102);
    EXPECT_EQ(numericHost(*v4), "192.0.2.7");
    EXPECT_FALSE(ipv6SocketAddress("192.0.2.7", 20102).has_value());

    const auto v6 = ipv6SocketAddress("2001:db8::7", 5);
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(v6->sin6_port), 5);
    EXPECT_FALSE(ipv4SocketAddress("2001:db8::7", 5).has_value());

    EXPECT_FALSE(ipv4SocketAddress("example", 1).has_value());
    EXPECT_FALSE(ipv6SocketAddress("", 1).has_value());
}

TEST(HostResolution, ComparesSocketAddressesByAddressAndPort)
{
    const auto a = *ipv4SocketAddress("192.0.2.7", 20102);
    EXPECT_TRUE(sameSocketAddress(a, *ipv4SocketAddress("192.0.2.7", 20102)));
    EXPECT_FALSE(sameSocketAddress(a, *ipv4SocketAddress("192.0.2.7", 20103)));
    EXPECT_FALSE(sameSocketAddress(a, *ipv4SocketAddress("192.0.2.8", 20102)));
}

// Only names the hosts file answers: tests never reach a name server.
TEST(HostResolution, ResolvesToTheFirstIPv4Address)
{
    for (const char* host : { "localhost", "127.0.0.1" }) {
        const auto resolved = resolveIPv4(host);
        ASSERT_TRUE(resolved.has_value()) << host;
        EXPECT_EQ(resolved->numericText, "127.0.0.1") << host;
        // s_addr is in network order and INADDR_LOOPBACK in host order, so they can be compared
        // only after ntohl.
        EXPECT_EQ(ntohl(resolved->address.s_addr), INADDR_LOOPBACK) << host;
    }
    EXPECT_FALSE(resolveIPv4("").has_value());
    EXPECT_FALSE(resolveIPv4("::1").has_value());   // a numeric IPv6 host has no IPv4 address
    // The length 11 keeps the NUL and the x after it; without it the string would end at
    // localhost, which resolves.
    EXPECT_FALSE(resolveIPv4(std::string("localhost\0x", 11)).has_value());
}
