/*
 * Checks the ALSA audio backend without needing a sound card. The sample conversions and the owner
 * parser are called directly on small buffers and texts. The stream tests instead list a software
 * PCM by name through the backend's options, look up its id in AudioHardware and run
 * AudioUnitHarness units on that id: open, start, wait for callbacks, stop or uninitialize, then
 * read the results. The table of sample formats is shared by the round-trip test and the file
 * playback test, which derive their tolerance from its bit counts.
 */
#include "platform/AudioBackendAlsa.h"
#include "platform/AudioHardware.h"
#include "support/AudioUnitHarness.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

using namespace sorvel::platform;
using sorvel::test::AudioUnitHarness;

namespace {

TEST(AudioBackendAlsa, EnumerationSucceedsWithOrWithoutCards)
{
    auto backend = std::make_shared<AudioBackendAlsa>();
    AudioHardware hardware({backend});
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hardware.getDevices(ids), AudioStatus::NoError);
    // CI machines have no sound card: the list is then empty. Whatever is
    // listed is a hardware PCM that can be opened under its UID.
    for (AudioObjectID id : ids) {
        std::string uid, manufacturer;
        ASSERT_EQ(hardware.getDeviceUID(id, uid), AudioStatus::NoError);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(uid.rfind("hw:CARD=", 0), 0u) << uid;
        EXPECT_EQ(hardware.getDeviceManufacturer(id, manufacturer), AudioStatus::NoError) << uid;
    }
}

// Three outcomes are kept apart: -1 for a closed substream, a positive pid for an owned one, and
// no value when the text names no usable owner. The "-5" row makes sure a negative number in the
// text is not passed on as an owner, and the rows with different spacing show that the padding
// before the colon does not matter.
TEST(AudioBackendAlsa, OwnerIsReadFromTheSubstreamStatus)
{
    const struct {
        const char* text;
        std::optional<pid_t> owner;
    } rows[] = {
        {"closed\n", -1},
        {"state: RUNNING\nowner_pid   : 4242\ntrigger_time: 1.0\n", 4242},
        {"owner_pid : 17", 17},
        {"", std::nullopt},
        {"state: RUNNING\n", std::nullopt},
        {"owner_pid   : none\n", std::nullopt},
        {"owner_pid   : 0\n", std::nullopt},
        {"owner_pid   : -5\n", std::nullopt},
        {"owner_pid\n", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(AudioBackendAlsa::ownerFromStatus(row.text), row.owner) << row.text;
}

struct FormatCase {
    AlsaSampleFormat format;
    // Significant bits of an integer code, not its storage size: Int24In32 has 24 in four bytes. 0
    // marks the float format, which has no quantization step.
    int bits;
    const char* name;
};

const FormatCase kFormats[] = {
    {AlsaSampleFormat::Float32, 0, "Float32"},   {AlsaSampleFormat::Int32, 32, "Int32"},
    {AlsaSampleFormat::Int24In32, 24, "Int24In32"}, {AlsaSampleFormat::Int16, 16, "Int16"},
    {AlsaSampleFormat::Int24Packed, 24, "Int24Packed"},
};

TEST(AudioBackendAlsa, ConversionRoundTripsWithinOneStepAndClips)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {0.0f, 0.5f, -0.5f, 0.123456f, -0.987654f, 1.0f, -1.0f, 1.5f, -7.0f, nan};
    for (const FormatCase& row : kFormats) {
        std::vector<uint8_t> bytes(in.size() * AudioBackendAlsa::bytesPerSample(row.format));
        std::vector<float> out(in.size());
        AudioBackendAlsa::fromFloat(row.format, in.data(), bytes.data(), in.size());
        AudioBackendAlsa::toFloat(row.format, bytes.data(), out.data(), in.size());
        // One step of a signed code is 2^-(bits-1): 1/32768 for Int16. For Float32 it is 0,
        // leaving only the 1e-7 allowance below.
        const double step = row.bits ? std::ldexp(1.0, -(row.bits - 1)) : 0.0;
        for (size_t i = 0; i < in.size(); ++i) {
            // NaN has to be singled out before the clamp, since std::clamp would hand it back
            // unchanged; it must come out as silence. Out-of-range input clips, so 1.5 is expected
            // as 1.0 and -7.0 as -1.0.
            const float expected = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -1.0f, 1.0f);
            EXPECT_NEAR(out[i], expected, step + 1e-7) << row.name << ", i = " << i;
            EXPECT_LE(out[i], 1.0f) << row.name;
            EXPECT_GE(out[i], -1.0f) << row.name;
        }
        // Full scale: -1.0 is exact, +1.0 is the largest positive code.
        EXPECT_EQ(out[6], -1.0f) << row.name;
        // For Int16 this is 32767/32768. For Int32 the value 1 - 2^-31 is too fine for a float and
        // rounds to 1.0f, hence the cast before comparing.
        EXPECT_EQ(out[5], row.bits ? static_cast<float>(1.0 - step) : 1.0f) << row.name;
    }
}

