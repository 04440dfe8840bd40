#pragma once

// Runs one sorvel_station in a process of its own and talks to it through
// CommandProcess: commands on its standard input, its output lines collected
// by a reader thread. The station's configuration is written into its
// defaults file before it starts or sent later with store.
//
// Thread safety: one test thread drives a StationProcess; the reader thread
// only appends lines.

#include "support/CommandProcess.h"

#include "platform/KeyedArchive.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <optional>
#include <string>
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

class StationProcess : public CommandProcess {
public:
    // Starts the station and waits for its "ready" line.
    explicit StationProcess(const StationOptions& options);

    // The station device's clock time base ("timebase"); nullopt when the
    // station does not answer.
    std::optional<platform::VirtualClockTimeBase> clockTimeBase();

    // Writes a defaults entry in the running station.
    void store(const std::string& key, const platform::Bytes& archive);
};

// The path of the station tool, as built.
std::string stationToolPath();

} // namespace sorvel::test
