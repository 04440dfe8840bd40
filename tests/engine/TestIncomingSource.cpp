// sorvel-test-labels: tsan

#include "engine/IncomingSource.h"

#include "receive/IncomingChannel.h"
#include "engine/Remote.h"
#include "platform/KeyedArchive.h"
#include "support/AudioPackets.h"
#include "support/FakeClock.h"
#include "support/LinkPairing.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace sorvel {
namespace {

using test::raw16Fields;

using test::makeAudioPacket;
using test::PayloadMode;

// Accepts the 8-4-4-4-12 form with upper-case hex digits: 36 characters, dashes at 8, 13, 18 and
// 23. A lower-case GUID fails here, so a change of letter case in privateGuid() shows up in the
// tests that call this.
bool looksLikeUuid(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because std::isdigit is undefined for negative values other than EOF,
        // which a plain char can hold.
        if (dash ? text[i] != '-' : !(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    }
    return true;
}

// A new record differs from one decoded out of a nearly empty archive: its name and password are
// present but empty, and its buffer size is 120. MissingKeysDecodeToTheirAbsentValues expects
// nullopt and 0 instead, so the two sets of values must not be merged.
TEST(IncomingSource, NewRecordHasTheDocumentedDefaults)
{
    IncomingSource source;
    EXPECT_EQ(source.streamName(), std::optional<std::string>(""));
    EXPECT_EQ(source.password(), std::optional<std::string>(""));
    EXPECT_FALSE(source.isEnabled());
    EXPECT_FALSE(source.syncEnabled());
    EXPECT_EQ(source.bufferSize(), 120);
    EXPECT_TRUE(looksLikeUuid(source.privateGuid())) << source.privateGuid();
    EXPECT_NE(source.privateGuid(), IncomingSource().privateGuid());
    EXPECT_TRUE(source.needsAdding());
    EXPECT_FALSE(source.needsRemoval());
    EXPECT_EQ(source.systemSampleRate(), 48000);
    EXPECT_EQ(source.testLastDirection, 500);
    EXPECT_EQ(source.channelMatrix(), ChannelMatrix());
    EXPECT_EQ(source.remote(), nullptr);
    EXPECT_TRUE(source.channels().empty());
    EXPECT_TRUE(source.isValid());
}

TEST(IncomingSource, ArchiveKeepsEveryStoredFieldAndTheMatrixText)
{
    IncomingSource source;
    source.setStreamName(std::string("Studio B"));
    source.setPassword(std::string("pw"));
    source.setIsEnabled(true);
    source.setSyncEnabled(true);
    source.setBufferSize(10);
    source.setMatrixValueAtRow_col_value(0, 0, 32);
    source.setMatrixValueAtRow_col_value(5, 2, -10);

    const platform::Bytes archive = platform::archiveRecord(source);
    // Reading the keys directly pins the stored format, which a round trip alone cannot: a key
    // renamed on both the writing and the reading side would still decode, yet break archives
    // already saved. Each set cell is written as row:column:value, joined by semicolons, and unset
    // cells are left out.
    const platform::KeyedUnarchiver raw(archive, IncomingSource::kArchiveClassName);
    EXPECT_EQ(raw.decodeStringForKey("channelmatrix"), std::optional<std::string>("0:0:32;5:2:-10"));
    EXPECT_EQ(raw.decodeStringForKey("sourceguid"), std::optional<std::string>(source.privateGuid()));

    const auto decoded = platform::unarchiveRecord<IncomingSource>(archive);
    EXPECT_EQ(decoded->streamName(), std::optional<std::string>("Studio B"));
    EXPECT_EQ(decoded->password(), std::optional<std::string>("pw"));
    EXPECT_TRUE(decoded->isEnabled());
    EXPECT_TRUE(decoded->syncEnabled());
    EXPECT_EQ(decoded->bufferSize(), 10);
    EXPECT_EQ(decoded->privateGuid(), source.privateGuid());
    EXPECT_EQ(decoded->channelMatrix(), source.channelMatrix());
    EXPECT_TRUE(decoded->needsAdding());
    EXPECT_EQ(decoded->remote(), nullptr);
}

TEST(IncomingSource, MissingKeysDecodeToTheirAbsentValues)
{
    // Two kinds of absence in one archive: the password is there as a null marker, while the other
    // keys are missing. Both strings decode to nullopt; numbers and flags fall to 0 and false, not
    // to a new record's defaults.
    platform::KeyedArchiver coder(IncomingSource::kArchiveClassName);
    coder.encodeNull("password");
    const platform::Bytes archive = coder.archivedData();

    const auto first = platform::unarchiveRecord<IncomingSource>(archive);
    // Decoding the same bytes twice shows that the fallback GUID is made during decoding, so it is
    // not stable until the record has been archived again.
    const auto second = platform::unarchiveRecord<IncomingSource>(archive);
    EXPECT_EQ(first->streamName(), std::nullopt);
    EXPECT_EQ(first->password(), std::nullopt);
    EXPECT_FALSE(first->isEnabled());
    EXPECT_FALSE(first->syncEnabled());
    EXPECT_EQ(first->bufferSize(), 0);
    EXPECT_EQ(first->channelMatrix(), ChannelMatrix());
    EXPECT_TRUE(looksLikeUuid(first->privateGuid()));
    EXPECT_NE(first->privateGuid(), second->privateGuid()) << "each decode of a GUID-less record gets its own";

    // A record without a name archives the null marker and reads back as none.
    const auto again = platform::unarchiveRecord<IncomingSource>(platform::archiveRecord(*first));
    EXPECT_EQ(again->streamName(), std::nullopt);

    platform::KeyedArchiver wrongType(IncomingSource::kArchiveClassName);
    // A key that is there with the wrong type is an error, not an absence: decoding throws instead
    // of falling back to an empty matrix.
    wrongType.encodeInt32(3, "channelmatrix");
    EXPECT_THROW(platform::unarchiveRecord<IncomingSource>(wrongType.archivedData()), platform::ArchiveError);
}

// A source bound to an enabled remote, fed from one test clock.
struct Fixture {
    // Members are initialised in declaration order, so the clock must stay above the remote and
    // the source, which are both built from it.
    test::FakeClock clock;
    std::shared_ptr<Remote> remote = std::make_shared<Remote>(clock);
    std::shared_ptr<IncomingSource> source = std::make_shared<IncomingSource>(clock);

    Fixture()
    {
        // A new source has no remote and is disabled, and in that state it takes packets without
        // processing them. Both calls are needed before a test can see metering, decryption or
        // length checks.
        source->setRemote(remote);
        source->setIsEnabled(true);
    }

    // Returns the source's own verdict: true when it takes the packet, which is not the same as
    // having processed it. With no channel added and selected false, an enabled source still
    // checks the lengths but not the encrypted flag.
    bool deliver(const std::vector<uint8_t>& packet, bool selected = false)
    {
        return source->processAudio_withLength_withMagic_withSelected(packet.data(),
                                                                      static_cast<int64_t>(packet.size()),
                                                                      false, selected);
    }

    bool deliver(const test::AudioPacketFields& fields, const std::vector<uint8_t>& payload, bool selected = false)
    {
        return deliver(makeAudioPacket(fields, payload), selected);
    }

    // Reading is destructive: a second call with no packet in between gives 0, so a test gets one
    // reading per delivery.
    float meter(int channel)
    {
        float peaks[IncomingSource::kChannelCount];
        source->getMaxSignalsAndReset(peaks);
        return peaks[channel];
    }
};

TEST(IncomingSource, CountsPacketsAndLossesPerChannel)
{
    // The gap is next - previous - 1 in 16-bit arithmetic. Below 1000 it counts as loss, and the
    // packet count grows by gap + 1, lost ones included: 10 then 13 is a gap of 2, so 3 packets
    // and 2 lost. A repeated number is a gap of 65535 and adds nothing. The other large gaps here,
    // 1000 and 65534, count one packet and no loss.
    struct Case {
        std::vector<uint16_t> sequence;   // on one channel; the first packet primes the counter
        int32_t packets;                  // counted after the first
        int32_t lost;
    };
    const Case cases[] = {
        { { 10, 11, 12 }, 2, 0 },
        { { 10, 13 }, 3, 2 },            // two lost, one received
        { { 10, 13, 14 }, 4, 2 },
        { { 10, 9 }, 1, 0 },             // a gap of 65534 resynchronises
        { { 10, 10 }, 0, 0 },            // a repeated number counts nothing
        { { 65535, 0 }, 1, 0 },          // wrap
        { { 65534, 1 }, 3, 2 },          // gap across the wrap
        { { 5, 1005 }, 1000, 999 },      // the largest gap still counted
        { { 5, 1006 }, 1, 0 },           // a gap of 1000 is not loss
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Fixture f;
        f.source->setIsEnabled(false);   // statistics are kept for disabled sources too
        test::AudioPacketFields fields = raw16Fields();
        fields.channel = 3;
        fields.sequenceNumber = cases[i].sequence.front();
        EXPECT_TRUE(f.deliver(fields, test::constantRaw16(120, 0)));
        f.remote->copyAccumulatorsAndZero();
        for (size_t p = 1; p < cases[i].sequence.size(); ++p) {
            fields.sequenceNumber = cases[i].sequence[p];
            EXPECT_TRUE(f.deliver(fields, test::constantRaw16(120, 0)));
        }
        EXPECT_EQ(f.remote->incomingPacketCountAccumulator(), cases[i].packets) << "case " << i;
        EXPECT_EQ(f.remote->incomingLostPacketAccumulator(), cases[i].lost) << "case " << i;
    }
}

TEST(IncomingSource, ChannelsKeepTheirOwnSequenceAndArrivalTimes)
{
    Fixture f;
    f.source->setIsEnabled(false);
    test::AudioPacketFields a = raw16Fields();
    a.channel = 0;
    test::AudioPacketFields b = raw16Fields();
    b.channel = 1;
    // Interleaved channels numbered 1, 2, 3, 4 each: every number is new on its
    // own channel (a shared counter would see repeats), and the jitter compares
    // each channel's intervals with its own.
    const double arrivals[] = { 0.000, 0.010, 0.020, 0.030 };
    for (int n = 0; n < 4; ++n) {
        // Each round is set to an absolute time, so the 1 ms step before channel b does not build
        // up. With one arrival time shared by both channels the intervals would alternate between
        // 1 and 9 ms, and the largest change would be 8 ms instead of the 10 ms expected below.
        f.clock.set(1000.0 + arrivals[n]);
        a.sequenceNumber = static_cast<uint16_t>(1 + n);
        f.deliver(a, test::constantRaw16(8, 0));
        f.clock.advance(0.001);
        b.sequenceNumber = static_cast<uint16_t>(1 + n);
        f.deliver(b, test::constantRaw16(8, 0));
    }
    EXPECT_EQ(f.remote->incomingPacketCountAccumulator(), 8);
    EXPECT_EQ(f.remote->incomingLostPacketAccumulator(), 0);
    EXPECT_NEAR(f.remote->incomingJitterMax(), 0.010, 1e-9) << "the first interval against none";
    f.remote->copyAccumulatorsAndZero();

    // Steady 10 ms intervals, then one of 25 ms and one of 5 ms: the largest
    // change of interval (20 ms) is kept; a smaller later one does not lower it.
    const double later[] = { 0.040, 0.065, 0.070, 0.080 };
    // The previous arrival was at 30 ms, so the intervals are 10, 25, 5 and 10 ms and the changes
    // 0, 15, 20 and 5 ms.
    for (int n = 0; n < 4; ++n) {
        f.clock.set(1000.0 + later[n]);
        a.sequenceNumber = static_cast<uint16_t>(5 + n);
        f.deliver(a, test::constantRaw16(8, 0));
    }
    EXPECT_NEAR(f.remote->incomingJitterMax(), 0.020, 1e-9);
    EXPECT_EQ(f.remote->incomingPacketCountAccumulator(), 4);
}

TEST(IncomingSource, MarksActiveChannelsAndCountsChannelsBeyondTheMatrixOnlyAsPackets)
{
    Fixture f;
    // 63 is the last channel with a bit in the 64-bit mask and 64 the first without. A shift by 64
    // would be undefined, so such channels must be kept away from the mask, yet their packets
    // still count.
    for (const int channel : { 0, 5, 63, 64, 200 }) {
        test::AudioPacketFields fields = raw16Fields();
        fields.channel = channel;
        f.deliver(fields, test::constantRaw16(8, 0));
    }
    EXPECT_EQ(f.source->incomingChannels(), (uint64_t { 1 } << 0) | (uint64_t { 1 } << 5) | (uint64_t { 1 } << 63));
    // 0, 5 and 63 count one packet each (sequence 1 after the initial 0); 64 and 200 count one each.
    EXPECT_EQ(f.remote->incomingPacketCountAccumulator(), 5);
}

TEST(IncomingSource, TakesOnlyPacketsWhoseLengthsAgree)
{
    struct Case {
        const char* name;
        size_t datagramLength;        // of a packet built with `declared` payload bytes, then cut or padded
        size_t declared;
        bool handled;
    };
    const Case cases[] = {
        { "exact", 21 + 240, 240, true },
        { "one byte short", 21 + 239, 240, false },
        { "one byte long", 21 + 241, 240, false },
        { "largest payload", 21 + 8192, 8192, true },
        { "payload over 8192", 21 + 8193, 8193, false },
        { "header only, empty payload", 21, 0, true },
        { "shorter than a header", 20, 0, false },
    };
    for (const auto& c : cases) {
        Fixture f;
        test::AudioPacketFields fields = raw16Fields();
        std::vector<uint8_t> packet = makeAudioPacket(fields, std::vector<uint8_t>(c.declared, 0));
        // Only the vector is resized; the header still declares the built length. A datagram is
        // taken when it is exactly 21 + declared bytes and declared is at most 8192: for 240
        // declared, 261 bytes pass while 260 and 262 are refused.
        packet.resize(c.datagramLength);
        EXPECT_EQ(f.deliver(packet), c.handled) << c.name;
    }
}

TEST(IncomingSource, DisabledOrUnboundSourcesTakePacketsWithoutProcessingThem)
{
    // Handled (so no "unhandled" line), counted, but not checked further: even
    // a packet whose length disagrees is taken.
    for (const int variant : { 0, 1, 2 }) {
        Fixture f;
        if (variant == 0)
            f.source->setIsEnabled(false);
        if (variant == 1)
            f.remote->setIsEnabled(false);
        if (variant == 2)
            f.source->setRemote(nullptr);
        // This packet ends up one byte short, which an enabled, bound source refuses. Getting true
        // therefore shows that the early exit comes before the length check, while the channel bit
        // is set before that exit, even with no remote.
        std::vector<uint8_t> packet = makeAudioPacket(raw16Fields(), test::constantRaw16(120, 1000));
        packet.pop_back();
        EXPECT_TRUE(f.deliver(packet, true)) << "variant " << variant;
        EXPECT_EQ(f.source->incomingChannels(), 1u) << "variant " << variant;
        EXPECT_EQ(f.meter(0), 0.0f) << "variant " << variant;
    }
}

TEST(IncomingSource, UnroutedChannelsAreMeteredOnlyWhileTheSourceIsSelected)
{
    Fixture f;
    test::AudioPacketFields fields = raw16Fields();
    fields.channel = 7;
    // Channel 7 has no matrix cell and no added channel, so selection alone decides whether it is
    // metered.
    EXPECT_TRUE(f.deliver(fields, test::raw16Samples({ 100, 16384, -32768 }), false));
    EXPECT_EQ(f.meter(7), 0.0f);

    EXPECT_TRUE(f.deliver(fields, test::raw16Samples({ 100, 16384, -32768 }), true));
    EXPECT_FLOAT_EQ(f.meter(7), 16384 / 32767.0f);
    EXPECT_EQ(f.meter(7), 0.0f) << "reading resets";

    // A later packet of the unselected source clears what was metered.
    EXPECT_TRUE(f.deliver(fields, test::raw16Samples({ 32767 }), true));
    // The second packet is just as loud, so the 0 comes from the unselected delivery clearing the
    // peak, not from quieter audio replacing it.
    EXPECT_TRUE(f.deliver(fields, test::raw16Samples({ 32767 }), false));
    EXPECT_EQ(f.meter(7), 0.0f);
}

TEST(IncomingSource, RawMetersReadTheLargestSignedSampleNeverBelowZero)
{
    struct Case {
        const char* name;
        PayloadMode mode;
        std::vector<uint8_t> payload;
        float peak;
    };
    // Raw16 is scaled by 32767, so 32767 reads 1.0. Its bytes are little-endian: 0x00 0x40 is
    // 16384, and the leftover 0xFF makes no full sample. For raw24 the expected 0.5 is 0x40000000
    // over 2^31. The peak has a floor of 0, so a payload of negative samples reads 0.
    const Case cases[] = {
        { "raw16 all negative", PayloadMode::Raw16, test::raw16Samples({ -5, -32768, -1 }), 0.0f },
        { "raw16 full scale", PayloadMode::Raw16, test::raw16Samples({ -3, 32767, 12 }), 1.0f },
        { "raw16 odd trailing byte ignored", PayloadMode::Raw16, { 0x00, 0x40, 0xFF }, 16384 / 32767.0f },
        { "raw24 half", PayloadMode::Raw24, test::raw24Samples({ 0x40000000, -0x7FFFFF00 }), 0.5f },
        { "raw24 all negative", PayloadMode::Raw24, test::raw24Samples({ -256, -0x10000000 }), 0.0f },
        { "empty payload", PayloadMode::Raw16, {}, 0.0f },
    };
    for (const auto& c : cases) {
        Fixture f;
        test::AudioPacketFields fields = raw16Fields();
        fields.channel = 2;
        fields.mode = c.mode;
        EXPECT_TRUE(f.deliver(fields, c.payload, true)) << c.name;
        EXPECT_NEAR(f.meter(2), c.peak, 1e-6) << c.name;
    }
}

TEST(IncomingSource, OpusMeterDecodesThePacketAndKeepsTheRunningPeak)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    Fixture f;
    test::AudioPacketFields fields = raw16Fields();
    fields.channel = 9;
    fields.mode = PayloadMode::Opus;
    std::vector<float> frame(960);
    std::vector<uint8_t> encoded(1024);
    // Nothing reads the meter inside the loop, so the value checked afterwards is the peak over
    // ten frames of 20 ms. Each frame holds 20 full periods of 1 kHz, so the sine joins up at the
    // frame edges.
    for (int n = 0; n < 10; ++n) {
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * (n * 960.0 + i) / 48000.0));
        const int bytes = opus_encode_float(encoder, frame.data(), 960, encoded.data(), 1024);
        ASSERT_GT(bytes, 0);
        fields.sequenceNumber = static_cast<uint16_t>(n + 1);
        EXPECT_TRUE(f.deliver(fields, std::vector<uint8_t>(encoded.begin(), encoded.begin() + bytes), true));
    }
    opus_encoder_destroy(encoder);
    EXPECT_NEAR(f.meter(9), 0.5f, 0.05f);

    // Bytes that are no Opus packet are taken but add nothing to the meter.
    EXPECT_TRUE(f.deliver(fields, { 0xFF, 0xFF, 0xFF }, true));
    EXPECT_EQ(f.meter(9), 0.0f);
}

