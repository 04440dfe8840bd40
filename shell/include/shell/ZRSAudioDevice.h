#pragma once

// One entry of a device list: a device that can capture (or play back), with
// its channel count in that direction and its place in the settings panel's
// combo box. A plain record owned by its list.
//
// Thread safety: none; used on the main thread.

#include <cstdint>
#include <string>

namespace sorvel {

class ZRSAudioDevice {
public:
    ZRSAudioDevice(std::string uid, std::string name, int32_t channels)
        : uid(std::move(uid)), name(std::move(name)), channels(channels)
    {
    }

    // The persistent UID, what the settings record stores.
    const std::string& deviceUID() const { return uid; }
    void setDeviceUID(std::string value) { uid = std::move(value); }
    // The name as the audio system reports it.
    const std::string& deviceName() const { return name; }
    void setDeviceName(std::string value) { name = std::move(value); }
    // Channels in the list's direction, summed over the device's streams.
    int32_t deviceChannels() const { return channels; }
    void setDeviceChannels(int32_t value) { channels = value; }
    // Position in the combo box, written when the panel is filled.
    int32_t comboIndex() const { return index; }
    void setComboIndex(int32_t value) { index = value; }
    // 0 unless a neighbour in the list has the same name; then 1, 2, ...
    int32_t whichInstance() const { return instance; }
    void setWhichInstance(int32_t value) { instance = value; }

private:
    std::string uid;
    std::string name;
    int32_t channels = 0;
    int32_t index = 0;
    int32_t instance = 0;
};

} // namespace sorvel
