// sorvel-test-labels: tsan
//
// Two stations' worth of engine objects in one process, talking over real UDP
// sockets on 127.0.0.1: each has the platform's socket, a receive dispatcher
// on the socket's delegate queue, a Remote naming the other station (with
// encryption on), and station B has a source bound to its Remote for A with
// one routed channel. No devices: the test plays the probing supervision and
// the playback callback itself.

#include "link/DatagramSender.h"
#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"
#include "engine/LabelMessage.h"
#include "engine/LinkPacket.h"
#include "receive/ReceiveDispatcher.h"
#include "engine/Remote.h"
#include "platform/Dispatch.h"
#include "platform/UdpSocket.h"
#include "support/AudioPackets.h"
#include "support/DispatcherLists.h"
#include "support/LinkPairing.h"
#include "support/RecordingAudioDelegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr const char* kPassword = "link password";

class Station final : public test::DispatcherLists, public platform::UdpSocketDelegate, public DatagramSender {
public:
    Station(const std::string& ownName, const std::string& peerName)
        : socket(platform::UdpSocket::create(
              *this, platform::SerialQueue::create("test." + ownName + ".socketdelegatequeue",
                                                   platform::QueuePriority::UserInitiatedMinusOne),
              platform::SerialQueue::create("test." + ownName + ".socketqueue",
                                            platform::QueuePriority::UserInitiatedMinusOne)))
    {
        EXPECT_EQ(socket->bindToPort(0, "lo"), std::nullopt);
        peer = std::make_shared<Remote>();
        peer->setRemoteStream(peerName);
        peer->setPassword(std::string(kPassword));
        peer->setHostName(std::string("127.0.0.1"));
        peer->setEnableEncryption(true);
        peer->calcHash(ownName);
        remotes.push_back(peer);
        dispatcher = std::make_unique<ReceiveDispatcher>(engineState([] { return int32_t { 48000 }; }, *this), delegate,
                                                         "Sorvel Version 1.0 (1)", platform::monotonicSeconds());
    }

    // The socket goes first: once it is destroyed no callback runs or waits,
    // so the dispatcher and the lists it reads can follow.
    ~Station() override { socket.reset(); }

    // Starts receiving once the station is fully set up.
    void listen() { EXPECT_EQ(socket->beginReceiving(), std::nullopt); }

    // Points the Remote at the other station's socket, as a resolution would.
    void resolvePeer(uint16_t port)
    {
        peer->setPortNumber(port);
        const sockaddr_in address = test::loopbackAddress(port);
        peer->setHostIPResolved("127.0.0.1");
        peer->setGroupAddr4Resolved(address);
        peer->setGroupAddr4(address);
        peer->setResolutionComplete(true);
    }

    uint16_t port() const { return socket->localPort(); }

    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override
    {
        socket->sendData(data, length, address);
    }

    void udpSocketDidReceiveData(const uint8_t* bytes, size_t length, const sockaddr_in& from) override
    {
        dispatcher->datagramReceived_fromAddress(bytes, length, from);
        received.fetch_add(1);
    }

    void udpSocketDidClose(const std::optional<std::string>&) override {}

    std::shared_ptr<test::RecordingAudioDelegate> delegate = std::make_shared<test::RecordingAudioDelegate>();
    std::shared_ptr<Remote> peer;
    std::atomic<int> received { 0 };
    std::unique_ptr<platform::UdpSocket> socket;
    std::unique_ptr<ReceiveDispatcher> dispatcher;
};

