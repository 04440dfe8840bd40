// The stop signals, seen from outside: a probe process (StopSignalsProbe.cpp)
// runs a main loop as the programs do and is signalled as a user or a service
// manager would.

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel::test;

namespace {

struct StopCase {
    const char* what;
    const char* shape;
    int graceMilliseconds;
    int signalNumber;
    std::vector<int> signalAtMilliseconds;   // after "ready"
    int expectedExitStatus;
    bool expectStopped;                      // the loop returned and main ended normally
    double atLeastSeconds;                   // after the first signal
};

} // namespace

TEST(StopSignals, EachShapeOfMainLoopEndsAsAskedWithinItsDeadline)
{
    // Grace periods far beyond the test's deadline show that the end did not
    // come from the grace period.
    const StopCase cases[] = {
        { "a running loop quits on the first signal", "run", 60000, SIGTERM, { 0 }, 0, true, 0.0 },
        { "SIGINT as SIGTERM", "run", 60000, SIGINT, { 0 }, 0, true, 0.0 },
        { "one stop delivered twice at once stays one stop", "run", 60000, SIGTERM, { 0, 0 }, 0, true, 0.0 },
        { "a stop before the action is set is kept", "late-action", 60000, SIGTERM, { 0 }, 0, true, 0.0 },
        { "a blocked loop is ended by the grace period", "blocked", 300, SIGTERM, { 0 }, 128 + SIGTERM, false,
          0.25 },
        { "a blocked loop is ended at once by a second signal", "blocked", 60000, SIGTERM, { 0, 400 },
          128 + SIGTERM, false, 0.35 },
        { "a second SIGINT as a second SIGTERM", "blocked", 60000, SIGINT, { 0, 400 }, 128 + SIGINT, false, 0.35 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        TempDir home;
        ChildProcess probe(SORVEL_STOP_SIGNALS_PROBE_PATH, { row.shape, std::to_string(row.graceMilliseconds) },
                           isolatedEnvironment(home.path().string()), home.file("output.txt"));
        ASSERT_TRUE(probe.waitForOutput("ready", 10.0)) << probe.output();

        const auto ready = std::chrono::steady_clock::now();
        for (const int at : row.signalAtMilliseconds) {
            std::this_thread::sleep_until(ready + std::chrono::milliseconds(at));
            probe.signal(row.signalNumber);
        }
        // Generous: each case ends well within a second of its last signal
        // (or of its grace period).
        ASSERT_TRUE(probe.waitForExit(5.0)) << probe.output();
        const double seconds = std::chrono::duration<double>(probe.endTime() - ready).count();

        ASSERT_TRUE(probe.status() && WIFEXITED(*probe.status())) << ChildProcess::describe(probe.status());
        EXPECT_EQ(WEXITSTATUS(*probe.status()), row.expectedExitStatus) << probe.output();
        EXPECT_EQ(probe.output().find("stopped") != std::string::npos, row.expectStopped) << probe.output();
        EXPECT_GE(seconds, row.atLeastSeconds);
    }
}
