// How low a short buffer's mark settles, and what that costs, on a modelled
// pair of JACK servers: one incoming channel (the real IncomingChannel, on a
// fake clock) fed by a sender whose device period of <period> frames is
// re-blocked into 2.5-ms packets (120 samples, Raw 24), and read by a
// playback device of the same period that the re-blocking serves in blocks
// of 120, as the engine's callbacks do. Each packet reaches the channel
// 0.3-0.5 ms after the sender's cycle (send job, network, receive job).
//
// Glitches: with <glitches per minute> each server now and then wakes one
// period late and then runs the late cycle and the next back to back (a
// stalled timer): a late sender delivers its packets a period late, a late
// reader takes two periods in a row.
//
// Clocks: <common clock> 1 has both servers on one reference clock (the
// stations say so: "atomic clock" in General), so their cycles keep one
// phase; 0 has the reader's clock 20 ppm fast, so the phase wanders
// through every value in a couple of minutes, as two machines' do.
//
// Counters, over SORVEL_MODEL_SECONDS (default 300) of modelled time:
//  - latency_ms: mean delay from a sample's capture frame to the moment it
//    is played, on the servers' frame clocks (what a probe on the ports
//    sees; the servers' own port latencies not included);
//  - latency_max_ms: the largest;
//  - mark: the lower mark's time-weighted mean (samples), final_mark the
//    last one, fill_over_mark the fill's mean excess over the mark at the
//    reader's cycles;
//  - emptied_per_min: reads that found the ring short;
//  - splices: moves of the fill to a new mark.
//
// Arguments: period (frames), glitches per minute, common clock.

#include "receive/IncomingChannel.h"

#include "engine/LinkPacket.h"
#include "platform/SystemLog.h"
#include "support/AudioPackets.h"
#include "support/FakeClock.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace sorvel;

constexpr int kRate = 48000;
constexpr int kFrame = 120;

double modelSeconds()
{
    const char* text = std::getenv("SORVEL_MODEL_SECONDS");
    const double value = text != nullptr ? std::atof(text) : 0.0;
    return value > 0.0 ? value : 300.0;
}

// One server's cycle times in samples: period n wakes at n x period, or one
// period late when it glitches (the late cycle and the next then run back to
// back).
class ServerClock {
public:
    ServerClock(double period, double offset, double glitchesPerMinute, uint32_t seed)
        : period(period), offset(offset), random(seed),
          glitch(glitchesPerMinute / 60.0 * period / kRate)
    {
    }
    // The wake time of the next cycle.
    double next()
    {
        const double due = offset + static_cast<double>(cycle) * period;
        ++cycle;
        if (lateUntil > due)
            return lateUntil;
        if (glitch(random)) {
            lateUntil = due + period;
            return lateUntil;
        }
        return due;
    }

private:
    double period;
    double offset;
    uint64_t cycle = 0;
    double lateUntil = -1.0;
    std::mt19937 random;
    std::bernoulli_distribution glitch;
};

