/*
 * Opens one I/O unit for capture or playback and records what its callbacks observe. The unit
 * calls the static callbacks with the harness as refCon; capture pulls a block through render and
 * appends it to preallocated storage, while playback writes a pattern computed from the running
 * frame count. Both end in noteCallback, which updates the atomics that the test thread polls.
 * open must come before start, stop or ioUnit, because it creates the unit.
 */
#include "support/AudioUnitHarness.h"

#include "platform/Dispatch.h"
#include "platform/RealtimeThread.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sorvel::test {

using namespace platform;

AudioUnitHarness::AudioUnitHarness(AudioHardware& owner, AudioScope side, size_t captureCapacityFrames)
    : hardware(owner), direction(side), capacity(captureCapacityFrames)
{
}

AudioUnitHarness::~AudioUnitHarness()
{
    // The unit holds raw pointers to this harness, so it is stopped and uninitialised before the
    // buffers go away. It is null if open was not called or could not create it.
    if (unit) {
        unit->stop();
        unit->uninitialize();
    }
}

OSStatus AudioUnitHarness::open(AudioObjectID device, uint32_t frames)
{
    if (OSStatus status = hardware.newIOUnit(unit)) return status;
    const bool capture = direction == AudioScope::Input;
    // Input is switched on element 1 and output on element 0. Exactly one of them is enabled,
    // according to the direction.
    if (OSStatus status = unit->setEnableIO(AudioScope::Input, 1, capture)) return status;
    if (OSStatus status = unit->setEnableIO(AudioScope::Output, 0, !capture)) return status;
    if (OSStatus status = unit->setCurrentDevice(device)) return status;
    AudioStreamBasicDescription deviceFormat;
    AudioStreamBasicDescription clientFormat;
    // The device's side of a capture element is its input scope, and the client reads from its
    // output scope. For playback the two are swapped.
    const AudioScope deviceScope = capture ? AudioScope::Input : AudioScope::Output;
    const AudioScope clientScope = capture ? AudioScope::Output : AudioScope::Input;
    const uint32_t element = capture ? 1 : 0;
    if (OSStatus status = unit->getStreamFormat(deviceScope, element, deviceFormat)) return status;
    if (OSStatus status = unit->getStreamFormat(clientScope, element, clientFormat)) return status;
    // Only the channel count and sample rate are taken from the device; the other client format
    // fields stay as the unit reported them.
    clientFormat.channelsPerFrame = deviceFormat.channelsPerFrame;
    clientFormat.sampleRate = deviceFormat.sampleRate;
    if (OSStatus status = unit->setStreamFormat(clientScope, element, clientFormat)) return status;
    if (OSStatus status = unit->setMaximumFramesPerSlice(frames)) return status;
    if (OSStatus status = unit->setBufferFrameSize(frames)) return status;
    channels = clientFormat.channelsPerFrame;
    expectedFrames = frames;
    blockStorage.assign(channels, std::vector<float>(frames));
    blockBuffers.clear();
    // One mono buffer per channel, pointing into blockStorage, which must therefore not be resized
    // while the unit can run. With 256 frames each buffer is 1024 bytes.
    for (auto& buffer : blockStorage)
        blockBuffers.push_back(AudioBuffer{1, static_cast<uint32_t>(frames * sizeof(float)), buffer.data()});
    blockList.numberBuffers = channels;
    blockList.buffers = blockBuffers.data();
    // Allocated at full capacity here so that the input callback only has to copy.
    capturedStorage.assign(channels, std::vector<float>(capacity));
    unit->setDevicePeriodListener(
        [](void* refCon, uint32_t period) {
            auto* self = static_cast<AudioUnitHarness*>(refCon);
            // The period is stored before the count goes up, so a reader that sees the new count
            // does not read an older period.
            self->lastDevicePeriod.store(period);
            self->periodChangeCount.fetch_add(1);
        },
        this);
    if (OSStatus status = capture ? unit->setInputCallback(&AudioUnitHarness::inputCallback, this)
                                  : unit->setRenderCallback(&AudioUnitHarness::renderCallback, this))
        return status;
    return unit->initialize();
}

