// AudioHandler's loads: identity of remotes across reloads, binding of
// destinations and sources to live remotes, shared compressors, channels that
// follow the routing matrix (the kept ones playing on sample by sample), the
// frame-size rule and its restart, undecodable keys, and the operations that
// read or change live sources.

#include "support/AudioPackets.h"
#include "support/EngineFixture.h"
#include "support/LogCapture.h"
#include "support/PlaybackAnalysis.h"

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"
#include "send/OutgoingCompressor.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

constexpr uint64_t kChannel1 = 1;
constexpr uint64_t kChannel2 = 2;

class AudioHandlerReconciliation : public ::testing::Test {
protected:
    void SetUp() override { fixture.storePreferences(); }

    AudioHandler& start()
    {
        AudioHandler& engine = fixture.makeEngine();
        fixture.onBackground([] {});   // the start-up work has run
        return engine;
    }
    // Runs a queued operation and waits until the background queue did it.
    void reload(const std::function<void()>& operation)
    {
        operation();
        fixture.onBackground([] {});
    }
    std::shared_ptr<Remote> peer(const std::string& stream = "B", int32_t port = 30001)
    {
        return fixture.remote(stream, "127.0.0.1", port);
    }

    EngineFixture fixture;
};

TEST_F(AudioHandlerReconciliation, RemoteIsKeptOrReplacedByItsIdentity)
{
    struct Case {
        const char* what;
        std::function<void(Remote&)> edit;
        bool kept;
    };
    const Case cases[] = {
        { "encryption only", [](Remote& r) { r.setEnableEncryption(true); }, true },
        { "password case", [](Remote& r) { r.setPassword(std::string("PW")); }, true },
        { "stream name case", [](Remote& r) { r.setRemoteStream("b"); }, true },
        { "host name case", [](Remote& r) { r.setHostName(std::string("LocalHost")); }, true },
        { "password", [](Remote& r) { r.setPassword(std::string("px")); }, false },
        { "port", [](Remote& r) { r.setPortNumber(30002); }, false },
        { "enabled flag", [](Remote& r) { r.setIsEnabled(false); }, false },
        { "host", [](Remote& r) { r.setHostName(std::string("127.0.0.2")); }, false },
    };
    for (const Case& c : cases) {
        EngineFixture local;
        local.storePreferences();
        const auto original = local.remote("B", "localhost", 30001);
        local.storeRemotes({ original });
        AudioHandler& engine = local.makeEngine();
        const auto live = engine.remotesSnapshot().at(0);
        live->setConnectionStatus(2);
        const auto keyExchanges = live->sessionKeyDerivationCount();

        const auto edited = local.remote("B", "localhost", 30001);
        c.edit(*edited);
        local.storeRemotes({ edited });
        engine.remotesHaveChanged();
        local.onBackground([] {});

        const auto after = engine.remotesSnapshot();
        ASSERT_EQ(after.size(), 1u) << c.what;
        EXPECT_EQ(after[0] == live, c.kept) << c.what;
        if (c.kept) {
            // Run-time state stays; the changed fields are taken in place.
            EXPECT_EQ(after[0]->connectionStatus(), 2) << c.what;
            EXPECT_EQ(after[0]->sessionKeyDerivationCount(), keyExchanges) << c.what;
            EXPECT_EQ(after[0]->enableEncryption(), edited->enableEncryption()) << c.what;
            EXPECT_EQ(after[0]->password(), edited->password()) << c.what;
            EXPECT_EQ(after[0]->groupAddr4().has_value(), true) << c.what;
        } else {
            EXPECT_EQ(after[0]->connectionStatus(), 0) << c.what;
        }
    }
}

TEST_F(AudioHandlerReconciliation, PasswordCaseKeepsTheLinkHashes)
{
    fixture.storeRemotes({ peer() });
    AudioHandler& engine = start();
    const auto before = engine.remotesSnapshot().at(0)->sendHash();
    auto edited = peer();
    edited->setPassword(std::string("Pw"));
    fixture.storeRemotes({ edited });
    reload([&] { engine.remotesHaveChanged(); });
    EXPECT_EQ(engine.remotesSnapshot().at(0)->sendHash(), before);
}

