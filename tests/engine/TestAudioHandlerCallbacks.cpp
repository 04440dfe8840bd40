// sorvel-test-labels: tsan
// AudioHandler's real-time callbacks on a manually clocked virtual device:
// the cycles run on the test's thread, so what the callbacks do (and what
// they allocate) is seen block by block.

#include "support/AllocationTrap.h"
#include "support/EngineFixture.h"

#include "engine/IncomingSource.h"
#include "send/OutgoingCompressor.h"
#include "engine/Preferences.h"

#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// One engine on a manually clocked device used for both sides, sending
// channels 1 and 2 to a remote and playing a source from it.
struct ManualStation {
    EngineFixture fixture;
    std::shared_ptr<platform::VirtualAudioDevice> device;
    AudioHandler* engine = nullptr;

    ManualStation()
    {
        platform::VirtualDeviceConfig config;
        config.uid = "virtual:manual";
        config.clockMode = platform::VirtualClockMode::Manual;
        device = fixture.virtualDevices->createDevice(config);
        device->setCaptureSource(0, platform::VirtualCaptureSource::sine(1000, 0.5f));
        device->setCaptureSource(1, platform::VirtualCaptureSource::sine(440, 0.25f));

        fixture.storePreferences([](Preferences& r) {
            r.setOurName("A");
            r.setAudioInputDevice("virtual:manual");
            r.setAudioOutputDevice("virtual:manual");
        });
        fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", EngineFixture::freeUdpPort()) });
        fixture.storeDestinations({ EngineFixture::destination("B", 0x3, 20, "Raw 24") });
        auto source = fixture.source("B", 20, {});
        source->setMatrixValueAtRow_col_value(0, 0, 32);
        source->setMatrixValueAtRow_col_value(1, 1, 32);
        fixture.storeSources({ source });
        engine = &fixture.makeEngine();
        fixture.drainReports();
    }

    // Frames waiting in the capture compressors, summed.
    int32_t bufferedFrames()
    {
        int32_t total = 0;
        for (const auto& compressor : engine->outgoingCompressorsSnapshot())
            total += compressor->getAmountInCurrentBuffer();
        return total;
    }
};

TEST(AudioHandlerCallbacks, CaptureAndPlaybackCyclesAllocateNothing)
{
    ManualStation station;
    ASSERT_TRUE(station.engine->inputAudioInitialized());
    ASSERT_TRUE(station.engine->outputAudioInitialized());
    ASSERT_FALSE(station.engine->outgoingCompressorsSnapshot().empty());
    station.device->startPlaybackRecording(480 * 40);

    // The send job runs on the engine's own thread; only this thread's
    // allocations, the callbacks', are counted.
    {
        AllocationTrap trap;
        station.device->runCycles(40);
        EXPECT_EQ(trap.allocations(), 0u);
    }
    EXPECT_EQ(station.device->recordedFrames(), 480u * 40);
    // The compressors were fed and full packets were handed to the send job.
    ASSERT_TRUE(station.fixture.waitFor([&] { return station.engine->sendJobCount() > 0; }));
    EXPECT_EQ(station.engine->droppedSendJobs(), 0u);
}

TEST(AudioHandlerCallbacks, FailedCaptureBlockLeavesPeaksAndCompressorsAlone)
{
    ManualStation station;
    ASSERT_TRUE(station.engine->inputAudioInitialized());
    ASSERT_FALSE(station.engine->outgoingCompressorsSnapshot().empty());
    // A good block first, so the capture buffers hold signal the failed
    // block must not be taken for.
    station.device->runCycles(1);
    float peaks[AudioHandler::kChannelCount];
    station.engine->getMaxSignalsForCapture(peaks);
    const int32_t buffered = station.bufferedFrames();
    ASSERT_GT(buffered, 0);

    station.device->failCaptureBlocks(-1, 1);
    station.device->runCycles(1);
    station.engine->getMaxSignalsForCapture(peaks);
    for (float value : peaks)
        EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(station.bufferedFrames(), buffered);

    // The next block is taken again.
    station.device->runCycles(1);
    station.engine->getMaxSignalsForCapture(peaks);
    EXPECT_NEAR(peaks[0], 0.5f, 1e-3);
    EXPECT_NEAR(peaks[1], 0.25f, 1e-3);
}

} // namespace
