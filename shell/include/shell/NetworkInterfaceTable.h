#pragma once

// The network interfaces the UDP socket may be bound to: key (the kernel's
// interface name) to display name, always starting with "Any" -> "Any" (every
// interface), then the wired and wireless interfaces in the system's order.
// Built once at start-up.
//
// Thread safety: none; main thread.

#include "platform/NetworkInterfaces.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel {

class NetworkInterfaceTable {
public:
    using Entry = std::pair<std::string, std::string>;   // key, display name

    static constexpr const char* kAnyKey = "Any";

    NetworkInterfaceTable();

    // A new table from the system's interfaces: "Any", then every Ethernet or
    // IEEE 802.11 interface under its name (a later one with the same name
    // replaces the earlier one's display name).
    static NetworkInterfaceTable fromInterfaces(const std::vector<platform::NetworkInterface>& interfaces);

    // Entries in enumeration order.
    const std::vector<Entry>& entries() const { return table; }
    std::optional<std::string> displayNameForKey(const std::string& key) const;
    // The first key whose display name equals `displayName`.
    std::optional<std::string> keyForDisplayName(const std::string& displayName) const;
    void set(const std::string& key, const std::string& displayName);

private:
    std::vector<Entry> table;
};

} // namespace sorvel
