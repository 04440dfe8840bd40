/*
 * Drives an outgoing audio compressor from captured samples to sent datagrams. Blocks go into its
 * frame ring through bufferAudio_withSamples, compressData_withBitRate_withTimeStampBase encodes
 * the oldest complete frame into one held packet, sendDataIfAvailable_withRemote sends that packet
 * to a remote, and removeData drops it. The packet stays held between sends, so one encode can
 * serve several remotes. The table-driven tests build a fresh compressor per row, so ring,
 * sequence and bit-rate state do not leak from one case into the next, and SCOPED_TRACE names the
 * row in a failure message.
 */
#include "send/OutgoingCompressor.h"

#include "link/DatagramSender.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"
#include "support/AllocationTrap.h"
#include "support/LoopbackUdp.h"
#include "support/RecordingDatagramSender.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr int32_t kVoice = OutgoingCompressor::kApplicationVoice;
constexpr int32_t kAudio = OutgoingCompressor::kApplicationAudio;
constexpr int32_t kRaw16 = OutgoingCompressor::kApplicationRaw16;
constexpr int32_t kRaw24 = OutgoingCompressor::kApplicationRaw24;

// One capture block: `channelCount` non-interleaved channels of `numFrames`
// samples, silent until a test writes into a channel.
class CaptureBlock {
public:
    CaptureBlock(int channelCount, int numFrames)
        : samples(static_cast<size_t>(channelCount), std::vector<float>(static_cast<size_t>(numFrames)))
    {
        // The pointers are taken once, after the channels have their final size. Resizing a
        // channel later could move its storage and leave these pointers behind.
        for (auto& channel : samples)
            pointers.push_back(channel.data());
    }

    float* channel(int index) { return samples[static_cast<size_t>(index)].data(); }
    // A view into this block, so it is usable only while the block lives. Writes made through
    // channel() show up in it without another call.
    std::span<const float* const> buffers() const { return pointers; }
    // Taken from the first channel, so a block needs at least one channel; the constructor gives
    // the others the same length.
    int32_t numFrames() const { return static_cast<int32_t>(samples.front().size()); }

private:
    std::vector<std::vector<float>> samples;
    std::vector<const float*> pointers;
};

// Appends `values` (at most one frame) as channel 0 of a one-channel block.
bool append(OutgoingCompressor& compressor, const std::vector<float>& values)
{
    // The list holds a single pointer, so this helper suits only a compressor set to channel 0. A
    // higher channel lies beyond the list, and such a block is refused.
    const float* pointer = values.data();
    return compressor.bufferAudio_withSamples(std::span<const float* const>(&pointer, 1),
                                              static_cast<int32_t>(values.size()));
}

// Fills one whole frame of channel 0 with `value` and encodes it.
void encodeFrameOf(OutgoingCompressor& compressor, float value, int32_t sampleRate = 48000,
                   uint32_t timeStampBase = 0)
{
    // The frame length comes from the compressor, so the block completes a frame in one call,
    // provided that the slot being filled was empty.
    append(compressor, std::vector<float>(static_cast<size_t>(compressor.sampleLimit()), value));
    // Handing back the compressor's own current rate means that this encode does not count as a
    // bit-rate change.
    compressor.compressData_withBitRate_withTimeStampBase(sampleRate, compressor.encoderBitRate(), timeStampBase);
}

// Copies what follows the header. A packet must be held: with fewer than kHeaderLength bytes the
// start iterator would lie beyond the end.
std::vector<uint8_t> payloadOf(const OutgoingCompressor& compressor)
{
    const auto packet = compressor.packet();
    return std::vector<uint8_t>(packet.begin() + OutgoingCompressor::kHeaderLength, packet.end());
}

// The raw 16-bit values of the held packet, low byte first.
std::vector<int32_t> raw16Values(const OutgoingCompressor& compressor)
{
    const auto payload = payloadOf(compressor);
    std::vector<int32_t> values;
    // Bytes 01 80 combine to 0x8001, and the int16_t cast turns 32769 into -32767. The i + 1 bound
    // keeps an odd last byte from being read as half of a pair.
    for (size_t i = 0; i + 1 < payload.size(); i += 2)
        values.push_back(static_cast<int16_t>(payload[i] | payload[i + 1] << 8));
    return values;
}

// Takes the bare request number, not the OPUS_GET_ macro that already contains a pointer, so one
// helper serves every getter with an opus_int32 result. A failing request is recorded without
// ending the test.
opus_int32 encoderValue(const OutgoingCompressor& compressor, int request)
{
    opus_int32 value = 0;
    EXPECT_EQ(opus_encoder_ctl(compressor.opusEncoder(), request, &value), OPUS_OK) << "request " << request;
    return value;
}

// Copies the bit pattern instead of converting the number, which gives a test the exact float it
// needs for a rounding case that a decimal literal would hide.
float floatFromBits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// ---- Construction -------------------------------------------------------------

