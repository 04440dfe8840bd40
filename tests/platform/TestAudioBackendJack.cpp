// sorvel-test-labels: jack
#include "platform/AudioBackendJack.h"
#include "platform/AudioHardware.h"
#include "platform/Dispatch.h"
#include "platform/RealtimeThread.h"
#include "support/AudioUnitHarness.h"
#include "support/JackTestServer.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

using namespace sorvel::platform;
using sorvel::test::AudioUnitHarness;
using sorvel::test::expectWorkerBelowCallback;
using sorvel::test::JackTestServer;
using sorvel::test::waitFor;

namespace {

// Runs the JACK backend against a real jackd that each fixture test starts for itself, and skips
// the test when that server cannot come up. The fixture waits until the server appears as a
// device, then tests open capture and playback units on it through AudioUnitHarness and let the
// server drive their callbacks. Some tests then disturb the server, by stopping it or by changing
// its buffer size from a separate client, and check what the units and listeners were told. This
// period is the one the server starts with, and the expectations on the device's period compare
// against it.
constexpr uint32_t kServerPeriodFrames = 256;

// Starts a JACK server of its own and lists it through the JACK backend.
class JackServerTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, so the test body does not run, but gtest still calls
    // TearDown. TearDown therefore has to cope with a null hardware pointer and a server that
    // never started.
    void SetUp() override
    {
        // The failure text is empty on success; otherwise it becomes the reason shown for the
        // skip.
        if (const std::string failure = server.start(kServerPeriodFrames); !failure.empty()) GTEST_SKIP() << failure;
        serverName = server.name();
        backend = std::make_shared<AudioBackendJack>();
        hardware = std::make_unique<AudioHardware>(std::vector<std::shared_ptr<AudioBackend>>{backend});
        // The wait also ends when jackd exits, so a server that dies early does not cost the whole
        // timeout. The check after it tells that case from a listed device.
        if (!waitFor([&] { return deviceId() != kAudioObjectUnknown || server.exited(); }))
            GTEST_SKIP() << "jackd -n " << serverName << " did not come up within 10 s";
        if (server.exited()) GTEST_SKIP() << "jackd -n " << serverName << " exited at start";
    }

    void TearDown() override
    {
        // The hardware goes before its server, so the fixture's own shutdown is not seen by it as
        // a lost device.
        hardware.reset();
        server.stop();
    }

    // Looks the server's device up anew on each call, so it can be polled while the server comes
    // up or goes away. The status is ignored: a server that is not listed shows as
    // kAudioObjectUnknown in the id.
    AudioObjectID deviceId()
    {
        AudioObjectID id = 0;
        hardware->getDeviceForUID(AudioBackendJack::uidForServer(serverName), id);
        return id;
    }

    // Lets a test take the server away while it runs. TearDown calls stop again afterwards, so a
    // second stop has to be harmless.
    void stopServer() { server.stop(); }

    JackTestServer server;
    std::string serverName;
    std::shared_ptr<AudioBackendJack> backend;
    std::unique_ptr<AudioHardware> hardware;
};

