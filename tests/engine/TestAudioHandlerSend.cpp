// sorvel-test-labels: tsan
// AudioHandler's send job, run directly (no devices): frame counters and
// their wrap, the base given to compressors whose latency did not complete a
// frame, sends only to live links, consumption, and the transmit counter.

#include "support/EngineFixture.h"
#include "support/LoopbackUdp.h"

#include "engine/LinkPacket.h"
#include "send/OutgoingCompressor.h"
#include "engine/OutgoingDestination.h"
#include "engine/Remote.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// The audio packets that reach `peer` (pokes and other control packets
// skipped), until none arrives for 200 ms.
std::vector<PacketHeader> takeAudio(const LoopbackUdpPeer& peer)
{
    std::vector<PacketHeader> packets;
    uint8_t buffer[4096];
    // The 200 ms wait starts again after each datagram, so a call that finds nothing still takes
    // that long before it returns an empty list.
    while (const auto length = peer.receive(buffer, std::chrono::milliseconds(200))) {
        // An empty datagram ends the collection, while a control packet or one whose header cannot
        // be read is only skipped.
        if (*length == 0)
            break;
        const auto header = LinkPacket::readHeader(buffer, *length);
        if (header && header->packetType != 9 && header->packetType != 7 && header->packetType != 8)
            packets.push_back(*header);
    }
    return packets;
}

// The tests that use start() build the engine there, complete a frame with fillFrames(), call the
// send job on the test's own thread and read the result from the peer with takeAudio().
class AudioHandlerSend : public ::testing::Test {
protected:
    // Stores one remote, "B", and one destination per latency before the engine is made, because
    // nothing here tells a running engine that the settings changed.
    AudioHandler& start(const std::vector<int32_t>& latencies)
    {
        fixture.storePreferences();
        fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
        std::vector<std::shared_ptr<OutgoingDestination>> destinations;
        for (const int32_t latency : latencies)
            destinations.push_back(EngineFixture::destination("B", 1, latency, "Raw 16"));
        fixture.storeDestinations(destinations);
        AudioHandler& engine = fixture.makeEngine();
        fixture.waitFor([&] { return engine.socketIsListening(); });
        // No peer answers probes in these tests, so the status is set by hand; with status 0 the
        // send job would send nothing.
        engine.remotesSnapshot().at(0)->setConnectionStatus(2);
        return engine;
    }
    // Gives every compressor one complete frame, as the capture callback would.
    void fillFrames(AudioHandler& engine)
    {
        // 960 samples are the longest frame used here, 20 ms at 48 kHz; a 10-ms compressor takes
        // just the first 480.
        std::vector<float> block(960, 0.25f);
        const std::array<const float*, 1> buffers { block.data() };
        for (const auto& compressor : engine.outgoingCompressorsSnapshot())
            compressor->bufferAudio_withSamples(buffers, compressor->sampleLimit());
    }

    EngineFixture fixture;
    LoopbackUdpPeer peer;
};

TEST_F(AudioHandlerSend, FrameCounterGivesItsLastValueOnceThenWraps)
{
    AudioHandler& engine = start({ 20 });
    // Index 3 belongs to the 20-ms frames. At the limit a frame covers time stamps 4,294,966,080
    // to 4,294,967,039, which fit in 32 bits; the next frame would begin at 4,294,967,040 and run
    // past 4,294,967,295.
    engine.setTimeStampBases({ 0, 0, 0, AudioHandler::kTimeStampBaseLimit });

    fillFrames(engine);
    engine.sendOutAudio_send5_send10_send20(false, false, false, true);
    // The first send consumed its frame, so a second packet needs a new one.
    fillFrames(engine);
    engine.sendOutAudio_send5_send10_send20(false, false, false, true);

    const auto packets = takeAudio(peer);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].timeStamp, AudioHandler::kTimeStampBaseLimit * 960u);   // 4,294,966,080
    EXPECT_EQ(packets[1].timeStamp, 0u);
    // The stored base is the one for the next frame: the first send wrapped it to 0, the second
    // used 0 and left 1.
    EXPECT_EQ(engine.timeStampBases()[3], 1u);
}

