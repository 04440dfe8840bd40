// Synchronised sources: the decisions of the synchronised mix, the
// resampling job and its hand-off to the playback callback, and the quality
// of the variable-ratio path.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "support/AllocationTrap.h"
#include "support/AudioPackets.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SyncedSourceHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using test::FakeClock;
using test::LogCapture;
using test::SyncedSourceHarness;

constexpr int kBlock = 120;

// The lines the synchronised mix writes, in order, out of everything logged.
std::vector<std::string> syncLines(LogCapture& log)
{
    std::vector<std::string> lines;
    for (const auto& line : log.take())
        for (const char* text : { "synchronizing streams", "Sliding all", "Not sliding any", "Corrected skew" })
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
    return lines;
}

void waitUntilIdle(const IncomingChannel& channel)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channel.resamplingJobsOutstanding()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "resampling job did not finish";
        std::this_thread::yield();
    }
}

// Holds a channel's resampling queue: jobs queued behind it wait until open().
class QueueGate {
public:
    explicit QueueGate(IncomingChannel& channel)
        : state(std::make_shared<State>())
    {
        // The task keeps the state: it may still be leaving after the gate is gone.
        channel.getDispatchQueueBackgroundResample().async([state = state] {
            state->entered.store(true);
            while (!state->opened.load(std::memory_order_acquire))
                state->opened.wait(false);
        });
        while (!state->entered.load())
            std::this_thread::yield();
    }
    ~QueueGate() { open(); }
    void open()
    {
        state->opened.store(true, std::memory_order_release);
        state->opened.notify_all();
    }

private:
    struct State {
        std::atomic<bool> entered { false };
        std::atomic<bool> opened { false };
    };
    std::shared_ptr<State> state;
};

// ---- Decisions of the synchronised mix -----------------------------------------

// What one channel reports to the mix at one callback.
struct ChannelReport {
    uint32_t stamp = 1000;
    bool fresh = true;           // its job took audio since the previous callback
    int32_t adjusting = 0;       // adjustingFlag
    int32_t skew = 0;            // skewAdjustingFlag
    int64_t average = 1000;      // runningAverage
    int64_t reference = 1000;    // skewReference
    bool routed = true;          // false: its only cell is muted
};

struct SourceState {
    bool adjustingAllStreams = false;
    int32_t testLastDirection = 500;
    bool lastSyncingStreams = false;
    int32_t skewCorrections = 0;
};

struct DecisionStep {
    std::vector<ChannelReport> channels;
    std::vector<double> ratios;            // expected, per channel
    std::vector<std::string> lines;        // expected sync lines
    bool reset = false;                    // expected resetAveraging
    SourceState after;
    std::vector<int64_t> referencesAfter {};   // empty: not checked
};

struct DecisionCase {
    const char* name;
    SourceState before;
    std::vector<DecisionStep> steps;
};