TEST_F(AudioHandlerReconciliation, NewStationNameChangesEverySendHash)
{
    fixture.storeRemotes({ peer("B"), peer("C", 30002) });
    AudioHandler& engine = start();
    const auto remotes = engine.remotesSnapshot();
    const auto hashB = remotes[0]->sendHash();
    const auto hashC = remotes[1]->sendHash();
    fixture.storePreferences([](Preferences& record) { record.setOurName("Station Z"); });
    reload([&] { engine.mainConfigHasChanged(false); });
    EXPECT_NE(remotes[0]->sendHash(), hashB);
    EXPECT_NE(remotes[1]->sendHash(), hashC);
    EXPECT_EQ(engine.userPreference()->ourName(), "Station Z");
}

TEST_F(AudioHandlerReconciliation, DisablingARemoteDropsItsStreamsAndEnablingBringsThemBack)
{
    fixture.storeRemotes({ peer() });
    fixture.storeDestinations({ EngineFixture::destination("b", kChannel1, 10) });
    fixture.storeSources({ fixture.source("B", 20, { 0 }) });
    AudioHandler& engine = start();
    ASSERT_EQ(engine.outgoingDestinationsSnapshot().size(), 1u);
    ASSERT_EQ(engine.incomingSources().size(), 1u);
    const auto firstDestination = engine.outgoingDestinationsSnapshot()[0];

    auto disabled = peer();
    disabled->setIsEnabled(false);
    fixture.storeRemotes({ disabled });
    reload([&] { engine.remotesHaveChanged(); });
    EXPECT_EQ(engine.remotesSnapshot().size(), 1u);
    EXPECT_TRUE(engine.outgoingDestinationsSnapshot().empty());
    EXPECT_TRUE(engine.incomingSources().empty());
    EXPECT_TRUE(engine.outgoingCompressorsSnapshot().empty());

    fixture.storeRemotes({ peer() });
    reload([&] { engine.remotesHaveChanged(); });
    ASSERT_EQ(engine.outgoingDestinationsSnapshot().size(), 1u);
    EXPECT_NE(engine.outgoingDestinationsSnapshot()[0], firstDestination);
    EXPECT_EQ(engine.outgoingDestinationsSnapshot()[0]->remote(), engine.remotesSnapshot()[0]);
    EXPECT_EQ(engine.incomingSources().size(), 1u);
}

TEST_F(AudioHandlerReconciliation, StreamsBindToTheFirstEnabledRemoteAndKeptRemotesStayFirst)
{
    fixture.storeRemotes({ peer("B", 30001) });
    fixture.storeDestinations({ EngineFixture::destination("B", kChannel1, 10) });
    AudioHandler& engine = start();
    const auto kept = engine.remotesSnapshot().at(0);

    // A second remote of the same name stored in front of the kept one.
    fixture.storeRemotes({ peer("B", 30002), peer("B", 30001) });
    reload([&] { engine.remotesHaveChanged(); });
    const auto remotes = engine.remotesSnapshot();
    ASSERT_EQ(remotes.size(), 2u);
    EXPECT_EQ(remotes[0], kept);
    EXPECT_EQ(remotes[1]->portNumber(), 30002);
    EXPECT_EQ(engine.outgoingDestinationsSnapshot().at(0)->remote(), kept);
}