TEST(OutgoingCompressorTest, SettingsFollowApplicationAndLatency)
{
    // Keeps the requested application apart from the actual one, because a voice request with a
    // short latency is encoded as audio while applicationType() still reports voice.
    struct Row {
        int32_t application;
        int32_t latency;
        int32_t sampleLimit;
        int32_t actualApplication;
        opus_int32 opusApplication;   // what the encoder was created with
        opus_int32 inbandFec;
        opus_int32 packetLossPercent;
    };
    // Latency codes 2, 5, 10 and 20 give 120, 240, 480 and 960 samples. At 48 kHz 120 samples last
    // 2.5 ms, so code 2 is a rounded-down name. The raw rows expect an encoder too, created for
    // audio.
    const Row rows[] = {
        { kVoice, 20, 960, kVoice, OPUS_APPLICATION_VOIP, 1, 1 },
        { kVoice, 10, 480, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kVoice, 5, 240, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kVoice, 2, 120, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        // Unknown latency codes send 20-ms frames; the voice rule still reads
        // the code itself: below 20 as audio, above 10 with FEC.
        { kVoice, 0, 960, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kVoice, 40, 960, kVoice, OPUS_APPLICATION_VOIP, 1, 1 },
        { kAudio, 20, 960, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kAudio, 7, 960, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kAudio, -5, 960, kAudio, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kRaw16, 2, 120, kRaw16, OPUS_APPLICATION_AUDIO, 0, 0 },
        { kRaw24, 10, 480, kRaw24, OPUS_APPLICATION_AUDIO, 0, 0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("application " + std::to_string(row.application) + ", latency "
                     + std::to_string(row.latency));
        // The arguments are application, latency code, channel, bit rate in kbit/s with 0 for
        // automatic, and the samples already counted as filled in the first slot.
        OutgoingCompressor compressor(row.application, row.latency, 3, 0, 0);
        EXPECT_EQ(compressor.sampleLimit(), row.sampleLimit);
        EXPECT_EQ(compressor.applicationType(), row.application);
        EXPECT_EQ(compressor.actualApplicationType(), row.actualApplication);
        // The code is reported as it was given, even when it is unknown: 40 stays 40 although the
        // frames are 960 samples long.
        EXPECT_EQ(compressor.compressorLatency(), row.latency);
        EXPECT_EQ(compressor.channel(), 3);
        EXPECT_EQ(compressor.accessCount(), 0);
        EXPECT_EQ(compressor.encodeSize(), 0);
        EXPECT_EQ(compressor.sendSequence(), 0);
        // This one is an ASSERT because the requests below need an encoder to ask.
        ASSERT_NE(compressor.opusEncoder(), nullptr);
        EXPECT_EQ(encoderValue(compressor, OPUS_GET_APPLICATION_REQUEST), row.opusApplication);
        EXPECT_EQ(encoderValue(compressor, OPUS_GET_INBAND_FEC_REQUEST), row.inbandFec);
        EXPECT_EQ(encoderValue(compressor, OPUS_GET_PACKET_LOSS_PERC_REQUEST), row.packetLossPercent);
    }
}

TEST(OutgoingCompressorTest, OpusFramesAreFullBandEvenAtLowBitRates)
{
    // At 8 kbit/s the encoder would choose a narrow band by itself; the
    // compressor forces full band, which the packet's TOC byte shows.
    OutgoingCompressor compressor(kAudio, 20, 0, 8, 0);
    std::vector<float> frame(960);
    // Ten frames are checked rather than one, since an encoder adapts its choices from frame to
    // frame.
    for (int i = 0; i < 10; ++i) {
        // The sample index runs on across frames as i * 960 + n, so the tone has no jump at a
        // frame border that would add high frequencies of its own.
        for (size_t n = 0; n < frame.size(); ++n)
            frame[n] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * float(i * 960 + n) / 48000.0f);
        append(compressor, frame);
        compressor.compressData_withBitRate_withTimeStampBase(48000, 8, 0);
        ASSERT_GT(compressor.encodeSize(), 0);
        // The TOC byte is the first payload byte, right behind the header, and
        // opus_packet_get_bandwidth reads the band from it without decoding.
        EXPECT_EQ(opus_packet_get_bandwidth(compressor.packet().data() + OutgoingCompressor::kHeaderLength),
                  OPUS_BANDWIDTH_FULLBAND)
            << "frame " << i;
    }
}

// The setting is in kbit/s and the encoder works in bits per second, so 64 must arrive as 64000
// while encoderBitRate() goes on reporting 64.
TEST(OutgoingCompressorTest, BitRateGivenAtConstructionReachesTheEncoder)
{
    OutgoingCompressor fixed(kAudio, 20, 0, 64, 0);
    EXPECT_EQ(encoderValue(fixed, OPUS_GET_BITRATE_REQUEST), 64000);
    EXPECT_EQ(fixed.encoderBitRate(), 64);

    OutgoingCompressor automatic(kAudio, 20, 0, 0, 0);
    OutgoingCompressor reference(kAudio, 20, 0, 0, 0);
    // In automatic mode the encoder reports a rate that it works out, not the constant OPUS_AUTO.
    // A second encoder, put into automatic mode explicitly, therefore supplies the number to
    // compare with.
    opus_encoder_ctl(reference.opusEncoder(), OPUS_SET_BITRATE(OPUS_AUTO));
    EXPECT_EQ(encoderValue(automatic, OPUS_GET_BITRATE_REQUEST), encoderValue(reference, OPUS_GET_BITRATE_REQUEST));
    EXPECT_EQ(automatic.encoderBitRate(), 0);
}

// ---- Bit-rate changes ---------------------------------------------------------

TEST(OutgoingCompressorTest, BitRateIsAppliedOnlyWhenTheSettingChanges)
{
    // Before each encode call a sentinel rate is planted in the encoder; when
    // it is still there afterwards, the compressor made no bit-rate call.
    // No frames are queued: the setting must reach the encoder all the same.
    constexpr opus_int32 kSentinel = 12345;
    // The two markers are negative so that they cannot be mistaken for a rate in bits per second.
    constexpr opus_int32 kNoCall = -1;
    constexpr opus_int32 kAuto = -2;

    // settings and expected run in step, one entry for each encode call.
    struct Row {
        const char* name;
        int32_t constructionRate;
        std::vector<int32_t> settings;       // bit rate passed to each encode call
        std::vector<opus_int32> expected;    // bits per second applied, kNoCall or kAuto
    };
    // In "back and forth" the compressor starts at 64. Then 128 applies 128000, 0 applies
    // automatic, 64 applies 64000, and the second 64 changes nothing, so the planted 12345 is
    // still there.
    const std::vector<Row> rows = {
        { "automatic throughout", 0, { 0, 0, 0 }, { kNoCall, kNoCall, kNoCall } },
        { "fixed throughout", 64, { 64, 64 }, { kNoCall, kNoCall } },
        { "fixed to automatic once", 64, { 0, 0, 0 }, { kAuto, kNoCall, kNoCall } },
        { "automatic to fixed", 0, { 32, 32, 96 }, { 32000, kNoCall, 96000 } },
        { "back and forth", 64, { 128, 0, 64, 64 }, { 128000, kAuto, 64000, kNoCall } },
    };

    OutgoingCompressor reference(kAudio, 20, 0, 0, 0);
    opus_encoder_ctl(reference.opusEncoder(), OPUS_SET_BITRATE(OPUS_AUTO));
    const opus_int32 automaticRate = encoderValue(reference, OPUS_GET_BITRATE_REQUEST);
    // If the automatic rate happened to equal the sentinel, a step that applies automatic could
    // not be told from one that makes no call.
    ASSERT_NE(automaticRate, kSentinel);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OutgoingCompressor compressor(kAudio, 20, 0, row.constructionRate, 0);
        for (size_t step = 0; step < row.settings.size(); ++step) {
            // The sentinel goes straight to the encoder, past the compressor, whose own record of
            // the setting keeps its last value. A change is judged against that record, not
            // against what the encoder holds.
            opus_encoder_ctl(compressor.opusEncoder(), OPUS_SET_BITRATE(kSentinel));
            compressor.compressData_withBitRate_withTimeStampBase(48000, row.settings[step], 0);
            const opus_int32 applied = encoderValue(compressor, OPUS_GET_BITRATE_REQUEST);
            // Translates the table entry into the number the encoder should report: the untouched
            // sentinel, the automatic rate, or the rate itself.
            const opus_int32 expected = row.expected[step] == kNoCall ? kSentinel
                : row.expected[step] == kAuto                         ? automaticRate
                                                                      : row.expected[step];
            EXPECT_EQ(applied, expected) << "step " << step;
            // The new setting is remembered even though no frame was there to encode; otherwise
            // the next call with the same value would apply it again.
            EXPECT_EQ(compressor.encoderBitRate(), row.settings[step]) << "step " << step;
            EXPECT_EQ(compressor.encodeSize(), 0) << "no frame was queued";
        }
    }
}