// A source whose channels all have a block ready, then made to report what a
// step says before each callback.
void runDecisionCase(const DecisionCase& c)
{
    SCOPED_TRACE(c.name);
    const int channels = static_cast<int>(c.steps.front().channels.size());
    SyncedSourceHarness harness({ .channels = channels });
    harness.runFor(0.03);
    IncomingSource& source = harness.source();
    source.adjustingAllStreams = c.before.adjustingAllStreams;
    source.testLastDirection = c.before.testLastDirection;
    source.lastSyncingStreams = c.before.lastSyncingStreams;
    source.skewCorrections = c.before.skewCorrections;

    for (size_t s = 0; s < c.steps.size(); ++s) {
        const DecisionStep& step = c.steps[s];
        SCOPED_TRACE("step " + std::to_string(s + 1));
        harness.deliverPackets();   // keeps the rings supplied; the reports below come after it
        for (int i = 0; i < channels; ++i) {
            IncomingChannel& channel = harness.channel(i);
            const ChannelReport& report = step.channels[static_cast<size_t>(i)];
            ASSERT_TRUE(channel.hasResampledAudioForPlayback()) << "channel " << i;
            source.setMatrixValueAtRow_col_value(i, i, report.routed ? 32 : -10);
            channel.restampReadyBlock(report.stamp);
            channel.lastMergeTimeStamp = report.fresh ? report.stamp - 120 : report.stamp;
            channel.adjustingFlag = report.adjusting;
            channel.skewAdjustingFlag = report.skew;
            channel.runningAverage = report.average;
            channel.skewReference = report.reference;
        }
        LogCapture log;
        harness.playbackCallback();
        for (int i = 0; i < channels; ++i) {
            IncomingChannel& channel = harness.channel(i);
            EXPECT_DOUBLE_EQ(channel.getLastResamplerRatio(), step.ratios[static_cast<size_t>(i)]) << "channel " << i;
            EXPECT_EQ(channel.isResyncAfterCorrection(), step.reset) << "channel " << i;
            if (!step.referencesAfter.empty()) {
                EXPECT_EQ(channel.skewReference.load(), step.referencesAfter[static_cast<size_t>(i)]) << "channel " << i;
            }
        }
        EXPECT_EQ(syncLines(log), step.lines);
        EXPECT_EQ(source.adjustingAllStreams, step.after.adjustingAllStreams);
        EXPECT_EQ(source.testLastDirection, step.after.testLastDirection);
        EXPECT_EQ(source.lastSyncingStreams, step.after.lastSyncingStreams);
        EXPECT_EQ(source.skewCorrections, step.after.skewCorrections);
    }
}