TEST_F(AudioHandlerReconciliation, UnresolvableNewRemoteAlertsAndStaysLiveWithoutAddress)
{
    fixture.storeRemotes({ fixture.remote("B", "no-such-host.invalid", 30001) });
    fixture.storeDestinations({ EngineFixture::destination("B", kChannel1, 10) });
    AudioHandler& engine = start();
    fixture.drainReports();

    const auto errors = fixture.delegate->takeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "DNS Failure");
    EXPECT_EQ(errors[0].second, "Can't resolve address no-such-host.invalid for remote stream name B");
    // Live, bound to its destination, but silent until its host resolves
    // (the supervision tries again every 10 s while the link is down).
    const auto remotes = engine.remotesSnapshot();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_FALSE(remotes[0]->groupAddr4());
    EXPECT_TRUE(remotes[0]->resolutionComplete());
    EXPECT_EQ(remotes[0]->connectionStatus(), 0);
    ASSERT_EQ(engine.outgoingDestinationsSnapshot().size(), 1u);
    EXPECT_EQ(engine.outgoingDestinationsSnapshot()[0]->remote(), remotes[0]);
}

TEST_F(AudioHandlerReconciliation, RemoteAddressesFollowTheHostKind)
{
    struct Case {
        const char* host;
        bool ipv4;
        bool ipv6;
    };
    const Case cases[] = { { "127.0.0.1", true, false }, { "::1", false, true }, { "", false, false } };
    for (const Case& c : cases) {
        EngineFixture local;
        local.storePreferences();
        local.storeRemotes({ local.remote("B", c.host, 30001) });
        AudioHandler& engine = local.makeEngine();
        const auto live = engine.remotesSnapshot().at(0);
        EXPECT_EQ(live->groupAddr4().has_value(), c.ipv4) << c.host;
        EXPECT_EQ(live->groupAddr6Resolved().has_value(), c.ipv6) << c.host;
        // A remote without a host waits for the peer's probes.
        EXPECT_EQ(live->resolutionComplete(), *c.host != '\0') << c.host;
    }
}

TEST_F(AudioHandlerReconciliation, DestinationsShareCompressorsPerChannelModeAndLatency)
{
    LogCapture log;
    fixture.storeRemotes({ peer("B", 30001), peer("C", 30002) });
    auto toB = EngineFixture::destination("B", kChannel1 | kChannel2, 10);
    auto toC = EngineFixture::destination("C", kChannel1, 10);
    fixture.storeDestinations({ toB, toC });
    AudioHandler& engine = start();

    auto compressors = engine.outgoingCompressorsSnapshot();
    ASSERT_EQ(compressors.size(), 2u);
    EXPECT_EQ(compressors[0]->channel(), 0);
    EXPECT_EQ(compressors[0]->accessCount(), 2);
    EXPECT_EQ(compressors[1]->accessCount(), 1);
    EXPECT_EQ(log.count("Creating compressor for application 2049 latency 10 and channel 0 with initial size 0"), 1u);

    // Unchecking channel 1 for B releases only that compressor's hold.
    toB->setChannels(kChannel2);
    fixture.storeDestinations({ toB, toC });
    reload([&] { engine.destinationMaskChanged(nullptr); });
    compressors = engine.outgoingCompressorsSnapshot();
    ASSERT_EQ(compressors.size(), 2u);
    EXPECT_EQ(compressors[0]->accessCount(), 1);

    // Deleting C's destination deletes the compressor nobody holds any more.
    fixture.storeDestinations({ toB });
    reload([&] { engine.outgoingConfigHasChanged(); });
    compressors = engine.outgoingCompressorsSnapshot();
    ASSERT_EQ(compressors.size(), 1u);
    EXPECT_EQ(compressors[0]->channel(), 1);
    EXPECT_EQ(log.count("Deleting compressor for application 2049 latency 10 and channel 0"), 1u);
    EXPECT_EQ(log.count("Deleting outgoing destination C"), 1u);

    // A mode change gives the destination a new compressor for the channel.
    toB->setAudioMode("Raw 24");
    toB->setOpusApplication(OutgoingDestination::opusApplicationForAudioMode("Raw 24"));
    fixture.storeDestinations({ toB });
    reload([&] { engine.outgoingConfigHasChanged(); });
    compressors = engine.outgoingCompressorsSnapshot();
    ASSERT_EQ(compressors.size(), 1u);
    EXPECT_EQ(compressors[0]->applicationType(), OutgoingCompressor::kApplicationRaw24);
}

