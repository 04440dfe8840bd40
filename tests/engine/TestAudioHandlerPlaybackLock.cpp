// sorvel-test-labels: tsan
// The playback callback takes the engine's incoming lock every cycle. These
// tests hold long work on the other threads that touch the incoming side, a
// packet's decoding on the network thread, a ring replacement and the freeing
// of a channel on the background queue, stalled on purpose, and show that the
// callback keeps running meanwhile: it never waits for that work.

#include "support/AudioPackets.h"
#include "support/EngineFixture.h"
#include "support/ThreadGate.h"

#include "engine/IncomingSource.h"
#include "engine/Preferences.h"
#include "receive/IncomingChannel.h"

#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ring replacements of a long latency allocate megabytes; nothing else on
// the background queue does. While armed, such an allocation stalls at the
// gate, on any thread but the one that armed it.
sorvel::test::ThreadGate allocationGate;
std::atomic<bool> stallLargeAllocations { false };
std::atomic<std::thread::id> allocationsExempt {};
constexpr std::size_t kLargeAllocationBytes = std::size_t { 1 } << 20;

// While set, freeing the memory block that holds this address (a channel
// object) stalls at its gate.
sorvel::test::ThreadGate freeGate;
std::atomic<const void*> stallFreeOf { nullptr };

void release(void* memory) noexcept
{
    const auto* target = static_cast<const char*>(stallFreeOf.load());
    const auto* start = static_cast<const char*>(memory);
    if (target && memory && target >= start && target < start + malloc_usable_size(memory))
        freeGate.pass();
    std::free(memory);
}

void* allocate(std::size_t size)
{
    if (size >= kLargeAllocationBytes && stallLargeAllocations.load()
        && std::this_thread::get_id() != allocationsExempt.load())
        allocationGate.pass();
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }

using namespace sorvel;
using namespace sorvel::test;

namespace {

// A clock that stalls one thread at its n-th reading after being armed.
class StallingClock final : public platform::Clock {
public:
    double now() const override
    {
        if (armed.load() && std::this_thread::get_id() == stalledThread.load()
            && readings.fetch_add(1) + 1 == stallAtReading.load()) {
            gate.pass();
        }
        return platform::MonotonicClock::shared().now();
    }
    void arm(std::thread::id thread, int reading)
    {
        gate.shut();
        readings = 0;
        stallAtReading = reading;
        stalledThread = thread;
        armed = true;
    }
    void release()
    {
        armed = false;
        gate.openGate();
    }
    mutable ThreadGate gate;

private:
    std::atomic<bool> armed { false };
    std::atomic<std::thread::id> stalledThread {};
    std::atomic<int> stallAtReading { 0 };
    mutable std::atomic<int> readings { 0 };
};

// A station playing stream channel 0 of peer "B" on a manually clocked
// device, with a plain socket standing in for the peer.
struct PlayingStation {
    StallingClock stallingClock;
    EngineFixture fixture;
    std::shared_ptr<platform::VirtualAudioDevice> device;
    AudioHandler* engine = nullptr;
    uint16_t peerPort = EngineFixture::freeUdpPort();
    int peer = -1;
    uint16_t nextSequence = 1;
    const std::string sourceGuid = IncomingSource::UUIDString();

    // The stored record of the one source, at a buffer size.
    std::shared_ptr<IncomingSource> sourceRecord(int32_t bufferSize)
    {
        auto record = fixture.source("B", bufferSize, { 0 });
        record->setPrivateGuid(sourceGuid);
        return record;
    }