TEST(IncomingSync, MixDecidesRatiosLinesAndStateFromWhatTheChannelsReport)
{
    const SourceState fresh;   // as created: no decision yet
    const SourceState synchronizing { .lastSyncingStreams = true };
    const SourceState noneDecided { .testLastDirection = 0 };
    const SourceState slidingDown { .adjustingAllStreams = true, .testLastDirection = -1 };
    const SourceState slidingUp { .adjustingAllStreams = true, .testLastDirection = 1 };
    const ChannelReport at1000;

    const std::vector<DecisionCase> cases = {
        { "stamps 1000 and 1003: the mean is 1002", fresh,
          { { { { .stamp = 1000 }, { .stamp = 1003 } }, { 0.999, 1.0005 }, { "We are synchronizing streams" }, true,
              synchronizing } } },
        { "already synchronizing: no second line", synchronizing,
          { { { { .stamp = 1000 }, { .stamp = 1003 } }, { 0.999, 1.0005 }, {}, true, synchronizing } } },
        { "distance 1", fresh,
          { { { { .stamp = 999 }, { .stamp = 1001 } }, { 0.9995, 1.0005 }, { "We are synchronizing streams" }, true,
              synchronizing } } },
        { "distance 10", fresh,
          { { { { .stamp = 990 }, { .stamp = 1010 } }, { 0.999, 1.001 }, { "We are synchronizing streams" }, true,
              synchronizing } } },
        { "distance 11", fresh,
          { { { { .stamp = 989 }, { .stamp = 1011 } }, { 0.998, 1.002 }, { "We are synchronizing streams" }, true,
              synchronizing } } },
        { "stamps on both sides of the wrap at 2^32", fresh,
          { { { { .stamp = 0xFFFFFFFEu }, { .stamp = 2 } }, { 0.999, 1.001 }, { "We are synchronizing streams" }, true,
              synchronizing } } },
        { "equal stamps: the first decision is none", fresh,
          { { { { .average = 1020 }, { .average = 990 } }, { 1.0, 1.0 }, { "Not sliding any, max diff is 30" }, false,
              noneDecided } } },
        { "equal stamps, no decision changes: silent", noneDecided,
          { { { at1000, at1000 }, { 1.0, 1.0 }, {}, false, noneDecided } } },
        { "no channel took audio: 1.0 and no decision", fresh,
          { { { { .stamp = 1000, .fresh = false, .adjusting = 2 }, { .stamp = 1003, .fresh = false, .skew = 1 } },
              { 1.0, 1.0 }, {}, false, fresh } } },
        { "a stale channel is left out of the mean", fresh,
          { { { at1000, at1000, { .stamp = 5000, .fresh = false, .adjusting = 2 } }, { 1.0, 1.0, 1.0 },
              { "Not sliding any, max diff is 0" }, false, noneDecided } } },
        { "a channel with only muted cells is not measured", fresh,
          { { { at1000, at1000, { .stamp = 5000, .adjusting = 2, .routed = false } }, { 1.0, 1.0, 1.0 },
              { "Not sliding any, max diff is 0" }, false, noneDecided } } },
        { "one reference low: every fresh reference grows by n", fresh,
          { { { { .skew = 1, .reference = 300 }, { .reference = 2000 }, { .stamp = 7, .fresh = false, .skew = 1 } },
              { 1.0, 1.0, 1.0 }, { "Corrected skew 1 times, direction UP" }, false, { .skewCorrections = 1 },
              { 300 + kBlock, 2000 + kBlock, 1000 } } } },
        { "references high: they shrink by n, corrections count on", { .skewCorrections = 4 },
          { { { { .skew = 2 }, { .skew = 2 } }, { 1.0, 1.0 }, { "Corrected skew 5 times, direction DOWN" }, false,
              { .skewCorrections = 5 }, { 1000 - kBlock, 1000 - kBlock } } } },
        { "skew votes cancel: the fills decide", fresh,
          { { { { .adjusting = 2, .skew = 1 }, { .adjusting = 2, .skew = 2 } }, { 0.998, 0.998 },
              { "Sliding all down" }, false, slidingDown } } },
        { "fills low: slide all up", fresh,
          { { { { .adjusting = 1 }, at1000 }, { 1.002, 1.002 }, { "Sliding all up" }, false, slidingUp } } },
        { "a group slide down persists until the fill sum returns to 0", fresh,
          {
              { { { .adjusting = 2 }, { .adjusting = 2 } }, { 0.998, 0.998 }, { "Sliding all down" }, false,
                slidingDown },
              // The stamps disagree, but the group slide holds every channel.
              { { { .stamp = 1000, .adjusting = 2 }, { .stamp = 1003, .adjusting = 2 } }, { 0.998, 0.998 }, {}, false,
                slidingDown },
              { { { .stamp = 1000, .adjusting = 2 }, { .stamp = 1003, .adjusting = 0 } }, { 0.998, 0.998 }, {}, false,
                slidingDown },
              { { { .stamp = 1000, .average = 1100 }, { .stamp = 1003, .average = 950 } }, { 1.0, 1.0 },
                { "Not sliding any, max diff is 150" }, true, noneDecided },
              // Only now are the channels slid one by one.
              { { { .stamp = 1000 }, { .stamp = 1003 } }, { 0.999, 1.0005 }, { "We are synchronizing streams" }, true,
                { .testLastDirection = 0, .lastSyncingStreams = true } },
              { { at1000, at1000 }, { 1.0, 1.0 }, { "No longer synchronizing streams" }, false, noneDecided },
          } },
        { "opposite fill votes cancel and end a slide", slidingDown,
          { { { { .adjusting = 2 }, { .adjusting = 1 } }, { 1.0, 1.0 }, { "Not sliding any, max diff is 0" }, false,
              noneDecided } } },
        { "a group slide up turns into a slide down", slidingUp,
          { { { { .adjusting = 2 }, at1000 }, { 0.998, 0.998 }, { "Sliding all down" }, false, slidingDown } } },
    };
    for (const auto& c : cases)
        runDecisionCase(c);
}

// ---- Alignment -------------------------------------------------------------------