// ---- The frame ring ---------------------------------------------------------------

TEST(OutgoingCompressorTest, AppendingCompletesFramesAsBlocksArrive)
{
    // completes and amounts have one entry per call. An amount of 0 after a completed frame means
    // that filling has moved on to an empty slot.
    struct Row {
        const char* name;
        int32_t latency;
        int32_t initialFill;
        int32_t blockFrames;
        std::vector<bool> completes;       // result of each call
        std::vector<int32_t> amounts;      // getAmountInCurrentBuffer after each call
    };
    // With 300-sample blocks and 480-sample frames the second call reaches 600, which completes a
    // frame and leaves 120 in the next slot. The third makes 420, the fourth 720 and so 240 left
    // over, the fifth 540 and so 60. An initial fill of 120 is a full frame already: the next 20
    // samples complete it and land in the following slot, hence an amount of 20.
    const std::vector<Row> rows = {
        { "120-sample blocks into 480-sample frames", 10, 0, 120,
          { false, false, false, true, false, false, false, true },
          { 120, 240, 360, 0, 120, 240, 360, 0 } },
        { "whole frames", 2, 0, 120, { true, true, true }, { 0, 0, 0 } },
        { "block overrunning the slot starts the next", 10, 0, 300,
          { false, true, false, true, true }, { 300, 120, 420, 240, 60 } },
        { "480-sample blocks refused by a 120-sample frame", 2, 0, 480,
          { false, false }, { 0, 0 } },
        { "initial fill joins the others in step", 2, 100, 20, { true, false }, { 0, 20 } },
        { "initial fill of a whole frame", 2, 120, 20, { true, false }, { 20, 40 } },
        { "initial fill above the frame is ignored", 2, 121, 60, { false, true }, { 60, 0 } },
        { "negative initial fill is ignored", 2, -4, 60, { false, true }, { 60, 0 } },
        { "empty block", 2, 0, 0, { false, false }, { 0, 0 } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing is encoded in this test, so completed frames stay queued. No row completes more
        // than three, which is within what the ring holds at these latencies.
        OutgoingCompressor compressor(kRaw16, row.latency, 0, 0, row.initialFill);
        CaptureBlock block(1, row.blockFrames);
        for (size_t call = 0; call < row.completes.size(); ++call) {
            EXPECT_EQ(compressor.bufferAudio_withSamples(block.buffers(), block.numFrames()), row.completes[call])
                << "call " << call;
            EXPECT_EQ(compressor.getAmountInCurrentBuffer(), row.amounts[call]) << "call " << call;
        }
    }
}

// A refused block must return false and leave the partly filled slot as it was, whether the fault
// lies in its length, the channel number or the pointer.
TEST(OutgoingCompressorTest, RefusedBlocksChangeNothing)
{
    struct Row {
        const char* name;
        int32_t channel;
        int32_t channelCount;
        int32_t blockFrames;
        bool nullBuffer;
    };
    const Row rows[] = {
        { "longer than the frame", 0, 1, 121, false },
        { "negative frame count", 0, 1, -1, false },
        { "channel beyond the list", 2, 2, 60, false },
        { "negative channel", -1, 2, 60, false },
        { "no buffer for the channel", 1, 2, 60, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OutgoingCompressor compressor(kRaw16, 2, 0, 0, 0);
        // Half a frame goes in first, on channel 0. A 60-sample block that was wrongly accepted
        // would then complete the 120-sample frame and return true, so both checks below would
        // catch it.
        ASSERT_FALSE(append(compressor, std::vector<float>(60, 0.25f)));
        // The channel changes with a slot half full; the expected amount of 60 shows that this
        // discards nothing.
        compressor.setChannel(row.channel);

        // The block gets at least one sample, because a count of -1 converted to size_t would ask
        // for an enormous vector. The call below still passes the row's own count.
        CaptureBlock block(row.channelCount, std::max(row.blockFrames, 1));
        // buffers() gives a read-only view, so the pointers are copied before one of them is set
        // to null.
        std::vector<const float*> pointers(block.buffers().begin(), block.buffers().end());
        if (row.nullBuffer)
            pointers[static_cast<size_t>(row.channel)] = nullptr;
        EXPECT_FALSE(compressor.bufferAudio_withSamples(pointers, row.blockFrames));
        EXPECT_EQ(compressor.getAmountInCurrentBuffer(), 60);
    }
}

TEST(OutgoingCompressorTest, SamplesKeepTheirOrderAcrossSlots)
{
    // A ramp in 300-sample blocks through 480-sample frames: every frame
    // continues where the last one ended, split blocks included.
    OutgoingCompressor compressor(kRaw16, 10, 0, 0, 0);
    // next is the value of the next sample written, expectedFirst the first value due in the next
    // encoded frame. Both start at 1, which keeps the ramp apart from silence.
    int32_t next = 1;
    int32_t expectedFirst = 1;
    for (int block = 0; block < 8; ++block) {
        std::vector<float> samples(300);
        for (float& sample : samples)
            sample = float(next++) / 32767.0f;
        // Completion falls on blocks 1, 3, 4, 6 and 7, counted from 0. Their running totals are
        // 600, 1200, 1500, 2100 and 2400 samples, the first to reach each multiple of 480.
        const bool completed = append(compressor, samples);
        // Encoding is tried after every block, finished frame or not, to show that a partly filled
        // slot is not sent. The size can be 0 in that case because removeData dropped the previous
        // packet.
        compressor.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
        if (!completed) {
            EXPECT_EQ(compressor.encodeSize(), 0) << "block " << block;
            continue;
        }
        const auto values = raw16Values(compressor);
        // This must hold before the loop below, which indexes values by position.
        ASSERT_EQ(values.size(), 480u);
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], expectedFirst + int32_t(i)) << "block " << block << ", sample " << i;
        expectedFirst += 480;
        compressor.removeData();
    }
    // Eight blocks of 300 are 2400 samples, exactly five frames of 480. The total proves that the
    // comparisons above really ran five times and that no samples were left behind.
    EXPECT_EQ(expectedFirst, 1 + 5 * 480);
}