TEST(IncomingSource, MeterPathChecksTheEncryptedFlagAndDecrypts)
{
    Fixture f;
    Remote sender(f.clock);
    test::pairEncryptedRemotes(sender, *f.remote);

    test::AudioPacketFields fields = raw16Fields();
    fields.channel = 4;
    const std::vector<uint8_t> plain = makeAudioPacket(fields, test::raw16Samples({ 8192, -9000 }));
    const std::vector<uint8_t> sealed = test::sealedPacket(sender, plain, fields.channel);
    ASSERT_EQ(sealed.size(), plain.size() + 28);

    EXPECT_TRUE(f.deliver(sealed, true));
    EXPECT_FLOAT_EQ(f.meter(4), 8192 / 32767.0f);

    // Without the flag on an encrypting link: rejected, meter cleared.
    f.deliver(sealed, true);
    // The sealed packet just before goes in a second time because the earlier reading emptied the
    // meter; without it the 0 below would hold even if a rejection cleared nothing.
    EXPECT_FALSE(f.deliver(plain, true));
    EXPECT_EQ(f.meter(4), 0.0f);

    // Altered ciphertext fails to open: rejected.
    std::vector<uint8_t> altered = sealed;
    // One bit past the header is flipped, so length and flag still agree and the decryption has to
    // refuse the packet. On this meter path that gives false; on the channel path a failed
    // decryption returns true.
    altered[LinkPacket::kHeaderLength + 14] ^= 0x01;
    EXPECT_FALSE(f.deliver(altered, true));

    // The flag on a link without encryption: rejected.
    Fixture plainLink;
    EXPECT_FALSE(plainLink.deliver(sealed, true));
    EXPECT_TRUE(plainLink.deliver(sealed, false)) << "an unselected source does not look at the flag";
}