// Two channels of one source whose stamps start `offset` samples apart (the
// second one's packets carry stamps `offset` ahead for the same audio).
TEST(IncomingSync, ChannelsWhoseStampsStartApartEndAlignedAndStayAligned)
{
    for (const int32_t offset : { 200, -150, 3 }) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        LogCapture log;
        SyncedSourceHarness harness({ .channels = 2, .stampOffsets = { 0, offset } });
        bool started = false;
        int underruns = 0;
        double alignedAt = -1.0;
        int64_t largestDistanceAfterAligned = 0;
        harness.runFor(6.0, [&](const SyncedSourceHarness::Callback& callback) {
            const bool both = callback.played[0] && callback.played[1];
            started = started || both;
            if (!started)
                return;
            if (!both) {
                ++underruns;
                return;
            }
            const int64_t distance = static_cast<int32_t>(callback.stamps[1] - callback.stamps[0]);
            if (alignedAt < 0.0 && std::abs(distance) <= 1)
                alignedAt = callback.time;
            if (alignedAt >= 0.0)
                largestDistanceAfterAligned = std::max<int64_t>(largestDistanceAfterAligned, std::abs(distance));
        });
        EXPECT_TRUE(started);
        EXPECT_EQ(underruns, 0);
        ASSERT_GE(alignedAt, 0.0) << "never aligned";
        EXPECT_LT(alignedAt, 3.0);
        EXPECT_LE(largestDistanceAfterAligned, 1) << "drifted apart again";
        EXPECT_EQ(log.count("Emptied"), 0u);
        EXPECT_EQ(log.count("empty buffer"), 0u);
        EXPECT_GE(log.count("We are synchronizing streams"), 1u);
        EXPECT_GE(log.count("No longer synchronizing streams"), 1u);
        std::printf("offset %d: aligned after %.2f s, then within %ld sample(s); fills %ld and %ld\n", offset,
                    alignedAt, static_cast<long>(largestDistanceAfterAligned),
                    static_cast<long>(harness.channel(0).getAudioLengthInBuffer()),
                    static_cast<long>(harness.channel(1).getAudioLengthInBuffer()));
    }
}

// ---- The resampling job and its hand-off ---------------------------------------------

// A synchronised channel fed with the harness's sine, one job at a time.
class SyncedChannel {
public:
    explicit SyncedChannel(int latencyCode = 20, int frame = 480)
        : frame(frame)
        , channel(std::make_shared<IncomingChannel>(latencyCode, 0, 48000, true, clock))
    {
    }

    void feed()
    {
        std::vector<float> samples(static_cast<size_t>(frame));
        const uint64_t first = sent * static_cast<uint64_t>(frame);
        for (int i = 0; i < frame; ++i)
            samples[static_cast<size_t>(i)] = SyncedSourceHarness::signalAt(first + static_cast<uint64_t>(i));
        test::AudioPacketFields fields;
        fields.sequenceNumber = static_cast<uint16_t>(sent + 1);
        fields.timeStamp = static_cast<uint32_t>(first);
        const auto packet = test::makeAudioPacket(fields, test::rawPayload24(samples.data(), frame));
        channel->processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
        ++sent;
    }

    // Playing, with at least `fill` samples in the ring.
    void feedTo(int64_t fill)
    {
        while (channel->isPreBufferActive() || channel->getAudioLengthInBuffer() < fill)
            feed();
    }

    // Queues one job as a callback would and waits for it; appends its block
    // (when it made one) to `blocks`. Returns whether it made one.
    bool resample(int n, double ratio, std::vector<float>* blocks = nullptr)
    {
        channel->removeAsyncTail_resamplerRatio_resetAveraging(n, ratio, false);
        waitUntilIdle(*channel);
        std::vector<float> block(static_cast<size_t>(n), 0.0f);
        const bool made = channel->getSyncedAudio_withLevel_numberOfSamples(block.data(), 32, n);
        if (made && blocks)
            blocks->insert(blocks->end(), block.begin(), block.end());
        return made;
    }

    FakeClock clock;
    const int frame;
    uint64_t sent = 0;
    std::shared_ptr<IncomingChannel> channel;
};