TEST(OutgoingCompressorTest, SendSideFallingBehindLosesTheNewestFrames)
{
    // Frames are numbered by their sample value k / 32767. The ring spans
    // 80 ms whatever the frame size: 4 slots of 20 ms, 32 of 2.5 ms, one of
    // them being filled. With n frames completed before the send side encodes
    // again, up to slots - 1 are queued and encoded in order; each one beyond
    // is dropped as it completes. Dropped frames use up their sequence
    // numbers: the next frame sent after them shows the gap.
    struct Row {
        int32_t latency;
        int framesBehind;
        int encodedCount;          // frames 1..encodedCount, sequences 0..encodedCount - 1
        uint64_t lost;
    };
    // Taking { 20, 5, 3, 2 }: frames 1 to 3 are encoded with sequences 0 to 2, frames 4 and 5 are
    // lost together with numbers 3 and 4, and the frame of value 99 added afterwards carries 5.
    const Row rows[] = {
        { 20, 1, 1, 0 },
        { 20, 3, 3, 0 },
        { 20, 4, 3, 1 },
        { 20, 5, 3, 2 },
        { 2, 4, 4, 0 },
        { 2, 31, 31, 0 },
        { 2, 32, 31, 1 },
        { 2, 34, 31, 3 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("latency " + std::to_string(row.latency) + ", " + std::to_string(row.framesBehind)
                     + " frames behind");
        OutgoingCompressor compressor(kRaw16, row.latency, 0, 0, 0);
        const auto frameLength = static_cast<size_t>(compressor.sampleLimit());
        // The append reports a completed frame even when that frame is dropped for want of a free
        // slot, so the return value does not reveal a loss; lostFrames() does.
        for (int frame = 1; frame <= row.framesBehind; ++frame)
            ASSERT_TRUE(append(compressor, std::vector<float>(frameLength, float(frame) / 32767.0f)));
        EXPECT_EQ(compressor.lostFrames(), row.lost);
        // Runs one step past the last queued frame, to check that the ring is empty and that an
        // encode call then yields no payload.
        for (int k = 0; k <= row.encodedCount; ++k) {
            compressor.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
            if (k == row.encodedCount) {
                EXPECT_EQ(compressor.encodeSize(), 0) << "nothing left after " << k;
                break;
            }
            EXPECT_EQ(LinkPacket::readHeader(compressor.packet().data(), compressor.packet().size())->sequenceNumber,
                      k);
            const auto values = raw16Values(compressor);
            ASSERT_EQ(values.size(), frameLength) << "frame " << k;
            // The whole frame was filled with one value, so equal first and last samples rule out
            // a slot partly overwritten by a later frame.
            EXPECT_EQ(values.front(), 1 + k);
            EXPECT_EQ(values.back(), 1 + k);
            compressor.removeData();
        }
        // Filling goes on afterwards, and the next frame carries the number
        // after the last one dropped.
        EXPECT_EQ(compressor.sendSequence(), row.framesBehind);
        // 99 is larger than any frame number in the table, so this frame cannot be confused with
        // one left in the ring.
        ASSERT_TRUE(append(compressor, std::vector<float>(frameLength, 99.0f / 32767.0f)));
        compressor.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
        ASSERT_EQ(compressor.encodeSize(), static_cast<int32_t>(2 * frameLength));
        EXPECT_EQ(raw16Values(compressor).front(), 99);
        EXPECT_EQ(LinkPacket::readHeader(compressor.packet().data(), compressor.packet().size())->sequenceNumber,
                  row.framesBehind);
    }
}

// ---- Raw PCM payloads ---------------------------------------------------------

TEST(OutgoingCompressorTest, RawSamplesHaveTheirByteForms)
{
    struct Row {
        int32_t application;
        float sample;
        std::vector<uint8_t> bytes;
        const char* note;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // A 24-bit sample is scaled to 32 bits and sent as the upper three bytes, lowest first: 1.0
    // becomes 0x7FFFFFFF and goes out as FF FF 7F. Full scale is symmetric, so -1.0 in 16 bits is
    // -32767, or 0x8001, sent as 01 80.
    const std::vector<Row> rows = {
        { kRaw16, 1.0f, { 0xFF, 0x7F }, "full scale" },
        { kRaw16, -1.0f, { 0x01, 0x80 }, "-32767, not -32768" },
        { kRaw16, 0.5f, { 0x00, 0x40 }, "16383.5 rounds away from zero" },
        { kRaw16, -0.5f, { 0x00, 0xC0 }, "-16383.5 rounds away from zero" },
        { kRaw16, 0.0f, { 0x00, 0x00 }, "silence" },
        { kRaw16, 1.5f, { 0xFF, 0x7F }, "clamped" },
        { kRaw16, -7.0f, { 0x01, 0x80 }, "clamped" },
        { kRaw16, inf, { 0xFF, 0x7F }, "clamped" },
        { kRaw16, -inf, { 0x01, 0x80 }, "clamped" },
        { kRaw16, std::nanf(""), { 0x00, 0x00 }, "NaN is silence" },
        // s x 32767 is 512.49998 in double but 512.5 once rounded to float: 513.
        { kRaw16, floatFromBits(0x3c802100), { 0x01, 0x02 }, "product rounded to float first" },
        { kRaw24, 1.0f, { 0xFF, 0xFF, 0x7F }, "full scale" },
        { kRaw24, -1.0f, { 0x00, 0x00, 0x80 }, "-2147483647: upper bytes of 0x80000001" },
        { kRaw24, 0.5f, { 0x00, 0x00, 0x40 }, "1073741823.5 is 2^30 as a float" },
        { kRaw24, -0.25f, { 0x00, 0x00, 0xE0 }, "upper bytes of -2^29" },
        { kRaw24, 2.0f, { 0xFF, 0xFF, 0x7F }, "clamped" },
        { kRaw24, -inf, { 0x00, 0x00, 0x80 }, "clamped" },
        { kRaw24, std::nanf(""), { 0x00, 0x00, 0x00 }, "NaN is silence" },
        // 1075158015.499 in double, 1075158016 (0x40159C00) as a float.
        { kRaw24, floatFromBits(0x3f002b38), { 0x9C, 0x15, 0x40 }, "product rounded to float first" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.application) + ": " + std::to_string(row.sample) + " (" + row.note + ")");
        OutgoingCompressor compressor(row.application, 2, 0, 0, 0);
        encodeFrameOf(compressor, row.sample);
        const auto payload = payloadOf(compressor);
        // Latency code 2 means 120 samples, so the payload is 240 bytes for 16-bit samples and 360
        // for 24-bit ones.
        ASSERT_EQ(payload.size(), 120 * row.bytes.size());
        // Both ends of the frame are compared, which also catches a conversion that goes wrong or
        // stops short near the last sample.
        const std::vector<uint8_t> first(payload.begin(), payload.begin() + std::ptrdiff_t(row.bytes.size()));
        const std::vector<uint8_t> last(payload.end() - std::ptrdiff_t(row.bytes.size()), payload.end());
        EXPECT_EQ(first, row.bytes);
        EXPECT_EQ(last, row.bytes);
    }
}

// The conversion written out step by step in long double, as a receiver's
// author would read the rule: clamp the ends, multiply in double, round to
// float, then to the nearest integer with halves away from zero.
int64_t referenceConversion(float sample, int64_t fullScale)
{
    // Full scale is returned directly, without the float step: 2147483647 as a float would become
    // 2147483648, one more than an int32_t can hold. NaN passes both comparisons and has no
    // integer form, so callers must pass numbers.
    if (sample >= 1.0f)
        return fullScale;
    if (sample <= -1.0f)
        return -fullScale;
    const double product = double(sample) * double(fullScale);
    // A float keeps 24 significant bits, so this step can move the result: 0.5 times 2147483647 is
    // 1073741823.5 in double and 1073741824 here.
    const long double asFloat = static_cast<float>(product);
    // Rounding works on the magnitude so that halves move away from zero on both sides: -16383.5
    // gives floor(16384.0), and the sign is put back to make -16384.
    const long double magnitude = std::floor(std::fabs(asFloat) + 0.5L);
    return static_cast<int64_t>(asFloat < 0 ? -magnitude : magnitude);
}

TEST(OutgoingCompressorTest, RawSweepMatchesTheReferenceConversion)
{
    const uint32_t seed = 20240611;
    // The generator's sequence is fixed by the C++ standard, but the distributions are left to
    // each library, so the same seed may give other samples on another platform.
    std::mt19937 random(seed);
    // The range goes past -1 and 1 so that clamping is swept as well as rounding.
    std::uniform_real_distribution<float> anywhere(-1.25f, 1.25f);
    std::uniform_int_distribution<int32_t> level(-32767, 32767);

    struct Mode {
        int32_t application;
        int64_t fullScale;
        size_t bytesPerSample;
    };
    // Raw24 uses the 32-bit full scale although it sends three bytes; the lowest byte is cut off
    // after the conversion.
    for (const Mode mode : { Mode { kRaw16, 32767, 2 }, Mode { kRaw24, 2147483647, 3 } }) {
        SCOPED_TRACE("application " + std::to_string(mode.application) + ", seed " + std::to_string(seed));
        OutgoingCompressor compressor(mode.application, 20, 0, 0, 0);
        for (int frame = 0; frame < 40; ++frame) {
            std::vector<float> samples(960);
            for (size_t i = 0; i < samples.size(); ++i) {
                // Alternate arbitrary values with values near the half-way
                // points of the 16-bit grid, where the rounding rules differ.
                samples[i] = (i % 2 == 0) ? anywhere(random) : (float(level(random)) + 0.5f) / 32767.0f;
            }
            append(compressor, samples);
            compressor.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
            const auto payload = payloadOf(compressor);
            // The byte comparison below walks the payload by sample index, so its length has to be
            // right first.
            ASSERT_EQ(payload.size(), samples.size() * mode.bytesPerSample);
            for (size_t i = 0; i < samples.size(); ++i) {
                const int64_t expected = referenceConversion(samples[i], mode.fullScale);
                const uint8_t* bytes = payload.data() + i * mode.bytesPerSample;
                int64_t actual;
                int64_t expectedOnWire;
                if (mode.bytesPerSample == 2) {
                    actual = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
                    expectedOnWire = expected;
                } else {
                    // The reader's form: the three bytes in bits 8-31.
                    actual = static_cast<int32_t>(uint32_t(bytes[0]) << 8 | uint32_t(bytes[1]) << 16
                                                  | uint32_t(bytes[2]) << 24);
                    // The lowest byte is not sent, so it is cleared in the expected value too. For
                    // -2147483647, or 0x80000001, this leaves 0x80000000, which is what the three
                    // bytes 00 00 80 read back as.
                    expectedOnWire = static_cast<int32_t>(static_cast<uint32_t>(expected) & 0xFFFFFF00u);
                }
                ASSERT_EQ(actual, expectedOnWire) << "frame " << frame << ", sample " << i << " = "
                                                  << samples[i];
            }
            compressor.removeData();
        }
    }
}

// ---- Header -------------------------------------------------------------------

TEST(OutgoingCompressorTest, HeaderCarriesTheFrameDescription)
{
    struct Row {
        int32_t application;
        int32_t latency;
        int32_t channel;
        int32_t sampleRate;
        uint32_t timeStampBase;
        uint8_t packetType;
        uint8_t payloadMode;
        uint8_t rateFlag;
        uint32_t timeStamp;
        size_t payloadLength;       // 0: whatever Opus made (checked against encodeSize)
    };
    // The time stamp is the base times the frame length, whatever the sample rate: 3 x 120 = 360
    // and 7 x 240 = 1680. The largest, 4473923 x 960 = 4294966080, is just under 2^32 =
    // 4294967296. Raw lengths are samples times bytes, such as 240 x 3 = 720; Opus packets have
    // type 6 and raw ones type 11.
    const Row rows[] = {
        { kAudio, 20, 0, 48000, 1, 6, 0, 1, 960, 0 },
        { kVoice, 20, 63, 44100, 2, 6, 0, 0, 1920, 0 },
        { kRaw16, 2, 5, 48000, 3, 11, 1, 1, 360, 240 },
        { kRaw24, 5, 17, 44100, 7, 11, 2, 0, 1680, 720 },
        // The largest base the send job passes: the product still fits.
        { kRaw24, 20, 1, 48000, 4473923, 11, 2, 1, 4294966080u, 2880 },
        // Any rate but 48000 reads as 44100 at the receiver.
        { kRaw16, 10, 2, 96000, 0, 11, 1, 0, 0, 960 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("application " + std::to_string(row.application) + ", latency " + std::to_string(row.latency));
        OutgoingCompressor compressor(row.application, row.latency, row.channel, 0, 0);
        // There are 64 entries so that channel 63 has a place. All but the compressor's own
        // channel stay null, which must not stop the block from being accepted.
        std::vector<const float*> pointers(64, nullptr);
        std::vector<float> samples(static_cast<size_t>(compressor.sampleLimit()), 0.1f);
        pointers[static_cast<size_t>(row.channel)] = samples.data();
        ASSERT_TRUE(compressor.bufferAudio_withSamples(pointers, compressor.sampleLimit()));
        compressor.compressData_withBitRate_withTimeStampBase(row.sampleRate, 0, row.timeStampBase);

        const auto packet = compressor.packet();
        ASSERT_GT(compressor.encodeSize(), 0);
        if (row.payloadLength != 0) {
            EXPECT_EQ(size_t(compressor.encodeSize()), row.payloadLength);
        }
        // The payload limit depends on the kind of packet: 1024 bytes for Opus and 8192 for raw
        // samples, whose largest case here is 2880.
        EXPECT_LE(compressor.encodeSize(), row.packetType == 6 ? 1024 : 8192);
        const auto header = LinkPacket::readHeader(packet.data(), packet.size());
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(packet[0], 0x80);
        EXPECT_EQ(packet[1], 0x69);
        EXPECT_EQ(header->sequenceNumber, 0);
        EXPECT_EQ(header->timeStamp, row.timeStamp);
        EXPECT_EQ(packet[8], row.payloadMode);
        EXPECT_EQ(header->rateFlag, row.rateFlag);
        EXPECT_EQ(header->labelChangeIndicator, 0);
        // The source and destination indexes are both 0 in the held packet. A remote's own pair
        // appears in the datagrams sent to it.
        EXPECT_EQ(header->sourceIndex, 0);
        EXPECT_EQ(header->payloadOffset, 9);
        EXPECT_EQ(header->packetType, row.packetType);
        EXPECT_EQ(header->packetStatus, 0);
        EXPECT_EQ(header->segmentNumber, 0);
        EXPECT_EQ(header->segmentCount, 0);
        EXPECT_EQ(header->destinationIndex, 0);
        EXPECT_EQ(header->channel, row.channel);
        // Little-endian, unlike the other fields.
        EXPECT_EQ(packet[19] | packet[20] << 8, compressor.encodeSize());
        EXPECT_EQ(packet.size(), 21u + size_t(compressor.encodeSize()));
    }
}

TEST(OutgoingCompressorTest, SequenceNumbersCountPacketsAndWrap)
{
    OutgoingCompressor older(kRaw16, 2, 0, 0, 0);
    auto sequenceOf = [](const OutgoingCompressor& compressor) {
        return LinkPacket::readHeader(compressor.packet().data(), compressor.packet().size())->sequenceNumber;
    };
    // The loop encodes 65535 frames, numbered 0 to 65534, which leaves the 16-bit counter one step
    // before its last value.
    for (uint32_t n = 0; n < 65535; ++n)
        encodeFrameOf(older, 0.0f);
    EXPECT_EQ(sequenceOf(older), 65534);

    // A compressor created now starts at 0 while the older one goes on.
    OutgoingCompressor newer(kRaw16, 2, 1, 0, 0);
    struct Step {
        uint16_t older;
        uint16_t newer;
    };
    // The older compressor goes 65535, 0, 1 across the wrap while the newer one counts 0, 1, 2, so
    // the two do not share a counter.
    for (const Step step : { Step { 65535, 0 }, Step { 0, 1 }, Step { 1, 2 } }) {
        encodeFrameOf(older, 0.0f);
        // The newer compressor reads channel 1, which the one-channel append helper cannot supply,
        // so it gets a silent block of two channels.
        CaptureBlock block(2, 120);
        newer.bufferAudio_withSamples(block.buffers(), 120);
        newer.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
        EXPECT_EQ(sequenceOf(older), step.older);
        EXPECT_EQ(sequenceOf(newer), step.newer);
    }

    // An encode call without a frame takes no number.
    older.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
    // The last packet carried 1, so the next number is 2 and must still be 2 after an encode call
    // that found no frame.
    EXPECT_EQ(older.sendSequence(), 2);
}

// ---- Opus round trip ------------------------------------------------------------

double sineSnrThroughOpus(int32_t application, int32_t latency, int32_t bitRate)
{
    OutgoingCompressor compressor(application, latency, 0, bitRate, 0);
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    EXPECT_EQ(error, OPUS_OK);
    // The decoded signal lags the input by the encoder's look-ahead, so the comparison at the end
    // has to know this number of samples.
    opus_int32 lookahead = 0;
    opus_encoder_ctl(compressor.opusEncoder(), OPUS_GET_LOOKAHEAD(&lookahead));

    const int32_t frame = compressor.sampleLimit();
    // 48000 is a multiple of 120, 240, 480 and 960, so the loop below uses up the whole second at
    // each frame length.
    const int totalSamples = 48000;     // one second
    std::vector<float> input(static_cast<size_t>(totalSamples));
    // At 997 Hz a 960-sample frame holds 19.94 periods, not a whole number. Neighbouring frames
    // therefore start at different phases, and a repeated or swapped frame would not line up with
    // the input.
    for (int n = 0; n < totalSamples; ++n)
        input[size_t(n)] = 0.5f * std::sin(2.0 * std::numbers::pi * 997.0 * n / 48000.0);

    std::vector<float> output;
    std::vector<float> decoded(static_cast<size_t>(frame));
    for (int start = 0; start + frame <= totalSamples; start += frame) {
        append(compressor, std::vector<float>(input.begin() + start, input.begin() + start + frame));
        // The time stamp base counts frames, not samples: the third 960-sample frame starts at
        // 1920 and passes 2.
        compressor.compressData_withBitRate_withTimeStampBase(48000, bitRate, uint32_t(start / frame));
        const auto packet = compressor.packet();
        const uint8_t* payload = packet.data() + OutgoingCompressor::kHeaderLength;
        EXPECT_EQ(opus_packet_get_nb_samples(payload, compressor.encodeSize(), 48000), frame);
        // The final 0 asks for normal decoding rather than recovery of a lost frame from FEC data.
        const int samples = opus_decode_float(decoder, payload, compressor.encodeSize(), decoded.data(), frame, 0);
        EXPECT_EQ(samples, frame);
        // opus_decode_float returns a negative code on failure. Taking the larger of that and 0
        // then appends nothing instead of building a backwards range.
        output.insert(output.end(), decoded.begin(), decoded.begin() + std::max(samples, 0));
        compressor.removeData();
    }
    opus_decoder_destroy(decoder);

    // Compare after the encoder's look-ahead, skipping the first 100 ms while
    // the codec settles.
    double signal = 0;
    double noise = 0;
    // 4800 samples are 100 ms at 48 kHz. The bound counts the look-ahead in, since the output is
    // read that far beyond n.
    for (size_t n = 4800; n + size_t(lookahead) < output.size(); ++n) {
        const double reference = input[n];
        const double difference = output[n + size_t(lookahead)] - reference;
        signal += reference * reference;
        noise += difference * difference;
    }
    // The ratio is of energies, hence the factor 10: signal 1000 times the noise gives 30 dB. The
    // tiny floor keeps a perfect match from dividing by zero.
    return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

TEST(OutgoingCompressorTest, OpusPacketsDecodeToTheFrameAndKeepASine)
{
    struct Row {
        int32_t application;
        int32_t latency;
        int32_t bitRate;
        double minimumSnrDb;
    };
    // Opus codes perceptually, so a waveform SNR is modest at the automatic
    // rate (the encoder may choose its speech modes for a pure tone); a frame
    // decoded misaligned, truncated or from the wrong slot scores near 0 dB.
    const Row rows[] = {
        { kAudio, 2, 0, 10.0 },  { kAudio, 5, 0, 10.0 },  { kAudio, 10, 0, 10.0 }, { kAudio, 20, 0, 10.0 },
        { kAudio, 20, 64, 30.0 }, { kVoice, 20, 0, 10.0 }, { kVoice, 2, 0, 10.0 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("application " + std::to_string(row.application) + ", latency " + std::to_string(row.latency)
                     + ", bit rate " + std::to_string(row.bitRate));
        const double snr = sineSnrThroughOpus(row.application, row.latency, row.bitRate);
        // The measured value goes into the test report and onto the console, so it can be read
        // even when the limit is met.
        RecordProperty("snr_" + std::to_string(row.application) + "_" + std::to_string(row.latency) + "_"
                           + std::to_string(row.bitRate),
                       std::to_string(snr));
        std::printf("SNR application %d latency %d bit rate %d: %.1f dB\n", row.application, row.latency,
                    row.bitRate, snr);
        EXPECT_GE(snr, row.minimumSnrDb);
    }
}

// ---- Sending --------------------------------------------------------------------

using test::loopbackAddress;

// Builds a remote that has a send address and an index pair. Encryption is left for the caller to
// switch on.
std::shared_ptr<Remote> remoteAt(uint16_t port, int32_t sourceIndex, int32_t destinationIndex)
{
    auto remote = std::make_shared<Remote>();
    remote->setGroupAddr4(loopbackAddress(port));
    remote->setSourceIndex(sourceIndex);
    remote->setDestinationIndex(destinationIndex);
    return remote;
}

TEST(OutgoingCompressorTest, OnePacketGoesToEveryRemoteWithItsIndexPair)
{
    test::RecordingDatagramSender socket;
    OutgoingCompressor compressor(kRaw24, 2, 9, 0, 0);
    CaptureBlock block(10, 120);
    // The ramp ends at 119 / 200 = 0.595, below full scale, so no sample is clamped and
    // neighbouring ones differ.
    for (int n = 0; n < 120; ++n)
        block.channel(9)[n] = float(n) / 200.0f;
    ASSERT_TRUE(compressor.bufferAudio_withSamples(block.buffers(), 120));
    compressor.compressData_withBitRate_withTimeStampBase(48000, 0, 5);
    // Copied before the first send, so it records the packet as encoded and serves as the
    // reference for both datagrams.
    const std::vector<uint8_t> encoded(compressor.packet().begin(), compressor.packet().end());
    ASSERT_EQ(encoded.size(), 21u + 360u);

    auto first = remoteAt(30001, 3, 5);
    auto second = remoteAt(30002, 0, 250);
    // The result is the number of bytes sent, 21 of header and 360 of payload. The second call
    // gets the same number because sending does not use up the packet.
    EXPECT_EQ(compressor.sendDataIfAvailable_withRemote(&socket, first.get()), 381);
    EXPECT_EQ(compressor.sendDataIfAvailable_withRemote(&socket, second.get()), 381);

    const auto sent = socket.datagrams();
    ASSERT_EQ(sent.size(), 2u);
    struct Expected {
        uint16_t port;
        uint8_t sourceIndex;
        uint8_t destinationIndex;
    };
    const Expected expected[] = { { 30001, 3, 5 }, { 30002, 0, 250 } };
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        EXPECT_EQ(ntohs(sent[i].address.sin_port), expected[i].port);
        std::vector<uint8_t> withIndexes = encoded;
        // Bytes 11 and 17 are the two indexes. Everything else in the datagram must equal the
        // encoded packet, so one encode is enough for both remotes.
        withIndexes[11] = expected[i].sourceIndex;
        withIndexes[17] = expected[i].destinationIndex;
        EXPECT_EQ(sent[i].bytes, withIndexes);
    }
}

TEST(OutgoingCompressorTest, NothingIsSentWithoutAPacketOrAnAddress)
{
    struct Row {
        const char* name;
        bool encode;
        bool consume;
        bool withRemote;
        bool withAddress;
        bool encrypted;    // encryption on before any key exchange
    };
    // In each row exactly one thing stands in the way of sending. The last shows that a packet for
    // an encrypted remote is held back until the keys exist, not sent in plain form.
    const Row rows[] = {
        { "nothing encoded yet", false, false, true, true, false },
        { "after removeData", true, true, true, true, false },
        { "no remote", true, false, false, true, false },
        { "remote without a send address", true, false, true, false, false },
        { "encryption on, keys not yet exchanged", true, false, true, true, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::RecordingDatagramSender socket;
        OutgoingCompressor compressor(kRaw16, 2, 0, 0, 0);
        if (row.encode)
            encodeFrameOf(compressor, 0.25f);
        if (row.consume)
            compressor.removeData();
        auto remote = std::make_shared<Remote>();
        if (row.withAddress)
            remote->setGroupAddr4(loopbackAddress(30003));
        remote->setEnableEncryption(row.encrypted);
        // A null remote is an accepted argument: the call returns 0, as in the other rows, and the
        // socket sees nothing.
        EXPECT_EQ(compressor.sendDataIfAvailable_withRemote(&socket, row.withRemote ? remote.get() : nullptr), 0);
        EXPECT_EQ(socket.count(), 0u);
    }
}

TEST(OutgoingCompressorTest, EncryptedRemoteSealsThePacketThePeerCanOpen)
{
    // Two ends with encryption on complete the key exchange through one probe
    // and its answer; then the compressor's packet, sealed by one end, opens at
    // the other to the very payload encoded.
    test::RecordingDatagramSender socket;
    auto sender = remoteAt(30004, 0, 0);
    sender->setEnableEncryption(true);
    sender->setRemoteStream("Receiver");
    sender->calcHash("Sender");
    auto receiver = std::make_shared<Remote>();
    receiver->setEnableEncryption(true);

    sender->sendPokePacket_withLabelChangeIndicator(&socket, 0);
    ASSERT_EQ(socket.count(), 1u);
    // A writable copy, because one buffer carries both halves of the exchange: the receiver
    // processes it as a request and the sender then processes the same bytes as the response.
    std::vector<uint8_t> probe = socket.last().bytes;
    ASSERT_EQ(probe.size(), LinkPacket::kPokeWithKeyOfferLength);
    // The receiver has to come first. Swapping this call with the next would hand the sender its
    // own probe in place of an answer.
    ASSERT_TRUE(receiver->processKeys_withBufferLength_fromResponse(probe.data(), probe.size(), false));
    ASSERT_TRUE(sender->processKeys_withBufferLength_fromResponse(probe.data(), probe.size(), true));
    ASSERT_TRUE(sender->keyExchangeComplete());
    // Forgets the probe, so that the count of 1 checked below can only be the compressor's packet.
    socket.clear();

    OutgoingCompressor compressor(kRaw16, 5, 12, 0, 0);
    CaptureBlock block(13, 240);
    for (int n = 0; n < 240; ++n)
        block.channel(12)[n] = std::sin(float(n) / 10.0f) * 0.8f;
    ASSERT_TRUE(compressor.bufferAudio_withSamples(block.buffers(), 240));
    compressor.compressData_withBitRate_withTimeStampBase(44100, 0, 0);
    const std::vector<uint8_t> plain(compressor.packet().begin(), compressor.packet().end());

    // Sealing adds 28 bytes. Here the plain packet is 21 + 240 x 2 = 501 bytes and the sealed one
    // 529.
    EXPECT_EQ(compressor.sendDataIfAvailable_withRemote(&socket, sender.get()), int32_t(plain.size() + 28));
    ASSERT_EQ(socket.count(), 1u);
    std::vector<uint8_t> sealed = socket.last().bytes;
    ASSERT_EQ(sealed.size(), plain.size() + 28);
    // The top bit of the mode byte marks a sealed packet and the lower bits keep the mode, so raw
    // 16-bit, mode 1, becomes 0x81. The channel in byte 18 also stays readable.
    EXPECT_EQ(sealed[8], 0x80 | plain[8]);
    EXPECT_EQ(sealed[18], 12);

    // Opening works in place and returns the plain length, so the bytes of the buffer past that
    // length no longer count.
    const uint32_t opened = receiver->decryptPacketInPlace_withBufferLength(sealed.data(), sealed.size());
    ASSERT_EQ(opened, plain.size());
    EXPECT_EQ(std::vector<uint8_t>(sealed.begin() + 21, sealed.begin() + std::ptrdiff_t(opened)),
              std::vector<uint8_t>(plain.begin() + 21, plain.end()));
    // The compressor's own packet stays plain for the next destination.
    EXPECT_EQ(std::vector<uint8_t>(compressor.packet().begin(), compressor.packet().end()), plain);
}

// ---- No allocation per frame ----------------------------------------------------

// Sends nowhere: a socket that allocates nothing, so the count is the path's own.
class CountingSender final : public DatagramSender {
public:
    void sendData(const uint8_t*, size_t length, const sockaddr_in&) override { bytes += length; }
    size_t bytes = 0;
};

TEST(OutgoingCompressorTest, AppendEncodeAndSendAllocateNothing)
{
    // A count that misses the codec's own allocations would pass without proving anything, so the
    // test is skipped there.
    if (!test::AllocationTrap::seesCLibraries) {
        GTEST_SKIP() << "libopus's allocations are seen only with the system allocator";
    }

    struct Row {
        int32_t application;
        int32_t latency;
        int32_t bitRate;
    };
    const Row rows[] = {
        { kAudio, 2, 0 },  { kAudio, 5, 0 },   { kAudio, 10, 64 }, { kAudio, 20, 0 },
        { kVoice, 20, 0 }, { kRaw16, 2, 0 },   { kRaw24, 20, 0 },
    };
    CountingSender socket;
    auto remote = remoteAt(30005, 1, 2);
    for (const Row& row : rows) {
        SCOPED_TRACE("application " + std::to_string(row.application) + ", latency " + std::to_string(row.latency));
        OutgoingCompressor compressor(row.application, row.latency, 1, row.bitRate, 0);
        // 120 samples is the shortest frame in the table, so the block is accepted at each
        // latency; longer frames are put together over several calls.
        CaptureBlock block(2, 120);
        for (int n = 0; n < 120; ++n)
            block.channel(1)[n] = 0.4f * std::sin(float(n) / 7.0f);
        const auto buffers = block.buffers();

        size_t allocations = 0;
        int frames = 0;
        {
            // The trap covers just this inner scope, after the compressor, block, remote and
            // socket have been built, so their setup is not counted.
            test::AllocationTrap trap;
            for (int call = 0; call < 64; ++call) {
                if (compressor.bufferAudio_withSamples(buffers, 120)) {
                    // The setting changes on the way: applying it allocates nothing either.
                    compressor.compressData_withBitRate_withTimeStampBase(48000, call < 32 ? row.bitRate : 96,
                                                                          uint32_t(call));
                    // The comparison adds 1 for a call that sent something and 0 otherwise, so
                    // frames counts successful sends.
                    frames += compressor.sendDataIfAvailable_withRemote(&socket, remote.get()) > 0;
                    compressor.removeData();
                }
            }
            // Read inside the scope, while the trap exists, but checked after it, so that whatever
            // the test framework allocates for a check is not counted.
            allocations = trap.allocations();
        }
        EXPECT_EQ(allocations, 0u);
        // 64 blocks of 120 make 7680 samples: 64 frames at latency code 2, but only 8 at code 20.
        // Without this count, a path that did no work would pass as allocating nothing.
        EXPECT_EQ(frames, 64 * 120 / compressor.sampleLimit());
    }

    // The counter does see allocations: a check of the check. The call goes
    // through a volatile pointer so that no compiler can elide it.
    void* (*volatile allocate)(size_t) = std::malloc;
    // A fresh trap, so the count starts without anything from the rows above.
    test::AllocationTrap trap;
    void* probe = allocate(64);
    EXPECT_GT(trap.allocations(), 0u);
    std::free(probe);
}

} // namespace
} // namespace sorvel
