// sorvel-test-labels: jack
#include "platform/AudioBackendJack.h"
#include "platform/AudioHardware.h"
#include "support/AudioUnitHarness.h"
#include "support/JackTestServer.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace sorvel::platform;
using sorvel::test::AudioUnitHarness;
using sorvel::test::JackTestServer;
using sorvel::test::waitFor;

namespace {

constexpr uint32_t kServerPeriodFrames = 256;

// Starts a JACK server of its own and lists it through the JACK backend.
class JackServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string failure = server.start(kServerPeriodFrames); !failure.empty()) GTEST_SKIP() << failure;
        serverName = server.name();
        backend = std::make_shared<AudioBackendJack>();
        hardware = std::make_unique<AudioHardware>(std::vector<std::shared_ptr<AudioBackend>>{backend});
        if (!waitFor([&] { return deviceId() != kAudioObjectUnknown || server.exited(); }))
            GTEST_SKIP() << "jackd -n " << serverName << " did not come up within 10 s";
        if (server.exited()) GTEST_SKIP() << "jackd -n " << serverName << " exited at start";
    }

    void TearDown() override
    {
        hardware.reset();
        server.stop();
    }

    AudioObjectID deviceId()
    {
        AudioObjectID id = 0;
        hardware->getDeviceForUID(AudioBackendJack::uidForServer(serverName), id);
        return id;
    }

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
    EXPECT_EQ(capture, std::vector<uint32_t>{2});
    EXPECT_EQ(playback, std::vector<uint32_t>{2});

    std::vector<AudioValueRange> ranges;
    ASSERT_EQ(hardware->getAvailableNominalSampleRates(id, ranges), AudioStatus::NoError);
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
    EXPECT_EQ(hardware->getHogModeOwner(id, owner), AudioStatus::UnknownProperty);
}

class JackBlockTest : public JackServerTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(JackBlockTest, CallbacksRunInBlocksOfTheSizeAsked)
{
    const uint32_t frames = GetParam();
    const AudioObjectID id = deviceId();
    AudioUnitHarness capture(*hardware, AudioScope::Input);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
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
    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    EXPECT_EQ(capture.renderFailures(), 0u);
    EXPECT_NE(capture.callbackThread(), std::this_thread::get_id());
    // Stopped clients are called no more.
    const uint64_t afterStop = capture.callbacks();
    ASSERT_EQ(playback.ioUnit().uninitialize(), AudioStatus::NoError);
    EXPECT_EQ(capture.callbacks(), afterStop);
}

INSTANTIATE_TEST_SUITE_P(Sizes, JackBlockTest, ::testing::Values(kServerPeriodFrames, 480u, 120u));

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
    ASSERT_TRUE(playback.waitForCallbacks(5));
    LossCounter loss;
    ASSERT_EQ(hardware->addDeviceIsAliveListener(id, countLoss, &loss), AudioStatus::NoError);

    stopServer();
    ASSERT_TRUE(waitFor([&] { return loss.calls.load() == 1; }));
    EXPECT_EQ(deviceId(), kAudioObjectUnknown);
    double rate = 0;
    EXPECT_EQ(hardware->getNominalSampleRate(id, rate), AudioStatus::BadDevice);
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);
    hardware->removeDeviceIsAliveListener(id, countLoss, &loss);
    EXPECT_EQ(loss.calls.load(), 1);
}

TEST(AudioBackendJack, NoServerListsNoDevice)
{
    AudioBackendJack backend({"sorvel-no-such-server-" + std::to_string(getpid())});
    EXPECT_TRUE(backend.devices().empty());
    EXPECT_EQ(backend.deviceForUID("jack:sorvel-no-such-server"), nullptr);
}

} // namespace