void AudioUnitHarness::noteCallback(uint32_t frames)
{
    // Thread properties are taken in the first callback only, and stored before callbackCount
    // rises. Once waitForCallbacks(1) returns true, they are valid to read.
    if (callbackCount.load(std::memory_order_relaxed) == 0) {
        realtimeThread.store(currentThreadIsRealtime());
        callbackPriorityValue.store(currentThreadRealtimePriority());
        callbackThreadId.store(std::this_thread::get_id());
    }
    if (frames != expectedFrames) wrongSizeCount.fetch_add(1);
    frameCount.fetch_add(frames);
    callbackCount.fetch_add(1);
}

OSStatus AudioUnitHarness::inputCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                         const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                         AudioBufferList*)
{
    auto* self = static_cast<AudioUnitHarness*>(refCon);
    // A block larger than opened would not fit blockStorage, so it is refused and counted as a
    // render failure without calling render.
    const OSStatus status = frames <= self->expectedFrames
        ? self->unit->render(flags, timeStamp, bus, frames, &self->blockList)
        : AudioStatus::TooManyFramesToProcess;
    if (status != AudioStatus::NoError) {
        self->renderFailureCount.fetch_add(1);
        self->lastRenderError.store(status);
    } else {
        const size_t filled = self->capturedFrames.load(std::memory_order_relaxed);
        // Clips to the space left: with capacity 65536 and 65400 frames stored, a 256-frame block
        // contributes 136, and later blocks contribute 0.
        const size_t take = std::min<size_t>(frames, self->capacity - filled);
        for (uint32_t c = 0; c < self->channels; ++c)
            std::copy_n(self->blockStorage[c].data(), take, self->capturedStorage[c].data() + filled);
        // The release store publishes the samples copied above; captured() pairs it with an
        // acquire load and reads only up to this count.
        self->capturedFrames.store(filled + take, std::memory_order_release);
    }
    // Failed renders are noted too, so callbacks() and frames() include blocks that added no
    // captured samples.
    self->noteCallback(frames);
    return status;
}

OSStatus AudioUnitHarness::renderCallback(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                          uint32_t, uint32_t frames, AudioBufferList* data)
{
    auto* self = static_cast<AudioUnitHarness*>(refCon);
    // frameCount still excludes this block, as noteCallback adds it at the end. The pattern thus
    // continues without a gap from one callback to the next.
    const uint64_t start = self->frameCount.load(std::memory_order_relaxed);
    for (uint32_t c = 0; c < data->numberBuffers; ++c) {
        auto* out = static_cast<float*>(data->buffers[c].data);
        for (uint32_t i = 0; i < frames; ++i) out[i] = playbackPattern(start + i, c);
    }
    self->noteCallback(frames);
    return AudioStatus::NoError;
}

// Values run from 0 to 8190/8192, so they stay below full scale. Frame 5000 on channel 1 gives
// 10000 % 8191 = 1809, hence 1809/8192.
float AudioUnitHarness::playbackPattern(uint64_t frame, uint32_t channel)
{
    // Distinct per frame within 8191 frames and per channel; exact in float.
    return static_cast<float>((frame * (channel + 1)) % 8191) / 8192.0f;
}

bool AudioUnitHarness::waitForCallbacks(uint64_t count, double timeoutSeconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (callbackCount.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<float> AudioUnitHarness::captured(uint32_t channel) const
{
    const size_t frames = capturedFrames.load(std::memory_order_acquire);
    if (channel >= capturedStorage.size()) return {};
    return {capturedStorage[channel].begin(), capturedStorage[channel].begin() + static_cast<std::ptrdiff_t>(frames)};
}

void expectWorkerBelowCallback(int worker, int callback)
{
    // Priority 1 is the lowest real-time priority, leaving no real-time level beneath it. Beside a
    // callback at 2 the worker must be at 1; beside 1 or 0 it must be at 0.
    if (callback > 1) {
        EXPECT_GT(worker, 0) << "beside a callback at " << callback;
        EXPECT_LT(worker, callback);
    } else {
        EXPECT_EQ(worker, 0) << "beside a callback at " << callback;
    }
}

} // namespace sorvel::test
