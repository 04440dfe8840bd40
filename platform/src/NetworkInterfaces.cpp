/*
 * Answers questions about this machine's network interfaces: which IPv4 address one has, whether a
 * destination is local, a group or elsewhere, and which interfaces exist under what display name.
 * The address questions walk a fresh getifaddrs list on each call, while the listing reads a sysfs
 * directory given by the caller. System failures are not thrown but end in an empty or default
 * answer.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/Localization.h"

namespace sorvel::platform {

namespace fs = std::filesystem;

std::optional<in_addr> ipv4AddressOfInterface(std::string_view name)
{
    ifaddrs* list = nullptr;
    if (name.empty() || getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<in_addr> found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr. If the interface has
        // several IPv4 addresses, the first one listed is returned.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET
            && entry->ifa_name != nullptr && name == entry->ifa_name) {
            sockaddr_in address {};
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            found = address.sin_addr;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

IPv4Destination classifyIPv4Destination(in_addr address)
{
    // In host order the first octet is the top byte, which the shifts below rely on.
    const uint32_t host = ntohl(address.s_addr);
    const uint32_t firstByte = host >> 24;
    if (firstByte == 0 || firstByte == 127)
        return IPv4Destination::ThisMachine;
    if ((host >> 28) == 0xE || host == 0xFFFFFFFFu)
        return IPv4Destination::Group;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, an address of this machine is also reported as
    // Elsewhere.
    if (getifaddrs(&list) != 0)
        return IPv4Destination::Elsewhere;
    IPv4Destination found = IPv4Destination::Elsewhere;
    for (const ifaddrs* entry = list; entry != nullptr && found == IPv4Destination::Elsewhere;
         entry = entry->ifa_next) {
        const auto matches = [&](const sockaddr* candidate) {
            if (candidate == nullptr || candidate->sa_family != AF_INET)
                return false;
            sockaddr_in ipv4 {};
            std::memcpy(&ipv4, candidate, sizeof ipv4);
            return ipv4.sin_addr.s_addr == address.s_addr;
        };
        // ifa_broadaddr shares its storage with the peer address of point-to-point links, so it
        // counts only when the broadcast flag is set.
        if (matches(entry->ifa_addr))
            found = IPv4Destination::ThisMachine;
        else if ((entry->ifa_flags & IFF_BROADCAST) != 0 && matches(entry->ifa_broadaddr))
            found = IPv4Destination::Group;
    }
    freeifaddrs(list);
    return found;
}

namespace {

NetworkInterfaceType typeOf(const fs::path& folder)
{
    std::error_code error;
    // Bridges, virtual pairs, tunnels and the loopback have no backing device.
    if (!fs::exists(folder / "device", error)) {
        return NetworkInterfaceType::Other;
    }
    std::ifstream typeFile(folder / "type");
    int linkType = -1;
    if (!(typeFile >> linkType) || linkType != ARPHRD_ETHER) {
        return NetworkInterfaceType::Other;
    }
    // Wi-Fi adapters report the Ethernet link type as well, so this test must come before the
    // Ethernet result.
    if (fs::exists(folder / "wireless", error) || fs::exists(folder / "phy80211", error)) {
        return NetworkInterfaceType::IEEE80211;
    }
    return NetworkInterfaceType::Ethernet;
}

} // namespace

std::vector<NetworkInterface> listNetworkInterfaces(const std::string& sysfsNetDirectory)
{
    std::vector<NetworkInterface> interfaces;
    std::error_code error;
    // A missing directory gives an empty list; an error midway keeps the entries read so far.
    for (fs::directory_iterator it(sysfsNetDirectory, error), end; !error && it != end; it.increment(error)) {
        NetworkInterface entry;
        entry.bsdName = it->path().filename().string();
        entry.type = typeOf(it->path());
        interfaces.push_back(std::move(entry));
    }
    // Directory order is unspecified. Names compare as text, so eth10 comes before eth2.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const NetworkInterface& a, const NetworkInterface& b) { return a.bsdName < b.bsdName; });

    // Counting finishes before naming so that the first of two adapters also gets its suffix:
    // "Ethernet (eth0)" and "Ethernet (eth1)", but plain "Ethernet" for a single one.
    std::map<NetworkInterfaceType, int> countOfType;
    for (const NetworkInterface& entry : interfaces) {
        ++countOfType[entry.type];
    }
    for (NetworkInterface& entry : interfaces) {
        switch (entry.type) {
        case NetworkInterfaceType::Ethernet:
            entry.displayName = localized("Ethernet");
            break;
        case NetworkInterfaceType::IEEE80211:
            entry.displayName = localized("Wi-Fi");
            break;
        case NetworkInterfaceType::Other:
            entry.displayName = entry.bsdName;
            // Skips the suffix, since the name already is the kernel name.
            continue;
        }
        // Two adapters of one kind would read the same in a list; the kernel name tells them apart.
        if (countOfType[entry.type] > 1) {
            entry.displayName += " (" + entry.bsdName + ")";
        }
    }
    return interfaces;
}

} // namespace sorvel::platform
