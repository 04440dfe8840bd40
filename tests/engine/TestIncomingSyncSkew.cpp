// sorvel-test-labels: slow
//
// A synchronised source whose sender's clock runs 100 ppm fast or slow
// against the playback clock, for 60 s of audio in simulated time: packets
// arrive at the sender's rate (with up to 1 ms of seeded arrival jitter),
// blocks are pulled at the playback rate, and every resampling job finishes
// within its callback period. The channels must play throughout, stay in
// step, and have their fills brought back towards their references by group
// slides in the direction of the drift only.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "support/LogCapture.h"
#include "support/SyncedSourceHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace sorvel {
namespace {

using test::LogCapture;
using test::SyncedSourceHarness;

TEST(IncomingSyncSkew, SixtySecondsOfSkewedClocksPlayInStepWithoutUnderrun)
{
    constexpr double kSeconds = 60.0;
    const double allowed[] = { 0.998, 0.999, 0.9995, 1.0, 1.0005, 1.001, 1.002 };
    for (const double ppm : { 100.0, -100.0 }) {
        SCOPED_TRACE("sender " + std::to_string(ppm) + " ppm");
        LogCapture log;
        const unsigned seed = 7;
        SyncedSourceHarness harness(
            { .channels = 2, .senderPpm = ppm, .arrivalJitterSeconds = 0.001, .jitterSeed = seed });

        bool started = false;
        int underruns = 0;
        int64_t widestStep = 0;
        int unexpectedRatios = 0;
        int againstDrift = 0;            // blocks slid the wrong way
        double ratioSum = 0.0;
        int blocks = 0;
        int slidBlocks = 0;
        int64_t lowestFill = INT64_MAX;
        int64_t highestFill = 0;
        harness.runFor(kSeconds, [&](const SyncedSourceHarness::Callback& callback) {
            const bool both = callback.played[0] && callback.played[1];
            started = started || both;
            if (!started)
                return;
            if (!both)
                ++underruns;
            widestStep = std::max<int64_t>(
                widestStep, std::abs(static_cast<int32_t>(callback.stamps[1] - callback.stamps[0])));
            for (const double ratio : callback.ratios) {
                if (std::find(std::begin(allowed), std::end(allowed), ratio) == std::end(allowed))
                    ++unexpectedRatios;
                // A fast sender fills the rings: the fix is to drain faster
                // (below 1), never slower.
                if ((ppm > 0 && ratio > 1.0) || (ppm < 0 && ratio < 1.0))
                    ++againstDrift;
            }
            ratioSum += callback.ratios[0];
            ++blocks;
            if (callback.ratios[0] != 1.0)
                ++slidBlocks;
            for (const int64_t fill : callback.fills) {
                lowestFill = std::min(lowestFill, fill);
                highestFill = std::max(highestFill, fill);
            }
        });

        const int64_t lower = harness.channel(0).getLowerLatency();
        const double meanRatio = ratioSum / blocks;
        std::printf("%+.0f ppm: %d blocks, %d underruns, channels within %ld sample(s), fills %ld..%ld "
                    "(lower mark %ld), slid %.1f %% of blocks, mean ratio %.7f (drift alone %.7f), "
                    "%zu slides down, %zu up, %zu ends, %zu skew corrections\n",
                    ppm, blocks, underruns, static_cast<long>(widestStep), static_cast<long>(lowestFill),
                    static_cast<long>(highestFill), static_cast<long>(lower), 100.0 * slidBlocks / blocks, meanRatio,
                    1.0 / (1.0 + ppm * 1e-6), log.count("Sliding all down"), log.count("Sliding all up"),
                    log.count("Not sliding any"), log.count("Corrected skew"));

        EXPECT_TRUE(started);
        EXPECT_EQ(underruns, 0);
        EXPECT_EQ(log.count("Emptied"), 0u);
        EXPECT_EQ(log.count("empty buffer"), 0u);
        EXPECT_EQ(log.count("Adjusting latency"), 0u);
        EXPECT_LE(widestStep, 1) << "channels out of step";
        EXPECT_EQ(unexpectedRatios, 0);
        EXPECT_EQ(againstDrift, 0);
        // Over the minute the slides give back about what the drift brought:
        // the mean ratio is near the clocks' ratio, not at 1 and not beyond.
        EXPECT_GT(slidBlocks, 0);
        EXPECT_NEAR(meanRatio, 1.0 / (1.0 + ppm * 1e-6), 50e-6);
        EXPECT_GT(lowestFill, 0);
        EXPECT_LT(highestFill, harness.channel(0).getUpperLatency());
    }
}

} // namespace
} // namespace sorvel
