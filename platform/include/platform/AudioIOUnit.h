#pragma once

// A hardware I/O unit: connects one device's capture or playback side to a
// callback, block by block.
//
// Elements and scopes, as the unit's properties are addressed:
//  - element 1 is the capture side, element 0 the playback side;
//  - EnableIO: (Input, 1) switches capture, (Output, 0) playback. A new unit
//    has playback on and capture off; exactly one must be on to initialise;
//  - StreamFormat: the device-side formats are (Output, 0) for playback and
//    (Input, 1) for capture; the client-side formats, which the callbacks see,
//    are (Input, 0) for playback and (Output, 1) for capture. Client formats
//    are always 32-bit float, one buffer per channel, at the device's nominal
//    rate, with at most the device's channel count (the first channels).
//
// Life cycle: configure -> initialize() (opens the device stream) -> start()
// -> stop() -> uninitialize() -> destroy (dispose). Destroying a running unit
// stops it first.
//
// Callbacks (on the device's real-time thread):
//  - playback: the render callback, bus 0, gets one buffer per client channel
//    and fills exactly numberFrames frames of each. It must not assume the
//    buffers arrive zeroed. A non-zero result plays silence for that block.
//  - capture: the input callback, bus 1, ioData = nullptr; it pulls the block
//    with render() into its own buffer list, once, during the callback.
//  numberFrames is always the device's buffer frame size at initialisation;
//  where the device's own period is longer, the callbacks of one period run
//  back to back (getDevicePeriodFrames).
//  Rules inside a callback: no new/malloc, no container growth, no
//  std::string or std::function construction, no mutex or condition
//  variable, no file or socket calls, no logging, no sleep, no throw.
//
// Thread safety: configuration and start/stop from one control thread at a
// time; render() only inside the unit's own input callback.

#include "platform/AudioDevice.h"
#include "platform/AudioFaultInjector.h"
#include "platform/AudioTypes.h"

#include <atomic>
#include <memory>
#include <vector>

namespace sorvel::platform {

class AudioHardware;

class AudioIOUnit final : private AudioStreamClient {
public:
    // Made by AudioHardware::newIOUnit.
    explicit AudioIOUnit(AudioHardware& hardware);
    ~AudioIOUnit() override;
    AudioIOUnit(const AudioIOUnit&) = delete;
    AudioIOUnit& operator=(const AudioIOUnit&) = delete;

    OSStatus setEnableIO(AudioScope scope, uint32_t element, bool enable);
    OSStatus setCurrentDevice(AudioObjectID device);
    AudioObjectID currentDevice() const { return deviceId; }

    OSStatus getStreamFormat(AudioScope scope, uint32_t element, AudioStreamBasicDescription& format);
    OSStatus setStreamFormat(AudioScope scope, uint32_t element, const AudioStreamBasicDescription& format);

    // Largest block a callback may be asked for; initialisation fails when
    // the device's buffer frame size is larger.
    OSStatus setMaximumFramesPerSlice(uint32_t frames);
    OSStatus getMaximumFramesPerSlice(uint32_t& frames) const;

    // The current device's buffer frame size (the same property as
    // AudioHardware::set/getBufferFrameSize on the device).
    OSStatus setBufferFrameSize(uint32_t frames);
    OSStatus getBufferFrameSize(uint32_t& frames);
    // The current device's own period (AudioDevice::getPeriodFrames): a
    // callback of numberFrames comes in bursts of up to
    // ceil(period / numberFrames) back to back when the period is longer.
    OSStatus getDevicePeriodFrames(uint32_t& frames);

    // Called with the new period when the device's own period changes while
    // the unit is initialised (a JACK server's buffer size), on a backend
    // thread, never during a callback; under the callbacks' rules.
    using DevicePeriodListener = void (*)(void* refCon, uint32_t periodFrames);
    OSStatus setDevicePeriodListener(DevicePeriodListener listener, void* refCon);

    OSStatus setRenderCallback(AURenderCallback callback, void* refCon);
    OSStatus setInputCallback(AURenderCallback callback, void* refCon);

    OSStatus initialize();
    OSStatus start();
    OSStatus stop();
    OSStatus uninitialize();
    bool isInitialized() const { return stream != nullptr; }
    bool isRunning() const { return running; }

    // Capture only, inside the input callback: copies the captured block into
    // ioData (one buffer per channel, at most the client channel count; each
    // buffer must hold numberFrames floats). Returns InvalidParameter for a
    // wrong bus, frame count or buffer size, CannotDoInCurrentContext outside
    // the callback. Real-time safe.
    OSStatus render(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
                    uint32_t busNumber, uint32_t numberFrames, AudioBufferList* ioData) noexcept;

private:
    void ioCycle(const AudioTimeStamp& timeStamp, uint32_t numFrames, float* const* channels,
                 uint32_t channelCount, OSStatus blockStatus) noexcept override;
    void devicePeriodChanged(uint32_t periodFrames) noexcept override;
    OSStatus fault(AudioOperation operation, AudioScope scope);
    AudioScope direction() const;
    OSStatus deviceFormat(AudioScope side, AudioStreamBasicDescription& format);
    std::shared_ptr<AudioDevice> liveDevice();

    AudioHardware& hardware;
    bool captureEnabled = false;
    bool playbackEnabled = true;
    AudioObjectID deviceId = kAudioObjectUnknown;
    std::shared_ptr<AudioDevice> device;
    bool clientFormatSet = false;
    AudioStreamBasicDescription clientFormat;
    uint32_t maximumFramesPerSlice = 1156;
    AURenderCallback renderCallback = nullptr;
    void* renderRefCon = nullptr;
    AURenderCallback inputCallback = nullptr;
    void* inputRefCon = nullptr;
    DevicePeriodListener periodListener = nullptr;
    void* periodRefCon = nullptr;
    std::unique_ptr<AudioDeviceStream> stream;
    bool running = false;

    // Real-time state, sized at initialize().
    uint32_t clientChannels = 0;
    uint32_t blockFrames = 0;
    std::vector<AudioBuffer> playbackBuffers;
    AudioBufferList playbackList;
    // The capture block being delivered; valid only inside the input callback.
    float* const* captureChannels = nullptr;
    uint32_t captureChannelCount = 0;
    uint32_t captureFrames = 0;
    OSStatus captureStatus = AudioStatus::NoError;
};

} // namespace sorvel::platform