TEST_F(AudioHandlerReconciliation, DisabledDestinationStaysLiveWithoutCompressors)
{
    fixture.storeRemotes({ peer() });
    auto record = EngineFixture::destination("B", kChannel1, 5);
    record->setIsEnabled(false);
    fixture.storeDestinations({ record });
    AudioHandler& engine = start();
    ASSERT_EQ(engine.outgoingDestinationsSnapshot().size(), 1u);
    EXPECT_TRUE(engine.outgoingDestinationsSnapshot()[0]->compressors()->empty());
    EXPECT_TRUE(engine.outgoingCompressorsSnapshot().empty());
    // A disabled destination does not ask for short frames.
    EXPECT_EQ(engine.captureRequiredFrames(), 480);
}

TEST_F(AudioHandlerReconciliation, FrameSizeFollowsTheShortestFrameAndSmallestBuffer)
{
    struct Case {
        std::vector<int32_t> destinationLatencies;
        std::vector<int32_t> sourceBuffers;
        int32_t capture;
        int32_t playback;
    };
    const Case cases[] = {
        { {}, {}, 480, 480 },
        { { 2 }, {}, 120, 480 },
        { { 5, 20 }, {}, 240, 480 },
        { { 10 }, {}, 480, 480 },
        { { 0 }, {}, 480, 480 },   // stored without a latency: 20-ms frames
        { {}, { 5 }, 480, 120 },
        { {}, { 10, 40 }, 480, 240 },
        { {}, { 2 }, 480, 120 },   // a 2.5-ms buffer needs short reads too
        { {}, { 100 }, 480, 480 },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EngineFixture local;
        local.storePreferences();
        local.storeRemotes({ local.remote("B", "127.0.0.1", 30001) });
        std::vector<std::shared_ptr<OutgoingDestination>> destinations;
        for (const int32_t latency : c.destinationLatencies)
            destinations.push_back(EngineFixture::destination("B", kChannel1, latency));
        std::vector<std::shared_ptr<IncomingSource>> sources;
        for (const int32_t buffer : c.sourceBuffers)
            sources.push_back(local.source("B", buffer, { 0 }));
        local.storeDestinations(destinations);
        local.storeSources(sources);
        AudioHandler& engine = local.makeEngine();
        local.onBackground([] {});
        EXPECT_EQ(engine.captureRequiredFrames(), c.capture) << "case " << i;
        EXPECT_EQ(engine.playbackRequiredFrames(), c.playback) << "case " << i;
        EXPECT_EQ(engine.requiredFrames(), std::min(c.capture, c.playback)) << "case " << i;
    }
}

TEST_F(AudioHandlerReconciliation, FrameSizeChangeRestartsAudioOnlyWhenTheSizeInUseChanges)
{
    LogCapture log;
    fixture.storeRemotes({ peer() });
    auto destination = EngineFixture::destination("B", kChannel1, 5);
    fixture.storeDestinations({ destination });
    auto source = fixture.source("B", 10, { 0 });
    fixture.storeSources({ source });
    AudioHandler& engine = start();
    ASSERT_EQ(engine.requiredFrames(), 240);

    // The source's buffer of 10 still asks for 240: nothing restarts.
    destination->setEncoderLatency(20);
    fixture.storeDestinations({ destination });
    reload([&] { engine.outgoingConfigHasChanged(); });
    EXPECT_EQ(engine.captureRequiredFrames(), 480);
    EXPECT_EQ(engine.requiredFrames(), 240);

    // Now both sides ask for 480: one restart, logged by the source side.
    source->setBufferSize(20);
    fixture.storeSources({ source });
    reload([&] { engine.incomingConfigHasChanged(); });
    EXPECT_EQ(engine.requiredFrames(), 480);
    EXPECT_EQ(log.count("Stop/starting audio due to new latency requirements"), 1u);
}