TEST(StationLink, ProbesLabelsAndEncryptedAudioCrossBetweenTwoStations)
{
    platform::MainLoop loop;
    platform::MainQueue::install(&loop);

    Station a("Station A", "Station B");
    Station b("Station B", "Station A");
    a.resolvePeer(b.port());
    b.resolvePeer(a.port());
    a.labels.rebuild({ "Kick", "A/B" }, 2);

    // B plays stream channel 0 of A on its output 0.
    auto source = std::make_shared<IncomingSource>();
    source->setStreamName(std::string("Station A"));
    source->setIsEnabled(true);
    source->setRemote(b.peer);
    source->setMatrixValueAtRow_col_value(0, 0, 32);
    auto channel = std::make_shared<IncomingChannel>(2, 0, 48000, false);
    source->addChannel(channel);
    b.sources.push_back(source);
    a.listen();
    b.listen();

    // A's supervision pokes B with its label indicator. B asks for the labels
    // and answers with its key; A sends its labels and takes B's key.
    {
        std::lock_guard lock(a.remotesLock);
        a.peer->sendPokePacket_withLabelChangeIndicator(&a, a.labels.labelChangeIndicator());
    }
    ASSERT_TRUE(loop.runUntil([&] { return b.delegate->labelCount() == 1; }, 10.0));
    const auto labels = b.delegate->takeLabels();
    EXPECT_EQ(labels[0].remoteStream, "Station A");
    EXPECT_EQ(std::string(labels[0].json.begin(), labels[0].json.end()),
              R"([{"c":1,"l":"Kick"},{"c":2,"l":"A\/B"}])");
    // The exchange completes while the answer is still being taken in; the
    // connection status is the answer's last step, so wait for both.
    ASSERT_TRUE(loop.runUntil([&] { return a.peer->keyExchangeComplete() && a.peer->connectionStatus() != 0; }, 10.0));
    EXPECT_EQ(a.peer->connectionStatus(), 2);
    EXPECT_EQ(b.peer->lastLabelChangeIndicator(), 1);
    EXPECT_EQ(b.peer->lastLabelChangeSegmentExpected(), 0) << "transfer complete";
    EXPECT_EQ(b.peer->groupAddr4()->sin_port, htons(a.port()));

    // A sends two frames of channel 0, sealed; B decrypts them and its channel
    // decodes them into the ring (120-sample frames pre-buffer to 240).
    std::vector<float> frame(120);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<float>(i) / 240.0f - 0.25f;
    test::AudioPacketFields fields;
    fields.mode = test::PayloadMode::Raw16;
    int32_t audioBytes = 0;
    for (uint16_t sequence = 1; sequence <= 2; ++sequence) {
        fields.sequenceNumber = sequence;
        fields.timeStamp = 120u * sequence;
        const auto plain = test::makeAudioPacket(fields, test::rawPayload16(frame.data(), 120));
        EXPECT_EQ(a.peer->sendAudioPacket_withBuffer_withBufferLength_withChannel(&a, plain.data(), plain.size(), 0),
                  plain.size() + 28);
        audioBytes += int32_t(plain.size() + 28 + 28);
    }
    ASSERT_TRUE(loop.runUntil([&] { return channel->getAudioLengthInBuffer() == 240; }, 10.0));
    channel->getDispatchQueue().sync([] {});

    // B's playback callback mixes it at full level.
    std::vector<float> output(120, 0.0f);
    float* buffers[1] = { output.data() };
    {
        std::lock_guard lock(b.incomingLock);
        source->getAudio_withFrames_withAtomicClock(buffers, 120, false);
    }
    for (size_t i = 0; i < frame.size(); ++i)
        ASSERT_NEAR(output[i], frame[i], 1.0 / 32767.0) << i;
    EXPECT_EQ(source->incomingChannels(), 1u);
    EXPECT_FALSE(source->sampleRateMismatch());
    EXPECT_EQ(b.peer->receiveBytesAccumulator(), (87 + 28) + (37 + 39 + 28) + audioBytes);
    EXPECT_EQ(channel->getAudioLengthInBuffer(), 120);
    EXPECT_TRUE(a.delegate->takeLogLines().empty());
    EXPECT_TRUE(b.delegate->takeLogLines().empty());

    platform::MainQueue::install(nullptr);
}

} // namespace
} // namespace sorvel
