#pragma once

// A program run in a process of its own, for tests that signal it and watch it
// end: the environment is given whole (tests pass a temporary HOME and XDG
// folders so the program never touches real settings), standard output and
// error go to one file (or each to its own). A process still running when the object goes is
// killed by its pid and reaped.
//
// Thread safety: one test thread uses an object.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::test {

class ChildProcess {
public:
    // Starts `program` with `arguments` (argv[1] on) and exactly `environment`
    // ("NAME=value" entries); throws std::runtime_error when it cannot start.
    // Standard error goes to `errorPath` when one is given, otherwise to the
    // output file too.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputPath,
                 const std::string& errorPath = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return child; }
    // Sends `signalNumber` unless the process has been reaped.
    void signal(int signalNumber);
    // Reaps the process when it has ended (never waits); returns whether it has.
    bool poll();
    // Waits up to `timeoutSeconds` for the process to end; returns whether it did.
    bool waitForExit(double timeoutSeconds);
    // Its wait status once ended (see waitpid).
    std::optional<int> status() const { return waitStatus; }
    // When poll() or waitForExit() first saw it ended.
    std::chrono::steady_clock::time_point endTime() const { return ended; }
    // What it has written so far.
    std::string output() const;
    // Waits up to `timeoutSeconds` until its output contains `text`.
    bool waitForOutput(const std::string& text, double timeoutSeconds) const;

    // The wait status as text ("exit 0", "signal 9"), for failure messages.
    static std::string describe(std::optional<int> status);

private:
    pid_t child = -1;
    std::string outputFile;
    std::optional<int> waitStatus;
    std::chrono::steady_clock::time_point ended {};
};

// A test environment: PATH and the given HOME, with XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR (mode 0700) and TMPDIR made
// below it, offscreen Qt, and an audio server name of its own that is never started.
std::vector<std::string> isolatedEnvironment(const std::string& home);

} // namespace sorvel::test