TEST_F(AudioHandlerReconciliation, SourceChannelsFollowTheMatrixRows)
{
    fixture.storeRemotes({ peer() });
    auto record = fixture.source("B", 20, { 0, 3 });
    fixture.storeSources({ record });
    AudioHandler& engine = start();
    const auto live = engine.incomingSources().at(0);
    ASSERT_NE(live->channelAt(0), nullptr);
    ASSERT_NE(live->channelAt(3), nullptr);
    IncomingChannel* kept = live->channelAt(0);

    // Row 0 only changes its level; row 3 moves to row 5.
    record->setMatrixValueAtRow_col_value(0, 0, 12);
    record->setMatrixValueAtRow_col_value(3, 1, 0);
    record->setMatrixValueAtRow_col_value(5, 1, 32);
    fixture.storeSources({ record });
    reload([&] { engine.incomingConfigHasChanged(); });
    EXPECT_EQ(engine.incomingSources().at(0), live);
    EXPECT_EQ(live->channelAt(0), kept);
    EXPECT_EQ(live->getMatrixValueFromRow_col(0, 0), 12);
    EXPECT_EQ(live->channelAt(3), nullptr);
    ASSERT_NE(live->channelAt(5), nullptr);
    EXPECT_EQ(live->channels().size(), 2u);

    // A muted cell (negative level) keeps no channel.
    record->setMatrixValueAtRow_col_value(5, 1, -32);
    fixture.storeSources({ record });
    reload([&] { engine.incomingConfigHasChanged(); });
    EXPECT_EQ(live->channelAt(5), nullptr);
}

TEST_F(AudioHandlerReconciliation, UndecodableListsRemoveEveryLiveObject)
{
    LogCapture log;
    fixture.storeRemotes({ peer() });
    fixture.storeDestinations({ EngineFixture::destination("B", kChannel1, 10) });
    fixture.storeSources({ fixture.source("B", 20, { 0 }) });
    AudioHandler& engine = start();
    ASSERT_EQ(engine.incomingSources().size(), 1u);

    const platform::Bytes garbage { 'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e' };
    fixture.defaults.setData(garbage, "Sources");
    fixture.defaults.setData(garbage, "Destinations");
    reload([&] {
        engine.incomingConfigHasChanged();
        engine.outgoingConfigHasChanged();
    });
    EXPECT_TRUE(engine.incomingSources().empty());
    EXPECT_TRUE(engine.outgoingDestinationsSnapshot().empty());
    EXPECT_EQ(log.count("Can't load source defaults, exception"), 1u);
    EXPECT_EQ(log.count("Can't load destination defaults, exception"), 1u);
    // The stored bytes are left as they were.
    EXPECT_EQ(fixture.defaults.dataForKey("Sources"), garbage);
}

TEST_F(AudioHandlerReconciliation, UndecodableSettingsKeepTheCurrentRecord)
{
    LogCapture log;
    fixture.storePreferences([](Preferences& record) { record.setOurName("Kept"); });
    AudioHandler& engine = start();
    fixture.defaults.setData({ 1, 2, 3 }, "Preferences");
    reload([&] { engine.mainConfigHasChanged(false); });
    EXPECT_EQ(engine.userPreference()->ourName(), "Kept");
    EXPECT_EQ(log.count("Can't load preference defaults, exception"), 1u);
}