TEST(IncomingSource, MatrixOperationsStayInsideTheMatrix)
{
    // Cells outside the matrix are ignored on writing and read as 0. processesForChannel asks
    // about a row: after setting (3, 4) channel 3 is processed, but 4, which is just that cell's
    // column, is not.
    IncomingSource source;
    source.setMatrixValueAtRow_col_value(3, 4, 16);
    source.setMatrixValueAtRow_col_value(64, 0, 16);
    source.setMatrixValueAtRow_col_value(0, -1, 16);
    EXPECT_EQ(source.getMatrixValueFromRow_col(3, 4), 16);
    EXPECT_EQ(source.getMatrixValueFromRow_col(64, 0), 0);
    EXPECT_EQ(source.getMatrixValueFromRow_col(-1, -1), 0);
    EXPECT_TRUE(source.processesForChannel(3));
    EXPECT_FALSE(source.processesForChannel(4));
    EXPECT_FALSE(source.processesForChannel(64));
    source.initChannelMatrix();
    EXPECT_FALSE(source.processesForChannel(3));
}


// ---- Channels and the mix ------------------------------------------------------

// Adds a channel for stream channel `row`, as the engine does for a routed
// row. Latency code 2: pre-buffering ends at 120 samples; 5: at 240.
std::shared_ptr<IncomingChannel> addChannel(Fixture& f, int row, int latencyCode = 2)
{
    auto channel = std::make_shared<IncomingChannel>(latencyCode, row, 48000, false, f.clock);
    f.source->addChannel(channel);
    return channel;
}

