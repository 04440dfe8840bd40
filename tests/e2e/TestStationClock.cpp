// sorvel-test-labels: e2e
// A station's device clock lies on the CLOCK_MONOTONIC that every process on
// the machine shares, which is what lets a measurement compare the frames of
// two stations: the frame at which a new capture signal starts, read inside
// the station, maps through the time base it reports to a moment on the
// harness's own clock just before the station answered.

#include "support/EngineFixture.h"
#include "support/StationProcess.h"
#include "support/TempDir.h"

#include "engine/Preferences.h"

#include "platform/Clock.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// Longer behind than this, the device clock starts a new time base.
constexpr double kClockRestartSeconds = 0.25;

TEST(StationClock, TimeBaseMapsFramesOntoTheHarnessClock)
{
    TempDir directory;
    StationOptions options;
    options.defaultsPath = directory.file("station.plist");
    options.captureChannels = 1;
    options.playbackChannels = 1;
    {
        platform::UserDefaults defaults(options.defaultsPath);
        Preferences settings;
        settings.setOurName("Station C");
        settings.setUdpPort(EngineFixture::freeUdpPort());
        settings.setAudioInputDevice("virtual:station");
        settings.setAudioOutputDevice("virtual:station");
        defaults.setData(platform::archiveRecord(settings), "Preferences");
    }
    StationProcess station(options);

    std::optional<platform::VirtualClockTimeBase> base;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        base = station.clockTimeBase();
        if (base && base->generation > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(base && base->generation > 0) << "the station's device clock never ran";
    EXPECT_EQ(base->blockFrames, options.frames);
    EXPECT_DOUBLE_EQ(base->framesPerSecond, 48000.0);

    for (int round = 0; round < 3; ++round) {
        const double before = platform::monotonicSeconds();
        const auto set = station.ask("tone 0 0 0", "signal set ");
        const double after = platform::monotonicSeconds();
        const auto current = station.clockTimeBase();
        ASSERT_TRUE(set && current) << "round " << round;
        if (current->generation != base->generation) {
            // The clock restarted in between; the next round maps again.
            base = current;
            continue;
        }
        const uint64_t frame = std::stoull(set->substr(std::string("signal set ").size()));
        const double frameSeconds = base->captureSeconds(frame);
        // The frame closes the last cycle that ran before the station read it.
        EXPECT_LE(frameSeconds, after + 1e-6) << "round " << round;
        EXPECT_GE(frameSeconds, before - base->blockFrames / base->framesPerSecond - kClockRestartSeconds)
            << "round " << round;
    }
}

} // namespace