TEST_F(JackServerTest, ServerIsListedWithItsRateAndPorts)
{
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hardware->getDevices(ids), AudioStatus::NoError);
    // The hardware was built with the JACK backend alone, so the server is the only device and no
    // virtual one is listed beside it.
    ASSERT_EQ(ids.size(), 1u);
    const AudioObjectID id = ids[0];
    std::string uid, name, manufacturer;
    EXPECT_EQ(hardware->getDeviceUID(id, uid), AudioStatus::NoError);
    EXPECT_EQ(uid, "jack:" + serverName);
    EXPECT_EQ(hardware->getDeviceName(id, name), AudioStatus::NoError);
    EXPECT_EQ(name, "JACK (" + serverName + ")");
    EXPECT_EQ(hardware->getDeviceManufacturer(id, manufacturer), AudioStatus::NoError);

    // The dummy driver has two physical ports each way.
    std::vector<uint32_t> capture, playback;
    EXPECT_EQ(hardware->getStreamConfiguration(id, AudioScope::Input, capture), AudioStatus::NoError);
    EXPECT_EQ(hardware->getStreamConfiguration(id, AudioScope::Output, playback), AudioStatus::NoError);
    // The braces make a list with one element: one stream of two channels, not two streams.
    EXPECT_EQ(capture, std::vector<uint32_t>{2});
    EXPECT_EQ(playback, std::vector<uint32_t>{2});

    std::vector<AudioValueRange> ranges;
    ASSERT_EQ(hardware->getAvailableNominalSampleRates(id, ranges), AudioStatus::NoError);
    // The server's rate is fixed from the client's point of view, so the one range has equal ends.
    // Asking for 48000 again is accepted as no change, while 44100 is refused.
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].minimum, 48000);
    EXPECT_EQ(ranges[0].maximum, 48000);
    EXPECT_EQ(hardware->setNominalSampleRate(id, 48000), AudioStatus::NoError);
    EXPECT_EQ(hardware->setNominalSampleRate(id, 44100), AudioStatus::UnsupportedFormat);
    uint32_t frames = 0;
    EXPECT_EQ(hardware->getBufferFrameSize(id, frames), AudioStatus::NoError);
    EXPECT_EQ(frames, kServerPeriodFrames);
    // A JACK server is shared by nature: no exclusive mode.
    pid_t owner = 0;
    // The property itself is missing here. A device that supports exclusive mode but is free would
    // answer NoError with an owner of -1.
    EXPECT_EQ(hardware->getHogModeOwner(id, owner), AudioStatus::UnknownProperty);
}

// The parameter is the block size asked of both units. The inherited SetUp runs for each value, so
// each size gets a fresh server.
class JackBlockTest : public JackServerTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(JackBlockTest, CallbacksRunInBlocksOfTheSizeAsked)
{
    const uint32_t frames = GetParam();
    const AudioObjectID id = deviceId();
    AudioUnitHarness capture(*hardware, AudioScope::Input);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    // Both units share one device at the same time, one for each direction.
    ASSERT_EQ(capture.open(id, frames), AudioStatus::NoError);
    ASSERT_EQ(playback.open(id, frames), AudioStatus::NoError);
    // Whatever block was asked, the device's period is the server's: the
    // blocks of one period come in a burst.
    uint32_t period = 0;
    EXPECT_EQ(playback.ioUnit().getDevicePeriodFrames(period), AudioStatus::NoError);
    EXPECT_EQ(period, kServerPeriodFrames);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    EXPECT_TRUE(capture.waitForCallbacks(20));
    EXPECT_TRUE(playback.waitForCallbacks(20));
    EXPECT_EQ(capture.stop(), AudioStatus::NoError);
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);
    // The counters are read after both units have stopped, so no callback can still change them.
    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    EXPECT_EQ(capture.renderFailures(), 0u);
    // Callbacks have to arrive on a thread other than the one running the test.
    EXPECT_NE(capture.callbackThread(), std::this_thread::get_id());
    // Stopped clients are called no more.
    const uint64_t afterStop = capture.callbacks();
    ASSERT_EQ(playback.ioUnit().uninitialize(), AudioStatus::NoError);
    EXPECT_EQ(capture.callbacks(), afterStop);
}

// The sizes cover a block equal to the period, one larger and one smaller, and neither of the last
// two fits evenly. Two periods give 512 frames, one block of 480 with 32 over; one period of 256
// holds two blocks of 120 with 16 over.
INSTANTIATE_TEST_SUITE_P(Sizes, JackBlockTest, ::testing::Values(kServerPeriodFrames, 480u, 120u));

// Passed to the listener as its client data. The count is atomic because the test polls it while
// the listener may run on another thread.
struct LossCounter {
    std::atomic<int> calls{0};
};

