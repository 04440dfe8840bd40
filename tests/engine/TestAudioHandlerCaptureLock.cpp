// sorvel-test-labels: tsan
// The capture callback takes the engine's outgoing lock every cycle. These
// tests hold the send job in the middle of its pass, its datagrams stalled
// on purpose at the socket, and show that the callback keeps running
// meanwhile (it never waits for the job) and that audio flows again once the
// job goes on; and they change the destinations while capture runs, which
// must keep the compressors of one latency completing their frames together.

#include "support/EngineFixture.h"
#include "support/ForwardingUdpSocket.h"
#include "support/LoopbackUdp.h"
#include "support/ThreadGate.h"

#include "engine/LinkPacket.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"
#include "send/OutgoingCompressor.h"

#include "platform/UdpSocket.h"
#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// The engine's socket, with its batched sends (the send job's datagrams)
// stalled at a gate while armed.
class SendStallingSocket final : public ForwardingUdpSocket {
public:
    SendStallingSocket(std::unique_ptr<platform::UdpSocket> real, ThreadGate& gate, std::atomic<bool>& armed)
        : ForwardingUdpSocket(std::move(real)), gate(gate), armed(armed)
    {
    }
    void sendDatagrams(const platform::OutgoingDatagram* datagrams, size_t count) override
    {
        if (armed.load())
            gate.pass();
        real->sendDatagrams(datagrams, count);
    }

private:
    ThreadGate& gate;
    std::atomic<bool>& armed;
};

// A station capturing on a manually clocked device and sending to a plain
// socket standing in for peer "B", whose link is marked up.
struct CapturingStation {
    ThreadGate sendGate;
    std::atomic<bool> stallSends { false };
    EngineFixture fixture;
    LoopbackUdpPeer peer;
    std::shared_ptr<platform::VirtualAudioDevice> device;
    AudioHandler* engine = nullptr;

    explicit CapturingStation(const std::vector<std::shared_ptr<OutgoingDestination>>& destinations)
    {
        peer.enlargeReceiveBuffer(1 << 22);
        platform::VirtualDeviceConfig config;
        config.uid = "virtual:capture";
        config.captureChannels = 4;
        config.clockMode = platform::VirtualClockMode::Manual;
        device = fixture.virtualDevices->createDevice(config);
        for (uint32_t channel = 0; channel < config.captureChannels; ++channel)
            device->setCaptureSource(channel, platform::VirtualCaptureSource::sine(440.0 * (channel + 1), 0.5f));
        fixture.socketFactory = [this](platform::UdpSocketDelegate& delegate, auto delegateQueue, auto socketQueue) {
            return std::make_unique<SendStallingSocket>(
                platform::UdpSocket::create(delegate, std::move(delegateQueue), std::move(socketQueue)), sendGate,
                stallSends);
        };
        fixture.storePreferences([](Preferences& r) {
            r.setOurName("A");
            r.setAudioInputDevice("virtual:capture");
            r.setAudioOutputDevice("virtual:capture");
        });
        fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peer.port) });
        fixture.storeDestinations(destinations);
        engine = &fixture.makeEngine();
        fixture.waitFor([&] { return engine->socketIsListening(); });
        engine->remotesSnapshot().at(0)->setConnectionStatus(2);
        fixture.drainReports();
    }
    ~CapturingStation()
    {
        stallSends = false;
        sendGate.openGate();
    }

    // The headers of channel `channel`'s audio packets that reached the
    // peer, until none arrives for 200 ms.
    std::vector<PacketHeader> takeHeaders(int32_t channel)
    {
        std::vector<PacketHeader> headers;
        uint8_t buffer[4096];
        while (const auto length = peer.receive(buffer, std::chrono::milliseconds(200))) {
            const auto header = LinkPacket::readHeader(buffer, *length);
            if (header && header->packetType == static_cast<uint8_t>(PacketType::audioRaw)
                && header->channel == channel)
                headers.push_back(*header);
        }
        return headers;
    }
    // Their sequence numbers.
    std::vector<uint16_t> takeSequences(int32_t channel, std::vector<PacketHeader>* headers = nullptr)
    {
        const auto taken = takeHeaders(channel);
        std::vector<uint16_t> sequences;
        for (const auto& header : taken)
            sequences.push_back(header.sequenceNumber);
        if (headers)
            headers->insert(headers->end(), taken.begin(), taken.end());
        return sequences;
    }
    uint64_t lostFrames()
    {
        uint64_t lost = 0;
        for (const auto& compressor : engine->outgoingCompressorsSnapshot())
            lost += compressor->lostFrames();
        return lost;
    }
};

