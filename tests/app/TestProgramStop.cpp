// Both programs end within a second of a stop signal, whenever it comes during
// start-up: from the first instant to two seconds in, and while a large
// settings file is still being read. Each run has a temporary HOME and XDG
// folders of its own, and its own UDP port.

// sorvel-test-labels: slow

#include "support/ChildProcess.h"
#include "support/EngineFixture.h"
#include "support/TempDir.h"

#include "engine/Preferences.h"

#include "platform/KeyedArchive.h"
#include "platform/StopSignals.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    const char* name;
    const char* path;
};

std::vector<Program> programs()
{
    std::vector<Program> all { { "sorvel-headless", SORVEL_HEADLESS_PATH } };
#ifdef SORVEL_WINDOW_PATH
    all.push_back({ "sorvel", SORVEL_WINDOW_PATH });
#endif
    return all;
}

// The settings record alone: a free UDP port, so that runs never share one.
platform::Bytes preferencesArchive()
{
    Preferences settings;
    settings.setOurName("Stop test");
    settings.setUdpPort(EngineFixture::freeUdpPort());
    return platform::archiveRecord(settings);
}

// A binary property list of one dictionary: "Preferences" holding
// `preferences`, then `integerCount` integer entries. Reading it takes the
// defaults store seconds; it is written here directly because setting that
// many entries one by one would write the file as many times.
void writeSlowDefaults(const std::filesystem::path& path, const platform::Bytes& preferences, uint32_t integerCount)
{
    const uint64_t entries = uint64_t { integerCount } + 1;
    const uint64_t objects = 1 + 2 * entries;   // the dictionary, its keys, its values
    std::vector<uint8_t> out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    std::vector<uint32_t> offsets;
    const auto big = [&out](uint64_t value, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(value >> shift));
    };
    const auto begin = [&] { offsets.push_back(static_cast<uint32_t>(out.size())); };

    begin();   // object 0: keys are objects 1..entries, values the next ones
    out.push_back(0xDF);
    out.push_back(0x12);
    big(entries, 4);
    for (uint64_t i = 0; i < entries; ++i)
        big(1 + i, 4);
    for (uint64_t i = 0; i < entries; ++i)
        big(1 + entries + i, 4);

    begin();
    out.push_back(0x5B);   // an 11-character ASCII string
    for (const char c : std::string("Preferences"))
        out.push_back(static_cast<uint8_t>(c));
    char key[16];
    for (uint32_t i = 0; i < integerCount; ++i) {
        begin();
        std::snprintf(key, sizeof key, "K%07u", i);
        out.push_back(0x58);   // an 8-character ASCII string
        out.insert(out.end(), key, key + 8);
    }

    begin();
    out.push_back(0x4F);   // data with a separate length
    out.push_back(0x12);
    big(preferences.size(), 4);
    out.insert(out.end(), preferences.begin(), preferences.end());
    for (uint32_t i = 0; i < integerCount; ++i) {
        begin();
        out.push_back(0x12);   // a 4-byte integer
        big(i, 4);
    }

    const uint64_t tableOffset = out.size();
    for (const uint32_t offset : offsets)
        big(offset, 4);
    out.insert(out.end(), 6, 0);
    out.push_back(4);   // offset size
    out.push_back(4);   // reference size
    big(objects, 8);
    big(0, 8);          // the top object
    big(tableOffset, 8);

    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

struct StopRun {
    std::string what;
    std::chrono::milliseconds signalAfter;
    std::unique_ptr<TempDir> home;
    std::unique_ptr<ChildProcess> process;
    Clock::time_point started;
    std::optional<Clock::time_point> signalled;
};

