/*
 * Maps interface keys to display names and back, in a list that keeps the order of insertion.
 * fromInterfaces fills it with the Ethernet and wireless interfaces and passes over other types;
 * lookups that find nothing return an empty optional.
 */
#include "shell/NetworkInterfaceTable.h"

#include <algorithm>

namespace sorvel {

NetworkInterfaceTable::NetworkInterfaceTable()
{
    // This entry comes first, so the table is never empty and real interfaces follow it.
    table.emplace_back(kAnyKey, kAnyKey);
}

NetworkInterfaceTable NetworkInterfaceTable::fromInterfaces(const std::vector<platform::NetworkInterface>& interfaces)
{
    NetworkInterfaceTable result;
    for (const auto& interface : interfaces) {
        if (interface.type != platform::NetworkInterfaceType::Ethernet
            && interface.type != platform::NetworkInterfaceType::IEEE80211)
            continue;
        result.set(interface.bsdName, interface.displayName);
    }
    return result;
}

std::optional<std::string> NetworkInterfaceTable::displayNameForKey(const std::string& key) const
{
    const auto found = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.first == key; });
    if (found == table.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::string> NetworkInterfaceTable::keyForDisplayName(const std::string& displayName) const
{
    // Display names, unlike keys, may repeat; the earliest entry wins.
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.second == displayName; });
    if (found == table.end())
        return std::nullopt;
    return found->first;
}

void NetworkInterfaceTable::set(const std::string& key, const std::string& displayName)
{
    // A known key gets the new name and keeps its position, so each key appears once.
    const auto found = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.first == key; });
    if (found != table.end())
        found->second = displayName;
    else
        table.emplace_back(key, displayName);
}

} // namespace sorvel
