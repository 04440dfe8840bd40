#pragma once

// The capture and playback device lists of the settings panel, built once at
// start-up from the audio system, and the names shown for them.
//
// Thread safety: none; main thread.

#include "shell/AudioDeviceQuery.h"
#include "shell/ZRSAudioDevice.h"

#include <string>
#include <vector>

namespace sorvel {

class AudioDeviceLists {
public:
    // Devices that can capture, then devices that can play back, each in the
    // audio system's order.
    std::vector<ZRSAudioDevice> audioInputDeviceArray;
    std::vector<ZRSAudioDevice> audioOutputDeviceArray;

    // Builds both lists. A device that fails one of its reads is left out of
    // that direction's list (the failure is logged). When the device numbers
    // cannot be read both lists stay as they were and false is returned.
    bool fillAudioDevices(AudioDeviceQuery& audio);

    // Numbers runs of neighbouring devices with equal names 1, 2, 3, ...;
    // every other device keeps 0.
    static void numberDevices(std::vector<ZRSAudioDevice>& devices);
    // The combo-box text: the name alone for an instance below 1, else
    // "name N".
    static std::string displayDeviceName_withInstance(const std::string& name, int32_t instance);
};

} // namespace sorvel
