#include "support/SyncedSourceHarness.h"

#include "support/AudioPackets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace sorvel::test {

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

double SyncedSourceHarness::nextPacketTime() const
{
    const double senderRate = options.sampleRate * (1.0 + options.senderPpm * 1e-6);
    const double sent = startTime + static_cast<double>(packetIndex) * options.frame / senderRate;
    return std::max(sent + packetDelay, lastArrival);
}

double SyncedSourceHarness::nextCallbackTime() const
{
    // The first callback comes after the first packet has been received.
    return startTime + static_cast<double>(callbackIndex) * options.block / options.sampleRate + 1e-4;
}

void SyncedSourceHarness::deliverPackets()
{
    const uint64_t first = packetIndex * static_cast<uint64_t>(options.frame);
    std::vector<float> samples(static_cast<size_t>(options.frame));
    for (int i = 0; i < options.frame; ++i)
        samples[static_cast<size_t>(i)] = signalAt(first + static_cast<uint64_t>(i));
    const auto payload = rawPayload24(samples.data(), options.frame);
    for (int c = 0; c < options.channels; ++c) {
        AudioPacketFields fields;
        fields.sequenceNumber = static_cast<uint16_t>(packetIndex + 1);
        fields.timeStamp = static_cast<uint32_t>(first) + static_cast<uint32_t>(options.stampOffsets[static_cast<size_t>(c)]);
        fields.channel = static_cast<uint8_t>(c);
        const auto packet = makeAudioPacket(fields, payload);
        channel(c).processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
    }
    ++packetIndex;
}

SyncedSourceHarness::Callback SyncedSourceHarness::playbackCallback()
{
    Callback record;
    record.time = static_cast<double>(callbackIndex) * options.block / options.sampleRate;
    for (int c = 0; c < options.channels; ++c) {
        record.played.push_back(channel(c).hasResampledAudioForPlayback());
        record.stamps.push_back(channel(c).mergeTimeStamp);
    }
    for (auto& buffer : outputs)
        std::fill(buffer.begin(), buffer.end(), 0.0f);
    sourceObject->getAudio_withFrames_withAtomicClock(outputPointers, static_cast<uint32_t>(options.block), false);
    waitForJobs();
    for (int c = 0; c < options.channels; ++c) {
        record.ratios.push_back(channel(c).getLastResamplerRatio());
        record.fills.push_back(channel(c).getAudioLengthInBuffer());
    }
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
            std::this_thread::yield();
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
            const Callback record = playbackCallback();
            if (observe)
                observe(record);
        }
    }
}

} // namespace sorvel::test