TEST(AudioHandlerCaptureLock, CallbackNeverWaitsForASendJobStalledAtTheSocket)
{
    // 2.5-ms frames on 120-frame cycles: every cycle completes a frame.
    CapturingStation station({ EngineFixture::destination("B", 0x3, 2, "Raw 16") });
    ASSERT_TRUE(station.engine->inputAudioInitialized());
    station.device->runCycles(4);
    ASSERT_TRUE(station.fixture.waitFor([&] { return station.engine->sendJobCount() >= 4; }));
    std::vector<PacketHeader> headers;
    const auto before = station.takeSequences(0, &headers);
    ASSERT_EQ(before.size(), 4u);

    // The next send job stalls while it hands its datagrams to the socket.
    station.sendGate.shut();
    station.stallSends = true;
    station.device->runCycles(1);
    ASSERT_TRUE(station.sendGate.waitForArrival(std::chrono::seconds(10)));
    const uint64_t jobsBeforeStall = station.engine->sendJobCount();
    const uint64_t droppedBeforeStall = station.engine->droppedSendJobs();

    // 200 cycles (half a second of audio, far more than the 80 ms the rings
    // hold, and more sets than the 64-slot hand-off ring holds) on a thread
    // of their own: they all complete while the job stays stalled, and the
    // frames beyond what the rings hold are dropped.
    auto cycles = std::async(std::launch::async, [&] { station.device->runCycles(200); });
    const bool ranFreely = cycles.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const uint64_t jobsWhileStalled = station.engine->sendJobCount();
    const uint64_t lostWhileStalled = station.lostFrames();
    station.stallSends = false;
    station.sendGate.openGate();
    cycles.wait();
    EXPECT_TRUE(ranFreely);
    EXPECT_EQ(jobsWhileStalled, jobsBeforeStall);
    // Each of the two compressors queued 31 frames and dropped the rest.
    EXPECT_EQ(lostWhileStalled, 2u * (200 - 31));

    // The job goes on, and so do the jobs handed over meanwhile (those the
    // hand-off ring had no room for were dropped): the queued frames go out.
    // Then new ones do, and the dropped frames show as one gap in the
    // sequence numbers.
    ASSERT_TRUE(station.fixture.waitFor([&] {
        return station.engine->sendJobCount() + station.engine->droppedSendJobs()
            == jobsBeforeStall + droppedBeforeStall + 1 + 200;
    }));
    station.device->runCycles(10);
    std::vector<uint16_t> after;
    ASSERT_TRUE(station.fixture.waitFor([&] {
        const auto more = station.takeSequences(0, &headers);
        after.insert(after.end(), more.begin(), more.end());
        return !after.empty() && after.back() == uint16_t(before.back() + 1 + 1 + 200 + 10 - 1);
    }));
    std::vector<uint16_t> expected;
    for (uint16_t n = before.back() + 1; n <= before.back() + 1 + 31; ++n)
        expected.push_back(n);   // the stalled job's frame and the 31 queued after it
    for (uint16_t n = before.back() + 1 + 1 + 200; n < before.back() + 1 + 1 + 200 + 10; ++n)
        expected.push_back(n);   // the frames captured after the job went on
    EXPECT_EQ(after, expected);
    // Hand-over sets were dropped, but every frame's time stamp still
    // follows its sequence number (120 samples a frame).
    EXPECT_GT(station.engine->droppedSendJobs(), droppedBeforeStall);
    for (const PacketHeader& header : headers) {
        EXPECT_EQ(header.timeStamp - headers.front().timeStamp,
                  uint32_t(uint16_t(header.sequenceNumber - headers.front().sequenceNumber)) * 120u)
            << "sequence number " << header.sequenceNumber;
    }
}

TEST(AudioHandlerCaptureLock, CompressorAddedWhileCapturingStaysInStepWithItsLatency)
{
    // The 2.5-ms destination makes the cycles 120 frames long, so the 20-ms
    // compressors fill their 960-sample frames over eight cycles.
    auto quick = EngineFixture::destination("B", 0x1, 2, "Raw 16");
    auto slow = EngineFixture::destination("B", 0x2, 20, "Raw 16");
    CapturingStation station({ quick, slow });
    ASSERT_TRUE(station.engine->inputAudioInitialized());
    ASSERT_EQ(station.engine->outgoingCompressorsSnapshot().size(), 2u);

    std::atomic<bool> stop { false };
    std::thread capture([&] {
        while (!stop.load())
            station.device->runCycles(1);
    });
    slow->setChannels(0x6);
    station.fixture.storeDestinations({ quick, slow });
    station.engine->outgoingConfigHasChanged();
    const bool added =
        station.fixture.waitFor([&] { return station.engine->outgoingCompressorsSnapshot().size() == 3; });
    // Some cycles after the new plan, so the new compressor has been filled.
    const uint64_t jobs = station.engine->sendJobCount();
    EXPECT_TRUE(station.fixture.waitFor([&] { return station.engine->sendJobCount() >= jobs + 20; }));
    stop = true;
    capture.join();
    ASSERT_TRUE(added);

    std::vector<int32_t> fills;
    for (const auto& compressor : station.engine->outgoingCompressorsSnapshot())
        if (compressor->compressorLatency() == 20)
            fills.push_back(compressor->getAmountInCurrentBuffer());
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0], fills[1]);
}

} // namespace