TEST(IncomingSync, JobStagesTheBlockPlusHeadroomAndStampsItsFirstSample)
{
    SyncedChannel synced;
    synced.feedTo(960);
    const int64_t fill = synced.channel->getAudioLengthInBuffer();
    std::vector<float> expected(1);
    std::vector<uint32_t> tailStamp(1);
    synced.channel->peekTail(expected.data(), tailStamp.data(), 1);

    // First job: nothing staged, so it takes n + 6 from the ring.
    ASSERT_TRUE(synced.resample(480, 1.0));
    EXPECT_EQ(synced.channel->mergeTimeStamp.load(), tailStamp[0]);
    EXPECT_EQ(synced.channel->getAudioLengthInBuffer(), fill - 486);
    const int32_t leftover = synced.channel->getVariableResamplerStagingBufferSize();
    EXPECT_GT(leftover, 0);
    EXPECT_LE(leftover, 8);

    // Second job: the leftover is the front of its input, so its stamp is the
    // tail's less the leftover, and it takes only what tops the stage up.
    synced.feedTo(960);
    const int64_t fillBefore = synced.channel->getAudioLengthInBuffer();
    synced.channel->peekTail(expected.data(), tailStamp.data(), 1);
    ASSERT_TRUE(synced.resample(480, 1.0));
    EXPECT_EQ(synced.channel->mergeTimeStamp.load(), tailStamp[0] - static_cast<uint32_t>(leftover));
    EXPECT_EQ(synced.channel->getAudioLengthInBuffer(), fillBefore - (486 - leftover));
}

// Below 1 a channel consumes more input per block (its stamps advance
// faster), above 1 less; by the ratio's own amount.
TEST(IncomingSync, RatioSetsHowFastTheRingIsConsumed)
{
    constexpr int kJobs = 400;
    constexpr int n = 480;
    for (const double ratio : { 0.998, 0.999, 0.9995, 1.0, 1.0005, 1.001, 1.002 }) {
        SCOPED_TRACE("ratio " + std::to_string(ratio));
        SyncedChannel synced;
        synced.feedTo(960);
        ASSERT_TRUE(synced.resample(n, ratio));
        const uint32_t first = synced.channel->mergeTimeStamp;
        for (int job = 1; job < kJobs; ++job) {
            synced.feedTo(960);
            ASSERT_TRUE(synced.resample(n, ratio)) << "job " << job;
        }
        const double consumed = static_cast<uint32_t>(synced.channel->mergeTimeStamp - first);
        EXPECT_NEAR(consumed, (kJobs - 1) * n / ratio, 2.0);
    }
}

TEST(IncomingSync, JobOnAnUnreadyOrShortRingMakesNothingOrPadsWithSilence)
{
    LogCapture log;
    SyncedChannel synced;
    // Pre-buffering: nothing taken, nothing to play, the ring untouched.
    synced.feed();
    ASSERT_TRUE(synced.channel->isPreBufferActive());
    EXPECT_FALSE(synced.resample(480, 1.0));
    EXPECT_FALSE(synced.channel->hasResampledAudioForPlayback());
    EXPECT_EQ(synced.channel->getAudioLengthInBuffer(), 480);

    // Playing, with less than a job needs: taken, padded with silence, the
    // ring emptied.
    synced.feedTo(960);
    ASSERT_TRUE(synced.resample(480, 1.0));
    ASSERT_EQ(synced.channel->getAudioLengthInBuffer(), 480);
    EXPECT_TRUE(synced.resample(600, 1.0));
    EXPECT_EQ(synced.channel->getAudioLengthInBuffer(), 0);
    EXPECT_EQ(log.count("Emptied 0"), 1u);

    // A block longer than the staging area is refused, not overrun.
    synced.feedTo(960);
    EXPECT_FALSE(synced.resample(IncomingChannel::kLongestSyncedBlock + 1, 1.0));
}

