#pragma once

// Host-name resolution and numeric addresses. getaddrinfo and inet_ntop are
// used throughout because, unlike the older look-up calls, they are safe from
// many threads at once.
//
// Thread safety: every function may be called from any thread. resolveIPv4
// blocks for as long as the look-up takes: call it only on a queue with a
// thread of its own, never on a strand of the shared pool or a real-time thread.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::platform {

struct ResolvedIPv4 {
    in_addr address {};
    std::string numericText;    // dotted form, as "192.0.2.7"
};

// The first IPv4 address of `host` (a name or a numeric address), or none when
// the look-up fails.
std::optional<ResolvedIPv4> resolveIPv4(const std::string& host);

enum class NumericAddressKind {
    None,
    IPv4,
    IPv6,
};

// Whether `text` is a numeric IPv4 address (tried first) or IPv6 address, by inet_pton.
NumericAddressKind numericAddressKind(std::string_view text);

inline bool isNumericAddress(std::string_view text)
{
    return numericAddressKind(text) != NumericAddressKind::None;
}

// `numericHost` with `port` as a socket address of one family, without a
// look-up; none when the text is not a numeric address of that family.
std::optional<sockaddr_in> ipv4SocketAddress(std::string_view numericHost, uint16_t port);
std::optional<sockaddr_in6> ipv6SocketAddress(std::string_view numericHost, uint16_t port);

// Whether `port` can be a UDP port: 1..65535 (0 is "any", not a peer's port).
constexpr bool isValidPortNumber(int64_t port)
{
    return port >= 1 && port <= 65535;
}

// The numeric host of a socket address ("192.0.2.7") and its port in host order.
std::string numericHost(const sockaddr_in& address);
inline uint16_t portOf(const sockaddr_in& address)
{
    return ntohs(address.sin_port);
}

// Same address and port.
inline bool sameSocketAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace sorvel::platform