TEST_F(AudioHandlerReconciliation, MatrixAndMeterOperationsReachOnlyLiveSources)
{
    fixture.storeRemotes({ peer() });
    auto liveRecord = fixture.source("B", 20, { 0 });
    auto storedOnly = fixture.source("Nobody", 20, { 0 });
    fixture.storeSources({ liveRecord, storedOnly });
    AudioHandler& engine = start();
    ASSERT_EQ(engine.incomingSources().size(), 1u);

    float values[AudioHandler::kChannelCount];
    std::fill(std::begin(values), std::end(values), 7.0f);
    engine.getMaxSignalsForSource_withFloatArray(*storedOnly, values);
    EXPECT_TRUE(std::all_of(std::begin(values), std::end(values), [](float v) { return v == 7.0f; }));
    engine.getMaxSignalsForSource_withFloatArray(*liveRecord, values);
    EXPECT_TRUE(std::all_of(std::begin(values), std::end(values), [](float v) { return v == 0.0f; }));

    liveRecord->setMatrixValueAtRow_col_value(0, 0, 5);
    engine.sourceMatrixChanged(*liveRecord);
    EXPECT_EQ(engine.incomingSources()[0]->getMatrixValueFromRow_col(0, 0), 5);
}

// One engine whose playback runs on a manually clocked device, fed by hand
// with the raw 24-bit packets of a peer "B" that sends stream channels 0-2
// continuously, one 10-ms packet per channel per playback cycle. Every step
// runs on the test's thread, or is waited for, so the played samples depend on
// nothing but the order of the steps. A reload between two cycles stands for
// any moment of a live one: the playback callback, the receive path and the
// reload's changes to the source exclude each other through the incoming
// lock, and the decoding queues never touch the source. The packets go
// straight to the live source: nothing else reaches it while they do (no
// peer sends to the engine's socket, and no reload is running).
class LiveRouting : public ::testing::Test {
protected:
    static constexpr int kStreamChannels = 3;
    static constexpr int kFrames = 480;
    static constexpr int kBufferSize = 20;   // lower mark 960 samples: two packets
    // Periods of the channels' sines, in frames: no two blocks of a channel
    // are alike, and no channel looks like another.
    static constexpr std::array<double, kStreamChannels> kPeriods { 97.0, 89.0, 83.0 };

    void SetUp() override
    {
        platform::VirtualDeviceConfig config;
        config.uid = "virtual:routing";
        config.clockMode = platform::VirtualClockMode::Manual;
        config.playbackChannels = kStreamChannels;
        config.bufferFrameSize = kFrames;
        device = fixture.virtualDevices->createDevice(config);
        fixture.storePreferences([](Preferences& r) {
            r.setOurName("A");
            r.setAudioOutputDevice("virtual:routing");
        });
        fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", EngineFixture::freeUdpPort()) });
        storeRows({ 0, 1 });
        engine = &fixture.makeEngine();
        fixture.onBackground([] {});
        ASSERT_TRUE(engine->outputAudioInitialized());
        ASSERT_EQ(engine->incomingSources().size(), 1u);
        live = engine->incomingSources()[0];
    }

    // Stream channel r plays on output r.
    void storeRows(const std::vector<int>& rows)
    {
        auto record = fixture.source("B", kBufferSize, {});
        record->setPrivateGuid("SOURCE");
        for (const int row : rows)
            record->setMatrixValueAtRow_col_value(row, row, 32);
        fixture.storeSources({ record });
    }

    void reroute(const std::vector<int>& rows)
    {
        storeRows(rows);
        engine->incomingConfigHasChanged();
        fixture.onBackground([] {});
    }

    // What stream channel `channel` carries at sample `n`, as it arrives.
    static float sent(int channel, int64_t n)
    {
        const double phase = 2.0 * M_PI * static_cast<double>(n) / kPeriods[static_cast<size_t>(channel)] + 0.5;
        return rawRoundTrip(static_cast<float>(0.5 * std::sin(phase)), RawCoding::Raw24);
    }

