// IncomingChannel: latency marks, the ring's writers and readers, packet
// processing (sequence, concealment, decoding, conversion, pre-buffering,
// dropping, drift correction) and the quality of conversion and correction.

#include "receive/IncomingChannel.h"

#include "engine/LinkPacket.h"
#include "support/AllocationTrap.h"
#include "support/AudioPackets.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <numeric>
#include <string>
#include <random>
#include <optional>
#include <vector>

namespace sorvel {
namespace {

using test::AudioPacketFields;
using test::FakeClock;
using test::LogCapture;
using test::makeAudioPacket;
using test::PayloadMode;

// A sine whose samples sit half a sample off its zero crossings, so no sample
// is exactly zero and every crossing is clean.
std::vector<float> sine(uint32_t firstStamp, int count, double frequency, double sampleRate, double amplitude = 0.5)
{
    std::vector<float> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<size_t>(i)] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequency * (firstStamp + i + 0.5) / sampleRate));
    return samples;
}

// One raw packet of a 1 kHz stream: sequence n carries the samples from n x frame.
std::vector<uint8_t> rawPacket(uint16_t sequenceNumber, int frame, PayloadMode mode = PayloadMode::Raw24,
                               bool rate48000 = true)
{
    AudioPacketFields fields;
    fields.sequenceNumber = sequenceNumber;
    fields.timeStamp = static_cast<uint32_t>(sequenceNumber) * static_cast<uint32_t>(frame);
    fields.mode = mode;
    fields.rate48000 = rate48000;
    const auto samples = sine(fields.timeStamp, frame, 1000.0, rate48000 ? 48000.0 : 44100.0);
    return makeAudioPacket(fields, mode == PayloadMode::Raw16 ? test::rawPayload16(samples.data(), frame)
                                                              : test::rawPayload24(samples.data(), frame));
}

void feed(IncomingChannel& channel, const std::vector<uint8_t>& packet)
{
    channel.processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
}

// Everything in the ring, oldest first, without consuming it.
struct RingContents {
    std::vector<float> samples;
    std::vector<uint32_t> timeStamps;
};
RingContents peekAll(const IncomingChannel& channel)
{
    RingContents contents;
    const auto fill = static_cast<int>(channel.getAudioLengthInBuffer());
    contents.samples.resize(static_cast<size_t>(fill));
    contents.timeStamps.resize(static_cast<size_t>(fill));
    channel.peekTail(contents.samples.data(), contents.timeStamps.data(), fill);
    return contents;
}

// Feeds packets until pre-buffering ends, then reads the ring empty, so the
// channel plays from an empty ring. Returns the next sequence number.
uint16_t startPlaying(IncomingChannel& channel, int frame)
{
    uint16_t sequence = 1;
    while (channel.isPreBufferActive())
        feed(channel, rawPacket(sequence++, frame));
    std::vector<float> drain(static_cast<size_t>(channel.getAudioLengthInBuffer()));
    channel.copyTail_numberOfSamples(drain.data(), static_cast<int>(drain.size()));
    channel.removeTail();
    return sequence;
}

std::vector<float> ramp(int count, float start = 0.001f, float step = 0.001f)
{
    std::vector<float> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<size_t>(i)] = start + step * static_cast<float>(i);
    return samples;
}

class IncomingChannelTest : public ::testing::Test {
protected:
    FakeClock clock;
    LogCapture log;

    std::shared_ptr<IncomingChannel> makeChannel(int latency, int playbackRate = 48000, bool sync = false)
    {
        return std::make_shared<IncomingChannel>(latency, 0, playbackRate, sync, clock);
    }
};

// ---------------------------------------------------------------------------
// Latency marks and windows

TEST_F(IncomingChannelTest, SetLatencySetsMarksWindowAndCapacityFromTheCode)
{
    struct Row {
        int code;
        bool sync;
        int64_t lower;
        int32_t window;
        int32_t actual;
    };
    const Row rows[] = {
        { 2, false, 120, 1200, 2 },
        { 5, false, 240, 600, 5 },
        { 10, false, 480, 300, 10 },
        { 30, false, 960, 150, 30 },     // milliseconds in whole 20 ms steps
        { 120, false, 5760, 150, 120 },
        { 20, false, 960, 150, 20 },
        { 40, false, 1920, 150, 40 },
        { 5, true, 240, 600, 20 },       // synchronised: the mark follows the code, actualLatency is 20
        { 2, true, 120, 1200, 20 },
        { 0, true, 960, 150, 20 },       // an unknown small code takes the 20 of a synchronised channel
        { 0, false, 0, 150, 0 },
        { -40, false, 0, 150, -40 },     // never a negative mark
        { 1000000, false, 480000, 150, 1000000 },   // capped at 10 s of ring
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(5, 48000, row.sync);
        channel->setLatency(row.code);
        EXPECT_EQ(channel->getLowerLatency(), row.lower) << "code " << row.code << " sync " << row.sync;
        EXPECT_EQ(channel->getUpperLatency(), 2 * row.lower) << "code " << row.code;
        EXPECT_EQ(channel->getIncomingAudioBufferSize(), 2 * row.lower + 1920) << "code " << row.code;
        EXPECT_EQ(channel->getMaxRunningIndex(), row.window) << "code " << row.code;
        EXPECT_EQ(channel->getActualLatency(), row.actual) << "code " << row.code;
        EXPECT_EQ(channel->getOriginalLatency(), 5) << "code " << row.code;
        EXPECT_TRUE(channel->isPreBufferActive()) << "code " << row.code;
    }
}

TEST_F(IncomingChannelTest, NewChannelStartsPreBufferingWithTheCreationState)
{
    auto channel = makeChannel(10, 44100);
    EXPECT_TRUE(channel->isPreBufferActive());
    EXPECT_FALSE(channel->isAdjustingLatency());
    EXPECT_EQ(channel->getSavedPacketID(), 50000);
    EXPECT_EQ(channel->getSystemSampleRate(), 44100);
    EXPECT_EQ(channel->getLowerLatency(), 480);
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 0);
    EXPECT_EQ(channel->getLastAdjustmentTime(), 0.0);
    EXPECT_EQ(channel->getDispatchQueue().label(), "com.sorvel.incoming.0");
    EXPECT_EQ(channel->getDispatchQueueBackgroundResample().label(), "com.sorvel.incomingResample.0");
}

// ---------------------------------------------------------------------------
// The ring: writers and readers

TEST_F(IncomingChannelTest, PreBufferingChannelMixesNothing)
{
    auto channel = makeChannel(5);
    const auto samples = ramp(100);
    channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 100, 100, 7);
    ASSERT_EQ(channel->getAudioLengthInBuffer(), 100);

    std::vector<float> output(64, 0.25f);
    EXPECT_FALSE(channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 64));
    EXPECT_FALSE(channel->copyTail_numberOfSamples(output.data(), 64));
    EXPECT_EQ(output, std::vector<float>(64, 0.25f));
    EXPECT_EQ(channel->getAmountRemoved(), 0);
    channel->removeTail();
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 100);
}

TEST_F(IncomingChannelTest, RingHoldsAtMostCapacityLessOne)
{
    auto channel = makeChannel(5);
    startPlaying(*channel, 120);
    const auto capacity = static_cast<int>(channel->getIncomingAudioBufferSize());
    ASSERT_EQ(capacity, 2400);

    const auto samples = ramp(capacity);
    EXPECT_EQ(channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), capacity,
                                                                                        capacity, 0),
              capacity - 1);
    EXPECT_EQ(channel->getAudioLengthInBuffer(), capacity - 1);
    EXPECT_EQ(channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 10, 10, 0), 0)
        << "a full ring takes nothing";
    EXPECT_EQ(channel->addSilenceToAudioBuffer_withTimeStamp(10, 0), 0) << "nor silence";
    EXPECT_EQ(channel->getAudioLengthInBuffer(), capacity - 1);
}

