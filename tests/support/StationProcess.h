#pragma once

// Runs one sorvel_station in a process of its own and talks to it: commands
// on its standard input, its output lines collected by a reader thread. The
// station's configuration is written into its defaults file before it starts
// (StationConfig) or sent later with storeList/storeRecord.
//
// Thread safety: one test thread drives a StationProcess; the reader thread
// only appends lines.

#include "platform/KeyedArchive.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test {

struct StationOptions {
    std::string defaultsPath;
    uint32_t captureChannels = 8;
    uint32_t playbackChannels = 8;
    uint32_t frames = 480;
    double skewPpm = 0;
    double supervisionSeconds = 2.0;
    std::string jackServer;                    // empty: the virtual device
    std::vector<std::string> extraArguments;   // "--tone", "0:480:0.5", ...
};

class StationProcess {
public:
    // Starts the station and waits for its "ready" line.
    explicit StationProcess(const StationOptions& options);
    // Sends "quit" and waits for the process; kills it (by its pid) when it
    // does not end within a few seconds.
    ~StationProcess();
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    void send(const std::string& command);
    // Waits for the first line, from `from` on, that `match` accepts; returns its index.
    std::optional<size_t> waitForLine(const std::function<bool(const std::string&)>& match, double timeoutSeconds,
                                      size_t from = 0);
    // Sends a command and waits for the reply line that starts with `replyPrefix`.
    std::optional<std::string> ask(const std::string& command, const std::string& replyPrefix,
                                   double timeoutSeconds = 10.0);
    // A copy of every line so far.
    std::vector<std::string> lines() const;
    size_t lineCount() const;
    size_t countLines(const std::function<bool(const std::string&)>& match, size_t from = 0) const;

    // The station device's clock time base ("timebase"); nullopt when the
    // station does not answer.
    std::optional<platform::VirtualClockTimeBase> clockTimeBase();

    // Writes a defaults entry in the running station.
    void store(const std::string& key, const platform::Bytes& archive);

    // Suspends or resumes the process (a peer that stops answering).
    void pause(bool paused);
    pid_t pid() const { return child; }
    bool running() const;

private:
    void readLoop(int fd);

    pid_t child = -1;
    int input = -1;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> output;
    bool ended = false;
};

// The path of the station tool, as built.
std::string stationToolPath();

} // namespace sorvel::test