void JitterMarginModel(benchmark::State& state)
{
    const auto period = static_cast<int>(state.range(0));
    const auto glitchesPerMinute = static_cast<double>(state.range(1));
    const bool locked = state.range(2) != 0;
    const double total = modelSeconds() * kRate;
    platform::setLogToStandardError(false);
    for (auto _ : state) {
        test::FakeClock clock;
        IncomingChannel channel(2, 0, kRate, false, clock);
        channel.setPlaybackDevicePeriod(period);
        channel.atomicClock = locked;
        std::mt19937 random(7);
        std::uniform_real_distribution<double> transit(0.0003 * kRate, 0.0005 * kRate);
        ServerClock sender(static_cast<double>(period), 0.0, glitchesPerMinute, 11);
        // Unless the two servers share a reference clock, the reader's runs
        // 20 ppm fast, so that the phase between the two wanders through
        // every value over the run, as two machines' clocks do.
        ServerClock reader(period * (locked ? 1.0 : 1.0 - 20e-6), 0.37 * period, glitchesPerMinute, 13);

        struct Arrival {
            double time;
            uint64_t count;   // packets sent before this one
        };
        std::deque<Arrival> inFlight;
        uint64_t sent = 0;
        int captured = 0;   // frames the sender's re-blocking holds
        int leftover = 0;   // frames the reader's re-blocking holds
        double nextSend = sender.next();
        double nextRead = reader.next();
        std::vector<float> out(kFrame);
        double latencySum = 0;
        double latencyMax = 0;
        double latencyCount = 0;
        double markSum = 0;
        double fillOverMarkSum = 0;
        double markTime = 0;
        double lastMarkTime = 0;
        uint64_t emptied = 0;
        bool playing = false;
        const auto setClock = [&](double samples) { clock.set(1000.0 + samples / kRate); };
        while (nextRead < total) {
            const double nextArrival = inFlight.empty() ? INFINITY : inFlight.front().time;
            if (nextArrival <= nextRead && nextArrival <= nextSend) {
                setClock(nextArrival);
                const Arrival arrival = inFlight.front();
                inFlight.pop_front();
                test::AudioPacketFields fields;
                fields.sequenceNumber = static_cast<uint16_t>(arrival.count + 1);
                fields.timeStamp = static_cast<uint32_t>(arrival.count * kFrame);
                std::vector<float> samples(kFrame);
                for (int i = 0; i < kFrame; ++i)
                    samples[static_cast<size_t>(i)] = static_cast<float>(
                        0.4 * std::sin(2.0 * std::numbers::pi * 300.0 * (fields.timeStamp + i) / kRate));
                const auto packet = test::makeAudioPacket(fields, test::rawPayload24(samples.data(), kFrame));
                channel.processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()),
                                                                false);
                continue;
            }
            if (nextSend <= nextRead) {
                // The sender's cycle: its period joins the re-blocking, whole
                // packets leave.
                captured += period;
                while (captured >= kFrame) {
                    captured -= kFrame;
                    inFlight.push_back({ nextSend + transit(random), sent++ });
                }
                nextSend = sender.next();
                continue;
            }
            // The reader's cycle: blocks until its period is covered.
            setClock(nextRead);
            const double mark = static_cast<double>(channel.getLowerLatency());
            markSum += mark * (nextRead - lastMarkTime);
            const double fill = static_cast<double>(channel.getAudioLengthInBuffer());
            fillOverMarkSum += (fill - mark) * (nextRead - lastMarkTime);
            markTime += nextRead - lastMarkTime;
            lastMarkTime = nextRead;
            while (leftover < period) {
                const bool played = channel.mergeTail_withLevel_numberOfSamples(out.data(), 32, kFrame);
                if (played) {
                    playing = true;
                    if (channel.getAmountRemoved() < kFrame)
                        ++emptied;
                    // The block's first sample plays after what the
                    // re-blocking still holds for this period.
                    // Stamps count the sender's frames (from 0, wrapping at
                    // 2^32), and sender frame f is captured at time f.
                    const auto playedAt = static_cast<uint64_t>(nextRead) + static_cast<uint64_t>(leftover);
                    const auto latency = static_cast<double>(
                        static_cast<uint32_t>(static_cast<uint32_t>(playedAt) - channel.mergeTimeStamp.load()));
                    if (nextRead > 10.0 * kRate) {
                        latencySum += latency;
                        latencyMax = std::max(latencyMax, latency);
                        latencyCount += 1;
                    }
                    channel.removeTail();
                } else if (playing) {
                    ++emptied;
                }
                leftover += kFrame;
            }
            leftover -= period;
            nextRead = reader.next();
        }
        state.counters["latency_ms"] = latencyCount > 0 ? latencySum / latencyCount / kRate * 1000.0 : 0.0;
        state.counters["latency_max_ms"] = latencyMax / kRate * 1000.0;
        state.counters["mark"] = markTime > 0 ? markSum / markTime : 0.0;
        state.counters["fill_over_mark"] = markTime > 0 ? fillOverMarkSum / markTime : 0.0;
        state.counters["emptied_per_min"] = static_cast<double>(emptied) / (total / kRate / 60.0);
        state.counters["splices"] = static_cast<double>(channel.getCounters().splices.load());
        state.counters["final_mark"] = static_cast<double>(channel.getLowerLatency());
    }
}

} // namespace

BENCHMARK(JitterMarginModel)
    ->ArgsProduct({ { 64, 128, 256, 512 }, { 0, 6, 60 }, { 1, 0 } })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