// Waits until the channel's decoding queue has handled everything given to it.
void drain(IncomingChannel& channel)
{
    // Decoding runs on the channel's queue and may still be going on after deliver() has returned,
    // so fills, counters and samples are not settled until then. The empty task comes back once
    // the tasks queued before it are done.
    channel.getDispatchQueue().sync([] {});
}

TEST(IncomingSource, MixesRoutedChannelsAtTheirLevelsAndConsumesEachBlockOnce)
{
    Fixture f;
    // Stream channel 0 to outputs 0 (full) and 2 (half); channel 1 to output 1
    // at 8/32 and muted on output 3; channel 0 also to output 10, which this
    // playback device does not have.
    f.source->setMatrixValueAtRow_col_value(0, 0, 32);
    // A cell value is a level out of 32: 32 passes the signal unchanged, 16 halves it and 8
    // quarters it. A negative value is a muted cell.
    f.source->setMatrixValueAtRow_col_value(0, 2, 16);
    f.source->setMatrixValueAtRow_col_value(0, 10, 32);
    f.source->setMatrixValueAtRow_col_value(1, 1, 8);
    f.source->setMatrixValueAtRow_col_value(1, 3, -16);
    const auto first = addChannel(f, 0);
    const auto second = addChannel(f, 1);

    // Two packets per channel: 120 samples end pre-buffering, 120 more wait.
    for (uint16_t sequence = 1; sequence <= 2; ++sequence) {
        // Built afresh each round, which puts the channel back to 0 after the change to 1 below.
        // Both streams can use the same sequence number because each channel keeps its own
        // counter.
        test::AudioPacketFields fields = raw16Fields();
        fields.sequenceNumber = sequence;
        fields.timeStamp = 120u * sequence;
        EXPECT_TRUE(f.deliver(fields, test::constantRaw16(120, 16384)));
        fields.channel = 1;
        EXPECT_TRUE(f.deliver(fields, test::constantRaw16(120, -8192)));
    }
    drain(*first);
    drain(*second);
    ASSERT_EQ(first->getAudioLengthInBuffer(), 240);
    ASSERT_EQ(second->getAudioLengthInBuffer(), 240);

    std::vector<std::vector<float>> outputs(4, std::vector<float>(120, 0.0f));
    // The mix adds to the buffers rather than overwriting them, so the other three start at zero
    // and this preset value must survive.
    outputs[3].assign(120, 0.125f);   // what was there stays there
    float* buffers[4] = { outputs[0].data(), outputs[1].data(), outputs[2].data(), outputs[3].data() };
    f.source->getAudio_withFrames_withAtomicClock(buffers, 120, false);

    const float firstValue = 16384 / 32767.0f;
    const float secondValue = -8192 / 32767.0f;
    for (int i = 0; i < 120; ++i) {
        // Stream channel 0 carries about 0.5 and channel 1 about -0.25, so outputs 0 to 2 read
        // about 0.5, -0.0625 and 0.25.
        ASSERT_FLOAT_EQ(outputs[0][i], firstValue) << i;
        ASSERT_FLOAT_EQ(outputs[1][i], secondValue * 8 / 32) << i;
        ASSERT_FLOAT_EQ(outputs[2][i], firstValue / 2) << i;
        ASSERT_FLOAT_EQ(outputs[3][i], 0.125f) << "a muted cell adds nothing, " << i;
    }
    // Each ring held 240 samples and gives up one block of 120. If each cell consumed the ring for
    // itself, the two outputs of channel 0 would drain it to 0.
    EXPECT_EQ(first->getAudioLengthInBuffer(), 120) << "fed two outputs, consumed once";
    EXPECT_EQ(second->getAudioLengthInBuffer(), 120);
    EXPECT_EQ(f.remote->incomingPacketCountAccumulator(), 4);
    EXPECT_EQ(f.remote->incomingLostPacketAccumulator(), 0);
}

