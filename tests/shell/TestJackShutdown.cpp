// sorvel-test-labels: jack
// The sequence that used to leave the window hanging or crash the process: a
// station with JACK for both capture and playback, its JACK server stopped,
// then Quit. Each round runs it on a private `jackd -d dummy` server, in a
// temporary home, and Quit must end every time, with audio stopped rather
// than left behind.

#include "ShellTestSupport.h"

#include "platform/AudioBackendJack.h"
#include "platform/AudioHardware.h"
#include "shell/AudioHandlerEngine.h"
#include "support/JackTestServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel::test {
namespace {

using namespace std::chrono;

constexpr int kRounds = 20;
constexpr uint32_t kServerPeriodFrames = 256;
// Generous for a busy machine: jackd alone can take seconds to come up there.
constexpr double kServerStartSeconds = 30;
constexpr int kAudioStartMilliseconds = 30000;
// Far above a round's own waits (server up, audio running, quit): reached
// only when a round hangs inside libjack or the engine.
constexpr auto kRoundDeadline = seconds(150);
// Rounds run again in a row because jackd ended on its own.
constexpr int kServerCrashesAllowed = 3;
// How long an engine whose stop outlived the quit may still take.
constexpr auto kAbandonedStopDeadline = seconds(20);

// Ends the whole test when a round does not finish in time: a hang inside
// libjack cannot be undone by the test, but it must not hold CTest for its
// full timeout either. It says which round hung and stops that round's
// server (by its pid) so that no server outlives the test.
class RoundWatchdog {
public:
    RoundWatchdog(int round, pid_t serverPid)
        : thread([this, round, serverPid] {
              std::unique_lock lock(mutex);
              if (finishedCondition.wait_for(lock, kRoundDeadline, [&] { return finished; })) return;
              std::fprintf(stderr, "round %d did not end within %lld s; the test stops here\n", round,
                           static_cast<long long>(kRoundDeadline.count()));
              if (serverPid > 0) {
                  kill(serverPid, SIGKILL);
                  waitpid(serverPid, nullptr, 0);
              }
              std::fflush(nullptr);
              _exit(1);
          })
    {
    }

    ~RoundWatchdog()
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        finishedCondition.notify_one();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable finishedCondition;
    bool finished = false;
    std::thread thread;
};

// Keeps what an engine that outlived its quit still uses alive to the end of
// the process (reachable, so not reported as a leak).
void keepForGood(std::shared_ptr<void> object)
{
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    kept->push_back(std::move(object));
}

TEST(JackShutdownTest, StoppingTheServerThenQuittingEndsEveryTime)
{
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
    const QString working = QStringLiteral("Audio device(s) initialized and working properly");

    // One server, started again under the same name in every round, as a
    // user restarts theirs.
    JackTestServer server;
    int serverCrashesInARow = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (const std::string failure = server.start(kServerPeriodFrames); !failure.empty())
            GTEST_SKIP() << failure;
        RoundWatchdog watchdog(round, server.pid());
        const std::string uid = platform::AudioBackendJack::uidForServer(server.name());
        auto backend = std::make_shared<platform::AudioBackendJack>(std::vector<std::string>{server.name()});
        // Waited for through the backend: its probe clients from the round
        // before may still be closing, and libjack clients of one process
        // must not be opened or closed at the same time.
        const auto startDeadline = steady_clock::now() + duration<double>(kServerStartSeconds);
        bool up = false;
        while (!(up = backend->deviceForUID(uid) != nullptr) && !server.exited() && steady_clock::now() < startDeadline)
            std::this_thread::sleep_for(milliseconds(20));   // each try is a client of its own
        if (!up && server.exited() && round > 0) {
            // jackd itself sometimes crashes on a loaded machine; that is
            // not the sequence under test, which is run again.
            ASSERT_LE(++serverCrashesInARow, kServerCrashesAllowed) << "jackd -n " << server.name() << " keeps ending";
            --round;
            continue;
        }
        if (!up) {
            // Only the first server tells whether this machine can run one.
            if (round == 0) GTEST_SKIP() << "jackd -n " << server.name() << " did not come up";
            FAIL() << "jackd -n " << server.name() << " did not come up after the rounds before";
        }
        auto hardware = std::make_shared<platform::AudioHardware>(
            std::vector<std::shared_ptr<platform::AudioBackend>>{backend});

        auto harness = std::make_unique<ShellHarness>();
        Preferences stored;
        stored.setAudioInputDevice(uid);
        stored.setAudioOutputDevice(uid);
        stored.setUdpPort(30000 + static_cast<int32_t>(getpid() % 20000));
        harness->defaults.setData(platform::archiveRecord(stored), "Preferences");
        EngineControl* engine = nullptr;
        harness->makeEngine = [&](AudioDelegateProtocol& delegate) {
            AudioHandlerEnvironment environment;
            environment.defaults = &harness->defaults;
            environment.audioHardware = hardware.get();
            auto made = std::make_unique<AudioHandlerEngine>(delegate, std::move(environment));
            engine = made.get();
            return made;
        };
        AppDelegate& app = harness->launch();
        const bool audioRan = QTest::qWaitFor(
            [&] {
                if (server.exited()) return true;
                for (const QString& line : app.logMessages())
                    if (line.contains(working))
                        return true;
                return false;
            },
            kAudioStartMilliseconds);
        if (server.exited()) {
            ASSERT_LE(++serverCrashesInARow, kServerCrashesAllowed) << "jackd -n " << server.name() << " keeps ending";
            harness->alerts.modalAnswers = {1};
            app.killOurself();
            if (app.audioAbandoned()) {
                keepForGood(std::shared_ptr<EngineControl>(engine));
                keepForGood(hardware);
            }
            harness.reset();
            --round;
            continue;
        }
        ASSERT_TRUE(audioRan) << "audio never ran on " << uid;
        serverCrashesInARow = 0;

        server.stop();
        // Quit at different moments of the engine's reaction to the loss.
        QTest::qWait(round % 5 * 40);
        harness->alerts.modalAnswers = {1};   // "OK"
        const auto started = steady_clock::now();
        app.killOurself();
        EXPECT_EQ(harness->terminations, 1);
        EXPECT_LT(duration<double>(steady_clock::now() - started).count(),
                  AppDelegate::kShutdownDeadlineSeconds + 2.0);
        if (app.audioAbandoned()) {
            // The quit ended without waiting for the engine's stop, which a
            // busy machine can make slower than the deadline. It must still
            // end: a second stop waits behind the first on the engine's queue.
            auto stopped = std::make_shared<std::promise<void>>();
            std::future<void> done = stopped->get_future();
            std::thread([engine, stopped] {
                engine->shutdownAudioHandler();
                stopped->set_value();
            }).detach();
            const bool ended = done.wait_for(kAbandonedStopDeadline) == std::future_status::ready;
            // The abandoned engine still runs on the devices: all of it stays.
            keepForGood(std::shared_ptr<EngineControl>(engine));
            keepForGood(hardware);
            ASSERT_TRUE(ended) << "audio did not stop: the engine's queue was stuck";
            std::fprintf(stderr, "round %d: audio stopped after the quit's deadline\n", round);
        }
        harness.reset();
    }
}

} // namespace
} // namespace sorvel::test
