#pragma once

// The machine's network interfaces: the IPv4 address the UDP socket binds to
// for a named interface, and the list the settings panel offers.
//
// Thread safety: every function may be called from any thread (each reads the
// system's current state; nothing is cached).

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform {

enum class NetworkInterfaceType {
    Ethernet,     // a wired adapter
    IEEE80211,    // a wireless (Wi-Fi) adapter
    Other,        // loopback, bridge, tunnel, virtual pair, ...
};

struct NetworkInterface {
    std::string bsdName;        // the kernel's name, such as "eth0" or "wlp2s0"
    NetworkInterfaceType type = NetworkInterfaceType::Other;
    std::string displayName;    // localised: "Ethernet", "Wi-Fi", with the name added when a kind repeats
};

// The first IPv4 address of the interface named `name`, or none when the
// interface does not exist or has no IPv4 address.
std::optional<in_addr> ipv4AddressOfInterface(std::string_view name);

// Where a datagram sent to an IPv4 address goes, as far as this machine can
// tell: back to this machine itself (0.0.0.0/8, 127.0.0.0/8 or an address of
// one of its interfaces), to a group (multicast 224.0.0.0/4, the limited
// broadcast or an interface's broadcast address), or elsewhere. Reads the
// interfaces only when the address is in none of the fixed ranges.
enum class IPv4Destination {
    Elsewhere,
    ThisMachine,
    Group,
};
IPv4Destination classifyIPv4Destination(in_addr address);

// Every interface under `sysfsNetDirectory` (one folder per interface), sorted
// by name. An interface is Ethernet or IEEE80211 only when it is backed by a
// device (a "device" entry; bridges and virtual pairs have none) and its link
// type is Ethernet (type 1); it is IEEE80211 when it has a "wireless" or
// "phy80211" entry. An unreadable folder gives an empty list.
std::vector<NetworkInterface> listNetworkInterfaces(const std::string& sysfsNetDirectory = "/sys/class/net");

} // namespace sorvel::platform
