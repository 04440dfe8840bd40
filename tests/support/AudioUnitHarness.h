#pragma once

// Runs one I/O unit on a device the way the engine configures it, and records
// what its callbacks see: how many there were, their frame counts, the
// captured samples (capture) and the thread they ran on. A playback harness
// plays a known pattern, playbackPattern(frame, channel), so recordings can be
// checked sample by sample.

#include "platform/AudioHardware.h"
#include "platform/AudioIOUnit.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel::test {

class AudioUnitHarness {
public:
    // `direction`: Input for capture, Output for playback. Captured frames
    // are kept up to `captureCapacityFrames` per channel.
    AudioUnitHarness(platform::AudioHardware& hardware, platform::AudioScope direction,
                     size_t captureCapacityFrames = 1 << 16);
    ~AudioUnitHarness();

    // Enables the direction, sets the device, a float client format with the
    // device's channels, the frame sizes and the callback, and initialises.
    // Returns the first failing status.
    platform::OSStatus open(platform::AudioObjectID device, uint32_t frames);
    platform::OSStatus start() { return unit->start(); }
    platform::OSStatus stop() { return unit->stop(); }
    platform::AudioIOUnit& ioUnit() { return *unit; }

    uint64_t callbacks() const { return callbackCount.load(); }
    uint64_t frames() const { return frameCount.load(); }
    // Callbacks whose frame count was not the one opened with.
    uint64_t wrongSizes() const { return wrongSizeCount.load(); }
    uint64_t renderFailures() const { return renderFailureCount.load(); }
    platform::OSStatus lastRenderStatus() const { return lastRenderError.load(); }
    bool callbackThreadIsRealtime() const { return realtimeThread.load(); }
    // The first callback's real-time priority (0: not real-time).
    int callbackPriority() const { return callbackPriorityValue.load(); }
    // The device period changes the unit was told of, and the last one.
    uint64_t periodChanges() const { return periodChangeCount.load(); }
    uint32_t lastPeriodChange() const { return lastDevicePeriod.load(); }
    std::thread::id callbackThread() const { return callbackThreadId.load(); }

    // Polls until `count` callbacks have run or `timeoutSeconds` passed.
    bool waitForCallbacks(uint64_t count, double timeoutSeconds = 10.0) const;

    // Capture: the samples captured on `channel` so far.
    std::vector<float> captured(uint32_t channel) const;
    uint32_t channelCount() const { return channels; }

    // What a playback harness plays at frame n (from its first callback) on channel c.
    static float playbackPattern(uint64_t frame, uint32_t channel);

private:
    static platform::OSStatus inputCallback(void* refCon, platform::AudioUnitRenderActionFlags* flags,
                                            const platform::AudioTimeStamp* timeStamp, uint32_t bus,
                                            uint32_t frames, platform::AudioBufferList* data);
    static platform::OSStatus renderCallback(void* refCon, platform::AudioUnitRenderActionFlags* flags,
                                             const platform::AudioTimeStamp* timeStamp, uint32_t bus,
                                             uint32_t frames, platform::AudioBufferList* data);
    void noteCallback(uint32_t frames);

    platform::AudioHardware& hardware;
    const platform::AudioScope direction;
    const size_t capacity;
    std::unique_ptr<platform::AudioIOUnit> unit;
    uint32_t channels = 0;
    uint32_t expectedFrames = 0;
    std::vector<std::vector<float>> blockStorage;
    std::vector<platform::AudioBuffer> blockBuffers;
    platform::AudioBufferList blockList;
    std::vector<std::vector<float>> capturedStorage;
    std::atomic<size_t> capturedFrames{0};
    std::atomic<uint64_t> callbackCount{0};
    std::atomic<uint64_t> frameCount{0};
    std::atomic<uint64_t> wrongSizeCount{0};
    std::atomic<uint64_t> renderFailureCount{0};
    std::atomic<platform::OSStatus> lastRenderError{0};
    std::atomic<bool> realtimeThread{false};
    std::atomic<int> callbackPriorityValue{0};
    std::atomic<uint64_t> periodChangeCount{0};
    std::atomic<uint32_t> lastDevicePeriod{0};
    std::atomic<std::thread::id> callbackThreadId{};
};

// Checks an audio worker's real-time priority against a device callback's
// (0: not real-time): below it, and not real-time at all beside a callback
// at 1 or one that is not real-time.
void expectWorkerBelowCallback(int worker, int callback);

} // namespace sorvel::test