TEST_F(IncomingChannelTest, WrappedSpansReadBackBothHalves)
{
    auto channel = makeChannel(5);
    startPlaying(*channel, 120);
    const int capacity = static_cast<int>(channel->getIncomingAudioBufferSize());
    // Walk head and tail to 100 slots before the end, then write across it.
    const auto filler = ramp(capacity - 100);
    channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(filler.data(), capacity - 100,
                                                                              capacity - 100, 0);
    std::vector<float> scratch(static_cast<size_t>(capacity));
    ASSERT_TRUE(channel->copyTail_numberOfSamples(scratch.data(), capacity - 101));
    channel->removeTail();
    ASSERT_EQ(channel->getAudioLengthInBuffer(), 1);

    const auto samples = ramp(300, 0.5f, -0.003f);
    ASSERT_EQ(channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 300, 300,
                                                                                        5000),
              300);
    std::vector<float> copied(302, -1.0f);
    ASSERT_TRUE(channel->copyTail_numberOfSamples(copied.data(), 302));
    EXPECT_EQ(channel->getAmountRemoved(), 301);
    EXPECT_EQ(channel->getCurrentCopyTimeStamp(), static_cast<uint32_t>(capacity - 101));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(copied[static_cast<size_t>(i + 1)], samples[static_cast<size_t>(i)]) << "i = " << i;
    EXPECT_EQ(copied[301], 0.0f) << "copyTail zero-fills past the fill";

    std::vector<float> mixed(301, 1.0f);
    ASSERT_TRUE(channel->mergeTail_withLevel_numberOfSamples(mixed.data(), 16, 301));
    for (int i = 0; i < 300; ++i)
        ASSERT_FLOAT_EQ(mixed[static_cast<size_t>(i + 1)], 1.0f + 0.5f * samples[static_cast<size_t>(i)])
            << "i = " << i;

    RingContents contents = peekAll(*channel);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(contents.timeStamps[static_cast<size_t>(i + 1)], 5000u + static_cast<uint32_t>(i)) << "i = " << i;
}

TEST_F(IncomingChannelTest, LengthenedBlockEndsOnItsNominalStamp)
{
    struct Row {
        int count;
        int nominal;
        uint32_t newestStamp;
    };
    const uint32_t stamp = 4294967200u;   // the stamps wrap at 2^32 on the way
    const Row rows[] = {
        { 130, 120, stamp + 119 },
        { 120, 120, stamp + 119 },
        { 100, 120, stamp + 99 },   // a shortened block keeps its own stamps
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(5);
        const auto samples = ramp(row.count);
        channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), row.count,
                                                                                  row.nominal, stamp);
        RingContents contents = peekAll(*channel);
        ASSERT_EQ(contents.timeStamps.size(), static_cast<size_t>(row.count));
        EXPECT_EQ(contents.timeStamps.back(), row.newestStamp) << "count " << row.count;
        for (int i = 0; i < std::min(row.count, row.nominal); ++i)
            ASSERT_EQ(contents.timeStamps[static_cast<size_t>(i)], stamp + static_cast<uint32_t>(i))
                << "count " << row.count << ", i = " << i;
    }
}

TEST_F(IncomingChannelTest, BlockMixedIntoTwoOutputsIsConsumedOnce)
{
    auto channel = makeChannel(5);
    startPlaying(*channel, 120);
    const auto samples = ramp(480);
    channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 480, 480, 77);

    std::vector<float> first(256, 0.0f), second(256, 0.0f);
    ASSERT_TRUE(channel->mergeTail_withLevel_numberOfSamples(first.data(), 32, 256));
    ASSERT_TRUE(channel->mergeTail_withLevel_numberOfSamples(second.data(), 16, 256));
    channel->removeTail();

    EXPECT_EQ(channel->getAudioLengthInBuffer(), 480 - 256);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(first[i], samples[i]) << "i = " << i;
        ASSERT_EQ(second[i], 0.5f * samples[i]) << "i = " << i;
    }
    EXPECT_EQ(channel->mergeTimeStamp.load(), 77u);
}

TEST_F(IncomingChannelTest, ReaderThatDrainsTheRingEmptiesItAndSaysSo)
{
    struct Row {
        int stored;
        int read;
        int64_t fillAfter;
        int emptiedLines;
    };
    const Row rows[] = {
        { 300, 200, 100, 0 },
        { 300, 300, 0, 1 },   // reading exactly the fill empties it too
        { 300, 512, 0, 1 },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(5);
        startPlaying(*channel, 120);
        log.take();
        const auto samples = ramp(row.stored);
        channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), row.stored,
                                                                                  row.stored, 0);
        std::vector<float> output(static_cast<size_t>(row.read));
        ASSERT_TRUE(channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, row.read));
        channel->removeTail();
        EXPECT_EQ(channel->getAudioLengthInBuffer(), row.fillAfter) << "read " << row.read;
        EXPECT_EQ(static_cast<int>(log.count("Emptied 0")), row.emptiedLines) << "read " << row.read;
        EXPECT_EQ(channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 1), row.fillAfter > 0)
            << "an empty ring gives false";
    }
}

TEST_F(IncomingChannelTest, ReadPathAllocatesNothing)
{
    auto channel = makeChannel(5);
    startPlaying(*channel, 120);
    const auto samples = ramp(400);
    channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 400, 400, 0);
    std::vector<float> output(256, 0.0f);

    test::AllocationTrap trap;
    const bool merged = channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 256);
    channel->removeTail();
    const bool copied = channel->copyTail_numberOfSamples(output.data(), 256);
    channel->removeTail();   // drains the ring: logs "Emptied 0"
    const bool emptyRead = channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 256);
    const size_t allocations = trap.allocations();

    EXPECT_TRUE(merged);
    EXPECT_TRUE(copied);
    EXPECT_FALSE(emptyRead);
    EXPECT_EQ(allocations, 0u);
}

TEST_F(IncomingChannelTest, FlushEmptiesTheRingAndAnEarlierReadConsumesNothingFromTheNewOne)
{
    auto channel = makeChannel(20);
    uint16_t sequence = startPlaying(*channel, 480);
    const auto samples = ramp(900);
    channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 900, 900, 0);
    std::vector<float> output(256, 0.0f);
    ASSERT_TRUE(channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 256));

    channel->flushPreBuffer();
    EXPECT_TRUE(channel->isPreBufferActive());
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 0);
    EXPECT_EQ(channel->getAmountRemoved(), 0);
    EXPECT_FALSE(channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 256));

    // A read taken from the old ring must not consume from the new one: read,
    // replace the ring under the reader, pre-buffer the new ring, consume.
    channel->setLatency(20);
    while (channel->isPreBufferActive())
        feed(*channel, rawPacket(sequence++, 480));
    ASSERT_TRUE(channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 256));
    channel->setLatency(20);
    while (channel->isPreBufferActive())
        feed(*channel, rawPacket(sequence++, 480));
    ASSERT_EQ(channel->getAudioLengthInBuffer(), 960);
    channel->removeTail();
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 960);
}

TEST_F(IncomingChannelTest, SystemSampleRateChangeFlushesOnlyWhenTheRateDiffers)
{
    struct Row {
        int newRate;
        bool flushed;
    };
    const Row rows[] = { { 48000, false }, { 44100, true } };
    for (const Row& row : rows) {
        auto channel = makeChannel(20);
        uint16_t sequence = 1;
        while (channel->isPreBufferActive())
            feed(*channel, rawPacket(sequence++, 480));
        ASSERT_EQ(channel->getAudioLengthInBuffer(), 960);
        channel->adjustingFlag = 2;
        channel->setSystemSampleRate(row.newRate);
        EXPECT_EQ(channel->getSystemSampleRate(), row.newRate);
        EXPECT_EQ(channel->getAudioLengthInBuffer(), row.flushed ? 0 : 960) << "rate " << row.newRate;
        EXPECT_EQ(channel->isPreBufferActive(), row.flushed) << "rate " << row.newRate;
        EXPECT_EQ(channel->adjustingFlag.load(), row.flushed ? 0 : 2) << "rate " << row.newRate;
    }
}

// ---------------------------------------------------------------------------
// Sequence numbers

TEST_F(IncomingChannelTest, SequenceNumbersGiveDuplicatesLossesAndLatePackets)
{
    struct Row {
        const char* what;
        std::vector<uint16_t> sequence;
        std::vector<int64_t> fillAfterEach;   // raw 120-sample packets into a large ring; 1-4 lost are silence
        uint64_t lost;
        uint64_t late;
        uint64_t duplicates;
        int lostLines;
        uint16_t savedPacketID;
    };
    const Row rows[] = {
        { "first packet 50000 is a duplicate of the start value", { 50000, 50001 }, { 0, 120 }, 0, 0, 1, 0, 50001 },
        { "first packet starts without a loss", { 7 }, { 120 }, 0, 0, 0, 0, 7 },
        { "duplicate changes nothing in the ring", { 7, 7, 8 }, { 120, 120, 240 }, 0, 0, 1, 0, 8 },
        { "wrap 65535 to 0 is no loss", { 65535, 0 }, { 120, 240 }, 0, 0, 0, 0, 0 },
        { "65535 then 2 loses two", { 65535, 2 }, { 120, 480 }, 2, 0, 0, 1, 2 },
        // Two gaps within 10 s: the second line is held back by the throttle.
        { "two older is late and becomes the last taken", { 10, 8, 11 }, { 120, 120, 480 }, 2, 1, 0, 1, 11 },
        { "a gap of 5 is counted but not concealed", { 3, 9 }, { 120, 240 }, 5, 0, 0, 1, 9 },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(200);
        log.take();
        for (size_t i = 0; i < row.sequence.size(); ++i) {
            feed(*channel, rawPacket(row.sequence[i], 120));
            EXPECT_EQ(channel->getAudioLengthInBuffer(), row.fillAfterEach[i]) << row.what << ", packet " << i;
        }
        const auto& counters = channel->getCounters();
        EXPECT_EQ(counters.lostPackets.load(), row.lost) << row.what;
        EXPECT_EQ(counters.latePackets.load(), row.late) << row.what;
        EXPECT_EQ(counters.duplicates.load(), row.duplicates) << row.what;
        EXPECT_EQ(static_cast<int>(log.count("Lost chan 0, got ")), row.lostLines) << row.what;
        EXPECT_EQ(channel->getSavedPacketID(), row.savedPacketID) << row.what;
    }
}