OSStatus countLoss(AudioObjectID, void* clientData)
{
    static_cast<LossCounter*>(clientData)->calls.fetch_add(1);
    return 0;
}

TEST_F(JackServerTest, ServerShutdownLosesTheDevice)
{
    const AudioObjectID id = deviceId();
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    ASSERT_EQ(playback.open(id, 480), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    // The unit must really be running before the server is stopped, so that the loss hits a device
    // in use.
    ASSERT_TRUE(playback.waitForCallbacks(5));
    LossCounter loss;
    ASSERT_EQ(hardware->addDeviceIsAliveListener(id, countLoss, &loss), AudioStatus::NoError);

    stopServer();
    ASSERT_TRUE(waitFor([&] { return loss.calls.load() == 1; }));
    // The two lookups fail in different ways: the UID resolves to the unknown id without an error,
    // while the id kept from before answers BadDevice.
    EXPECT_EQ(deviceId(), kAudioObjectUnknown);
    double rate = 0;
    EXPECT_EQ(hardware->getNominalSampleRate(id, rate), AudioStatus::BadDevice);
    // Stopping a unit whose device is gone has to succeed, so that callers can clean up in the
    // usual way.
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);
    // The counter lives on this stack frame and the hardware outlives it, so the listener is
    // removed before the frame ends. The last check shows that neither stop nor the removal
    // reported the loss again.
    hardware->removeDeviceIsAliveListener(id, countLoss, &loss);
    EXPECT_EQ(loss.calls.load(), 1);
}

// A JACK client of the test's own: what a user's tools (jack_bufsize, a
// patchbay) do to the server beside the engine's clients. Opened and closed
// while no unit of the test is being opened or closed.
class ControlClient {
public:
    explicit ControlClient(const std::string& server)
    {
        jack_status_t status{};
        const std::string name = "sorvel-test-control-" + std::to_string(getpid());
        // JackNoStartServer keeps the library from launching a server when none has this name, and
        // JackServerName makes it read the name from the extra argument. Combining the two enum
        // values yields an integer, hence the cast. On failure the client is null, which the test
        // has to check.
        client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                  &status, server.c_str());
    }
    ~ControlClient()
    {
        if (client) jack_client_close(client);
    }
    jack_client_t* client = nullptr;
};

// The server's buffer size changed under running units (jack_bufsize): the
// device's period and both units follow, the units are told once per
// change, and their blocks keep the size asked. The engine's clients carry
// the process's id in their names, and their ports the readable roles.
TEST_F(JackServerTest, BufferSizeChangesAreFollowed)
{
    const AudioObjectID id = deviceId();
    AudioUnitHarness capture(*hardware, AudioScope::Input);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    ASSERT_EQ(capture.open(id, 120), AudioStatus::NoError);
    ASSERT_EQ(playback.open(id, 120), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    ASSERT_TRUE(playback.waitForCallbacks(20));

    // Declared after the two harnesses, so it opens once both units run and is destroyed before
    // either of them.
    ControlClient control(serverName);
    ASSERT_NE(control.client, nullptr);
    const std::string pid = std::to_string(getpid());
    const std::string playbackClient = AudioBackendJack::clientName("playback", serverName);
    const std::string captureClient = AudioBackendJack::clientName("capture", serverName);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // name begins with this prefix.
    EXPECT_EQ(playbackClient.rfind("sorvel-playback-" + pid, 0), 0u) << playbackClient;
    EXPECT_EQ(captureClient.rfind("sorvel-capture-" + pid, 0), 0u) << captureClient;
    // JACK looks ports up by their full name, client:port, so this checks the client name and the
    // port name together. Null means there is no such port.
    EXPECT_NE(jack_port_by_name(control.client, (playbackClient + ":playback_1").c_str()), nullptr);
    EXPECT_NE(jack_port_by_name(control.client, (captureClient + ":capture_2").c_str()), nullptr);

    uint64_t changes = 0;
    // The period first grows from 256 to 1024, then shrinks to 128. Neither is a multiple of the
    // 120 frames asked: 1024 leaves 64 over after eight blocks, and 128 leaves 8 after one.
    for (const uint32_t size : {1024u, 128u}) {
        ASSERT_EQ(jack_set_buffer_size(control.client, size), 0) << size;
        ++changes;
        // Both units have to report the new size before anything else is checked, since
        // jack_set_buffer_size returning does not show that they have been told.
        ASSERT_TRUE(waitFor([&] { return playback.lastPeriodChange() == size && capture.lastPeriodChange() == size; }))
            << size;
        uint32_t period = 0;
        EXPECT_EQ(playback.ioUnit().getDevicePeriodFrames(period), AudioStatus::NoError);
        EXPECT_EQ(period, size);
        // The callback count runs on from the start of the unit, so the target is set relative to
        // its present value.
        EXPECT_TRUE(playback.waitForCallbacks(playback.callbacks() + 50)) << size;
        EXPECT_TRUE(capture.waitForCallbacks(capture.callbacks() + 50)) << size;
        // Checked after 50 more callbacks, so that a repeated notice would have had time to
        // arrive. The totals must be 1 after the first change and 2 after the second.
        EXPECT_EQ(playback.periodChanges(), changes);
        EXPECT_EQ(capture.periodChanges(), changes);
    }
    EXPECT_EQ(capture.stop(), AudioStatus::NoError);
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);
    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    EXPECT_EQ(capture.renderFailures(), 0u);
}

