/*
 * Answers device queries by asking the platform's audio hardware object and handing its status
 * back unchanged. Results go straight into the caller's output arguments, with no caching, so
 * repeated queries reach the hardware layer again. The stream queries first turn the caller's
 * input flag into the platform's scope value.
 */
#include "shell/AudioHardwareDeviceQuery.h"

#include "platform/AudioHardware.h"

namespace sorvel {

namespace {

// Maps the flag of the query interface to the platform's enum: true gives Input, false gives
// Output. Both stream queries go through it, so their directions cannot drift apart.
platform::AudioScope scope(bool input)
{
    return input ? platform::AudioScope::Input : platform::AudioScope::Output;
}

} // namespace

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getDeviceCount(uint32_t& count)
{
    return hardware.getDeviceCount(count);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getDevices(std::vector<DeviceID>& devices)
{
    return hardware.getDevices(devices);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getDeviceForUID(const std::string& uid, DeviceID& device)
{
    return hardware.getDeviceForUID(uid, device);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getDeviceUID(DeviceID device, std::string& uid)
{
    return hardware.getDeviceUID(device, uid);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getDeviceName(DeviceID device, std::string& name)
{
    return hardware.getDeviceName(device, name);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getDeviceManufacturer(DeviceID device, std::string& manufacturer)
{
    return hardware.getDeviceManufacturer(device, manufacturer);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getStreamCount(DeviceID device, bool input, uint32_t& count)
{
    return hardware.getStreamCount(device, scope(input), count);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getStreamConfiguration(DeviceID device, bool input,
                                                                          std::vector<uint32_t>& channels)
{
    // A device can have streams in both directions, so the scope decides which side's channels are
    // reported.
    return hardware.getStreamConfiguration(device, scope(input), channels);
}

AudioDeviceQuery::Status AudioHardwareDeviceQuery::getNominalSampleRate(DeviceID device, double& rate)
{
    return hardware.getNominalSampleRate(device, rate);
}

} // namespace sorvel
