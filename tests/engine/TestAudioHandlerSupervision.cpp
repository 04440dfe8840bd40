// AudioHandler's supervision pass, driven pass by pass on a fake clock:
// source activity reports, remote statistics and status reports, the 20-s
// link-down rule, re-resolution every 10 s while down (names only, its lines
// bounded), pokes and repeated label requests.

#include "support/AudioPackets.h"
#include "support/EngineFixture.h"
#include "support/LoopbackUdp.h"
#include "support/LogCapture.h"

#include "engine/IncomingSource.h"
#include "engine/LinkPacket.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"
#include "receive/IncomingChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// The lengths of the datagrams waiting at `peer` now (loopback delivers
// during the send).
std::vector<size_t> takeLengths(const LoopbackUdpPeer& peer)
{
    std::vector<size_t> lengths;
    uint8_t buffer[4096];
    while (const auto length = peer.receive(buffer))
        lengths.push_back(*length);
    return lengths;
}

class AudioHandlerSupervision : public ::testing::Test {
protected:
    AudioHandlerSupervision() : fixture(true) { fixture.storePreferences(); }

    AudioHandler& start()
    {
        AudioHandler& engine = fixture.makeEngine();
        fixture.onBackground([] {});
        fixture.drainReports();
        fixture.delegate->takeStatuses();
        fixture.delegate->takeStatistics();
        return engine;
    }
    void pass()
    {
        fixture.onBackground([this] { fixture.engine().monitorTimer(); });
        fixture.drainReports();
    }

    EngineFixture fixture;
    LoopbackUdpPeer peer;
};

TEST_F(AudioHandlerSupervision, EveryRemoteIsReportedEveryPassStatisticsFirst)
{
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port), fixture.remote("C", "", 30002) });
    AudioHandler& engine = start();
    const auto remote = engine.remotesSnapshot().at(0);
    remote->addToTransmitBytesAccumulator(1000);
    remote->addToReceiveBytesAccumulator(500);
    remote->addToIncomingPacketCountAccumulator(7);
    remote->addToIncomingLostPacketAccumulator(1);
    remote->raiseIncomingJitterMax(0.003);

    pass();
    auto statistics = fixture.delegate->takeStatistics();
    ASSERT_EQ(statistics.size(), 2u);
    EXPECT_EQ(statistics[0].remoteStream, "B");
    EXPECT_EQ(statistics[0].receiveBytes, 500);
    EXPECT_EQ(statistics[0].incomingPackets, 7);
    EXPECT_EQ(statistics[0].incomingLost, 1);
    EXPECT_DOUBLE_EQ(statistics[0].jitterSeconds, 0.003);
    // The poke of this pass is counted after the copy: the report holds what
    // was sent before it.
    EXPECT_EQ(statistics[0].transmitBytes, 1000);
    EXPECT_EQ(fixture.delegate->takeStatuses().size(), 2u);

    // Nothing changed: both are reported again, with the counters of the new period.
    pass();
    statistics = fixture.delegate->takeStatistics();
    ASSERT_EQ(statistics.size(), 2u);
    EXPECT_EQ(statistics[0].receiveBytes, 0);
    EXPECT_EQ(statistics[0].incomingPackets, 0);
    EXPECT_EQ(fixture.delegate->takeStatuses().size(), 2u);
}

TEST_F(AudioHandlerSupervision, LinkIsDownAfterTwentySecondsWithoutAnswer)
{
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
    AudioHandler& engine = start();
    const auto remote = engine.remotesSnapshot().at(0);
    remote->setLastPokeResponse(fixture.fakeClock.now());
    remote->setConnectionStatus(2);

    fixture.fakeClock.advance(19.9);
    pass();
    auto statuses = fixture.delegate->takeStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, 2);

    fixture.fakeClock.advance(0.1);
    pass();
    statuses = fixture.delegate->takeStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, 0);
}