TEST_F(IncomingChannelTest, AFloodOfGarbageAudioWritesOneLinePerKindPerTenSeconds)
{
    // Packets with random numbers, lengths and frames, as someone who can
    // send from the peer's address on a link without encryption could.
    auto channel = makeChannel(20);
    std::mt19937 random(23);
    const auto valid = rawPacket(1, 480);
    for (int i = 0; i < 50000; ++i) {
        std::vector<uint8_t> packet = valid;
        packet[LinkPacket::kSequenceNumberOffset] = static_cast<uint8_t>(random());
        packet[LinkPacket::kSequenceNumberOffset + 1] = static_cast<uint8_t>(random());
        packet.resize(LinkPacket::kHeaderLength + random() % (valid.size() - LinkPacket::kHeaderLength));
        if (random() & 1)
            LinkPacket::setPayloadLength(packet.data(), static_cast<uint16_t>(packet.size() - LinkPacket::kHeaderLength));
        packet[LinkPacket::kPayloadModeOffset] = static_cast<uint8_t>(random() % 3);
        feed(*channel, packet);
        clock.advance(0.0001);   // 50,000 in 5 s
    }
    const auto lines = log.take();
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    EXPECT_LE(lines.size(), 4u) << all;   // one per kind at most
    // Ten seconds on, one more of a kind may go, with the count held back.
    clock.advance(10.0);
    feed(*channel, rawPacket(40000, 480));
    const auto later = log.take();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NE(later[0].find("similar lines suppressed]"), std::string::npos) << later[0];
}

TEST_F(IncomingChannelTest, LossLineCarriesTheNumbersInHexadecimal)
{
    auto channel = makeChannel(200);
    feed(*channel, rawPacket(65535, 120));
    clock.advance(0.25);
    feed(*channel, rawPacket(2, 120));
    EXPECT_EQ(log.take(),
              std::vector<std::string> { "Lost chan 0, got 2, expected 0, last was ffff, lost 2, time 0.250000" });
}

TEST_F(IncomingChannelTest, DecoderResetBitStartsAfreshWithoutCountingALoss)
{
    auto channel = makeChannel(200);
    feed(*channel, rawPacket(10, 120));
    AudioPacketFields fields;
    fields.sequenceNumber = 40;
    fields.timeStamp = 40 * 120;
    fields.segmentCount = 0x80;
    const auto samples = sine(fields.timeStamp, 120, 1000.0, 48000.0);
    feed(*channel, makeAudioPacket(fields, test::rawPayload24(samples.data(), 120)));
    EXPECT_EQ(channel->getCounters().lostPackets.load(), 0u);
    EXPECT_EQ(channel->getSavedPacketID(), 40);
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 240);
}

// ---------------------------------------------------------------------------
// Concealment and decoding

// Opus packets of a 440 Hz tone, 20 ms each, with in-band redundancy.
std::vector<std::vector<uint8_t>> opusPackets(int count, int frame = 960, uint16_t firstSequence = 1)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(20));
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < count; ++i) {
        AudioPacketFields fields;
        fields.sequenceNumber = static_cast<uint16_t>(firstSequence + i);
        fields.timeStamp = static_cast<uint32_t>(fields.sequenceNumber) * static_cast<uint32_t>(frame);
        fields.mode = PayloadMode::Opus;
        const auto samples = sine(fields.timeStamp, frame, 440.0, 48000.0, 0.3);
        std::vector<uint8_t> payload(1500);
        const int bytes = opus_encode_float(encoder, samples.data(), frame, payload.data(), 1500);
        payload.resize(static_cast<size_t>(std::max(bytes, 0)));
        packets.push_back(makeAudioPacket(fields, payload));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

TEST_F(IncomingChannelTest, ShortLossesAreConcealedAndCappedAtTheLowerMark)
{
    // Each row: one packet, `lost` packets missing, the next packet; the ring
    // must gain what the rule says, with `zeros` of silence just before the
    // second packet's samples, all stamped in order up to its last sample.
    // Raw rows fill the gap from the previous frame: its first repeat is that
    // frame itself, later repeats fade out.
    // Opus rows check the rebuilt audio's level instead (concealment may
    // produce a few exact zeros of its own).
    struct Row {
        const char* what;
        PayloadMode mode;
        int latency;
        int lost;
        int64_t gain;
        int zeros;
    };
    const Row rows[] = {
        { "opus one loss: rebuilt frame and the packet", PayloadMode::Opus, 100, 1, 1920, -1 },
        { "opus two losses: concealed and rebuilt", PayloadMode::Opus, 100, 2, 2880, -1 },
        { "opus gap of 5: nothing inserted", PayloadMode::Opus, 100, 5, 960, -1 },
        { "raw 16 two losses: the previous frame repeated", PayloadMode::Raw16, 100, 2, 2880, 0 },
        { "raw 16 two losses capped at the lower mark", PayloadMode::Raw16, 60, 2, 1920, 0 },
        { "raw 16 two losses, no room under the mark", PayloadMode::Raw16, 40, 2, 960, 0 },
        { "raw 24 one loss", PayloadMode::Raw24, 100, 1, 1920, 0 },
        { "raw 24 gap of 5: nothing inserted", PayloadMode::Raw24, 100, 5, 960, 0 },
    };
    const auto opus = opusPackets(8);
    for (const Row& row : rows) {
        auto channel = makeChannel(row.latency);
        const uint16_t second = static_cast<uint16_t>(1 + row.lost + 1);
        if (row.mode == PayloadMode::Opus) {
            feed(*channel, opus[0]);
            ASSERT_EQ(channel->getAudioLengthInBuffer(), 960) << row.what;
            feed(*channel, opus[second - 1]);
        } else {
            feed(*channel, rawPacket(1, 960, row.mode));
            ASSERT_EQ(channel->getAudioLengthInBuffer(), 960) << row.what;
            feed(*channel, rawPacket(second, 960, row.mode));
        }
        EXPECT_EQ(channel->getAudioLengthInBuffer(), 960 + row.gain) << row.what;

        RingContents contents = peekAll(*channel);
        const uint32_t secondStamp = second * 960u;
        const size_t fill = contents.samples.size();
        for (size_t i = 960; i < fill; ++i)
            ASSERT_EQ(contents.timeStamps[i], secondStamp + 959 - static_cast<uint32_t>(fill - 1 - i))
                << row.what << ", i = " << i;
        if (row.zeros >= 0) {
            const auto zeros = std::count(contents.samples.begin() + 960, contents.samples.end(), 0.0f);
            EXPECT_EQ(zeros, row.zeros) << row.what;
            const size_t concealed = fill - 960 - 960;
            for (size_t i = 0; i < concealed; ++i) {
                const float previous = contents.samples[i % 960];
                const float filled = contents.samples[960 + i];
                if (i < 960)
                    ASSERT_EQ(filled, previous) << row.what << ", i = " << i;
                else
                    ASSERT_LE(std::fabs(filled), std::fabs(previous)) << row.what << ", i = " << i;
            }
        } else {
            double energy = 0.0;
            for (size_t i = 960; i < fill; ++i)
                energy += contents.samples[i] * contents.samples[i];
            EXPECT_GT(energy / static_cast<double>(fill - 960), 0.001) << row.what << ": the tone goes on";
        }
    }
}

TEST_F(IncomingChannelTest, PacketsOutsideTheirDatagramAreDropped)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> packet;
        int64_t readLength;   // -1: the whole packet
        uint64_t malformed;
        uint64_t undecodable;
        const char* line;     // expected log line, or empty
    };
    auto base = rawPacket(3, 480);
    auto shortHeader = std::vector<uint8_t>(base.begin(), base.begin() + 20);
    auto offsetPastEnd = base;
    offsetPastEnd[12] = 255;
    offsetPastEnd.resize(200);
    auto longerClaim = rawPacket(3, 480);
    longerClaim[19] = 0xff;   // payloadLength 0x05ff against 1440 bytes
    longerClaim[20] = 0x05;
    auto raggedRaw = base;
    raggedRaw.resize(21 + 300);   // 100 samples of raw 24
    raggedRaw[19] = static_cast<uint8_t>(300 & 0xff);
    raggedRaw[20] = static_cast<uint8_t>(300 >> 8);
    auto opusGarbage = opusPackets(1, 960, 3)[0];
    for (size_t i = 21; i < opusGarbage.size(); ++i)
        opusGarbage[i] = 0xff;

    const Row rows[] = {
        { "header cut short", shortHeader, -1, 1, 0, "" },
        { "payload offset past the datagram", offsetPastEnd, -1, 1, 0, "" },
        { "read length shorter than the header", base, 12, 1, 0, "" },
        { "payload length past the data", longerClaim, -1, 0, 1, "Uh oh, wanted 1440, got 1535" },
        { "datagram cut after the header", base, 21 + 600, 0, 1, "Uh oh, wanted 600, got 1440" },
        { "illegal raw frame size", raggedRaw, -1, 0, 1, "Illegal frame size 100" },
        { "opus that does not decode", opusGarbage, -1, 0, 1, "Illegal frame size -4" },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(100);
        log.take();
        const int64_t length = row.readLength < 0 ? static_cast<int64_t>(row.packet.size()) : row.readLength;
        channel->processAudioPacket_readLength_withMagic(row.packet.data(), length, false);
        EXPECT_EQ(channel->getAudioLengthInBuffer(), 0) << row.what;
        EXPECT_EQ(channel->getCounters().malformedPackets.load(), row.malformed) << row.what;
        EXPECT_EQ(channel->getCounters().undecodablePackets.load(), row.undecodable) << row.what;
        const auto lines = log.take();
        if (*row.line)
            EXPECT_EQ(lines, std::vector<std::string> { row.line }) << row.what;
        else
            EXPECT_TRUE(lines.empty()) << row.what;
    }
}

