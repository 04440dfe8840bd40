#include "support/StationProcess.h"

#include <sstream>

namespace sorvel::test {

std::string stationToolPath()
{
    return SORVEL_STATION_PATH;
}

namespace {

std::vector<std::string> stationArguments(const StationOptions& options)
{
    std::vector<std::string> arguments { stationToolPath(),
                                         "--defaults", options.defaultsPath,
                                         "--capture", std::to_string(options.captureChannels),
                                         "--playback", std::to_string(options.playbackChannels),
                                         "--frames", std::to_string(options.frames),
                                         "--skew", std::to_string(options.skewPpm),
                                         "--supervision", std::to_string(options.supervisionSeconds) };
    if (!options.jackServer.empty()) {
        arguments.push_back("--jack");
        arguments.push_back(options.jackServer);
    }
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
    return arguments;
}

} // namespace

StationProcess::StationProcess(const StationOptions& options) : CommandProcess(stationArguments(options), "ready")
{
}

std::optional<platform::VirtualClockTimeBase> StationProcess::clockTimeBase()
{
    const auto line = ask("timebase", "timebase ");
    if (!line)
        return std::nullopt;
    std::istringstream fields(line->substr(std::string("timebase ").size()));
    platform::VirtualClockTimeBase base;
    fields >> base.generation >> base.framePosition >> base.monotonicSeconds >> base.framesPerSecond
        >> base.blockFrames;
    if (!fields)
        return std::nullopt;
    return base;
}

void StationProcess::store(const std::string& key, const platform::Bytes& archive)
{
    ask("store " + key + " " + platform::base64Encode(archive), "stored " + key);
}

} // namespace sorvel::test