TEST_F(AudioHandlerSupervision, WhatKeepsALinkFromCarryingAudioIsReportedBeforeItsStatus)
{
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
    AudioHandler& engine = start();
    const auto remote = engine.remotesSnapshot().at(0);
    const double now = fixture.fakeClock.now();

    struct Case {
        const char* name;
        int32_t status;                 // with an answer just now when not 0
        double encryptionMismatchAgo;   // < 0: never
        bool peerEncrypts;
        double credentialMismatchAgo;   // < 0: never
        bool enabled;
        LinkProblem expected;
    };
    const Case cases[] = {
        { "answering link", 2, -1, false, -1, true, LinkProblem::None },
        { "no answer", 0, -1, false, -1, true, LinkProblem::NoAnswer },
        { "peer sends unencrypted", 2, 1, false, -1, true, LinkProblem::PeerUnencrypted },
        { "peer encrypts", 0, 19, true, 1, true, LinkProblem::PeerEncrypted },
        { "old mismatch, no answer", 0, 21, true, -1, true, LinkProblem::NoAnswer },
        { "unknown probes from its address", 0, -1, false, 5, true, LinkProblem::NameOrPassword },
        { "unknown probes, but answering", 2, -1, false, 5, true, LinkProblem::None },
        { "disabled", 0, 1, false, 1, false, LinkProblem::None },
    };
    for (const auto& c : cases) {
        remote->setIsEnabled(c.enabled);
        remote->setConnectionStatus(c.status);
        remote->setLastPokeResponse(c.status ? fixture.fakeClock.now() : 0.0);
        remote->setEncryptionMismatch(c.encryptionMismatchAgo < 0 ? 0.0 : now - c.encryptionMismatchAgo,
                                      c.peerEncrypts);
        remote->setLastCredentialMismatch(c.credentialMismatchAgo < 0 ? 0.0 : now - c.credentialMismatchAgo);
        pass();
        const auto problems = fixture.delegate->takeProblems();
        ASSERT_EQ(problems.size(), 1u) << c.name;
        EXPECT_EQ(problems[0].remoteStream, "B") << c.name;
        EXPECT_EQ(problems[0].enabled, c.enabled) << c.name;
        EXPECT_EQ(problems[0].problem, c.expected) << c.name;
        fixture.delegate->takeStatuses();
        fixture.delegate->takeStatistics();
    }
}

TEST_F(AudioHandlerSupervision, DownLinkToANameIsLookedUpAgainEveryTenSecondsANumericOneNever)
{
    LogCapture log;
    LoopbackUdpPeer named;
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port), fixture.remote("N", "localhost", named.port) });
    AudioHandler& engine = start();
    const size_t poke = LinkPacket::kPokeLength;
    takeLengths(peer);
    takeLengths(named);
    const size_t loadLines = log.count("Hostname localhost resolved to 127.0.0.1");

    // Offset from the load's resolution attempt -> whether the named remote is
    // looked up again in that pass, and its "Re-resolving" lines so far (at
    // most one a minute).
    struct Step {
        double at;
        bool reResolves;
        size_t lines;
    };
    const Step steps[] = { { 9.9, false, 0 },  { 10.0, true, 1 }, { 15.0, false, 1 },
                           { 20.0, true, 1 },  { 69.9, true, 1 }, { 80.0, true, 2 } };
    const double loaded = fixture.fakeClock.now();
    for (const Step& step : steps) {
        fixture.fakeClock.set(loaded + step.at);
        pass();
        // The resolution runs on the remote's own queue; let it finish.
        ASSERT_TRUE(fixture.waitFor([&] { return engine.remotesSnapshot()[1]->resolutionComplete(); }));
        EXPECT_EQ(log.count("Re-resolving URL localhost"), step.lines) << "at " << step.at;
        EXPECT_EQ(log.count("Hostname localhost resolved to 127.0.0.1"), loadLines + step.lines) << "at " << step.at;
        EXPECT_EQ(log.count("Re-resolving URL 127.0.0.1"), 0u) << "at " << step.at;
        EXPECT_EQ(takeLengths(peer), std::vector<size_t> { poke }) << "the numeric link is probed every pass";
        const auto sent = takeLengths(named);
        if (step.reResolves)
            EXPECT_TRUE(sent.empty()) << "at " << step.at;
        else
            EXPECT_EQ(sent, std::vector<size_t> { poke }) << "at " << step.at;
    }
    EXPECT_EQ(log.count("Re-resolving URL localhost [2 similar lines suppressed]"), 1u);
}

// Nobody answers 256 remotes, half of them numeric, half named: a minute of
// passes writes a bounded number of lines, not a few per remote.
TEST_F(AudioHandlerSupervision, ManyUnansweredRemotesWriteBoundedLines)
{
    std::vector<std::shared_ptr<Remote>> records;
    for (int i = 0; i < 256; ++i) {
        records.push_back(fixture.remote("R" + std::to_string(i), i % 2 == 0 ? "127.0.0.1" : "localhost",
                                         static_cast<int32_t>(peer.port)));
    }
    fixture.storeRemotes(records);
    AudioHandler& engine = start();
    LogCapture log;
    for (int i = 0; i < 30; ++i) {
        fixture.fakeClock.advance(2.0);
        pass();
        ASSERT_TRUE(fixture.waitFor([&] {
            const auto remotes = engine.remotesSnapshot();
            return std::all_of(remotes.begin(), remotes.end(), [](const auto& r) { return r->resolutionComplete(); });
        }));
    }
    const auto lines = log.take();
    std::printf("256 unanswered remotes, 60 s of passes: %zu log lines\n", lines.size());
    // One look-up line and its result per tracked host and minute, and the
    // throttle's one shared line for all the others.
    EXPECT_LE(lines.size(), 2 * (platform::LogThrottle::kTrackedSources + 1));
}

TEST_F(AudioHandlerSupervision, RemoteWithoutHostIsPokedOnceItsAddressIsKnown)
{
    fixture.storeRemotes({ fixture.remote("B", "", peer.port) });
    AudioHandler& engine = start();
    pass();
    EXPECT_TRUE(takeLengths(peer).empty());

    // As the receive path does when the peer's probe arrives.
    engine.remotesSnapshot()[0]->followSenderAddress(loopbackAddress(peer.port));
    pass();
    EXPECT_EQ(takeLengths(peer).size(), 1u);
}