TEST(AudioBackendAlsa, IntegerCodesAreLittleEndianTwosComplement)
{
    const float half = 0.5f;
    const float minus = -1.0f;
    uint8_t bytes[4] = {};
    // 0.5 * 32768 is 16384, or 0x4000, so the low byte 0x00 comes first and 0x40 second.
    AudioBackendAlsa::fromFloat(AlsaSampleFormat::Int16, &half, bytes, 1);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x40);
    // -1.0 becomes -2^23, whose low three bytes are 0x800000.
    AudioBackendAlsa::fromFloat(AlsaSampleFormat::Int24Packed, &minus, bytes, 1);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0x80);
    // S24_LE keeps the sample in the low three bytes, sign-extended.
    AudioBackendAlsa::fromFloat(AlsaSampleFormat::Int24In32, &minus, bytes, 1);
    EXPECT_EQ(bytes[2], 0x80);
    EXPECT_EQ(bytes[3], 0xff);
    const uint8_t padded[4] = {0x00, 0x00, 0x40, 0x7f};   // junk in the top byte is ignored
    float value = 0;
    // The low three bytes give 0x400000, and 4194304 / 8388608 is 0.5.
    AudioBackendAlsa::toFloat(AlsaSampleFormat::Int24In32, padded, &value, 1);
    EXPECT_EQ(value, 0.5f);
}

// The null PCM takes and gives samples as fast as they are asked for, which
// runs the whole stream path (open, parameters, I/O thread, conversion,
// re-blocking, stop) without a sound card.
TEST(AudioBackendAlsa, NullPcmRunsCaptureAndPlaybackInExactBlocks)
{
    AudioBackendAlsa::Options options;
    options.extraPcmNames = {"null"};
    options.realtimePriority = false;
    auto backend = std::make_shared<AudioBackendAlsa>(options);
    AudioHardware hardware({backend});
    AudioObjectID id = 0;
    ASSERT_EQ(hardware.getDeviceForUID("null", id), AudioStatus::NoError);
    ASSERT_NE(id, kAudioObjectUnknown);
    pid_t owner = 0;
    EXPECT_EQ(hardware.getHogModeOwner(id, owner), AudioStatus::UnknownProperty);
    ASSERT_EQ(hardware.setNominalSampleRate(id, 44100), AudioStatus::NoError);

    // New units are made for each block size, so the counts checked at the end belong to that size
    // alone.
    for (uint32_t frames : {480u, 120u}) {
        AudioUnitHarness capture(hardware, AudioScope::Input);
        AudioUnitHarness playback(hardware, AudioScope::Output);
        ASSERT_EQ(capture.open(id, frames), AudioStatus::NoError);
        ASSERT_EQ(playback.open(id, frames), AudioStatus::NoError);
        ASSERT_EQ(capture.start(), AudioStatus::NoError);
        ASSERT_EQ(playback.start(), AudioStatus::NoError);
        EXPECT_TRUE(capture.waitForCallbacks(50));
        EXPECT_TRUE(playback.waitForCallbacks(50));
        // Both units are stopped before the counters and captured samples are read, so the I/O
        // threads no longer change them.
        EXPECT_EQ(capture.stop(), AudioStatus::NoError);
        EXPECT_EQ(playback.stop(), AudioStatus::NoError);
        EXPECT_EQ(capture.wrongSizes(), 0u) << frames;
        EXPECT_EQ(playback.wrongSizes(), 0u) << frames;
        EXPECT_EQ(capture.renderFailures(), 0u) << frames;
        for (float sample : capture.captured(0)) ASSERT_EQ(sample, 0.0f);
    }
}

