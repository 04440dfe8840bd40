// Device lists: which devices are offered in each direction, their channel
// counts, the numbering of neighbouring twins, and the interface table.

#include "ShellTestSupport.h"

#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "shell/AudioDeviceLists.h"
#include "shell/AudioHardwareDeviceQuery.h"
#include "shell/NetworkInterfaceTable.h"

namespace sorvel::test {
namespace {

// Joins each name with its instance number through displayDeviceName_withInstance, so the tests
// compare the text a user would read. The numbers must already be set, by numberDevices directly
// or by fillAudioDevices.
std::vector<std::string> shownNames(const std::vector<ZRSAudioDevice>& devices)
{
    std::vector<std::string> names;
    for (const auto& device : devices)
        names.push_back(AudioDeviceLists::displayDeviceName_withInstance(device.deviceName(), device.whichInstance()));
    return names;
}

// Numbers run per group of equal neighbours, not per name. In A, A, B, A the first two become "A
// 1" and "A 2", while the last A stands alone after B and stays bare.
TEST(DeviceListsTest, NeighbouringTwinsAreNumbered)
{
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"A", "A", "B", "A"}, {"A 1", "A 2", "B", "A"}},
        {{"C", "C", "C"}, {"C 1", "C 2", "C 3"}},
        {{"A", "B", "B", "A", "A"}, {"A", "B 1", "B 2", "A 1", "A 2"}},
        {{"Solo"}, {"Solo"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<ZRSAudioDevice> devices;
        // The UID is built from the name, so twins share it too and the numbers cannot come from
        // differing UIDs.
        for (const auto& name : c.names)
            devices.emplace_back("uid:" + name, name, 2);
        AudioDeviceLists::numberDevices(devices);
        EXPECT_EQ(shownNames(devices), c.shown) << ::testing::PrintToString(c.names);
    }
}

TEST(DeviceListsTest, EachDirectionListsWhatCanWorkInIt)
{
    FakeAudioDevices audio;
    // The two lists of numbers are the channels of each input and output stream. An empty list
    // keeps the device out of that direction.
    audio.devices = {
        {"hw:both", "Both", {2}, {6}},
        {"hw:multi", "Multi", {2, 8}, {}},
        {"hw:nomaker", "No Maker", {2}, {2}, true, false},
        {"hw:norate", "No Rate", {4}, {4}, false, true},
        {"hw:out", "Out Only", {}, {2, 2}},
    };
    AudioDeviceLists lists;
    ASSERT_TRUE(lists.fillAudioDevices(audio));

    std::vector<std::pair<std::string, int>> inputs;
    for (const auto& device : lists.audioInputDeviceArray)
        inputs.emplace_back(device.deviceUID(), device.deviceChannels());
    std::vector<std::pair<std::string, int>> outputs;
    for (const auto& device : lists.audioOutputDeviceArray)
        outputs.emplace_back(device.deviceUID(), device.deviceChannels());

    // Channel counts are sums over the streams: "hw:multi" has 2 + 8 = 10 inputs and "hw:out" has
    // 2 + 2 = 4 outputs. "hw:nomaker" is dropped from both directions, while "hw:norate" is
    // dropped from the outputs alone.
    EXPECT_EQ(inputs, (std::vector<std::pair<std::string, int>>{{"hw:both", 2}, {"hw:multi", 10}, {"hw:norate", 4}}));
    EXPECT_EQ(outputs, (std::vector<std::pair<std::string, int>>{{"hw:both", 6}, {"hw:out", 4}}));
}

TEST(DeviceListsTest, UnreadableDeviceListKeepsTheListsAsTheyWere)
{
    FakeAudioDevices audio;
    audio.devices = {{"hw:a", "A", {2}, {2}}};
    AudioDeviceLists lists;
    ASSERT_TRUE(lists.fillAudioDevices(audio));
    audio.deviceListFails = true;
    // A failed read returns false and must leave both earlier lists filled, not emptied.
    EXPECT_FALSE(lists.fillAudioDevices(audio));
    EXPECT_EQ(lists.audioInputDeviceArray.size(), 1u);
    EXPECT_EQ(lists.audioOutputDeviceArray.size(), 1u);
}

TEST(DeviceListsTest, ListsTheAudioSystemsDevicesAndSkipsOnesThatFailARead)
{
    auto backend = std::make_shared<platform::AudioBackendVirtual>(false);
    platform::AudioHardware hardware({backend});
    // ASSERT_NE returns from the lambda alone, so a device that could not be made fails the test
    // without stopping it here.
    const auto make = [&](const std::string& uid, const std::string& name, uint32_t in, uint32_t out) {
        platform::VirtualDeviceConfig config;
        config.uid = uid;
        config.name = name;
        config.captureChannels = in;
        config.playbackChannels = out;
        ASSERT_NE(backend->createDevice(config), nullptr) << uid;
    };
    make("virtual:desk", "Desk", 8, 2);
    make("virtual:mic", "Desk", 1, 0);
    make("virtual:broken", "Broken", 2, 2);
    // The fault is tied to one UID, so the other two devices still read normally. "Broken" has
    // channels both ways and yet must appear in neither list.
    hardware.faults().fail(platform::AudioOperation::GetManufacturer, -1, "virtual:broken");

    AudioHardwareDeviceQuery query(hardware);
    AudioDeviceLists lists;
    ASSERT_TRUE(lists.fillAudioDevices(query));
    EXPECT_EQ(shownNames(lists.audioInputDeviceArray), (std::vector<std::string>{"Desk 1", "Desk 2"}));
    EXPECT_EQ(lists.audioInputDeviceArray[0].deviceChannels(), 8);
    // Numbering is done per direction. "virtual:mic" has no playback channels, so the remaining
    // "Desk" has no twin among the outputs and gets no number.
    EXPECT_EQ(shownNames(lists.audioOutputDeviceArray), (std::vector<std::string>{"Desk"}));
    EXPECT_EQ(lists.audioOutputDeviceArray[0].deviceUID(), "virtual:desk");
}

TEST(NetworkInterfaceTableTest, OffersAnyThenWiredAndWirelessInterfaces)
{
    using Type = platform::NetworkInterfaceType;
    // The two interfaces of type Other must disappear. "eth0" comes twice to show that a repeated
    // key gives one entry, with the later display name.
    const NetworkInterfaceTable table = NetworkInterfaceTable::fromInterfaces({
        {"br0", Type::Other, "Bridge"},
        {"eth0", Type::Ethernet, "Ethernet"},
        {"lo", Type::Other, "Loopback"},
        {"wlan0", Type::IEEE80211, "Wi-Fi"},
        {"eth0", Type::Ethernet, "Ethernet (renamed)"},
    });
    EXPECT_EQ(table.entries(), (std::vector<NetworkInterfaceTable::Entry>{
                                   {"Any", "Any"}, {"eth0", "Ethernet (renamed)"}, {"wlan0", "Wi-Fi"}}));
    EXPECT_EQ(table.keyForDisplayName("Wi-Fi"), "wlan0");
    // A display name that was not offered yields no key.
    EXPECT_FALSE(table.keyForDisplayName("Bridge"));
    // Even a table built from no interfaces holds one entry.
    EXPECT_EQ(NetworkInterfaceTable().entries().size(), 1u);
}

} // namespace
} // namespace sorvel::test