TEST_F(AudioHandlerSupervision, DisabledRemoteIsReportedButNotPoked)
{
    auto record = fixture.remote("B", "127.0.0.1", peer.port);
    record->setIsEnabled(false);
    fixture.storeRemotes({ record });
    start();
    pass();
    EXPECT_TRUE(takeLengths(peer).empty());
    const auto statuses = fixture.delegate->takeStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(statuses[0].enabled);
}

TEST_F(AudioHandlerSupervision, PendingLabelRequestIsRepeatedAfterFiveSeconds)
{
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
    AudioHandler& engine = start();
    const auto remote = engine.remotesSnapshot().at(0);
    remote->setLastPokeResponse(fixture.fakeClock.now());
    remote->setLastLabelChangeRequest(fixture.fakeClock.now());
    takeLengths(peer);

    fixture.fakeClock.advance(5.0);
    pass();
    EXPECT_EQ(takeLengths(peer), std::vector<size_t> { LinkPacket::kPokeLength });

    fixture.fakeClock.advance(0.1);
    pass();
    EXPECT_EQ(takeLengths(peer), (std::vector<size_t> { LinkPacket::kPokeLength, LinkPacket::kLabelRequestLength }));
    EXPECT_DOUBLE_EQ(remote->lastLabelChangeRequest(), fixture.fakeClock.now());
    EXPECT_EQ(remote->lastLabelChangeSegmentExpected(), 1);
}

TEST_F(AudioHandlerSupervision, SourceActivityIsReportedOnlyWhenItChanges)
{
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
    fixture.storeSources({ fixture.source("B", 20, { 0 }) });
    AudioHandler& engine = start();
    const auto source = engine.incomingSources().at(0);

    struct Step {
        uint64_t mask;
        bool mismatch;
        bool reported;
    };
    const Step steps[] = {
        { 0x3, false, true },   // channels start arriving
        { 0x3, false, false },  // the same channels again
        { 0x3, true, true },    // the rate mismatch alone changes
        { 0x0, true, true },    // nothing arrives any more
        { 0x0, true, false },
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        source->setIncomingChannels(steps[i].mask);
        source->setSampleRateMismatch(steps[i].mismatch);
        pass();
        const auto activity = fixture.delegate->takeActivity();
        ASSERT_EQ(activity.size(), steps[i].reported ? 1u : 0u) << "step " << i;
        if (steps[i].reported) {
            EXPECT_EQ(activity[0].sourceGuid, source->privateGuid());
            EXPECT_EQ(activity[0].channelMask, steps[i].mask) << "step " << i;
            EXPECT_EQ(activity[0].mismatch, steps[i].mismatch) << "step " << i;
        }
        // The running mask restarts every pass.
        EXPECT_EQ(source->incomingChannels(), 0u);
    }
}

// A buffer raised above its stored size (here by the buffer floor: a device
// block of 1024 and 480-sample packets need 1504 samples, more than the 960
// of 20 ms) is reported once, and again when it is back at the stored size.
TEST_F(AudioHandlerSupervision, RaisedBufferIsReportedWhenItChanges)
{
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
    fixture.storeSources({ fixture.source("B", 20, { 0 }) });
    AudioHandler& engine = start();
    const auto source = engine.incomingSources().at(0);
    IncomingChannel& channel = *source->channelAt(0);
    uint16_t sequence = 1;
    // The reader's block, then packets: as the device and the stream would.
    const auto play = [&](int block, int packets) {
        std::vector<float> out(static_cast<size_t>(block));
        channel.mergeTail_withLevel_numberOfSamples(out.data(), 32, block);
        for (int i = 0; i < packets; ++i) {
            AudioPacketFields fields;
            fields.sequenceNumber = sequence;
            fields.timeStamp = 480u * sequence++;
            const std::vector<float> samples(480, 0.25f);
            const auto packet = makeAudioPacket(fields, rawPayload24(samples.data(), 480));
            channel.processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
        }
    };

    pass();
    EXPECT_TRUE(fixture.delegate->takeBuffersInEffect().empty()) << "not raised: nothing to say";

    play(1024, 1);
    pass();
    auto reports = fixture.delegate->takeBuffersInEffect();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].sourceGuid, source->privateGuid());
    EXPECT_DOUBLE_EQ(reports[0].milliseconds, 1504.0 / 48.0);
    pass();
    EXPECT_TRUE(fixture.delegate->takeBuffersInEffect().empty()) << "unchanged: no second report";

    // A smaller block: the mark returns to the stored size after a second of
    // packets that fit under it.
    play(120, 120);
    pass();
    reports = fixture.delegate->takeBuffersInEffect();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].milliseconds, 0.0);
    EXPECT_EQ(channel.getLowerLatency(), 960);
}

} // namespace
