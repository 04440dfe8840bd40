/*
 * Keeps an in-memory list of software audio devices and hands them out by UID as shared pointers.
 * createDevice() checks a configuration before listing the device, the lookups skip devices that
 * are no longer alive, and removeDevice() takes an entry out. One mutex guards the list across
 * these calls.
 */
#include "platform/AudioBackendVirtual.h"

#include <algorithm>

namespace sorvel::platform {

AudioBackendVirtual::AudioBackendVirtual(bool withDefaultDevice)
{
    if (withDefaultDevice) {
        VirtualDeviceConfig config;
        config.uid = kDefaultDeviceUID;
        config.name = "Sorvel Virtual Device";
        createDevice(std::move(config));
    }
}

AudioBackendVirtual::~AudioBackendVirtual() = default;

std::shared_ptr<AudioBackendVirtual> AudioBackendVirtual::shared()
{
    // A function-local static is initialized once even when first calls race, so callers share one
    // list and one default device.
    static const auto backend = std::make_shared<AudioBackendVirtual>(true);
    return backend;
}

std::vector<std::shared_ptr<AudioDevice>> AudioBackendVirtual::devices()
{
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<AudioDevice>> live;
    for (auto& device : list)
        if (device->isAlive()) live.push_back(device);
    return live;
}

std::shared_ptr<AudioDevice> AudioBackendVirtual::deviceForUID(const std::string& uid)
{
    return device(uid);
}

std::shared_ptr<VirtualAudioDevice> AudioBackendVirtual::createDevice(VirtualDeviceConfig config)
{
    // Zero channels pass this check. Writing the rate test as !(x > 0) refuses NaN as well as zero
    // and negative rates.
    if (config.uid.empty() || config.captureChannels > kMaxAudioChannels
        || config.playbackChannels > kMaxAudioChannels || config.bufferFrameSize == 0
        || config.bufferFrameSize > kMaxAudioFrames || !(config.nominalSampleRate > 0))
        return nullptr;
    std::lock_guard lock(mutex);
    // A vanished device leaves its UID free for a device that comes back.
    std::erase_if(list, [](const auto& device) { return !device->isAlive(); });
    if (std::any_of(list.begin(), list.end(), [&](const auto& device) { return device->uid() == config.uid; }))
        return nullptr;
    auto device = std::make_shared<VirtualAudioDevice>(std::move(config));
    list.push_back(device);
    return device;
}

void AudioBackendVirtual::removeDevice(const std::string& uid)
{
    std::lock_guard lock(mutex);
    // Drops the list's own reference; the object lives on while someone else holds a shared
    // pointer to it.
    std::erase_if(list, [&](const auto& device) { return device->uid() == uid; });
}

std::shared_ptr<VirtualAudioDevice> AudioBackendVirtual::device(const std::string& uid)
{
    std::lock_guard lock(mutex);
    for (auto& device : list)
        if (device->uid() == uid && device->isAlive()) return device;
    return nullptr;
}

} // namespace sorvel::platform
