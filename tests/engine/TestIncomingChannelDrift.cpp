// sorvel-test-labels: slow
//
// Clock drift between a sender and the playback device, in simulated time:
// a sender whose clock runs 100 ppm fast or slow delivers raw 24-bit packets
// of a 300 Hz tone (a waveform period the drift correction can remove or
// repeat, at 48 and at 44.1 kHz) to one channel of a normal (not
// synchronised) source, and the playback side pulls blocks at its nominal
// rate through the source's mix. Events are taken in time order on a fake
// clock; packets arrive up to half a millisecond late (seeded).
//
// The fill the channel measures moves in whole playback blocks: while packets
// and blocks keep the same phase it stays put, and it steps by one block when
// the drift has slid the packets past a block boundary (every 100 s for 10 ms
// packets and blocks at 100 ppm). So a run covers 200 s, two such steps.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "support/AudioPackets.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using test::AudioPacketFields;
using test::FakeClock;
using test::LogCapture;

struct Link {
    int frame = 480;             // samples per packet, at the stream's rate
    int streamRate = 48000;
    int playbackRate = 48000;
    int block = 480;             // frames per playback callback
    int latencyCode = 40;
    double senderPpm = 0.0;      // how much faster the sender's clock runs
    double callbackPhase = 0.0;  // first callback, seconds after the first packet
    double arrivalJitterSeconds = 0.0005;
    unsigned seed = 1;
};

// What a run saw once the channel had started playing.
struct DriftRun {
    uint64_t corrections = 0;
    uint64_t correctionsAgainstDrift = 0;   // removals for a slow sender, repeats for a fast one
    int64_t lowestFill = INT64_MAX;        // after each callback
    int64_t highestFill = 0;
    float widestStep = 0.0f;               // between consecutive played samples
    size_t underruns = 0;                  // "Emptied" and "empty buffer" lines
    size_t overflows = 0;                  // "Adjusting latency" lines
};

class SkewedLink {
public:
    static constexpr double kToneHz = 300.0;
    static constexpr double kToneAmplitude = 0.5;

    explicit SkewedLink(const Link& link) : link(link), jitter(link.seed)
    {
        start = clock.now();
        source = std::make_shared<IncomingSource>(clock);
        source->setMatrixValueAtRow_col_value(0, 0, 32);
        channel = std::make_shared<IncomingChannel>(link.latencyCode, 0, link.playbackRate, false, clock);
        source->addChannel(channel);
        output.resize(static_cast<size_t>(link.block));
    }

    DriftRun runFor(double seconds)
    {
        DriftRun run;
        bool playing = false;
        float lastPlayed = 0.0f;
        const double end = start + seconds;
        for (;;) {
            const double packetTime = nextPacketTime();
            const double callbackTime = start + link.callbackPhase
                + static_cast<double>(callbacks) * link.block / link.playbackRate;
            if (std::min(packetTime, callbackTime) >= end)
                break;
            if (packetTime <= callbackTime) {
                clock.set(packetTime);
                lastArrival = packetTime;
                const uint64_t before = channel->getCounters().driftCorrections.load();
                deliver();
                if (channel->getCounters().driftCorrections.load() != before
                    && (link.senderPpm > 0) != (channel->adjustingFlag.load() == 2))
                    ++run.correctionsAgainstDrift;
                delay = std::uniform_real_distribution<double>(0.0, link.arrivalJitterSeconds)(jitter);
                continue;
            }
            clock.set(callbackTime);
            ++callbacks;
            std::fill(output.begin(), output.end(), 0.0f);
            float* outputs[] = { output.data() };
            source->getAudio_withFrames_withAtomicClock(outputs, static_cast<uint32_t>(link.block), false);
            if (!playing) {
                playing = !channel->isPreBufferActive();
                lastPlayed = output.back();
                if (playing)
                    log.take();
                continue;
            }
            for (const float sample : output) {
                // The rate converter's filter settles during the first second.
                if (callbackTime - start > 1.0)
                    run.widestStep = std::max(run.widestStep, std::abs(sample - lastPlayed));
                lastPlayed = sample;
            }
            const int64_t fill = channel->getAudioLengthInBuffer();
            run.lowestFill = std::min(run.lowestFill, fill);
            run.highestFill = std::max(run.highestFill, fill);
        }
        run.corrections = channel->getCounters().driftCorrections.load();
        for (const std::string& line : log.take()) {
            if (line.find("Emptied") != std::string::npos || line.find("empty buffer") != std::string::npos)
                ++run.underruns;
            if (line.find("Adjusting latency") != std::string::npos)
                ++run.overflows;
        }
        return run;
    }

    IncomingChannel& incoming() { return *channel; }

private:
    Link link;
    FakeClock clock;
    LogCapture log;
    std::mt19937 jitter;
    std::shared_ptr<IncomingSource> source;
    std::shared_ptr<IncomingChannel> channel;
    std::vector<float> output;
    double start = 0.0;
    uint64_t packets = 0;
    uint64_t callbacks = 0;
    double delay = 0.0;
    double lastArrival = 0.0;