// The real-time priority of every thread of `queue`'s two workers and of
// `serial`'s thread.
std::vector<int> workerPriorities(SerialQueue& serial, ConcurrentQueue& pool)
{
    std::vector<int> priorities;
    // sync returns only after the task has run, and the pool tasks are not posted yet, so this
    // push needs no lock.
    serial.sync([&] { priorities.push_back(currentThreadRealtimePriority()); });
    std::mutex mutex;
    // Without this meeting point one worker could run both tasks and the other would never be
    // measured. The pool needs at least two workers, or the wait would not end.
    std::latch both(2);
    std::latch done(2);
    for (int i = 0; i < 2; ++i)
        pool.async([&] {
            // Each task holds its worker until the other started: one per worker.
            both.arrive_and_wait();
            std::lock_guard lock(mutex);
            priorities.push_back(currentThreadRealtimePriority());
            done.count_down();
        });
    done.wait();
    return priorities;
}

// The server runs its clients' callbacks at its own client priority (5
// with jackd's defaults), far below kAudioThreadPriority; workers made
// before the device started go below it once it runs.
TEST_F(JackServerTest, AudioWorkersRunBelowTheCallbacks)
{
    // Both queues exist before the unit starts, so their threads cannot have been given a priority
    // based on this device when they were created.
    auto send = SerialQueue::createWithThread("test.sendaudioqueue", QueuePriority::AudioWorker);
    auto encoders = ConcurrentQueue::create("test.encodeQueue", 2, QueuePriority::AudioWorker);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    ASSERT_EQ(playback.open(deviceId(), 120), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    ASSERT_TRUE(playback.waitForCallbacks(20));
    // Read after 20 callbacks, so the harness has seen the priority the server really gives them.
    const int device = playback.callbackPriority();
    const auto workers = workerPriorities(*send, *encoders);
    std::printf("JACK callback priority %d, workers %d %d %d\n", device, workers[0], workers[1], workers[2]);
    for (const int worker : workers) expectWorkerBelowCallback(worker, device);
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);
}

// Needs no running server, so it uses no fixture and also runs where the tests above are skipped.
TEST(AudioBackendJack, NoServerListsNoDevice)
{
    // The process id keeps the name from matching a server that happens to run on the machine.
    AudioBackendJack backend({"sorvel-no-such-server-" + std::to_string(getpid())});
    EXPECT_TRUE(backend.devices().empty());
    EXPECT_EQ(backend.deviceForUID("jack:sorvel-no-such-server"), nullptr);
}

} // namespace
