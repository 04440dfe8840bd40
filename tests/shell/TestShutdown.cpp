// Quitting while the engine's queue cannot answer: the shut-down wait has a
// deadline, so Quit ends the program even when a device call never returns.

#include "ShellTestSupport.h"

#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/VirtualAudioDevice.h"
#include "shell/AudioHandlerEngine.h"

#include <unistd.h>

#include <chrono>

namespace sorvel::test {
namespace {

using namespace std::chrono;

// A port of this process's own, away from a station's default one.
int32_t privatePort()
{
    return 30000 + static_cast<int32_t>(getpid() % 20000);
}

TEST(ShutdownTest, QuitEndsWithinTheDeadlineWhileTheEngineQueueIsStuck)
{
    // The engine left behind keeps a thread waiting in the device layer for
    // good; what it points at must outlive the test, so it is never freed.
    static auto* const backend = new std::shared_ptr<platform::AudioBackendVirtual>(
        std::make_shared<platform::AudioBackendVirtual>(true));
    static auto* const hardware = new platform::AudioHardware({*backend});
    static auto* const harness = new ShellHarness;

    platform::VirtualDeviceConfig config;
    config.uid = "virtual:stuck";
    config.clockMode = platform::VirtualClockMode::Manual;
    (*backend)->createDevice(config);
    // Starting audio never comes back.
    hardware->faults().add(
        platform::AudioFault{platform::AudioOperation::Start, -1, config.uid, std::nullopt, 0, -1, /*hang=*/true});

    Preferences stored;
    stored.setAudioInputDevice(config.uid);
    stored.setAudioOutputDevice(config.uid);
    stored.setUdpPort(privatePort());
    harness->defaults.setData(platform::archiveRecord(stored), "Preferences");
    harness->makeEngine = [](AudioDelegateProtocol& delegate) {
        AudioHandlerEnvironment environment;
        environment.defaults = &harness->defaults;
        environment.audioHardware = hardware;
        return std::make_unique<AudioHandlerEngine>(delegate, std::move(environment));
    };
    AppDelegate& app = harness->launch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hardware->faults().failedCounts() == std::vector<int>{1}; }, 10000))
        << "the engine never reached the device start";

    harness->alerts.modalAnswers = {1};   // "OK"
    const auto started = steady_clock::now();
    app.killOurself();
    const double waitedSeconds = duration<double>(steady_clock::now() - started).count();
    EXPECT_EQ(harness->terminations, 1);
    EXPECT_LT(waitedSeconds, AppDelegate::kShutdownDeadlineSeconds + 2.0);
    EXPECT_GE(waitedSeconds, AppDelegate::kShutdownDeadlineSeconds - 0.5) << "it did wait for audio to stop";
    EXPECT_TRUE(app.audioAbandoned());
    EXPECT_EQ(app.audioHandler(), nullptr) << "no later call may reach the stuck engine";

    // Tearing the window down does not wait for the engine either.
    const auto destroyed = steady_clock::now();
    harness->delegate.reset();
    EXPECT_LT(duration<double>(steady_clock::now() - destroyed).count(), 2.0);
}

TEST(ShutdownTest, AnEngineThatStopsInTimeIsShutDownAndKept)
{
    ShellHarness harness;
    AppDelegate& app = harness.launch();
    harness.alerts.modalAnswers = {1};
    app.killOurself();
    EXPECT_EQ(harness.engine->names(), std::vector<std::string>{"shutdownAudioHandler"});
    EXPECT_EQ(harness.terminations, 1);
    EXPECT_FALSE(app.audioAbandoned());
    EXPECT_NE(app.audioHandler(), nullptr);
}

} // namespace
} // namespace sorvel::test