// The job judges the reference fill against the lower mark when it takes
// audio: state 1 at or below lower - E, 2 at or above lower + E, else 0.
TEST(IncomingSync, JobJudgesTheReferenceAgainstTheLowerMark)
{
    struct Case {
        int latencyCode;
        int playbackRate;
        bool atomicClock;
        int64_t tolerance;   // E
    };
    const Case cases[] = {
        { 20, 48000, false, 480 },     // lower 960: half the lower mark
        { 200, 48000, false, 1728 },   // lower 9600
        { 200, 44100, false, 1590 },
        { 40, 48000, true, 960 },      // common clock, lower 1920: still half the mark
        { 200, 48000, true, 4800 },    // common clock, lower 9600: the receive path's 4800
        { 200, 44100, true, 4410 },
        { 40, 48000, false, 960 },
        { 10, 48000, true, 300 },      // actual latency 20 is below 40; lower 600: the floor of
                                       // the job's 480-sample block plus one 120-sample packet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.latencyCode) + " at " + std::to_string(c.playbackRate)
                     + (c.atomicClock ? " with" : " without") + " common clock");
        FakeClock clock;
        auto channel = std::make_shared<IncomingChannel>(c.latencyCode, 0, c.playbackRate, true, clock);
        channel->atomicClock = c.atomicClock;
        uint16_t sequence = 1;
        const auto feed = [&] {
            std::vector<float> samples(120, 0.25f);
            test::AudioPacketFields fields;
            fields.sequenceNumber = sequence;
            fields.timeStamp = 120u * sequence++;
            fields.rate48000 = c.playbackRate == 48000;
            const auto packet = test::makeAudioPacket(fields, test::rawPayload24(samples.data(), 120));
            channel->processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
        };
        // The job's block and the first packet settle the buffer floor.
        channel->asyncResampleAudio_withResamplerRatio(480, 1.0);
        feed();
        const int64_t lower = channel->getLowerLatency();
        const std::pair<int64_t, int32_t> rows[] = {
            { lower - c.tolerance, 1 },
            { lower - c.tolerance + 1, 0 },
            { lower + c.tolerance - 1, 0 },
            { lower + c.tolerance, 2 },
        };
        for (const auto& [reference, expected] : rows) {
            while (channel->isPreBufferActive() || channel->getAudioLengthInBuffer() < 600)
                feed();
            ASSERT_EQ(channel->getLowerLatency(), lower);
            channel->skewReference = reference;
            channel->skewAdjustingFlag = 7;
            ASSERT_TRUE(channel->asyncResampleAudio_withResamplerRatio(480, 1.0));
            EXPECT_EQ(channel->skewAdjustingFlag.load(), expected) << "reference " << reference;
        }
        // No reference yet: nothing judged.
        while (channel->getAudioLengthInBuffer() < 600)
            feed();
        channel->skewReference = 0;
        channel->skewAdjustingFlag = 7;
        ASSERT_TRUE(channel->asyncResampleAudio_withResamplerRatio(480, 1.0));
        EXPECT_EQ(channel->skewAdjustingFlag.load(), 7);
    }
}