// Starts one process per run at once, sends each its SIGTERM at its time, and
// checks that each ends within `allowedSeconds` of it: with its own orderly
// end (status 0) or the grace period's (128 + SIGTERM), never by a crash and
// never left running.
void expectEachEndsSoonAfterItsStop(std::vector<StopRun>& runs, double allowedSeconds)
{
    for (auto& run : runs)
        run.started = Clock::now();
    const auto allDone = [&runs, allowedSeconds] {
        for (auto& run : runs) {
            if (!run.process->poll()
                && (!run.signalled || Clock::now() - *run.signalled < std::chrono::duration<double>(allowedSeconds)))
                return false;
        }
        return true;
    };
    while (!allDone()) {
        for (auto& run : runs) {
            if (!run.signalled && Clock::now() - run.started >= run.signalAfter) {
                run.process->signal(SIGTERM);
                run.signalled = Clock::now();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run.what + ", SIGTERM after " + std::to_string(run.signalAfter.count()) + " ms");
        const auto status = run.process->status();
        ASSERT_TRUE(status) << "still running " << allowedSeconds << " s after the signal\n"
                            << run.process->output();
        ASSERT_TRUE(run.signalled) << "ended by itself before the signal: " << ChildProcess::describe(status) << "\n"
                                   << run.process->output();
        const double seconds = std::chrono::duration<double>(run.process->endTime() - *run.signalled).count();
        EXPECT_LE(seconds, allowedSeconds) << run.process->output();
        // A signal that comes before main() has installed the handler ends
        // the process the system's way, which is an end too.
        const bool endedBySignal = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
        const bool exited = WIFEXITED(*status) && (WEXITSTATUS(*status) == 0 || WEXITSTATUS(*status) == 128 + SIGTERM);
        EXPECT_TRUE(endedBySignal || exited) << ChildProcess::describe(status) << "\n" << run.process->output();
    }
}

// Well above the one second that the grace period keeps to, for a busy machine;
// a sanitized build starts and stops its processes several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kAllowedSeconds = 10.0;
#else
constexpr double kAllowedSeconds = 3.0;
#endif

} // namespace

TEST(ProgramStop, EndsSoonAfterAStopAtAnyPointOfStartUp)
{
    static_assert(platform::StopSignals::kGracePeriod < std::chrono::seconds(1));
    const int signalAfterMilliseconds[] = { 0, 5, 20, 50, 100, 200, 350, 500, 750, 1000, 1500, 2000 };
    for (const auto& program : programs()) {
        std::vector<StopRun> runs;
        for (const int after : signalAfterMilliseconds) {
            StopRun run { program.name, std::chrono::milliseconds(after), std::make_unique<TempDir>(), {}, {}, {} };
            const auto home = run.home->path();
            platform::UserDefaults(home / "config" / "sorvel" / "defaults.plist")
                .setData(preferencesArchive(), "Preferences");
            run.process = std::make_unique<ChildProcess>(program.path, std::vector<std::string> {},
                                                         isolatedEnvironment(home.string()),
                                                         run.home->file("output.txt"));
            runs.push_back(std::move(run));
        }
        expectEachEndsSoonAfterItsStop(runs, kAllowedSeconds);
    }
}

TEST(ProgramStop, EndsSoonAfterAStopDuringASlowSettingsLoad)
{
    // A million entries take the store seconds to read (more on a busy
    // machine); the stop comes early in the load, in its middle and late.
    TempDir shared;
    const auto slowFile = shared.path() / "defaults.plist";
    writeSlowDefaults(slowFile, preferencesArchive(), 1'000'000);
    const int signalAfterMilliseconds[] = { 300, 1000, 2000 };
    for (const auto& program : programs()) {
        std::vector<StopRun> runs;
        for (const int after : signalAfterMilliseconds) {
            StopRun run { std::string(program.name) + " loading a large settings file",
                          std::chrono::milliseconds(after), std::make_unique<TempDir>(), {}, {}, {} };
            const auto home = run.home->path();
            std::filesystem::create_directories(home / "config" / "sorvel");
            std::filesystem::create_hard_link(slowFile, home / "config" / "sorvel" / "defaults.plist");
            run.process = std::make_unique<ChildProcess>(program.path, std::vector<std::string> {},
                                                         isolatedEnvironment(home.string()),
                                                         run.home->file("output.txt"));
            runs.push_back(std::move(run));
        }
        expectEachEndsSoonAfterItsStop(runs, kAllowedSeconds);
    }
}