    PlayingStation()
    {
        fixture.customClock = &stallingClock;
        platform::VirtualDeviceConfig config;
        config.uid = "virtual:lock";
        config.clockMode = platform::VirtualClockMode::Manual;
        device = fixture.virtualDevices->createDevice(config);
        fixture.storePreferences([](Preferences& r) {
            r.setOurName("A");
            r.setAudioInputDevice("virtual:lock");
            r.setAudioOutputDevice("virtual:lock");
        });
        fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", peerPort) });
        fixture.storeSources({ sourceRecord(20) });
        engine = &fixture.makeEngine();
        fixture.drainReports();

        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(peerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~PlayingStation()
    {
        stallingClock.release();
        close(peer);
    }

    IncomingChannel* channel()
    {
        const auto sources = engine->incomingSources();
        return sources.empty() ? nullptr : sources.front()->channelAt(0);
    }
    uint64_t packetsTaken()
    {
        IncomingChannel* live = channel();
        return live ? live->getCounters().packetsTaken.load() : 0;
    }
    void sendPacket()
    {
        AudioPacketFields fields;
        fields.sequenceNumber = nextSequence;
        fields.timeStamp = static_cast<uint32_t>(nextSequence) * 480;
        ++nextSequence;
        const std::vector<float> samples(480, 0.25f);
        const auto packet = makeAudioPacket(fields, rawPayload24(samples.data(), 480));
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(fixture.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(peer, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::thread::id threadOf(platform::SerialQueue& queue)
    {
        std::thread::id id;
        queue.sync([&] { id = std::this_thread::get_id(); });
        return id;
    }

    // Runs playback cycles on a thread of their own; true when they all
    // ended within the (generous) time-out.
    bool playbackRunsFreely(int cycles)
    {
        auto done = std::async(std::launch::async, [&] { device->runCycles(static_cast<uint64_t>(cycles)); });
        return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
};

TEST(AudioHandlerPlaybackLock, CallbackNeverWaitsForADecodeStalledOnTheNetworkThread)
{
    PlayingStation station;
    ASSERT_TRUE(station.engine->outputAudioInitialized());
    // The channel is live and idle, so the next packet is decoded on the
    // network thread itself.
    station.sendPacket();
    ASSERT_TRUE(station.fixture.waitFor([&] { return station.packetsTaken() == 1; }));

    // The network thread reads the clock when the datagram arrives, when the
    // source counts it, and when the channel starts decoding it: it stalls
    // at the third reading, inside the decoding.
    station.stallingClock.arm(station.threadOf(station.engine->socketDelegateQueue()), 3);
    station.sendPacket();
    ASSERT_TRUE(station.stallingClock.gate.waitForArrival(std::chrono::seconds(10)));

    EXPECT_TRUE(station.playbackRunsFreely(50));
    EXPECT_EQ(station.packetsTaken(), 1u);   // the stalled packet is still being decoded

    station.stallingClock.release();
    EXPECT_TRUE(station.fixture.waitFor([&] { return station.packetsTaken() == 2; }));
}

TEST(AudioHandlerPlaybackLock, CallbackNeverWaitsForARingReplacement)
{
    PlayingStation station;
    ASSERT_TRUE(station.engine->outputAudioInitialized());
    station.sendPacket();
    ASSERT_TRUE(station.fixture.waitFor([&] { return station.packetsTaken() == 1; }));

    // A new buffer size replaces the channel's ring; at the longest latency
    // the new ring takes megabytes, and that allocation stalls at the gate.
    allocationGate.shut();
    allocationsExempt = std::this_thread::get_id();
    stallLargeAllocations = true;
    station.fixture.storeSources({ station.sourceRecord(IncomingChannel::kLongestLatencyMilliseconds) });
    station.engine->incomingConfigHasChanged();
    const bool stalled = allocationGate.waitForArrival(std::chrono::seconds(10));
    EXPECT_TRUE(stalled);
    if (stalled) {
        EXPECT_TRUE(station.playbackRunsFreely(50));
    }

    stallLargeAllocations = false;
    allocationGate.openGate();
    EXPECT_TRUE(station.fixture.waitFor([&] {
        IncomingChannel* live = station.channel();
        return live && live->getOriginalLatency() == 20
            && live->getLowerLatency() >= IncomingChannel::kLongestLatencyMilliseconds / 20 * 960;
    }));
}

// Setting a row's only routed cell to 0 (the matrix operation, as the
// slider box does) frees the row's channel: on the background queue, after
// the incoming lock is given back. The free is stalled here, and the
// callback keeps running meanwhile.
TEST(AudioHandlerPlaybackLock, UnroutedRowFreesItsChannelWhileTheCallbackRuns)
{
    PlayingStation station;
    ASSERT_TRUE(station.engine->outputAudioInitialized());
    station.sendPacket();
    ASSERT_TRUE(station.fixture.waitFor([&] { return station.packetsTaken() == 1; }));
    const IncomingChannel* channel = station.channel();
    ASSERT_NE(channel, nullptr);

    freeGate.shut();
    stallFreeOf = channel;
    auto record = station.sourceRecord(20);
    record->setMatrixValueAtRow_col_value(0, 0, 0);
    station.fixture.storeSources({ record });
    station.engine->sourceMatrixChanged(*record);
    const bool stalled = freeGate.waitForArrival(std::chrono::seconds(10));
    EXPECT_TRUE(stalled) << "the unrouted row kept its channel";
    if (stalled) {
        EXPECT_EQ(station.channel(), nullptr);
        EXPECT_TRUE(station.playbackRunsFreely(50));
    }
    stallFreeOf = nullptr;
    freeGate.openGate();

    // Routing it again makes a new channel (read once the background queue,
    // which changes the channel slots, is done).
    station.fixture.storeSources({ station.sourceRecord(20) });
    station.engine->incomingConfigHasChanged();
    station.engine->backgroundQueue().sync([] {});
    EXPECT_NE(station.channel(), nullptr);
}

} // namespace
