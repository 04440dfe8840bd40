#pragma once

// The backend side of the audio device layer: what a backend (virtual, JACK,
// ALSA) implements so that AudioHardware can list its devices and AudioIOUnit
// can run them.
//
// A device answers property reads and writes (status-returning, like the
// system object's) and opens streams. A stream calls its client once per I/O
// cycle, on the device's real-time thread, with exactly the block size it was
// opened with; backends whose own period differs re-block (FrameReblocker).
// A period longer than the block then calls the client several times back to
// back, once per period (see getPeriodFrames).
//
// Thread safety: property calls and open/start/stop come from control threads
// (the engine's background queue, the main thread) and are serialised by the
// caller per device; ioCycle runs on the device's real-time thread. When a
// stream's stop() or destructor returns, its client is not running and will
// not be called again.
//
// Ownership: devices are shared (the backend's list, the system object's
// table, the units that opened them); a stream belongs to the unit that opened
// it and must be destroyed before the device's backend is.

#include "platform/AudioTypes.h"

#include <atomic>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace sorvel::platform {

// Receives a stream's blocks.
class AudioStreamClient {
public:
    virtual ~AudioStreamClient() = default;
    // Called on the device's real-time thread with exactly `numFrames` frames
    // (the block size the stream was opened with) in `channelCount` buffers of
    // float samples. Capture streams hand over captured samples; playback
    // streams expect the client to fill every buffer. `blockStatus` is NoError
    // unless the device failed to capture this block (its samples are then
    // meaningless). Must not allocate, lock, log synchronously, sleep or throw.
    virtual void ioCycle(const AudioTimeStamp& timeStamp, uint32_t numFrames, float* const* channels,
                         uint32_t channelCount, OSStatus blockStatus) noexcept = 0;
    // The device's own period (AudioDevice::getPeriodFrames) changed while the
    // stream is open: a JACK server's buffer size was changed. Blocks keep
    // their size; only their grouping into bursts changes, from the next
    // cycle on. Called on a thread of the backend's, never during ioCycle;
    // the same rules as ioCycle apply.
    virtual void devicePeriodChanged(uint32_t periodFrames) noexcept { (void)periodFrames; }
};

// What a unit asks of a device when it opens a stream.
struct AudioStreamRequest {
    AudioScope direction = AudioScope::Output;   // Input = capture, Output = playback
    uint32_t channelCount = 0;                   // the device's channels in that direction
    uint32_t blockFrames = 0;                    // frames per ioCycle
    double sampleRate = 0;
    AudioStreamClient* client = nullptr;         // outlives the stream
};

// An open stream of one device in one direction.
class AudioDeviceStream {
public:
    // Stops the stream if running and releases the device side.
    virtual ~AudioDeviceStream() = default;
    virtual OSStatus start() = 0;
    // Returns when the client is no longer being called.
    virtual OSStatus stop() = 0;
};

class AudioDevice;

// Told (real-time safe) when a device is lost. Implemented by AudioHardware.
class AudioDeviceLossSink {
public:
    virtual ~AudioDeviceLossSink() = default;
    virtual void deviceLost() noexcept = 0;
};

class AudioDevice {
public:
    explicit AudioDevice(std::string uid) : deviceUID(std::move(uid)) {}
    virtual ~AudioDevice() = default;
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // The persistent UID, prefixed by the backend ("virtual:", "jack:", "hw:").
    const std::string& uid() const { return deviceUID; }

    virtual OSStatus getName(std::string& name) = 0;
    virtual OSStatus getManufacturer(std::string& manufacturer) = 0;
    // Channel count of each of the device's streams in `direction`; empty
    // when the device has nothing in that direction.
    virtual OSStatus getStreamChannels(AudioScope direction, std::vector<uint32_t>& channels) = 0;
    virtual OSStatus getNominalSampleRate(double& rate) = 0;
    virtual OSStatus setNominalSampleRate(double rate) = 0;
    virtual OSStatus getAvailableNominalSampleRates(std::vector<AudioValueRange>& ranges) = 0;
    // Exclusive ("hog") mode: the process id that holds the device, -1 when
    // free. Devices that cannot be held exclusively answer UnknownProperty.
    virtual OSStatus getHogModeOwner(pid_t& owner)
    {
        (void)owner;
        return AudioStatus::UnknownProperty;
    }
    virtual OSStatus setHogModeOwner(pid_t owner)
    {
        (void)owner;
        return AudioStatus::UnknownProperty;
    }
    // The I/O block size in frames that streams are opened with.
    virtual OSStatus getBufferFrameSize(uint32_t& frames) = 0;
    virtual OSStatus setBufferFrameSize(uint32_t frames) = 0;
    // The frames the device itself moves at once: a JACK server's period, an
    // ALSA stream's hardware period. Where it exceeds a stream's block, the
    // re-blocking calls the client for ceil(period / block) blocks in a burst
    // (fewer in some periods), so a playback client consumes up to that many
    // blocks at one instant. The default, for devices that call their streams
    // once per block, is the buffer frame size.
    virtual OSStatus getPeriodFrames(uint32_t& frames) { return getBufferFrameSize(frames); }
    // Cycles the device's streams missed so far: overruns and underruns, or
    // the cycles a JACK server reported late (each stream counts its own).
    // Every one is also written to the system log, at most one line per
    // stream direction per 10 s, with the count of those held back.
    virtual uint64_t xrunCount() const { return 0; }
    virtual OSStatus openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream) = 0;

    // False once the device vanished, its server shut down or its I/O failed
    // for good. A lost device never comes back; its backend lists a new
    // device object under the same UID when it returns.
    bool isAlive() const noexcept { return alive.load(std::memory_order_acquire); }

    // Set by AudioHardware; told when this device is lost. When it returns,
    // the sink it replaced is not being called and will not be called again,
    // so that sink may be destroyed. Never call on a real-time thread (it may
    // wait for a loss being reported on one).
    void setLossSink(AudioDeviceLossSink* sink) noexcept
    {
        // Sequentially consistent on both sides: either a report in progress
        // has already counted itself here, or it will read the new sink.
        lossSink.store(sink);
        while (reportsInProgress.load() != 0) std::this_thread::yield();
    }

protected:
    // Marks the device lost and wakes the device-is-alive listeners. Real-time
    // safe (no lock, no wait); only the first call has an effect.
    void reportLost() noexcept
    {
        if (!alive.exchange(false, std::memory_order_acq_rel)) return;
        reportsInProgress.fetch_add(1);
        if (AudioDeviceLossSink* sink = lossSink.load()) sink->deviceLost();
        reportsInProgress.fetch_sub(1);
    }

private:
    const std::string deviceUID;
    std::atomic<bool> alive{true};
    std::atomic<AudioDeviceLossSink*> lossSink{nullptr};
    // reportLost calls between reading the sink and returning from it.
    std::atomic<int> reportsInProgress{0};
};

// A source of devices.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Short name: "virtual", "jack", "alsa".
    virtual std::string name() const = 0;
    // The devices present now, in the backend's order. May briefly open the
    // devices or connect to servers; never call on a real-time thread.
    virtual std::vector<std::shared_ptr<AudioDevice>> devices() = 0;
    // The live device with this UID, or nullptr.
    virtual std::shared_ptr<AudioDevice> deviceForUID(const std::string& uid)
    {
        for (auto& device : devices())
            if (device->uid() == uid) return device;
        return nullptr;
    }
};

} // namespace sorvel::platform
