#pragma once

// The device-property reads the device lists need from the audio system, in
// the shape of the platform's audio hardware object: every read returns a
// status (0 on success, otherwise the audio system's code).
//
// Thread safety: as the implementation; the shell calls it on the main thread.

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

class AudioDeviceQuery {
public:
    using Status = int32_t;
    using DeviceID = uint32_t;

    virtual ~AudioDeviceQuery() = default;

    // Number of devices listed now.
    virtual Status getDeviceCount(uint32_t& count) = 0;
    // The devices, in the audio system's order.
    virtual Status getDevices(std::vector<DeviceID>& devices) = 0;
    virtual Status getDeviceForUID(const std::string& uid, DeviceID& device) = 0;
    virtual Status getDeviceUID(DeviceID device, std::string& uid) = 0;
    virtual Status getDeviceName(DeviceID device, std::string& name) = 0;
    virtual Status getDeviceManufacturer(DeviceID device, std::string& manufacturer) = 0;
    // Number of streams in one direction (input: capture).
    virtual Status getStreamCount(DeviceID device, bool input, uint32_t& count) = 0;
    // Channel count of each stream in that direction.
    virtual Status getStreamConfiguration(DeviceID device, bool input, std::vector<uint32_t>& channels) = 0;
    virtual Status getNominalSampleRate(DeviceID device, double& rate) = 0;
};

} // namespace sorvel