// The callback plays the oldest block the queue made ahead and never waits
// for the queue: a stalled queue costs the callbacks it misses a block of
// silence each, and nothing else. The blocks it makes once it runs again play
// next, in order: the input goes on where the last played block ended.
TEST(IncomingSync, StalledQueueCostsSilenceButNoAudioAndTheCallbackNeverWaits)
{
    SyncedSourceHarness harness({ .channels = 1 });
    harness.runFor(0.05);
    IncomingChannel& channel = harness.channel(0);
    IncomingSource& source = harness.source();
    ASSERT_TRUE(channel.hasResampledAudioForPlayback());
    ASSERT_EQ(channel.getSyncedLeadBlocks(), 1);

    std::vector<float> output(kBlock);
    float* buffers[] = { output.data() };
    uint32_t playedStamp = 0;
    {
        QueueGate gate(channel);   // the queue's next run waits behind it
        harness.deliverPackets();
        std::fill(output.begin(), output.end(), 0.0f);
        source.getAudio_withFrames_withAtomicClock(buffers, kBlock, false);
        EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](float x) { return x != 0.0f; }))
            << "plays the block made ahead";
        playedStamp = channel.mergeTimeStamp;
        EXPECT_EQ(channel.getSyncedBlocksAhead(), 0);

        // The queue has not run: the next callbacks add nothing, and return.
        const uint64_t missedBefore = channel.getCounters().syncedBlocksMissed;
        for (int callback = 0; callback < 2; ++callback) {
            harness.deliverPackets();
            std::fill(output.begin(), output.end(), 0.0f);
            source.getAudio_withFrames_withAtomicClock(buffers, kBlock, false);
            EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float x) { return x == 0.0f; }));
        }
        EXPECT_EQ(channel.getCounters().syncedBlocksMissed, missedBefore + 2);
        EXPECT_TRUE(channel.resamplingJobsOutstanding());
    }
    waitUntilIdle(channel);
    // The late queue made one block, from the input that follows the block
    // played last.
    ASSERT_TRUE(channel.hasResampledAudioForPlayback());
    std::fill(output.begin(), output.end(), 0.0f);
    source.getAudio_withFrames_withAtomicClock(buffers, kBlock, false);
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](float x) { return x != 0.0f; }));
    const auto advance = static_cast<int32_t>(channel.mergeTimeStamp - playedStamp);
    EXPECT_NEAR(advance, kBlock, 2) << "the input went on where the last block ended";
    harness.waitForJobs();
}

// When sync goes off while a job is still reading the ring, the normal mix
// leaves the channel alone until the job is done: one reader at a time.
TEST(IncomingSync, NormalMixWaitsForTheLastJobToLeaveTheRing)
{
    SyncedSourceHarness harness({ .channels = 1 });
    harness.runFor(0.05);
    IncomingChannel& channel = harness.channel(0);
    IncomingSource& source = harness.source();
    std::vector<float> output(kBlock, 0.0f);
    float* buffers[] = { output.data() };

    auto gate = std::make_unique<QueueGate>(channel);
    harness.deliverPackets();
    source.getAudio_withFrames_withAtomicClock(buffers, kBlock, false);   // queues a job behind the gate
    source.setSyncEnabled(false);
    const int64_t fill = channel.getAudioLengthInBuffer();
    std::fill(output.begin(), output.end(), 0.0f);
    source.getAudio_withFrames_withAtomicClock(buffers, kBlock, false);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(channel.getAudioLengthInBuffer(), fill);

    gate.reset();
    waitUntilIdle(channel);
    const int64_t fillAfterJob = channel.getAudioLengthInBuffer();
    source.getAudio_withFrames_withAtomicClock(buffers, kBlock, false);
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](float x) { return x != 0.0f; }));
    EXPECT_EQ(channel.getAudioLengthInBuffer(), fillAfterJob - kBlock);
}

TEST(IncomingSync, SynchronisedCallbacksAllocateNothing)
{
    SyncedSourceHarness harness({ .channels = 3, .stampOffsets = { 0, 0, 40 } });
    harness.runFor(0.05);
    std::vector<std::vector<float>> outputs(3, std::vector<float>(kBlock));
    float* buffers[] = { outputs[0].data(), outputs[1].data(), outputs[2].data() };
    LogCapture log;
    size_t allocations = 0;
    for (int round = 0; round < 200; ++round) {
        harness.deliverPackets();
        if (round == 100) {
            // Make this callback change its mind, so that it logs.
            harness.channel(2).mergeTimeStamp = harness.channel(0).mergeTimeStamp + 50;
            harness.source().lastSyncingStreams = false;
            harness.source().adjustingAllStreams = false;
        }
        {
            test::AllocationTrap trap;
            harness.source().getAudio_withFrames_withAtomicClock(buffers, kBlock, false);
            allocations += trap.allocations();
        }
        harness.waitForJobs();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(log.count("We are synchronizing streams"), 1u) << "the logging callback was trapped too";
}

// ---- Quality of the variable-ratio path ---------------------------------------------

// Least-squares fit of a sine of angular frequency `omega` (radians per
// sample) with offset; returns signal power over residual power in dB.
double sineFitSnrDb(const std::vector<float>& x, double omega)
{
    double m[3][3] = {};
    double v[3] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        const double basis[3] = { std::sin(omega * i), std::cos(omega * i), 1.0 };
        for (int r = 0; r < 3; ++r) {
            v[r] += basis[r] * x[i];
            for (int c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
        }
    }
    // Gaussian elimination on the 3x3 normal equations.
    for (int p = 0; p < 3; ++p)
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 3; ++c)
                m[r][c] -= f * m[p][c];
            v[r] -= f * v[p];
        }
    double k[3];
    for (int r = 2; r >= 0; --r) {
        double s = v[r];
        for (int c = r + 1; c < 3; ++c)
            s -= m[r][c] * k[c];
        k[r] = s / m[r][r];
    }
    double signal = 0.0;
    double noise = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double fit = k[0] * std::sin(omega * i) + k[1] * std::cos(omega * i);
        const double error = x[i] - fit - k[2];
        signal += fit * fit;
        noise += error * error;
    }
    return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

