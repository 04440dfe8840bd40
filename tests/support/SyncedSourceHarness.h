#pragma once

// Drives a synchronised IncomingSource in simulated time, the same way on
// every run: a sender whose clock runs `senderPpm` fast delivers one packet of
// `frame` samples to every channel (raw 24-bit PCM of a 997 Hz sine, stamped
// with the sender's sample counter plus the channel's stamp offset), and the
// playback side pulls blocks of `block` frames at its nominal rate. Events are
// taken in time order and the fake clock follows them. Packets may arrive up
// to `arrivalJitterSeconds` late (uniform, from a seeded generator; a packet
// never overtakes the one before it). Packets are handed
// straight to each channel on the calling thread (the ring's only writer).
//
// Two ways to drive playback:
//  - devicePeriod 0: one callback per block, each followed by a wait until
//    the resampling queues are idle, as if they always ran between two
//    callbacks.
//  - devicePeriod > 0: as the JACK layer drives it. Every device period pulls
//    its frames through a FrameReblocker, which calls the mix for blocks until
//    the period is covered: up to ceil(period / block) callbacks back to
//    back, with nothing in between, while the resampling queues run on their
//    own threads. Only once the period's calls are done does the harness let
//    the period pass (it waits until the queues are idle: a real period, at
//    least 1.3 ms, is ages for a job of a few microseconds).
//
// Stream channel i is routed to output i at full level.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "support/FakeClock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace sorvel::test {

class SyncedSourceHarness {
public:
    // Sine: a 997 Hz sine. Ramp: a sawtooth from -0.5 to 0.5 over
    // kRampPeriod samples (10 s at 48 kHz: the resampler rings for dozens of
    // samples where it wraps), so that a played sample tells which input
    // sample it came from (rampPosition), to a few hundredths of a sample.
    enum class Signal { Sine, Ramp };
    static constexpr double kRampPeriod = 480000.0;

    struct Options {
        int channels = 2;
        int latencyCode = 10;
        int frame = 120;           // samples per packet
        int block = 120;           // frames per playback callback
        double senderPpm = 0.0;    // how much faster the sender's clock runs
        std::vector<int32_t> stampOffsets {};   // per channel, added to its stamps
        int sampleRate = 48000;
        double arrivalJitterSeconds = 0.0;       // packets arrive up to this much late
        unsigned jitterSeed = 1;
        int devicePeriod = 0;      // frames per device period, 0: one callback per block (see above)
        Signal signal = Signal::Sine;
    };

    // What one playback callback saw, read at the playback side. With a
    // device period, once per period, with only `time` and `device` (the
    // period's output, one span per channel) filled in.
    struct Callback {
        std::vector<std::span<const float>> device;
        double time = 0.0;                 // seconds of playback time
        std::vector<bool> played;          // a block was ready for the channel
        std::vector<uint32_t> stamps;      // stamp of the first input sample of that block
        std::vector<double> ratios;        // ratio given to the channel's next job
        std::vector<int64_t> fills;        // ring fill after the callback
    };

    explicit SyncedSourceHarness(Options options);
    ~SyncedSourceHarness();
    SyncedSourceHarness(const SyncedSourceHarness&) = delete;
    SyncedSourceHarness& operator=(const SyncedSourceHarness&) = delete;

    // Runs the events of the next `seconds` of playback time, calling
    // `observe` after every playback callback.
    void runFor(double seconds, const std::function<void(const Callback&)>& observe = {});

    // One packet for every channel, now (the next one in the sender's order).
    void deliverPackets();
    // One playback callback now, on zeroed outputs; waits for its jobs.
    Callback playbackCallback();
    // Waits until no channel has a resampling job outstanding (fails the
    // test after 10 s).
    void waitForJobs();

    IncomingSource& source() { return *sourceObject; }
    IncomingChannel& channel(int index) { return *channelObjects[static_cast<size_t>(index)]; }
    FakeClock& clock() { return fakeClock; }
    const std::vector<float>& output(int index) const { return outputs[static_cast<size_t>(index)]; }
    uint64_t packetsSent() const { return packetIndex; }

    // The signal every channel carries, at sender sample position `position`.
    static float signalAt(uint64_t position);
    static float rampAt(uint64_t position);
    // Where within the ramp's period a sample of the ramp lies, in samples.
    static double rampPosition(float sample) { return (static_cast<double>(sample) + 0.5) * kRampPeriod; }
    static constexpr double kSignalFrequency = 997.0;
    static constexpr double kSignalAmplitude = 0.5;

private:
    Options options;
    FakeClock fakeClock;
    std::shared_ptr<IncomingSource> sourceObject;
    std::vector<std::shared_ptr<IncomingChannel>> channelObjects;
    std::vector<std::vector<float>> outputs;
    std::vector<float*> outputPointers;
    uint64_t packetIndex = 0;
    uint64_t callbackIndex = 0;
    double startTime = 0.0;
    std::mt19937 jitter;
    double packetDelay = 0.0;        // of the next packet
    double lastArrival = 0.0;

    struct ReblockedDevice;
    std::unique_ptr<ReblockedDevice> device;   // with a device period

    double nextPacketTime() const;
    double nextCallbackTime() const;
    Callback devicePeriodNow();
};

} // namespace sorvel::test