// A configuration file adds its PCMs to the system's; one that cannot be
// read or parsed leaves the system's configuration alone in force.
TEST(AudioBackendAlsa, ConfigurationFileAddsPcmsAndBadFilesAreIgnored)
{
    sorvel::test::TempDir directory;
    const struct {
        const char* name;
        const char* text;   // null: no file at all
        bool ownPcmListed;
    } rows[] = {
        {"defines a PCM", "pcm.sorvel_quiet { type null }\n", true},
        {"missing", nullptr, false},
        {"unbalanced braces", "pcm.sorvel_quiet { type null\n", false},
        {"not a configuration", "\x01\x02 }}} = ;;\n", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        const std::string path = directory.file(std::string(row.name) + ".conf");
        // A null text leaves the path without a file, while an empty text still creates an empty
        // one. The temporary stream closes at the end of this statement, so the text is on disk
        // before the backend is constructed.
        if (row.text) std::ofstream(path) << row.text;
        AudioBackendAlsa::Options options;
        // "null" comes from the system's configuration and is the control: it must be listed in
        // every row, whereas "sorvel_quiet" exists only if the row's file was accepted.
        options.extraPcmNames = {"sorvel_quiet", "null"};
        options.configurationFile = path;
        options.realtimePriority = false;
        AudioBackendAlsa backend(options);
        std::vector<std::string> uids;
        for (const auto& device : backend.devices()) uids.push_back(device->uid());
        const bool ownListed = std::find(uids.begin(), uids.end(), "sorvel_quiet") != uids.end();
        EXPECT_EQ(ownListed, row.ownPcmListed) << row.name;
        EXPECT_NE(std::find(uids.begin(), uids.end(), "null"), uids.end()) << row.name;
    }
}

// The file PCM writes what is played to a raw file in the device's format,
// which shows the conversion and the frame order sample by sample.
TEST(AudioBackendAlsa, PlaybackReachesTheDeviceConvertedAndInOrder)
{
    sorvel::test::TempDir directory;
    for (const FormatCase& row : kFormats) {
        const std::string path = directory.file(std::string(row.name) + ".raw");
        AudioBackendAlsa::Options options;
        // The whole string, file path included, is the PCM's name and also the UID it is looked up
        // by below.
        options.extraPcmNames = {"file:'" + path + "',raw"};
        // With a single format on offer the stream cannot settle on another one, so the file's
        // bytes can be decoded as row.format.
        options.sampleFormats = {row.format};
        options.realtimePriority = false;
        auto backend = std::make_shared<AudioBackendAlsa>(options);
        AudioHardware hardware({backend});
        AudioObjectID id = 0;
        ASSERT_EQ(hardware.getDeviceForUID(options.extraPcmNames[0], id), AudioStatus::NoError);
        ASSERT_NE(id, kAudioObjectUnknown) << row.name;
        std::vector<uint32_t> channels;
        ASSERT_EQ(hardware.getStreamConfiguration(id, AudioScope::Output, channels), AudioStatus::NoError);
        ASSERT_EQ(channels.size(), 1u);
        const uint32_t channelCount = channels[0];

        AudioUnitHarness playback(hardware, AudioScope::Output);
        ASSERT_EQ(playback.open(id, 240), AudioStatus::NoError) << row.name;
        ASSERT_EQ(playback.start(), AudioStatus::NoError);
        EXPECT_TRUE(playback.waitForCallbacks(20));
        // The unit is taken down before the file is opened, so that playback is no longer adding
        // to it.
        ASSERT_EQ(playback.ioUnit().uninitialize(), AudioStatus::NoError);

        std::ifstream file(path, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t sampleBytes = AudioBackendAlsa::bytesPerSample(row.format);
        // A frame holds one sample per channel: stereo Int24Packed takes 3 * 2 = 6 bytes. The
        // division drops an incomplete frame at the end.
        const size_t frames = bytes.size() / (sampleBytes * channelCount);
        // At least one whole block must have arrived; with an empty file the loop below would
        // compare nothing and pass.
        ASSERT_GE(frames, 240u) << row.name;
        std::vector<float> decoded(frames * channelCount);
        AudioBackendAlsa::toFloat(row.format, bytes.data(), decoded.data(), decoded.size());
        const double step = row.bits ? std::ldexp(1.0, -(row.bits - 1)) : 0.0;
        // The pattern is counted from the file's first frame, so leading silence or a lost,
        // repeated or swapped block shows as a mismatch. Samples are interleaved: in stereo, frame
        // 2 of channel 1 is at index 2 * 2 + 1 = 5. At most the first three channels are compared,
        // and Float32, with a step of 0, must match exactly.
        for (size_t n = 0; n < frames; ++n)
            for (uint32_t c = 0; c < std::min(channelCount, 3u); ++c)
                ASSERT_NEAR(decoded[n * channelCount + c], AudioUnitHarness::playbackPattern(n, c), step)
                    << row.name << ", frame " << n << ", channel " << c;
    }
}

} // namespace
