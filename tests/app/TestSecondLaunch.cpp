// A second launch of the window program, while a station runs for the same
// user, shows the running station's window, says so in one line on its
// standard output and exits with status 0. Both run offscreen with a
// temporary HOME and XDG folders of their own.

// sorvel-test-labels: slow

#include "support/ChildProcess.h"
#include "support/EngineFixture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include "engine/Preferences.h"

#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace sorvel;
using namespace sorvel::test;

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

size_t windowShows(const ChildProcess& station)
{
    const std::string text = station.output();
    const std::string line = "Successive Appearance Display";
    size_t shown = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++shown;
    return shown;
}

// Sanitized builds start their processes several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kStartSeconds = 90.0;
#else
constexpr double kStartSeconds = 30.0;
#endif

} // namespace

TEST(SecondLaunch, ShowsTheRunningWindowSaysSoAndExits)
{
#ifndef SORVEL_WINDOW_PATH
    GTEST_SKIP() << "built without the window program";
#else
    TempDir home;
    Preferences settings;
    settings.setOurName("Second launch test");
    settings.setUdpPort(EngineFixture::freeUdpPort());
    platform::UserDefaults(home.path() / "config" / "sorvel" / "defaults.plist")
        .setData(platform::archiveRecord(settings), "Preferences");
    const auto environment = isolatedEnvironment(home.path().string());

    ChildProcess running(SORVEL_WINDOW_PATH, {}, environment, home.file("running.txt"));
    ASSERT_TRUE(running.waitForOutput("First Appearance Display", kStartSeconds)) << running.output();
    const size_t shownBefore = windowShows(running);

    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE("second launch number " + std::to_string(launch));
        const std::string output = home.file("second-" + std::to_string(launch) + ".txt");
        const std::string errors = home.file("second-errors-" + std::to_string(launch) + ".txt");
        ChildProcess second(SORVEL_WINDOW_PATH, {}, environment, output, errors);
        ASSERT_TRUE(second.waitForExit(kStartSeconds)) << fileText(errors);
        const auto status = second.status();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << ChildProcess::describe(status) << "\n" << fileText(errors);
        EXPECT_EQ(fileText(output), "Sorvel is already running; its window has been shown.\n");
    }
    // Each request reached the running station, which showed its window again.
    EXPECT_TRUE(waitFor([&] { return windowShows(running) >= shownBefore + 2; }, kStartSeconds)) << running.output();
    EXPECT_FALSE(running.poll()) << "the running station goes on";

    running.signal(SIGTERM);
    EXPECT_TRUE(running.waitForExit(kStartSeconds)) << running.output();
#endif
}
