#pragma once

// The registry of virtual audio devices: always present among the backends,
// with one default device ("virtual:default", 2 in, 2 out, 48000 Hz, silent
// capture) so that the program runs on any machine. Tests add devices with
// the UIDs they choose.
//
// Thread safety: every operation may be called from any non-real-time thread.

#include "platform/AudioDevice.h"
#include "platform/VirtualAudioDevice.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel::platform {

class AudioBackendVirtual final : public AudioBackend {
public:
    static constexpr const char* kDefaultDeviceUID = "virtual:default";

    explicit AudioBackendVirtual(bool withDefaultDevice = true);
    ~AudioBackendVirtual() override;

    // The registry of AudioHardware::shared().
    static std::shared_ptr<AudioBackendVirtual> shared();

    std::string name() const override { return "virtual"; }
    // The live devices, in the order they were created.
    std::vector<std::shared_ptr<AudioDevice>> devices() override;
    std::shared_ptr<AudioDevice> deviceForUID(const std::string& uid) override;

    // Makes and lists a device. nullptr when a live device already has the
    // UID, or the configuration is out of range (empty UID, more than
    // kMaxAudioChannels channels, frame size 0 or above kMaxAudioFrames, no
    // positive rate).
    std::shared_ptr<VirtualAudioDevice> createDevice(VirtualDeviceConfig config);
    // Unlists a device without a loss notification (test teardown); whoever
    // still holds it may go on using it.
    void removeDevice(const std::string& uid);
    // The listed device with this UID, or nullptr.
    std::shared_ptr<VirtualAudioDevice> device(const std::string& uid);

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<VirtualAudioDevice>> list;
};

} // namespace sorvel::platform
