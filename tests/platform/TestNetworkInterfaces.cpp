/*
 * Checks how network interfaces are listed, classified and given display names. Most tests build a
 * temporary folder laid out like the system's interface folder and pass its path to the listing
 * function, so results do not depend on the computer's hardware. The last test uses the real
 * system and relies only on the loopback interface, which it also looks up by name for its IPv4
 * address.
 */
#include "platform/NetworkInterfaces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace sorvel::platform;
namespace fs = std::filesystem;

namespace {

// A stand-in for /sys/class/net in a temporary folder.
class FakeSysfs {
public:
    FakeSysfs()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // constant string.
        std::string pattern = (fs::temp_directory_path() / "sorvel-net-XXXXXX").string();
        root = mkdtemp(pattern.data());
    }
    ~FakeSysfs() { fs::remove_all(root); }
    // Two copies would share one folder, and the first to be destroyed would delete it under the
    // other.
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // `entries` are the sub-folders the interface folder holds besides "type".
    void add(const std::string& name, int linkType, std::initializer_list<const char*> entries)
    {
        const fs::path folder = root / name;
        fs::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the number is written before
        // any listing reads it.
        std::ofstream(folder / "type") << linkType << "\n";
        for (const char* entry : entries)
            fs::create_directories(folder / entry);
    }

    fs::path root;
};

// Turns the type into text so that a failed comparison prints a readable name.
const char* typeName(NetworkInterfaceType type)
{
    switch (type) {
    case NetworkInterfaceType::Ethernet: return "Ethernet";
    case NetworkInterfaceType::IEEE80211: return "IEEE80211";
    case NetworkInterfaceType::Other: return "Other";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

} // namespace

TEST(NetworkInterfaces, ClassifiesBySysfsEntriesAndNamesRepeatedKinds)
{
    FakeSysfs sysfs;
    // Interfaces are added out of order on purpose: the expected rows are sorted by name, so eth0
    // comes before eth1 although it was added later.
    sysfs.add("lo", 772, {});
    sysfs.add("eth1", 1, { "device" });
    sysfs.add("eth0", 1, { "device" });
    sysfs.add("wlan0", 1, { "device", "wireless" });
    sysfs.add("br0", 1, { "bridge" });                 // a bridge: no backing device
    sysfs.add("veth7", 1, {});                         // a virtual pair
    sysfs.add("tun0", 65534, { "device" });            // not an Ethernet link
    sysfs.add("usbwifi", 1, { "device", "phy80211" });

    // Link type 1 alone is not enough for Ethernet (br0 and veth7 lack "device"), nor is "device"
    // alone (tun0 has link type 65534). Either "wireless" or "phy80211" marks Wi-Fi. With two
    // adapters of a kind, the interface name is added in brackets; Other entries show just their
    // own name.
    const struct {
        const char* name;
        NetworkInterfaceType type;
        const char* displayName;
    } expected[] = {
        { "br0", NetworkInterfaceType::Other, "br0" },
        { "eth0", NetworkInterfaceType::Ethernet, "Ethernet (eth0)" },
        { "eth1", NetworkInterfaceType::Ethernet, "Ethernet (eth1)" },
        { "lo", NetworkInterfaceType::Other, "lo" },
        { "tun0", NetworkInterfaceType::Other, "tun0" },
        { "usbwifi", NetworkInterfaceType::IEEE80211, "Wi-Fi (usbwifi)" },
        { "veth7", NetworkInterfaceType::Other, "veth7" },
        { "wlan0", NetworkInterfaceType::IEEE80211, "Wi-Fi (wlan0)" },
    };
    const auto list = listNetworkInterfaces(sysfs.root.string());
    // Stops the test on a wrong count, since the loop indexes both lists by the same position.
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].bsdName, expected[i].name) << "row " << i;
        EXPECT_STREQ(typeName(list[i].type), typeName(expected[i].type)) << expected[i].name;
        EXPECT_EQ(list[i].displayName, expected[i].displayName) << expected[i].name;
    }
}

TEST(NetworkInterfaces, ASingleAdapterOfAKindIsNamedByKindAlone)
{
    FakeSysfs sysfs;
    sysfs.add("enp3s0", 1, { "device" });
    sysfs.add("wlp2s0", 1, { "device", "wireless" });
    const auto list = listNetworkInterfaces(sysfs.root.string());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].displayName, "Ethernet");
    EXPECT_EQ(list[1].displayName, "Wi-Fi");
}

TEST(NetworkInterfaces, AMissingFolderOrUnreadableTypeIsHandled)
{
    EXPECT_TRUE(listNetworkInterfaces("/nonexistent/sorvel/net").empty());

    FakeSysfs sysfs;
    fs::create_directories(sysfs.root / "odd0" / "device");   // no "type" file
    const auto list = listNetworkInterfaces(sysfs.root.string());
    // The interface stays in the list without its "type" file, but its "device" entry alone does
    // not make it Ethernet.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, NetworkInterfaceType::Other);
}

TEST(NetworkInterfaces, TheMachinesLoopbackIsListedAndHasItsAddress)
{
    const auto list = listNetworkInterfaces();
    const auto loopback = std::find_if(list.begin(), list.end(), [](const auto& entry) { return entry.bsdName == "lo"; });
    // Must stop here if nothing was found, because the end iterator may not be dereferenced below.
    ASSERT_NE(loopback, list.end());
    EXPECT_EQ(loopback->type, NetworkInterfaceType::Other);

    const auto address = ipv4AddressOfInterface("lo");
    ASSERT_TRUE(address.has_value());
    // s_addr is in network byte order while INADDR_LOOPBACK is in host order, so it is converted
    // before comparing.
    EXPECT_EQ(ntohl(address->s_addr), INADDR_LOOPBACK);
    // An unknown name and an empty one both give no address.
    EXPECT_FALSE(ipv4AddressOfInterface("sorvel-none0").has_value());
    EXPECT_FALSE(ipv4AddressOfInterface("").has_value());
}
