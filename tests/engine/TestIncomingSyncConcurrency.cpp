// sorvel-test-labels: tsan
//
// A synchronised source with real threads, as in the engine: packets reach
// the channels' decoding queues from a network thread, a playback thread runs
// the synchronised mix (which hands blocks to and from the resampling jobs),
// and a control thread, under the same incoming lock as the other two,
// switches sync off and on, flushes the rings, replaces a channel and stalls
// a resampling job now and then. Built with ThreadSanitizer this checks the
// hand-off between job and callback, the reader hand-over when sync goes off
// and the end of a channel whose job may be running.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "platform/SystemLog.h"
#include "support/AudioPackets.h"
#include "support/SyncedSourceHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

constexpr int kChannels = 2;
constexpr int kFrame = 120;
constexpr int kBlock = 120;
constexpr int kLatencyCode = 10;
constexpr uint64_t kCallbacks = 4002;
constexpr int kBlocksPerPeriod = 3;

TEST(IncomingSyncConcurrency, JobsCallbacksPacketsAndControlShareChannelsSafely)
{
    platform::setLogToStandardError(false);
    std::mutex incomingLock;
    auto source = std::make_shared<IncomingSource>();
    source->setSyncEnabled(true);
    for (int i = 0; i < kChannels; ++i) {
        source->setMatrixValueAtRow_col_value(i, i, i == 0 ? 32 : 16);
        source->addChannel(std::make_shared<IncomingChannel>(kLatencyCode, i, 48000, true));
    }

    // Frames and blocks are the same length: the two threads keep pace by count.
    static_assert(kFrame == kBlock);
    std::atomic<uint64_t> callbacks { 0 };
    std::atomic<uint64_t> packetsSent { 0 };
    std::atomic<bool> finished { false };

    // Network thread: one packet per channel per frame, kept a little ahead of
    // the playback side, handed on under the incoming lock as the receive
    // dispatcher does.
    std::thread network([&] {
        std::vector<float> samples(kFrame);
        for (uint64_t packet = 0; !finished.load(std::memory_order_acquire);) {
            if (packet > callbacks.load(std::memory_order_acquire) + 8) {
                std::this_thread::yield();
                continue;
            }
            const uint64_t first = packet * kFrame;
            for (int i = 0; i < kFrame; ++i)
                samples[static_cast<size_t>(i)] = test::SyncedSourceHarness::signalAt(first + static_cast<uint64_t>(i));
            test::AudioPacketFields fields;
            fields.sequenceNumber = static_cast<uint16_t>(packet + 1);
            fields.timeStamp = static_cast<uint32_t>(first);
            const auto payload = test::rawPayload24(samples.data(), kFrame);
            std::lock_guard lock(incomingLock);
            for (int c = 0; c < kChannels; ++c) {
                fields.channel = static_cast<uint8_t>(c);
                auto bytes = test::makeAudioPacket(fields, payload);
                const auto length = static_cast<int64_t>(bytes.size());
                if (IncomingChannel* channel = source->channelAt(c))
                    channel->processAudioPacketAsync_readLength_withMagic(std::move(bytes), length, false);
            }
            packetsSent.store(++packet, std::memory_order_release);
        }
    });

    // Playback thread: the mix, checked block by block.
    uint64_t blocksWithSound = 0;
    uint64_t badSamples = 0;
    std::thread playback([&] {
        std::vector<std::vector<float>> outputs(kChannels, std::vector<float>(kBlock));
        std::vector<float*> buffers;
        for (auto& output : outputs)
            buffers.push_back(output.data());
        auto nextCallback = std::chrono::steady_clock::now();
        while (callbacks.load() < kCallbacks) {
            if (callbacks.load() + 4 > packetsSent.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            // Clocked like a re-blocked device: a period of three blocks
            // every 1.5 ms, its three callbacks back to back, and not in
            // step with the jobs: nothing here may order a job before the
            // mix except the hand-off itself. A queue later than that costs
            // a block of silence.
            if (callbacks.load() % kBlocksPerPeriod == 0) {
                while (std::chrono::steady_clock::now() < nextCallback)
                    std::this_thread::yield();
                nextCallback += std::chrono::microseconds(500 * kBlocksPerPeriod);
            }
            {
                std::lock_guard lock(incomingLock);
                for (auto& output : outputs)
                    std::fill(output.begin(), output.end(), 0.0f);
                source->getAudio_withFrames_withAtomicClock(buffers, kBlock, false, kBlock * kBlocksPerPeriod);
            }
            for (const auto& output : outputs) {
                bool sound = false;
                for (const float x : output) {
                    // A 0.5 sine, plus the ringing that resampling adds where
                    // a restart joins unrelated samples.
                    if (!std::isfinite(x) || std::abs(x) > 1.0f)
                        ++badSamples;
                    sound = sound || x != 0.0f;
                }
                blocksWithSound += sound ? 1 : 0;
            }
            callbacks.fetch_add(1, std::memory_order_release);
        }
    });

    // Control thread: one disturbance every 250 callbacks, in turn.
    std::thread control([&] {
        for (uint64_t step = 1; step * 250 < kCallbacks; ++step) {
            while (callbacks.load() < step * 250 && !finished.load())
                std::this_thread::yield();
            std::lock_guard lock(incomingLock);
            switch (step % 5) {
            case 0: source->setSyncEnabled(false); break;
            case 1: source->setSyncEnabled(true); break;
            case 2: source->setNewLatencies(kLatencyCode); break;
            case 3:
                source->removeChannel(1);
                source->addChannel(std::make_shared<IncomingChannel>(kLatencyCode, 1, 48000, source->syncEnabled()));
                break;
            case 4: {
                // A job stalled for a few milliseconds.
                std::shared_ptr<IncomingChannel> channel = source->channels().front();
                channel->getDispatchQueueBackgroundResample().async([channel] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                });
                break;
            }
            }
        }
    });

    playback.join();
    finished.store(true, std::memory_order_release);
    control.join();
    network.join();
    {
        std::lock_guard lock(incomingLock);
        for (const auto& channel : source->channels()) {
            channel->getDispatchQueue().sync([] {});
            channel->getDispatchQueueBackgroundResample().sync([] {});
        }
    }
    platform::flushLog();
    platform::setLogToStandardError(true);

    EXPECT_EQ(badSamples, 0u);
    // Blocks of both channels carried sound despite the disturbances (late
    // jobs, under a sanitizer, cost some).
    std::printf("%lu of %lu blocks carried sound\n", static_cast<unsigned long>(blocksWithSound),
                static_cast<unsigned long>(kCallbacks * kChannels));
    EXPECT_GT(blocksWithSound, kCallbacks * kChannels / 8);
}

} // namespace
} // namespace sorvel