TEST_F(AudioHandlerSend, LatenciesWithoutTheirFlagGetBaseZero)
{
    AudioHandler& engine = start({ 10, 20 });
    engine.setTimeStampBases({ 0, 0, 7, 9 });
    fillFrames(engine);
    engine.sendOutAudio_send5_send10_send20(false, false, true, false);

    auto packets = takeAudio(peer);
    ASSERT_EQ(packets.size(), 2u);
    // The order of arrival is not part of the test. Sorting puts 0 before 7 * 480 = 3360; had the
    // 20-ms frame used its stored base, it would carry 9 * 960 = 8640 and come last.
    std::sort(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.timeStamp < b.timeStamp; });
    EXPECT_EQ(packets[0].timeStamp, 0u);         // the 20-ms frame, its flag clear
    EXPECT_EQ(packets[1].timeStamp, 7u * 480);   // the 10-ms frame
    // Only the base whose flag was set moves on, 7 to 8; the 20-ms base stays 9 although a 20-ms
    // frame went out.
    EXPECT_EQ(engine.timeStampBases(), (std::array<uint32_t, 4> { 0, 0, 8, 9 }));
}

TEST_F(AudioHandlerSend, LinkThatIsDownSendsNothingButItsFramesAreConsumed)
{
    AudioHandler& engine = start({ 10 });
    const auto remote = engine.remotesSnapshot().at(0);
    remote->setConnectionStatus(0);
    fillFrames(engine);
    engine.sendOutAudio_send5_send10_send20(false, false, true, false);
    EXPECT_TRUE(takeAudio(peer).empty());
    for (const auto& compressor : engine.outgoingCompressorsSnapshot())
        EXPECT_EQ(compressor->encodeSize(), 0);

    // Once the link is up the next frame goes out and is counted with 28 bytes
    // of IPv4 and UDP header.
    remote->setConnectionStatus(2);
    // Clears the byte count so that the check below covers this one frame: 480 samples of 2 bytes
    // are 960, plus 28, plus the packet header.
    remote->copyAccumulatorsAndZero();
    fillFrames(engine);
    engine.sendOutAudio_send5_send10_send20(false, false, true, false);
    const auto packets = takeAudio(peer);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(remote->transmitBytesAccumulator(),
              static_cast<int32_t>(LinkPacket::kHeaderLength + 480 * 2 + 28));
}

TEST_F(AudioHandlerSend, OneFrameIsEncodedOnceAndSentToEveryHolder)
{
    // start() stores a single remote, so this test does its own setup in the same order.
    fixture.storePreferences();
    LoopbackUdpPeer second;
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port), fixture.remote("C", "127.0.0.1", second.port) });
    fixture.storeDestinations({ EngineFixture::destination("B", 1, 10, "Raw 16"),
                                EngineFixture::destination("C", 1, 10, "Raw 16") });
    AudioHandler& engine = fixture.makeEngine();
    fixture.waitFor([&] { return engine.socketIsListening(); });
    for (const auto& remote : engine.remotesSnapshot())
        remote->setConnectionStatus(2);
    // Two destinations with the same latency and format share one compressor.
    ASSERT_EQ(engine.outgoingCompressorsSnapshot().size(), 1u);

    fillFrames(engine);
    engine.sendOutAudio_send5_send10_send20(false, false, true, false);
    const auto toB = takeAudio(peer);
    const auto toC = takeAudio(second);
    ASSERT_EQ(toB.size(), 1u);
    ASSERT_EQ(toC.size(), 1u);
    // Both peers must get the same sequence number and time stamp, as one encoded frame goes to
    // both rather than a new one for each.
    EXPECT_EQ(toB[0].sequenceNumber, toC[0].sequenceNumber);
    EXPECT_EQ(toB[0].timeStamp, toC[0].timeStamp);
}

} // namespace