TEST_F(IncomingChannelTest, RawSamplesDecodeToTheirScaledValues)
{
    struct Row {
        PayloadMode mode;
        std::vector<uint8_t> sampleBytes;   // one sample, repeated over the frame
        float expected;
    };
    const Row rows[] = {
        { PayloadMode::Raw16, { 0xff, 0x7f }, 1.0f },
        { PayloadMode::Raw16, { 0x00, 0x80 }, static_cast<float>(-32768 / 32767.0) },
        { PayloadMode::Raw16, { 0x00, 0x40 }, static_cast<float>(16384 / 32767.0) },
        { PayloadMode::Raw24, { 0xff, 0xff, 0x7f }, static_cast<float>(2147483392 / 2147483647.0) },
        { PayloadMode::Raw24, { 0x00, 0x00, 0x80 }, static_cast<float>(-2147483648.0 / 2147483647.0) },
        { PayloadMode::Raw24, { 0x01, 0x00, 0x00 }, static_cast<float>(256 / 2147483647.0) },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(100);
        std::vector<uint8_t> payload;
        for (int i = 0; i < 120; ++i)
            payload.insert(payload.end(), row.sampleBytes.begin(), row.sampleBytes.end());
        AudioPacketFields fields;
        fields.sequenceNumber = 1;
        fields.mode = row.mode;
        feed(*channel, makeAudioPacket(fields, payload));
        RingContents contents = peekAll(*channel);
        ASSERT_EQ(contents.samples.size(), 120u);
        EXPECT_EQ(contents.samples[0], row.expected) << "bytes from " << int(row.sampleBytes[0]);
        EXPECT_EQ(contents.samples[119], row.expected);
        EXPECT_EQ(channel->signalMaxValue.load(), std::max(row.expected, 0.0f)) << "the meter keeps the signed peak";
    }
}

// ---------------------------------------------------------------------------
// Rate conversion, latency rule, pre-buffering, dropping

TEST_F(IncomingChannelTest, ConversionWritesWholeBlocksAndKeepsTheRemainder)
{
    struct Row {
        const char* what;
        bool stream48000;
        int playbackRate;
        std::vector<int64_t> written;
        std::vector<int> leftovers;
    };
    const Row rows[] = {
        { "48k stream, 44.1k playback", true, 44100, { 0, 147, 147, 147, 0 }, { 120, 80, 40, 0, 120 } },
        { "44.1k stream, 48k playback", false, 48000, { 0, 160, 160, 160, 160 }, { 120, 93, 66, 39, 12 } },
        { "same rate", true, 48000, { 120, 120, 120, 120, 120 }, { 0, 0, 0, 0, 0 } },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(100, row.playbackRate);
        int64_t fill = 0;
        for (size_t i = 0; i < row.written.size(); ++i) {
            feed(*channel, rawPacket(static_cast<uint16_t>(i + 1), 120, PayloadMode::Raw24, row.stream48000));
            const int64_t now = channel->getAudioLengthInBuffer();
            EXPECT_EQ(now - fill, row.written[i]) << row.what << ", packet " << i;
            EXPECT_EQ(channel->getResampleBufferLeftover(), row.leftovers[i]) << row.what << ", packet " << i;
            fill = now;
        }
    }
}

TEST_F(IncomingChannelTest, LeftoverAndFourRebuiltFramesFitTheStagingArea)
{
    // 44.1 kHz Opus stream at 48 kHz playback: the first packet leaves 78
    // samples over; four lost packets later, 78 + 3840 rebuilt + 960 decoded
    // samples stand in the staging area (more than 4800) and convert as 33
    // whole blocks of 147 into 5280, leaving 27.
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(20));
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t sequence = 1; sequence <= 6; ++sequence) {
        AudioPacketFields fields;
        fields.sequenceNumber = sequence;
        fields.timeStamp = sequence * 960u;
        fields.mode = PayloadMode::Opus;
        fields.rate48000 = false;
        const auto samples = sine(fields.timeStamp, 960, 440.0, 44100.0, 0.3);
        std::vector<uint8_t> payload(1500);
        payload.resize(static_cast<size_t>(opus_encode_float(encoder, samples.data(), 960, payload.data(), 1500)));
        packets.push_back(makeAudioPacket(fields, payload));
    }
    opus_encoder_destroy(encoder);

    auto channel = makeChannel(200, 48000);
    feed(*channel, packets[0]);
    ASSERT_EQ(channel->getAudioLengthInBuffer(), 960);
    ASSERT_EQ(channel->getResampleBufferLeftover(), 78);
    feed(*channel, packets[5]);
    EXPECT_EQ(channel->getCounters().undecodablePackets.load(), 0u);
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 960 + 5280);
    EXPECT_EQ(channel->getResampleBufferLeftover(), 27);
}

TEST_F(IncomingChannelTest, LatencyFollowsTheFrameSize)
{
    // Runs of packets of one frame size; the lower mark after each run. A
    // raised mark returns to the configured one after a second of small
    // frames in a row (48000 samples), not at the first small frame.
    struct Run {
        int frame;
        int packets;
    };
    struct Row {
        int latency;
        std::vector<Run> runs;
        std::vector<int64_t> lowerAfterEach;
    };
    const Row rows[] = {
        { 2, { { 120, 1 } }, { 240 } },
        { 20, { { 240, 1 } }, { 960 } },
        { 5, { { 960, 1 }, { 960, 1 }, { 240, 200 } }, { 1920, 1920, 240 } },
        { 5, { { 960, 1 }, { 240, 199 } }, { 1920, 1920 } },   // one packet short of a second
        { 10, { { 480, 1 }, { 240, 200 } }, { 960, 480 } },
        { 20, { { 960, 1 }, { 480, 100 } }, { 1920, 960 } },
        { 20, { { 960, 1 }, { 480, 99 }, { 960, 1 }, { 480, 99 } }, { 1920, 1920, 1920, 1920 } },
        { 100, { { 960, 1 }, { 120, 400 } }, { 4800, 4800 } },
        { 40, { { 120, 1 } }, { 1920 } },   // a code of 40 or more is never lowered
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(row.latency);
        uint16_t sequence = 1;
        for (size_t i = 0; i < row.runs.size(); ++i) {
            for (int n = 0; n < row.runs[i].packets; ++n)
                feed(*channel, rawPacket(sequence++, row.runs[i].frame));
            EXPECT_EQ(channel->getLowerLatency(), row.lowerAfterEach[i])
                << "code " << row.latency << ", run " << i << " of " << row.runs[i].frame;
        }
        EXPECT_EQ(channel->getOriginalLatency(), row.latency);
    }
}