// A sine resampled at a fixed ratio comes out as a clean sine at the
// frequency the ratio gives (the input consumed per output sample is 1 / r).
TEST(IncomingSync, SineThroughTheVariableRatioPathKeepsItsSignalToNoiseRatio)
{
    constexpr int n = 480;
    constexpr int kWarmUpBlocks = 10;
    for (const double ratio : { 0.9998, 1.0, 1.0002, 0.998, 0.999, 0.9995, 1.0005, 1.001, 1.002 }) {
        SyncedChannel synced;
        std::vector<float> output;
        for (int job = 0; job < 200; ++job) {
            synced.feedTo(960);
            ASSERT_TRUE(synced.resample(n, ratio, job >= kWarmUpBlocks ? &output : nullptr));
        }
        const double omega = 2.0 * std::numbers::pi * SyncedSourceHarness::kSignalFrequency / (48000.0 * ratio);
        const double snr = sineFitSnrDb(output, omega);
        std::printf("ratio %.4f: SNR %.1f dB over %zu samples\n", ratio, snr, output.size());
        EXPECT_GE(snr, 50.0) << "ratio " << ratio;
    }
}

// Changing the ratio from block to block, as the mix does, bends the phase
// smoothly: no sample is dropped or repeated at a block edge.
TEST(IncomingSync, RatioChangesBetweenBlocksAddNoGlitch)
{
    constexpr int n = 120;
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    const double ratios[] = { 0.998, 0.999, 0.9995, 1.0, 1.0005, 1.001, 1.002 };
    std::uniform_int_distribution<int> pick(0, 6);
    SyncedChannel synced(10, 120);
    std::vector<float> output;
    for (int job = 0; job < 1200; ++job) {
        synced.feedTo(480);
        ASSERT_TRUE(synced.resample(n, ratios[pick(random)], job >= 10 ? &output : nullptr)) << "seed " << seed;
    }
    // For a sine x[i + 1] + x[i - 1] = 2 cos(w) x[i]; a 0.2 % change of
    // frequency leaves about 3e-5 of that, a slipped sample about 6e-2.
    const double omega = 2.0 * std::numbers::pi * SyncedSourceHarness::kSignalFrequency / 48000.0;
    double worst = 0.0;
    size_t worstAt = 0;
    for (size_t i = 1; i + 1 < output.size(); ++i) {
        const double residual = std::abs(output[i + 1] + output[i - 1] - 2.0 * std::cos(omega) * output[i]);
        if (residual > worst) {
            worst = residual;
            worstAt = i;
        }
    }
    std::printf("largest second-difference residual %.2e (at %zu of %zu)\n", worst, worstAt, output.size());
    EXPECT_LT(worst, 1e-3) << "at sample " << worstAt << ", seed " << seed;
}

} // namespace
} // namespace sorvel
