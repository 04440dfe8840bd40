/*
 * Adapts the platform's audio hardware object to the AudioDeviceQuery interface, so that code such
 * as AudioDeviceLists can read devices without depending on the platform class. The adapter has no
 * device state of its own, only a reference to the hardware object.
 */
#pragma once

// The device lists' reads served by the platform's audio system object.
//
// Thread safety: as AudioHardware (any non-real-time thread).

#include "shell/AudioDeviceQuery.h"

namespace sorvel {

namespace platform {
// Declared without its definition, which is enough for the reference held below and keeps the
// platform header out of includers.
class AudioHardware;
}

class AudioHardwareDeviceQuery final : public AudioDeviceQuery {
public:
    explicit AudioHardwareDeviceQuery(platform::AudioHardware& hardware) : hardware(hardware) {}

    Status getDeviceCount(uint32_t& count) override;
    Status getDevices(std::vector<DeviceID>& devices) override;
    Status getDeviceForUID(const std::string& uid, DeviceID& device) override;
    Status getDeviceUID(DeviceID device, std::string& uid) override;
    Status getDeviceName(DeviceID device, std::string& name) override;
    Status getDeviceManufacturer(DeviceID device, std::string& manufacturer) override;
    Status getStreamCount(DeviceID device, bool input, uint32_t& count) override;
    Status getStreamConfiguration(DeviceID device, bool input, std::vector<uint32_t>& channels) override;
    Status getNominalSampleRate(DeviceID device, double& rate) override;

private:
    // Borrowed: the hardware object must outlive this adapter. A reference member also makes the
    // adapter non-assignable.
    platform::AudioHardware& hardware;
};

} // namespace sorvel