    // One packet per stream channel, decoded, then one playback cycle.
    void tick()
    {
        for (int channel = 0; channel < kStreamChannels; ++channel) {
            std::array<float, kFrames> samples;
            for (int i = 0; i < kFrames; ++i)
                samples[static_cast<size_t>(i)] = sent(channel, packetsSent * kFrames + i);
            AudioPacketFields fields;
            fields.channel = static_cast<uint8_t>(channel);
            fields.sequenceNumber = static_cast<uint16_t>(packetsSent + 1);
            fields.timeStamp = static_cast<uint32_t>(packetsSent * kFrames);
            const auto packet = makeAudioPacket(fields, rawPayload24(samples.data(), kFrames));
            live->processAudio_withLength_withMagic_withSelected(packet.data(), static_cast<int64_t>(packet.size()),
                                                                 false, false);
            if (IncomingChannel* target = live->channelAt(channel))
                target->getDispatchQueue().sync([] {});
        }
        ++packetsSent;
        device->runCycles(1);
    }

    // Index of the first sample of `played` at or after `from` that is not 0,
    // or played.size().
    static size_t firstSound(const std::vector<float>& played, size_t from = 0)
    {
        for (size_t i = from; i < played.size(); ++i)
            if (played[i] != 0.0f)
                return i;
        return played.size();
    }

    // Samples of `played` from `from` to `to` that are not what stream channel
    // `channel` sent from sample `sentFrom` on, one after the other.
    static size_t breaks(const std::vector<float>& played, size_t from, size_t to, int channel, int64_t sentFrom)
    {
        size_t wrong = 0;
        for (size_t i = from; i < to; ++i)
            wrong += std::abs(played[i] - sent(channel, sentFrom + static_cast<int64_t>(i - from))) > 1e-6f;
        return wrong;
    }

    EngineFixture fixture { true };
    std::shared_ptr<platform::VirtualAudioDevice> device;
    AudioHandler* engine = nullptr;
    std::shared_ptr<IncomingSource> live;
    int64_t packetsSent = 0;
};

TEST_F(LiveRouting, AddingAndRemovingAChannelLeavesTheOthersSampleContinuous)
{
    constexpr int kTicks = 60;
    constexpr int kAddAt = 20;
    constexpr int kRemoveAt = 40;
    device->startPlaybackRecording(static_cast<size_t>(kTicks) * kFrames);
    IncomingChannel* const kept0 = live->channelAt(0);
    IncomingChannel* const kept1 = live->channelAt(1);
    for (int t = 0; t < kTicks; ++t) {
        if (t == kAddAt)
            reroute({ 0, 1, 2 });
        if (t == kRemoveAt)
            reroute({ 0, 1 });
        tick();
    }
    EXPECT_EQ(live->channelAt(0), kept0);
    EXPECT_EQ(live->channelAt(1), kept1);
    EXPECT_EQ(live->channelAt(2), nullptr);

    const auto played = device->playbackRecording();
    ASSERT_EQ(played.size(), static_cast<size_t>(kStreamChannels));
    const size_t end = static_cast<size_t>(kTicks) * kFrames;
    ASSERT_EQ(played[0].size(), end);

    // The kept channels play every sample sent, in order, from their first
    // sample to the end: no silent block, no skip, no repeat.
    for (int channel = 0; channel < 2; ++channel) {
        const size_t start = firstSound(played[static_cast<size_t>(channel)]);
        ASSERT_LT(start, static_cast<size_t>(kAddAt) * kFrames) << "output " << channel;
        EXPECT_EQ(breaks(played[static_cast<size_t>(channel)], start, end, channel, 0), 0u) << "output " << channel;
    }

    // The added channel starts after its own pre-buffer (two packets) with
    // the first packet it was given, plays on without a break, and stops when
    // it is removed.
    const auto& added = played[2];
    const size_t addedAt = static_cast<size_t>(kAddAt) * kFrames;
    const size_t removedAt = static_cast<size_t>(kRemoveAt) * kFrames;
    EXPECT_EQ(firstSound(added), addedAt + kFrames);
    EXPECT_EQ(breaks(added, addedAt + kFrames, removedAt, 2, kAddAt * kFrames), 0u);
    EXPECT_EQ(firstSound(added, removedAt), end);
}

} // namespace
