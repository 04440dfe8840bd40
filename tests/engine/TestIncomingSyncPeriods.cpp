// Synchronised sources at device periods other than the engine's block: the
// re-blocking calls the mix several times back to back within one period,
// with the resampling queues on their own threads. Every block must play,
// in order: no gap (a block of silence in the device's output) and no skip
// (input that was resampled but never played).
//
// The stream carries a sawtooth, so every played sample tells which input
// sample it came from: between two played samples the input advances by one
// sample (within the 0.2 % the ratios allow), however much silence lies
// between them.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "platform/SystemLog.h"
#include "support/SyncedSourceHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::SyncedSourceHarness;

// Gaps and skips in one channel's device output, counted from its first
// sound on.
class PlayedRamp {
public:
    void add(std::span<const float> samples)
    {
        for (const float sample : samples)
            take(sample);
    }

    int gaps = 0;
    int skips = 0;
    uint64_t played = 0;

private:
    // Resampling rings for a few dozen samples where the sawtooth wraps:
    // those samples tell no position.
    static constexpr double kEdge = 48.0;
    // Counting starts once the audio buffered before the first block was
    // played: the receive path fills the ring exactly to its mark when
    // pre-buffering ends, keeping only the newest samples of the packet that
    // gets there (a start-up rule of the ring, sync or not).
    static constexpr uint64_t kOnsetSamples = 4800;
    // A run of this many zeros is silence, not a sample that happens to be 0.
    static constexpr int kSilentRun = 4;

    void take(float sample)
    {
        if (sample == 0.0f) {
            if (played > 0 && ++zeroRun == kSilentRun && played > kOnsetSamples)
                ++gaps;
            return;
        }
        zeroRun = 0;
        ++played;
        ++sinceKnown;
        const double position = SyncedSourceHarness::rampPosition(sample);
        if (played <= kOnsetSamples || position < kEdge || position > SyncedSourceHarness::kRampPeriod - kEdge)
            return;
        if (known) {
            double advance = std::remainder(position - knownPosition, SyncedSourceHarness::kRampPeriod);
            // The played samples since the last known one stand for as many
            // input samples, at ratios within 0.2 % of 1.
            const double expected = static_cast<double>(sinceKnown);
            if (std::abs(advance - expected) > 0.5 + 0.003 * expected)
                ++skips;
        }
        known = true;
        knownPosition = position;
        sinceKnown = 0;
    }

    int zeroRun = 0;
    bool known = false;
    double knownPosition = 0.0;
    uint64_t sinceKnown = 0;
};

struct PeriodCase {
    int period;
    int sampleRate;
    int block = 120;
};

TEST(IncomingSyncPeriods, EveryBlockPlaysOnceAtAnyDevicePeriod)
{
    platform::setLogToStandardError(false);
    constexpr double kSeconds = 10.0;
    constexpr int kChannels = 2;
    std::vector<PeriodCase> cases;
    for (const int rate : { 48000, 44100 })
        for (const int period : { 64, 96, 128, 256, 500, 1024 })
            cases.push_back({ period, rate });
    // Not re-blocked (one callback per period of one block), and the
    // engine's longest block at the longest period.
    cases.push_back({ 120, 48000 });
    cases.push_back({ 480, 44100, 480 });
    cases.push_back({ 2048, 48000, 480 });

    // The rows run side by side: each waits mostly for its queues' threads.
    std::vector<std::string> lines(cases.size());
    std::vector<std::thread> rows;
    for (size_t row = 0; row < cases.size(); ++row) {
        rows.emplace_back([&, row] {
            const PeriodCase& c = cases[row];
            const std::string name = "period " + std::to_string(c.period) + ", block " + std::to_string(c.block)
                + " at " + std::to_string(c.sampleRate) + " Hz";
            SCOPED_TRACE(name);
            SyncedSourceHarness harness({ .channels = kChannels,
                                          .latencyCode = 20,
                                          .frame = 120,
                                          .block = c.block,
                                          .sampleRate = c.sampleRate,
                                          .devicePeriod = c.period,
                                          .signal = SyncedSourceHarness::Signal::Ramp });
            std::vector<PlayedRamp> played(kChannels);
            harness.runFor(kSeconds, [&](const SyncedSourceHarness::Callback& period) {
                for (int ch = 0; ch < kChannels; ++ch)
                    played[static_cast<size_t>(ch)].add(period.device[static_cast<size_t>(ch)]);
            });
            for (int ch = 0; ch < kChannels; ++ch) {
                const PlayedRamp& result = played[static_cast<size_t>(ch)];
                lines[row] += name + ", channel " + std::to_string(ch) + ": " + std::to_string(result.gaps)
                    + " gaps, " + std::to_string(result.skips) + " skips, "
                    + std::to_string(static_cast<double>(result.played) / c.sampleRate) + " s played\n";
                EXPECT_EQ(result.gaps, 0) << "channel " << ch;
                EXPECT_EQ(result.skips, 0) << "channel " << ch;
                EXPECT_GT(result.played, static_cast<uint64_t>((kSeconds - 0.5) * c.sampleRate)) << "channel " << ch;
            }
        });
    }
    for (auto& row : rows)
        row.join();
    for (const auto& line : lines)
        std::printf("%s", line.c_str());
    platform::flushLog();
    platform::setLogToStandardError(true);
}

} // namespace
} // namespace sorvel
