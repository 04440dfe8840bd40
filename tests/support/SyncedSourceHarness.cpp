#include "support/SyncedSourceHarness.h"

#include "support/AudioPackets.h"

#include "platform/AudioDevice.h"
#include "platform/FrameReblocker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace sorvel::test {

// The device side of a re-blocked playback: the period's buffers and the
// client the FrameReblocker calls, which runs the mix as the engine's
// playback callback does (zeroed block, then every source) and never waits.
struct SyncedSourceHarness::ReblockedDevice final : platform::AudioStreamClient {
    ReblockedDevice(SyncedSourceHarness& harness, int channels, int block, int period)
        : harness(harness)
        , reblocker(static_cast<uint32_t>(channels), static_cast<uint32_t>(block), static_cast<uint32_t>(period))
        , period(period)
        , periodBuffers(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(period)))
    {
        for (auto& buffer : periodBuffers)
            periodPointers.push_back(buffer.data());
    }

    void ioCycle(const platform::AudioTimeStamp&, uint32_t numFrames, float* const* channels, uint32_t channelCount,
                 platform::OSStatus) noexcept override
    {
        for (uint32_t c = 0; c < channelCount; ++c)
            std::fill_n(channels[c], numFrames, 0.0f);
        harness.sourceObject->getAudio_withFrames_withAtomicClock(std::span<float* const>(channels, channelCount),
                                                                 numFrames, false, static_cast<uint32_t>(period));
    }

    SyncedSourceHarness& harness;
    platform::FrameReblocker reblocker;
    const int period;
    std::vector<std::vector<float>> periodBuffers;
    std::vector<float*> periodPointers;
};

SyncedSourceHarness::SyncedSourceHarness(Options chosen)
    : options(std::move(chosen))
    , jitter(options.jitterSeed)
{
    options.stampOffsets.resize(static_cast<size_t>(options.channels), 0);
    startTime = fakeClock.now();
    sourceObject = std::make_shared<IncomingSource>(fakeClock);
    sourceObject->setSyncEnabled(true);
    for (int i = 0; i < options.channels; ++i) {
        sourceObject->setMatrixValueAtRow_col_value(i, i, 32);
        auto channel = std::make_shared<IncomingChannel>(options.latencyCode, i, options.sampleRate, true, fakeClock);
        sourceObject->addChannel(channel);
        channelObjects.push_back(std::move(channel));
        outputs.emplace_back(static_cast<size_t>(options.block), 0.0f);
    }
    for (auto& buffer : outputs)
        outputPointers.push_back(buffer.data());
    if (options.devicePeriod > 0)
        device = std::make_unique<ReblockedDevice>(*this, options.channels, options.block, options.devicePeriod);
}

SyncedSourceHarness::~SyncedSourceHarness()
{
    waitForJobs();
}

float SyncedSourceHarness::signalAt(uint64_t position)
{
    const double cycles = static_cast<double>(position) * kSignalFrequency / 48000.0;
    return static_cast<float>(kSignalAmplitude * std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles))));
}

float SyncedSourceHarness::rampAt(uint64_t position)
{
    const auto period = static_cast<uint64_t>(kRampPeriod);
    return static_cast<float>(static_cast<double>(position % period) / kRampPeriod - 0.5);
}

double SyncedSourceHarness::nextPacketTime() const
{
    const double senderRate = options.sampleRate * (1.0 + options.senderPpm * 1e-6);
    const double sent = startTime + static_cast<double>(packetIndex) * options.frame / senderRate;
    return std::max(sent + packetDelay, lastArrival);
}

double SyncedSourceHarness::nextCallbackTime() const
{
    // The first callback comes after the first packet has been received.
    const int frames = device ? options.devicePeriod : options.block;
    return startTime + static_cast<double>(callbackIndex) * frames / options.sampleRate + 1e-4;
}

void SyncedSourceHarness::deliverPackets()
{
    const uint64_t first = packetIndex * static_cast<uint64_t>(options.frame);
    std::vector<float> samples(static_cast<size_t>(options.frame));
    for (int i = 0; i < options.frame; ++i)
        samples[static_cast<size_t>(i)] = options.signal == Signal::Ramp
            ? rampAt(first + static_cast<uint64_t>(i))
            : signalAt(first + static_cast<uint64_t>(i));
    const auto payload = rawPayload24(samples.data(), options.frame);
    for (int c = 0; c < options.channels; ++c) {
        AudioPacketFields fields;
        fields.sequenceNumber = static_cast<uint16_t>(packetIndex + 1);
        fields.timeStamp = static_cast<uint32_t>(first) + static_cast<uint32_t>(options.stampOffsets[static_cast<size_t>(c)]);
        fields.channel = static_cast<uint8_t>(c);
        fields.rate48000 = options.sampleRate == 48000;
        const auto packet = makeAudioPacket(fields, payload);
        channel(c).processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
    }
    ++packetIndex;
}

SyncedSourceHarness::Callback SyncedSourceHarness::playbackCallback()
{
    Callback record;
    record.time = static_cast<double>(callbackIndex) * options.block / options.sampleRate;
    for (int c = 0; c < options.channels; ++c)
        record.played.push_back(channel(c).hasResampledAudioForPlayback());
    for (auto& buffer : outputs)
        std::fill(buffer.begin(), buffer.end(), 0.0f);
    sourceObject->getAudio_withFrames_withAtomicClock(outputPointers, static_cast<uint32_t>(options.block), false);
    // The mix measured the stamp of the block it played.
    for (int c = 0; c < options.channels; ++c)
        record.stamps.push_back(channel(c).mergeTimeStamp);
    waitForJobs();
    for (int c = 0; c < options.channels; ++c) {
        record.ratios.push_back(channel(c).getLastResamplerRatio());
        record.fills.push_back(channel(c).getAudioLengthInBuffer());
    }
    ++callbackIndex;
    return record;
}

SyncedSourceHarness::Callback SyncedSourceHarness::devicePeriodNow()
{
    Callback record;
    record.time = static_cast<double>(callbackIndex) * options.devicePeriod / options.sampleRate;
    device->reblocker.pullPlayback(device->periodPointers.data(), static_cast<uint32_t>(options.devicePeriod),
                                   *device);
    for (const auto& buffer : device->periodBuffers)
        record.device.emplace_back(buffer.data(), buffer.size());
    // The period passes.
    waitForJobs();
    ++callbackIndex;
    return record;
}

void SyncedSourceHarness::waitForJobs()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& channel : channelObjects) {
        while (channel->resamplingJobsOutstanding()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "resampling job of channel " << channel->inputChannel << " did not finish";
                return;
            }
            // Sleeping, not spinning: a spinning test thread would take the
            // core the queues need on a loaded machine.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

void SyncedSourceHarness::runFor(double seconds, const std::function<void(const Callback&)>& observe)
{
    const double end = nextCallbackTime() + seconds;
    for (;;) {
        const double packetTime = nextPacketTime();
        const double callbackTime = nextCallbackTime();
        if (std::min(packetTime, callbackTime) >= end)
            return;
        if (packetTime <= callbackTime) {
            fakeClock.set(packetTime);
            lastArrival = packetTime;
            deliverPackets();
            packetDelay = std::uniform_real_distribution<double>(0.0, options.arrivalJitterSeconds)(jitter);
        } else {
            fakeClock.set(callbackTime);
            const Callback record = device ? devicePeriodNow() : playbackCallback();
            if (observe)
                observe(record);
        }
    }
}

} // namespace sorvel::test