TEST(IncomingSource, ChannelsStillPreBufferingAreNeitherMixedNorConsumed)
{
    Fixture f;
    f.source->setMatrixValueAtRow_col_value(0, 0, 32);
    const auto channel = addChannel(f, 0, 5);
    test::AudioPacketFields fields = raw16Fields();
    // Code 5 needs 240 samples and one packet brings 120, so the channel stays in pre-buffering.
    EXPECT_TRUE(f.deliver(fields, test::constantRaw16(120, 16384)));
    drain(*channel);
    ASSERT_TRUE(channel->isPreBufferActive());

    std::vector<float> output(120, 0.0f);
    float* buffers[1] = { output.data() };
    f.source->getAudio_withFrames_withAtomicClock(buffers, 120, true);
    EXPECT_EQ(output, std::vector<float>(120, 0.0f));
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 120);
    EXPECT_TRUE(channel->atomicClock) << "the atomic-clock flag reaches the channels";
    EXPECT_TRUE(f.source->atomicClock);
}

TEST(IncomingSource, ChannelPathChecksEncryptionAndHandsOnDecryptedCopies)
{
    Fixture f;
    Remote sender(f.clock);
    test::pairEncryptedRemotes(sender, *f.remote);
    f.source->setMatrixValueAtRow_col_value(3, 0, 32);
    const auto channel = addChannel(f, 3);

    test::AudioPacketFields fields = raw16Fields();
    fields.channel = 3;
    const std::vector<uint8_t> plain = makeAudioPacket(fields, test::constantRaw16(120, 3277));
    const std::vector<uint8_t> sealed = test::sealedPacket(sender, plain, 3);
    std::vector<uint8_t> altered = sealed;
    altered.back() ^= 0x01;

    // With a channel added, the flag is checked even though the source is not selected; without
    // one, an unselected source lets the packet pass.
    EXPECT_FALSE(f.deliver(plain)) << "no encrypted flag on an encrypting link";
    EXPECT_TRUE(f.deliver(altered)) << "a failed decryption drops the packet but it was this source's";
    drain(*channel);
    EXPECT_EQ(channel->getCounters().packetsTaken, 0u);

    EXPECT_TRUE(f.deliver(sealed));
    drain(*channel);
    EXPECT_EQ(channel->getCounters().packetsTaken, 1u);
    EXPECT_EQ(channel->getCounters().malformedPackets, 0u);
    std::vector<float> samples(120);
    std::vector<uint32_t> stamps(120);
    // peekTail leaves the samples in the ring. Both ends of the block match the plain audio, so
    // the channel was given decrypted data.
    ASSERT_EQ(channel->peekTail(samples.data(), stamps.data(), 120), 120);
    EXPECT_FLOAT_EQ(samples[0], 3277 / 32767.0f);
    EXPECT_FLOAT_EQ(samples[119], 3277 / 32767.0f);

    float peaks[IncomingSource::kChannelCount];
    f.source->getMaxSignalsAndReset(peaks);
    EXPECT_FLOAT_EQ(peaks[3], 3277 / 32767.0f) << "a channel's meter is its ring's peak";
    f.source->getMaxSignalsAndReset(peaks);
    EXPECT_EQ(peaks[3], 0.0f);

    // A link without encryption refuses the flag on the channel path too.
    Fixture plainLink;
    // Row 3 gets a channel but no matrix cell here, and the plain packet still reaches it: the
    // added channel selects this path, not the routing.
    const auto other = addChannel(plainLink, 3);
    EXPECT_FALSE(plainLink.deliver(sealed));
    EXPECT_TRUE(plainLink.deliver(plain));
    drain(*other);
    EXPECT_EQ(other->getCounters().packetsTaken, 1u);
}