TEST_F(IncomingChannelTest, PeerAlternatingFrameSizesKeepsOneRingAndPlays)
{
    // 960- and 240-sample frames in turn at code 5: the first large frame
    // raises the mark once; after that no packet replaces the ring (which
    // would allocate, lock and empty it), so the channel fills and plays.
    auto channel = makeChannel(5);
    uint16_t sequence = 1;
    feed(*channel, rawPacket(sequence++, 960));
    ASSERT_EQ(channel->getLowerLatency(), 1920);

    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 400; ++i)
        packets.push_back(rawPacket(sequence++, i % 2 == 0 ? 240 : 960));
    std::vector<float> output(600);
    size_t allocations = 0;
    int playedPackets = 0;
    for (const auto& packet : packets) {
        {
            test::AllocationTrap trap;
            feed(*channel, packet);
            allocations += trap.allocations();
        }
        // The reader takes what one pair of packets brings, in two blocks.
        if (channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 600)) {
            channel->removeTail();
            ++playedPackets;
        }
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(channel->getLowerLatency(), 1920);
    EXPECT_FALSE(channel->isPreBufferActive());
    EXPECT_GT(playedPackets, 390);
    EXPECT_EQ(log.take(), std::vector<std::string> {}) << "no underrun, no overflow";
}

TEST_F(IncomingChannelTest, PreBufferingEndsAtTheLowerMarkKeepingTheNewestSamples)
{
    auto channel = makeChannel(5);   // lower mark 240 with 120-sample frames
    feed(*channel, rawPacket(1, 120));
    EXPECT_TRUE(channel->isPreBufferActive());
    feed(*channel, rawPacket(2, 120));
    EXPECT_FALSE(channel->isPreBufferActive());
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 240);

    // Drained, the next packet restarts pre-buffering with one line. (Read
    // in blocks of one packet: a larger block would raise the mark to the
    // buffer floor instead.)
    std::vector<float> output(120);
    for (int block = 0; block < 2; ++block) {
        channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, 120);
        channel->removeTail();
    }
    log.take();
    clock.advance(0.125);
    feed(*channel, rawPacket(3, 120));
    EXPECT_TRUE(channel->isPreBufferActive());
    EXPECT_EQ(log.take(), std::vector<std::string> { "0 empty buffer, last time was 0.125000" });

    // A block that overshoots the mark writes only its newest samples, each
    // with its own stamp.
    auto wide = makeChannel(20);   // lower mark 960
    feed(*wide, rawPacket(1, 480));   // pre-buffering: 480 of 960
    const auto samples = ramp(100);
    wide->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples.data(), 100, 100, 0);
    feed(*wide, rawPacket(2, 480));   // only 380 fit under the mark
    EXPECT_FALSE(wide->isPreBufferActive());
    RingContents contents = peekAll(*wide);
    ASSERT_EQ(contents.samples.size(), 960u);
    EXPECT_EQ(contents.timeStamps[580], 2u * 480u + 100u);
    EXPECT_EQ(contents.timeStamps[959], 2u * 480u + 479u);
}

TEST_F(IncomingChannelTest, OverflowDropsPacketsUntilTheFillIsUnderTheLowerMark)
{
    auto channel = makeChannel(20);   // 480-sample frames: lower 960, upper 1920
    uint16_t sequence = 1;
    struct Step {
        int readBefore;
        int64_t fillAfter;
        bool dropping;
    };
    const Step steps[] = {
        { 0, 480, false }, { 0, 960, false },    // pre-buffering
        { 0, 1440, false }, { 0, 1920, false },  // playing, nobody reads
        { 0, 1920, true },                       // at the upper mark: dropping starts
        { 0, 1920, true }, { 0, 1920, true },
        { 900, 1020, true },                     // 1020 is not under 960
        { 100, 1400, false },                    // 920 is: written, dropping ends
        { 0, 1880, false },
    };
    std::vector<float> output(1000);
    for (const Step& step : steps) {
        if (step.readBefore > 0) {
            channel->copyTail_numberOfSamples(output.data(), step.readBefore);
            channel->removeTail();
        }
        feed(*channel, rawPacket(sequence++, 480));
        EXPECT_EQ(channel->getAudioLengthInBuffer(), step.fillAfter) << "packet " << sequence - 1;
        EXPECT_EQ(channel->isAdjustingLatency(), step.dropping) << "packet " << sequence - 1;
    }
    EXPECT_EQ(log.take(), std::vector<std::string> { "Adjusting latency from 1920 to under 960" });
    EXPECT_EQ(channel->getCounters().droppedWhileAdjusting.load(), 4u);
}

// ---------------------------------------------------------------------------
// Drift correction

TEST_F(IncomingChannelTest, CorrectionNeedsACrossingPeriodOfTwoAndAHalfToFiveMilliseconds)
{
    struct Row {
        const char* what;
        double frequency;   // Hz at 48 kHz
        bool constant;      // a constant positive block instead of a sine
        int flag;
        int64_t corrected;
    };
    const Row rows[] = {
        { "no negative-going crossing", 0.0, true, 2, 0 },
        { "crossings 100 samples apart: too close", 480.0, false, 2, 0 },
        { "crossings 240 samples apart: 5 ms is too far", 200.0, false, 2, 0 },
        { "crossings 192 samples apart: removed", 250.0, false, 2, 192 },
        { "crossings 120 samples apart: repeated", 400.0, false, 1, 120 },
        { "drift flag 0 changes nothing", 250.0, false, 0, 0 },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(100);
        const auto samples = row.constant ? std::vector<float>(960, 0.25f) : sine(0, 960, row.frequency, 48000.0);
        channel->adjustingFlag = row.flag;
        const int64_t corrected
            = channel->adjustAndSendAudioStream_withLength_withSampleRate_withTimeStamp(samples.data(), 960, 48000, 0);
        EXPECT_EQ(corrected, row.corrected) << row.what;
        const int64_t expectedFill = row.flag == 2 ? 960 - row.corrected : 960 + row.corrected;
        EXPECT_EQ(channel->getAudioLengthInBuffer(), expectedFill) << row.what;
    }

    auto synchronised = makeChannel(100, 48000, true);
    synchronised->adjustingFlag = 2;
    const auto samples = sine(0, 960, 250.0, 48000.0);
    EXPECT_EQ(synchronised->adjustAndSendAudioStream_withLength_withSampleRate_withTimeStamp(samples.data(), 960,
                                                                                           48000, 0),
              0)
        << "a synchronised channel corrects by resampling instead";
}

TEST_F(IncomingChannelTest, CorrectionLeavesNoStepLargerThanTheSignalsOwn)
{
    struct Row {
        double sampleRate;
        double frequency;
        int period;
    };
    const Row rows[] = {
        { 48000.0, 250.0, 192 },
        { 48000.0, 375.0, 128 },
        { 44100.0, 294.0, 150 },
        { 44100.0, 220.5, 200 },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(100, static_cast<int>(row.sampleRate));
        const int blocks = 8;
        const auto input = sine(0, 960 * blocks, row.frequency, row.sampleRate, 0.8);
        float inputStep = 0.0f;
        for (size_t i = 1; i < input.size(); ++i)
            inputStep = std::max(inputStep, std::abs(input[i] - input[i - 1]));

        int64_t expectedLength = 0;
        for (int b = 0; b < blocks; ++b) {
            channel->adjustingFlag = b % 2 == 0 ? 2 : 1;
            const int64_t corrected = channel->adjustAndSendAudioStream_withLength_withSampleRate_withTimeStamp(
                input.data() + 960 * b, 960, static_cast<int>(row.sampleRate), static_cast<uint32_t>(960 * b));
            EXPECT_EQ(corrected, row.period) << row.frequency << " Hz, block " << b;
            expectedLength += b % 2 == 0 ? 960 - corrected : 960 + corrected;
        }
        RingContents contents = peekAll(*channel);
        ASSERT_EQ(static_cast<int64_t>(contents.samples.size()), expectedLength) << row.frequency << " Hz";
        float outputStep = 0.0f;
        for (size_t i = 1; i < contents.samples.size(); ++i)
            outputStep = std::max(outputStep, std::abs(contents.samples[i] - contents.samples[i - 1]));
        EXPECT_LE(outputStep, inputStep * 1.0001f) << row.frequency << " Hz at " << row.sampleRate;
    }
}

