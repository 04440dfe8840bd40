/*
 * Turns host text into IPv4 or IPv6 socket addresses and back into text. resolveIPv4 asks the
 * system resolver and may block on a name lookup, while the other parsers take numeric text alone
 * and look nothing up. Those parsers share one step that bounds and terminates the text before
 * inet_pton reads it; text that fails either step gives nullopt or None.
 */
#include "platform/HostResolution.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace sorvel::platform {

namespace {

// inet_pton needs a terminated string; addresses are short, so a fixed buffer
// avoids an allocation and rejects anything longer than an address can be.
bool copyTerminated(std::string_view text, char (&buffer)[INET6_ADDRSTRLEN + 1])
{
    // An embedded NUL would end the text early and let "127.0.0.1\0junk" pass.
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

} // namespace

std::optional<ResolvedIPv4> resolveIPv4(const std::string& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    // A failed lookup hands back no list, so this return has nothing to free.
    if (host.empty() || host.find('\0') != std::string::npos || getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
        return std::nullopt;
    }
    std::optional<ResolvedIPv4> resolved;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address {};
            // Copied rather than cast, so the generic sockaddr is not read through a pointer of
            // another type.
            std::memcpy(&address, entry->ai_addr, sizeof address);
            resolved = ResolvedIPv4 { address.sin_addr, numericHost(address) };
            break;
        }
    }
    freeaddrinfo(results);
    return resolved;
}

NumericAddressKind numericAddressKind(std::string_view text)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    if (!copyTerminated(text, buffer)) {
        return NumericAddressKind::None;
    }
    in_addr v4 {};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        return NumericAddressKind::IPv4;
    }
    in6_addr v6 {};
    if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        return NumericAddressKind::IPv6;
    }
    return NumericAddressKind::None;
}

std::optional<sockaddr_in> ipv4SocketAddress(std::string_view numericHost, uint16_t port)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    sockaddr_in address {};
    if (!copyTerminated(numericHost, buffer) || inet_pton(AF_INET, buffer, &address.sin_addr) != 1) {
        return std::nullopt;
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    return address;
}

std::optional<sockaddr_in6> ipv6SocketAddress(std::string_view numericHost, uint16_t port)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    sockaddr_in6 address {};
    // inet_pton takes no zone suffix, so "fe80::1%eth0" gives nullopt, and the scope id stays
    // zero.
    if (!copyTerminated(numericHost, buffer) || inet_pton(AF_INET6, buffer, &address.sin6_addr) != 1) {
        return std::nullopt;
    }
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    return address;
}

std::string numericHost(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace sorvel::platform