TEST(IncomingSource, ChannelsFollowTheSourcesSettings)
{
    Fixture f;
    const auto zero = addChannel(f, 0);
    const auto five = addChannel(f, 5);
    EXPECT_EQ(f.source->channels().size(), 2u);
    EXPECT_EQ(f.source->channelAt(5), five.get());

    f.source->setNewLatencies(10);
    EXPECT_EQ(f.source->bufferSize(), 10);
    EXPECT_EQ(zero->getLowerLatency(), 480);
    EXPECT_EQ(five->getLowerLatency(), 480);

    f.source->setSyncEnabled(true);
    EXPECT_TRUE(f.source->syncEnabled());
    EXPECT_TRUE(zero->externalSync);

    f.source->setNewSampleRate(44100);
    EXPECT_EQ(f.source->systemSampleRate(), 44100);
    EXPECT_EQ(five->getSystemSampleRate(), 44100);
    f.source->setSystemSampleRate(48000);
    EXPECT_EQ(five->getSystemSampleRate(), 48000);
    EXPECT_EQ(f.source->systemSampleRate(), 44100) << "only the channels take it";

    f.source->removeChannel(0);
    // Removing a row that is already empty and a row outside the matrix must both do nothing: the
    // channel in row 5 stays.
    f.source->removeChannel(0);
    f.source->removeChannel(64);
    EXPECT_EQ(f.source->channels().size(), 1u);
    EXPECT_EQ(f.source->channelAt(0), nullptr);

    // A channel outside the matrix is not taken, but its rate is.
    f.source->addChannel(std::make_shared<IncomingChannel>(2, 70, 44100, false, f.clock));
    EXPECT_EQ(f.source->channels().size(), 1u);
    EXPECT_EQ(f.source->systemSampleRate(), 44100);
}

} // namespace
} // namespace sorvel