TEST_F(IncomingChannelTest, HighFillIsCorrectedAtMostEveryHalfSecondUntilTheAverageCrossesTheReference)
{
    // 480-sample frames of a 250 Hz tone every 10 ms; the reader takes 480
    // after each packet, so each packet finds 960 and projects 1440. After the
    // window has filled once (the reference), the reader misses one read, so
    // the fill sits 480 samples higher.
    auto channel = makeChannel(20);
    uint16_t sequence = 1;
    const auto packetAt = [&](uint16_t n) {
        AudioPacketFields fields;
        fields.sequenceNumber = n;
        fields.timeStamp = n * 480u;
        const auto samples = sine(fields.timeStamp, 480, 250.0, 48000.0);
        return makeAudioPacket(fields, test::rawPayload24(samples.data(), 480));
    };
    std::vector<float> output(480);
    const auto playOnePacket = [&](bool read) {
        clock.advance(0.01);
        feed(*channel, packetAt(sequence++));
        if (read) {
            channel->copyTail_numberOfSamples(output.data(), 480);
            channel->removeTail();
        }
    };
    while (channel->isPreBufferActive())
        playOnePacket(false);
    for (int i = 0; i < 150; ++i)
        playOnePacket(true);
    ASSERT_TRUE(channel->isCountWrapped());
    ASSERT_EQ(channel->skewReference.load(), 1440);
    EXPECT_EQ(channel->adjustingFlag.load(), 0);

    playOnePacket(false);
    std::vector<double> correctionTimes;
    bool flagSeen = false;
    for (int i = 0; i < 1500; ++i) {
        const uint64_t before = channel->getCounters().driftCorrections.load();
        playOnePacket(true);
        flagSeen = flagSeen || channel->adjustingFlag.load() == 2;
        if (channel->getCounters().driftCorrections.load() != before) {
            correctionTimes.push_back(clock.now());
            EXPECT_EQ(channel->getLastAdjustmentTime(), clock.now());
        }
    }
    EXPECT_TRUE(flagSeen);
    ASSERT_GE(correctionTimes.size(), 2u);
    for (size_t i = 1; i < correctionTimes.size(); ++i)
        EXPECT_GE(correctionTimes[i] - correctionTimes[i - 1], 0.5 - 1e-9) << "correction " << i;
    // Each correction took one 192-sample period; the average has crossed
    // the reference and the drift state is back to none.
    EXPECT_EQ(channel->adjustingFlag.load(), 0);
    EXPECT_LE(std::abs(channel->runningAverage.load() - channel->skewReference.load()), 192);
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 1440 - 192 * static_cast<int64_t>(correctionTimes.size()));
}

TEST_F(IncomingChannelTest, ShortFramesAreGatheredForACorrectionOnlyWhileTheRingHoldsPlenty)
{
    // 2.5 ms frames of a 250 Hz tone (192-sample periods): one block holds
    // no whole period. After the reference, the reader takes 240 samples
    // more once, so the fill sits low and a repeat is due. With the 40 ms
    // buffer the ring holds plenty: four blocks are gathered, one period is
    // repeated in them and they land together. With the 20 ms buffer the
    // ring holds too little to keep anything back: every block lands as it
    // comes and nothing is corrected.
    struct Row {
        int latency;
        uint64_t corrections;
        bool anyBlockHeld;
    };
    const Row rows[] = { { 40, 1, true }, { 20, 0, false } };
    for (const Row& row : rows) {
        auto channel = makeChannel(row.latency);
        uint16_t sequence = 1;
        std::vector<float> output(480);
        const auto packet = [&] {
            AudioPacketFields fields;
            fields.sequenceNumber = sequence;
            fields.timeStamp = sequence * 120u;
            ++sequence;
            const auto samples = sine(fields.timeStamp, 120, 250.0, 48000.0);
            clock.advance(0.0025);
            feed(*channel, makeAudioPacket(fields, test::rawPayload24(samples.data(), 120)));
        };
        const auto read = [&](int count) {
            channel->copyTail_numberOfSamples(output.data(), count);
            channel->removeTail();
        };
        while (channel->isPreBufferActive())
            packet();
        for (int i = 0; i < 150; ++i) {
            read(120);
            packet();
        }
        ASSERT_TRUE(channel->isCountWrapped()) << row.latency;
        read(240);

        bool held = false;
        bool flagSeen = false;
        for (int i = 0; i < 200 && channel->getCounters().driftCorrections.load() == 0; ++i) {
            read(120);
            const int64_t before = channel->getAudioLengthInBuffer();
            packet();
            flagSeen = flagSeen || channel->adjustingFlag.load() == 1;
            held = held || channel->getAudioLengthInBuffer() == before;
        }
        EXPECT_TRUE(flagSeen) << row.latency;
        EXPECT_EQ(channel->getCounters().driftCorrections.load(), row.corrections) << row.latency;
        EXPECT_EQ(held, row.anyBlockHeld) << row.latency;
        EXPECT_EQ(log.take(), std::vector<std::string> {}) << row.latency << ": no underrun";
    }
}

TEST_F(IncomingChannelTest, DriftStateFollowsTheToleranceTable)
{
    // The reference is 960 once the window has filled; then a projected fill
    // `offset` away from it for a whole window decides the drift flag.
    struct Row {
        const char* what;
        int playbackRate;
        bool atomicClock;
        int latency;
        int64_t offset;
        int flag;
    };
    const Row rows[] = {
        { "192 above at 48 kHz starts a removal", 48000, false, 20, 192, 2 },
        { "191 above stays", 48000, false, 20, 191, 0 },
        { "176 above at 44.1 kHz starts a removal", 44100, false, 20, 176, 2 },
        { "192 below starts a repeat", 48000, false, 20, -192, 1 },
        { "atomic clock below 40 keeps the normal tolerance", 48000, true, 20, 192, 2 },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(row.latency, row.playbackRate);
        channel->atomicClock = row.atomicClock;
        const bool stream48000 = row.playbackRate == 48000;
        uint16_t sequence = 1;
        std::vector<float> output(4000);
        // Brings the ring to `projected` - 480 samples, then a 480-sample packet.
        const auto packetOnto = [&](int64_t projected) {
            const int64_t target = projected - 480;
            const int64_t fill = channel->getAudioLengthInBuffer();
            if (fill > target) {
                channel->copyTail_numberOfSamples(output.data(), static_cast<int>(fill - target));
                channel->removeTail();
            } else if (fill < target) {
                const std::vector<float> pad(static_cast<size_t>(target - fill), 0.1f);
                channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(
                    pad.data(), static_cast<int>(pad.size()), static_cast<int>(pad.size()), 0);
            }
            clock.advance(0.01);
            feed(*channel, rawPacket(sequence++, 480, PayloadMode::Raw24, stream48000));
        };
        while (channel->isPreBufferActive())
            feed(*channel, rawPacket(sequence++, 480, PayloadMode::Raw24, stream48000));
        for (int i = 0; i < 150; ++i)
            packetOnto(960);
        ASSERT_EQ(channel->skewReference.load(), 960) << row.what;
        for (int i = 0; i < 149; ++i)
            packetOnto(960 + row.offset);
        EXPECT_EQ(channel->adjustingFlag.load(), 0) << row.what << ": not yet a whole window";
        packetOnto(960 + row.offset);
        EXPECT_EQ(channel->adjustingFlag.load(), row.flag) << row.what;
    }
}

// ---------------------------------------------------------------------------
// Quality of the 44.1/48 kHz conversion

struct ToneFit {
    double snrDecibels;
    double frequency;
};

// Least-squares fit of a tone at `frequency` plus an offset; the residual is
// everything else (noise, distortion, images, glitches). The frequency comes
// from the interpolated negative-going zero crossings.
ToneFit fitTone(const std::vector<float>& x, double frequency, double sampleRate)
{
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    double m[3][3] = {};
    double r[3] = {};
    for (size_t i = 0; i < x.size(); ++i) {
        const double basis[3] = { std::sin(w * i), std::cos(w * i), 1.0 };
        for (int j = 0; j < 3; ++j) {
            r[j] += x[i] * basis[j];
            for (int k = 0; k < 3; ++k)
                m[j][k] += basis[j] * basis[k];
        }
    }
    const auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
            + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    double coefficients[3];
    for (int k = 0; k < 3; ++k) {
        double replaced[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                replaced[i][j] = j == k ? r[i] : m[i][j];
        coefficients[k] = det(replaced) / det(m);
    }
    double signal = 0, residual = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double fitted = coefficients[0] * std::sin(w * i) + coefficients[1] * std::cos(w * i) + coefficients[2];
        signal += fitted * fitted;
        residual += (x[i] - fitted) * (x[i] - fitted);
    }
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] >= 0 && x[i] < 0) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return { 10.0 * std::log10(signal / residual), (crossings - 1) * sampleRate / (last - first) };
}