    double nextPacketTime() const
    {
        const double senderRate = link.streamRate * (1.0 + link.senderPpm * 1e-6);
        return std::max(start + static_cast<double>(packets) * link.frame / senderRate + delay, lastArrival);
    }

    void deliver()
    {
        const uint64_t first = packets * static_cast<uint64_t>(link.frame);
        std::vector<float> samples(static_cast<size_t>(link.frame));
        for (int i = 0; i < link.frame; ++i) {
            const double cycles = static_cast<double>(first + static_cast<uint64_t>(i)) * kToneHz / link.streamRate;
            samples[static_cast<size_t>(i)] = static_cast<float>(
                kToneAmplitude * std::sin(2.0 * std::numbers::pi * (cycles - std::floor(cycles))));
        }
        AudioPacketFields fields;
        fields.sequenceNumber = static_cast<uint16_t>(packets + 1);
        fields.timeStamp = static_cast<uint32_t>(first);
        fields.rate48000 = link.streamRate == 48000;
        const auto packet = test::makeAudioPacket(fields, test::rawPayload24(samples.data(), link.frame));
        channel->processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
        ++packets;
    }
};

TEST(IncomingChannelDrift, HundredPpmEitherWayIsCorrectedWithoutUnderrunOrOverflow)
{
    // The device's block is the smallest frame size in use (120 frames when
    // a peer sends 2.5 ms frames), as the engine sets it. The buffer is 40 ms
    // (marks 1920 and 3840). Smaller buffers with 2.5 ms frames are left out:
    // with a lower mark of 240 the ring holds one block beside the one being
    // read, a single block of drift already empties it, and there is no room
    // to gather short blocks into a whole period.
    struct Row {
        const char* what;
        Link link;
    };
    const Row rows[] = {
        { "2.5 ms frames", { .frame = 120, .block = 120 } },
        { "5 ms frames", { .frame = 240, .block = 240 } },
        { "10 ms frames", { .frame = 480, .block = 480 } },
        { "20 ms frames", { .frame = 960, .block = 480 } },
        { "2.5 ms frames at 44.1 kHz playback", { .frame = 120, .playbackRate = 44100, .block = 120 } },
        { "10 ms frames at 44.1 kHz playback", { .frame = 480, .playbackRate = 44100, .block = 480 } },
        { "10 ms frames of a 44.1 kHz stream", { .frame = 480, .streamRate = 44100, .block = 480 } },
    };
    constexpr double kSeconds = 200.0;
    for (const Row& row : rows) {
        for (const double ppm : { 100.0, -100.0 }) {
            for (const double phase : { 0.001, 0.006 }) {
                Link link = row.link;
                link.senderPpm = ppm;
                link.callbackPhase = phase;
                SCOPED_TRACE(std::string(row.what) + ", sender " + std::to_string(ppm) + " ppm, phase "
                             + std::to_string(phase));
                SkewedLink skewed(link);
                const DriftRun run = skewed.runFor(kSeconds);
                const IncomingChannel& channel = skewed.incoming();
                const int64_t offset = channel.runningAverage.load() - channel.skewReference.load();
                std::printf("%-36s %+4.0f ppm, phase %.3f s: %llu corrections, fill %lld..%lld (marks %lld, %lld), "
                            "average %+lld from the reference, %zu underruns, %zu overflows\n",
                            row.what, ppm, phase, static_cast<unsigned long long>(run.corrections),
                            static_cast<long long>(run.lowestFill), static_cast<long long>(run.highestFill),
                            static_cast<long long>(channel.getLowerLatency()),
                            static_cast<long long>(channel.getUpperLatency()), static_cast<long long>(offset),
                            run.underruns, run.overflows);

                // The drift alone would move the fill by about 960 samples
                // (880 at 44.1 kHz) in 200 s.
                EXPECT_GE(run.corrections, 2u);
                EXPECT_EQ(run.correctionsAgainstDrift, 0u);
                EXPECT_LE(std::abs(offset), 192 + std::max(link.block, link.frame));
                EXPECT_EQ(run.underruns, 0u);
                EXPECT_EQ(run.overflows, 0u);
                EXPECT_GT(run.lowestFill, 0);
                EXPECT_LT(run.highestFill, channel.getUpperLatency());
                // Periods are removed and repeated at matching crossings, and
                // nothing ran dry: no step beyond the tone's own.
                const double toneStep = 2.0 * std::numbers::pi * SkewedLink::kToneAmplitude * SkewedLink::kToneHz
                    / link.playbackRate;
                EXPECT_LE(run.widestStep, 1.1 * toneStep);
            }
        }
    }
}

} // namespace
} // namespace sorvel