// Sends `input` (at the stream's rate) through a channel playing at
// `playbackRate` in 120-sample raw 24-bit packets; the reader leaves one sample
// in the ring so the channel stays in its steady state. Returns what it read.
std::vector<float> throughChannel(const std::vector<float>& input, bool stream48000, int playbackRate,
                                  const platform::Clock& clock)
{
    auto channel = std::make_shared<IncomingChannel>(5, 0, playbackRate, false, clock);
    std::vector<float> played;
    std::vector<float> block(1024);
    for (size_t start = 0, n = 1; start + 120 <= input.size(); start += 120, ++n) {
        AudioPacketFields fields;
        fields.sequenceNumber = static_cast<uint16_t>(n);
        fields.timeStamp = static_cast<uint32_t>(start);
        fields.rate48000 = stream48000;
        feed(*channel, makeAudioPacket(fields, test::rawPayload24(input.data() + start, 120)));
        const auto fill = static_cast<int>(channel->getAudioLengthInBuffer());
        if (!channel->isPreBufferActive() && fill > 1) {
            channel->copyTail_numberOfSamples(block.data(), fill - 1);
            channel->removeTail();
            played.insert(played.end(), block.begin(), block.begin() + fill - 1);
        }
    }
    EXPECT_EQ(channel->getCounters().driftCorrections.load(), 0u);
    return played;
}

TEST_F(IncomingChannelTest, ConversionTo44100AndBackKeepsAOneKilohertzTone)
{
    const auto input = sine(0, 48000, 1000.0, 48000.0, 0.5);
    const auto at44100 = throughChannel(input, true, 44100, clock);
    const auto back = throughChannel(at44100, false, 48000, clock);

    // Skip the start (pre-buffering keeps only the newest samples; the
    // converters' filters fill) and judge a long steady stretch.
    struct Stage {
        const char* what;
        const std::vector<float>* samples;
        double rate;
    };
    const Stage stages[] = { { "48 to 44.1 kHz", &at44100, 44100.0 }, { "and back to 48 kHz", &back, 48000.0 } };
    for (const Stage& stage : stages) {
        ASSERT_GT(stage.samples->size(), 30000u) << stage.what;
        const std::vector<float> steady(stage.samples->begin() + 4000, stage.samples->begin() + 28000);
        const ToneFit fit = fitTone(steady, 1000.0, stage.rate);
        RecordProperty(std::string("snr_db ") + stage.what, std::to_string(fit.snrDecibels));
        std::printf("[ measured ] %s: SNR %.1f dB, tone %.4f Hz\n", stage.what, fit.snrDecibels, fit.frequency);
        EXPECT_GE(fit.snrDecibels, 60.0) << stage.what;
        EXPECT_NEAR(fit.frequency, 1000.0, 0.05) << stage.what;
    }
}

// A steady stream read in larger amounts than the buffer code's lower mark
// gives: a device block larger than the mark, or a device whose period is
// re-blocked, so that each period reads up to ceil(period / block) blocks back
// to back and carries the excess into the next, while the sender's device of
// the same period sends the packets of its period in a burst too. The floor
// (what the reads run ahead of the device plus one packet) keeps every read
// whole. Packets and reads run on one timeline in samples at the playback
// rate; the sender's cycles lie at a phase to the reader's, and the sender's
// re-blocking may start with part of a frame captured (every start it can
// reach, in steps of the common divisor of its period and frame).
TEST_F(IncomingChannelTest, BufferFloorKeepsTheRingFromEmptyingInSteadyState)
{
    // The figures the floor is made of.
    EXPECT_EQ(IncomingChannel::playbackReadAhead(0, 120), 120);
    EXPECT_EQ(IncomingChannel::playbackReadAhead(120, 120), 120);
    EXPECT_EQ(IncomingChannel::playbackReadAhead(256, 120), 368);   // 3 blocks in a period, at most
    EXPECT_EQ(IncomingChannel::playbackReadAhead(128, 240), 352);   // two periods in a row may read
    EXPECT_EQ(IncomingChannel::playbackReadAhead(256, 128), 256);

    struct Case {
        int rate;
        int frame;
        int block;
        int period;        // both devices' period; 0: one read per block, one packet per frame
        int phase;         // of the packets (or the sender's cycles) after the reads
        int senderHead;    // frames the sender has captured towards its first packet
    };
    std::vector<Case> cases;
    for (const int rate : { 48000, 44100 }) {
        for (const int frame : { 120, 480 })
            for (const int block : { 64, 128, 256, 512, 1024 })
                cases.push_back({ rate, frame, block, 0, frame / 2, 0 });
        for (const int block : { 120, 240, 480 })
            for (const int period : { 128, 256, 512, 1024 })
                for (int head = 0; head < block; head += std::gcd(period, block))
                    cases.push_back({ rate, block, block, period, period / 4, head });
    }
    for (const Case& stream : cases) {
        const bool reblocked = stream.period > 0;
        for (const int code : { 2, 5, 10, 15, 20 }) {
            if (reblocked && code != 2 && code != 20)
                continue;
            SCOPED_TRACE(testing::Message() << "rate " << stream.rate << ", frame " << stream.frame << ", block "
                                            << stream.block << ", period " << stream.period << ", sender head "
                                            << stream.senderHead << ", code " << code);
            log.take();
            FakeClock timeline;
            IncomingChannel channel(code, 0, stream.rate, false, timeline);
            const int block = stream.block;
            // Without re-blocking a cycle is one block read, one frame sent.
            const int readCycle = reblocked ? stream.period : block;
            const int sendCycle = reblocked ? stream.period : stream.frame;
            channel.setPlaybackDevicePeriod(stream.period);
            std::vector<float> out(static_cast<size_t>(block));
            const int64_t total = (reblocked ? 2 : 3) * static_cast<int64_t>(stream.rate);
            const int64_t warmUp = stream.rate / 2;
            int64_t nextSend = stream.phase;
            int64_t nextRead = 0;
            int64_t captured = stream.senderHead;   // the sender's frames not yet sent
            int64_t taken = 0;                      // the reader's frames taken ahead of its device
            uint16_t sequence = 1;
            int shortReads = 0;
            while (nextRead < total) {
                if (nextSend <= nextRead) {
                    timeline.set(1000.0 + static_cast<double>(nextSend) / stream.rate);
                    for (captured += sendCycle; captured >= stream.frame; captured -= stream.frame)
                        feed(channel,
                             rawPacket(sequence++, stream.frame, PayloadMode::Raw24, stream.rate == 48000));
                    nextSend += sendCycle;
                    continue;
                }
                timeline.set(1000.0 + static_cast<double>(nextRead) / stream.rate);
                // As the playback re-blocking does: blocks until the period
                // is covered, the excess kept for the next period.
                for (; taken < readCycle; taken += block) {
                    const bool played = channel.mergeTail_withLevel_numberOfSamples(out.data(), 32, block);
                    const bool whole = played && channel.getAmountRemoved() == block
                        && channel.getAudioLengthInBuffer() > block;
                    if (played)
                        channel.removeTail();
                    if (nextRead >= warmUp && !whole)
                        ++shortReads;
                }
                taken -= readCycle;
                nextRead += readCycle;
            }
            const int ahead = IncomingChannel::playbackReadAhead(stream.period, block);
            EXPECT_EQ(channel.getPlaybackReadAheadFrames(), ahead);
            EXPECT_EQ(shortReads, 0);
            // (Frames of 480 raise a short code to 20 ms, which keeps the fixed floor.)
            if ((code == 2 || code == 5 || code == 10) && stream.frame <= 240) {
                // A short code starts at the fixed floor and keeps it while
                // the link has not stayed clean for long.
                EXPECT_EQ(log.count("Emptied 0"), 0u);
                EXPECT_GE(channel.getLowerLatency(), ahead);
                EXPECT_LE(channel.getLowerLatency(),
                          std::max<int64_t>({ ahead + stream.frame, 2 * stream.frame,
                                              channel.getConfiguredLowerLatency() }));
            } else {
                EXPECT_EQ(log.count("Emptied 0"), 0u);
                EXPECT_GE(channel.getLowerLatency(), ahead + stream.frame);
            }
            EXPECT_EQ(channel.getOriginalLatency(), code);
            // One line when the floor raised the mark, none otherwise.
            EXPECT_LE(log.count("Buffer of channel 0 raised"), 1u);
        }
    }
}

// A packet that arrives after a newer one is placed in order while the ring
// holds more than the reader takes before the next packet; once it cannot
// wait, the gap is concealed and the straggler is dropped as late.
TEST_F(IncomingChannelTest, ReorderedPacketsArePlacedWhileTheRingCanWait)
{
    struct Row {
        const char* what;
        int drainBeforeLate;     // samples the reader takes between the newer and the late packet
        uint64_t reordered;
        uint64_t late;
    };
    const Row rows[] = {
        { "in time: placed", 0, 1, 0 },
        { "after the ring ran low: concealed, then dropped", 840, 0, 1 },
    };
    for (const Row& row : rows) {
        auto channel = makeChannel(20);   // lower mark 960
        std::vector<float> out(120);
        // The reader's block (120) makes the floor 240 with 120-sample frames.
        channel->mergeTail_withLevel_numberOfSamples(out.data(), 32, 120);
        for (uint16_t sequence = 1; sequence <= 8; ++sequence)
            feed(*channel, rawPacket(sequence, 120));
        ASSERT_FALSE(channel->isPreBufferActive()) << row.what;

        feed(*channel, rawPacket(10, 120));   // 9 is missing
        EXPECT_EQ(channel->getAudioLengthInBuffer(), 960) << row.what << ": held, not written";
        for (int taken = 0; taken < row.drainBeforeLate; taken += 120) {
            channel->mergeTail_withLevel_numberOfSamples(out.data(), 32, 120);
            channel->removeTail();
        }
        if (row.drainBeforeLate > 0)
            feed(*channel, rawPacket(11, 120));   // finds the ring too low to wait
        feed(*channel, rawPacket(9, 120));

        const auto& counters = channel->getCounters();
        EXPECT_EQ(counters.reorderedPackets.load(), row.reordered) << row.what;
        EXPECT_EQ(counters.latePackets.load(), row.late) << row.what;
        // Whatever was written is in stamp order; in time, every sample is
        // the stream's own (no gap filled).
        const RingContents contents = peekAll(*channel);
        for (size_t i = 1; i < contents.timeStamps.size(); ++i)
            ASSERT_EQ(contents.timeStamps[i], contents.timeStamps[i - 1] + 1) << row.what << ", i = " << i;
        if (row.reordered > 0) {
            ASSERT_EQ(contents.samples.size(), 1200u) << row.what;
            const auto expected = sine(contents.timeStamps.front(), 1200, 1000.0, 48000.0);
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_NEAR(contents.samples[i], expected[i], 1e-5) << row.what << ", i = " << i;
        }
    }
}

// The jitter margin of a short buffer on one timeline in samples: packets of
// `frame` samples every `frame` samples, `phase` samples after the reads of
// `block` samples every `block` (by default 120 and 256: the device part of
// the floor 256, the fixed floor 376). Some packets can be held back and
// delivered together later (a burst of late packets).
struct JitterLink {
    int frame = 120;
    int block = 256;
    int64_t phase = 60;
    std::vector<std::pair<int64_t, int64_t>> lateBursts;
    int64_t wobble = 0;   // every other packet this much later
};

struct JitterRun {
    int64_t highest = 0;              // the highest lower mark seen
    std::vector<int64_t> emptiedAt;   // when a read found the ring empty
    int64_t leastBeforePacket = INT64_MAX;   // the least fill a packet found in the run's last 5 s
    float largestStep = 0.0f;   // between two samples played one after the other, after the first second
};

JitterRun runJitteredLink(IncomingChannel& channel, FakeClock& timeline, int64_t total, const JitterLink& link)
{
    JitterRun run;
    std::vector<float> out(static_cast<size_t>(link.block));
    std::optional<float> lastPlayed;
    int64_t nextPacket = link.phase;
    int64_t nextRead = 0;
    uint16_t sequence = 1;
    while (nextRead < total) {
        // A packet is due when its last sample is captured; during a burst
        // it is held back until the burst's end.
        int64_t arrival = nextPacket + (sequence % 2 == 0 ? link.wobble : 0);
        for (const auto& [from, length] : link.lateBursts)
            if (nextPacket >= from && nextPacket < from + length)
                arrival = from + length;
        if (arrival <= nextRead) {
            timeline.set(1000.0 + static_cast<double>(arrival) / 48000.0);
            if (arrival >= total - 5 * 48000 && !channel.isPreBufferActive())
                run.leastBeforePacket = std::min(run.leastBeforePacket, channel.getAudioLengthInBuffer());
            feed(channel, rawPacket(sequence++, link.frame));
            nextPacket += link.frame;
            continue;
        }
        timeline.set(1000.0 + static_cast<double>(nextRead) / 48000.0);
        std::fill(out.begin(), out.end(), 0.0f);
        const bool played = channel.mergeTail_withLevel_numberOfSamples(out.data(), 32, link.block);
        if (played) {
            for (const float sample : out) {
                if (lastPlayed && nextRead >= 48000)
                    run.largestStep = std::max(run.largestStep, std::abs(sample - *lastPlayed));
                lastPlayed = sample;
            }
            if (channel.getAmountRemoved() < link.block || channel.getAudioLengthInBuffer() <= link.block)
                run.emptiedAt.push_back(nextRead);
            channel.removeTail();
        }
        run.highest = std::max(run.highest, channel.getLowerLatency());
        nextRead += link.block;
    }
    return run;
}

TEST_F(IncomingChannelTest, JitterMarginFollowsTheRingBetweenOnePacketAndTheCap)
{
    constexpr int64_t kDevicePart = 256;
    constexpr int64_t kFixedFloor = kDevicePart + 120;
    {
        SCOPED_TRACE("clean link: comes down to where the ring keeps about a millisecond to spare");
        FakeClock timeline;
        IncomingChannel channel(5, 0, 48000, false, timeline);
        const JitterRun run = runJitteredLink(channel, timeline, 20 * 48000, {});
        EXPECT_EQ(run.highest, kFixedFloor) << "it starts at the fixed floor";
        EXPECT_EQ(channel.getBufferFloor(), kFixedFloor);
        EXPECT_LT(channel.getLowerLatency(), kFixedFloor) << "margin " << channel.getJitterMargin();
        EXPECT_GE(run.leastBeforePacket, 48) << "the safety is kept";
        EXPECT_LT(run.leastBeforePacket, 48 + 2 * 24) << "no more than a step beyond it";
        EXPECT_TRUE(run.emptiedAt.empty());
        EXPECT_GT(channel.getCounters().splices.load(), 0u) << "the fill followed the mark down";
        // The 1 kHz tone steps at most 0.065 a sample: the splices kept its phase.
        EXPECT_LT(run.largestStep, 0.07f);
    }
    {
        SCOPED_TRACE("packets in step with the reads: the mark comes down below the device part");
        FakeClock timeline;
        IncomingChannel channel(5, 0, 48000, false, timeline);
        // 240-sample packets 10 samples before each 240-sample read: the
        // device part is 240, the fixed floor 480, and the ring needs
        // hardly more than the packet.
        const JitterRun run = runJitteredLink(channel, timeline, 30 * 48000, { 240, 240, 230, {} });
        EXPECT_LT(channel.getLowerLatency(), 240 + 48 + 24);
        EXPECT_GE(channel.getLowerLatency(), 240) << "never below one packet";
        EXPECT_GE(run.leastBeforePacket, 48);
        EXPECT_TRUE(run.emptiedAt.empty());
    }
    for (const bool commonClock : { false, true }) {
        SCOPED_TRACE(testing::Message() << "arrivals that spread by 2 ms, common clock " << commonClock);
        FakeClock timeline;
        IncomingChannel channel(5, 0, 48000, false, timeline);
        channel.atomicClock = commonClock;
        // In step with the reads as above, but every other packet 2 ms late:
        // on drifting clocks the spread must stay in the margin whatever
        // the ring showed; on a common clock the ring's headroom decides.
        const JitterRun run = runJitteredLink(channel, timeline, 30 * 48000, { 240, 240, 130, {}, 96 });
        EXPECT_TRUE(run.emptiedAt.empty());
        if (commonClock)
            EXPECT_LT(channel.getLowerLatency(), 240 + 96);
        else
            EXPECT_GE(channel.getLowerLatency(), 240 + 96);
    }
    {
        SCOPED_TRACE("a burst of late packets grows the margin before the ring empties twice");
        FakeClock timeline;
        IncomingChannel channel(5, 0, 48000, false, timeline);
        // Twice 4 ms of packets 4 ms late, 2 s apart, after the link settled.
        const JitterRun run = runJitteredLink(channel, timeline, 20 * 48000,
                                              { 120, 256, 60, { { 13 * 48000, 192 }, { 15 * 48000, 192 } } });
        EXPECT_LE(run.emptiedAt.size(), 1u);
        EXPECT_EQ(run.highest, kFixedFloor) << "the margin took in the 4 ms, up to the cap";
    }
    for (const int code : { 2, 5, 10 }) {
        SCOPED_TRACE(testing::Message() << "long bursts never raise the mark above the cap, code " << code);
        FakeClock timeline;
        IncomingChannel channel(code, 0, 48000, false, timeline);
        JitterLink link;
        for (int64_t at = 48000; at < 6 * 48000; at += 24000)
            link.lateBursts.push_back({ at, 2400 });
        const JitterRun run = runJitteredLink(channel, timeline, 6 * 48000, link);
        const int64_t cap = std::max<int64_t>(kFixedFloor, code == 10 ? 480 : 240);
        EXPECT_LE(run.highest, cap);
        EXPECT_EQ(channel.getLowerLatency(), cap) << "the bursts took it to the cap";
        EXPECT_EQ(channel.getIncomingAudioBufferSize(), 2 * cap + 1920);
    }
}

} // namespace
} // namespace sorvel
