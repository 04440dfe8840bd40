// sorvel_station: one station for the end-to-end tests and measuring runs.
//
// A real AudioHandler in its own process, configured only through its own
// defaults file, on one virtual audio device whose capture signals the
// command line sets and whose playback the harness records; or, with --jack,
// on a running JACK server, whose engine clients get the same signals from a
// client of the tool's own and whose playback that client records
// (JackSignalClient). The device faults (skew, stall, vanish, restore) are
// the virtual device's only; on JACK they answer "unsupported". Every engine
// report is printed on standard output as one line starting with "report",
// system log lines as lines starting with "syslog". Commands arrive on
// standard input, one per line, and run on the main thread as the shell's
// calls do:
//
//   store KEY BASE64        write an entry of the defaults store
//   call OPERATION [ARG]    one of the engine's operations (see runCall)
//   record FRAMES PATH      record the next FRAMES playback frames into PATH
//                           (float32, channel after channel); prints
//                           "recorded PATH FRAMES START" when written (START:
//                           the device frame of the first one recorded)
//   channels                one "channel" line per live incoming channel
//   totals                  one "totals" line: the live incoming channels,
//                           their counters summed, how many of them
//                           pre-buffer now, and since the start the rings
//                           emptied by a read ("emptied"), the pre-buffering
//                           restarts after one ran dry ("emptybuffer") and the
//                           log lines the log dropped, which these two
//                           counts may then miss ("droppedlog")
//   frame                   "frame FRAME": the device's frame position now
//   stats                   one "stats" line with the engine's counters
//   links                   one "link NAME rejected N authfailures M
//                           derivations K sendport P" line per remote: probe
//                           answers dropped, sealed payloads that failed to
//                           open, session key derivations, the port of the
//                           send address (0: none)
//   usage                   one "usage" line: CPU seconds and peak memory
//   tone C FREQ AMP         capture channel C plays a sine from now on
//   clicks C INTERVAL AMP   capture channel C plays clicks from now on
//   loop C PERIOD AMP       a sine of PERIOD frames from a stored period
//                           (each prints "signal set FRAME", the device frame
//                           the signal starts at)
//   timebase                "timebase GENERATION FRAME SECONDS RATE BLOCK":
//                           the device clock's frame FRAME lies at SECONDS on
//                           CLOCK_MONOTONIC, later frames follow at RATE, in
//                           cycles of BLOCK frames (VirtualClockTimeBase)
//   jackcycles              "jackcycles irregular N xruns M": on JACK, the
//                           cycles the server skipped or ran twice so far,
//                           and the xruns it reported
//   skew PPM | stall 0|1 | vanish | restore   device faults
//   quit
//
// Options: --defaults PATH (required), --device UID, --capture N,
// --playback N, --frames N (the device's initial block), --skew PPM,
// --supervision SECONDS, --tone C:FREQ:AMP, --clicks C:INTERVAL:AMP,
// --loop C:PERIOD:AMP, --jack SERVER (the JACK server, made this process's
// default server; the defaults then name the device "jack:SERVER", and the
// virtual device's options do not apply).

#include "engine/AudioDelegateProtocol.h"
#include "engine/AudioHandler.h"
#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"
#include "engine/Remote.h"

#include "JackSignalClient.h"

#include "platform/AudioBackendJack.h"
#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel;

namespace {

std::mutex outputMutex;

// Log lines of two receive ring events, a read that emptied a ring and a
// pre-buffering restart after one ran dry, counted as they are written (the
// "totals" command reports them).
std::atomic<uint64_t> emptiedLines { 0 };
std::atomic<uint64_t> emptyBufferLines { 0 };

void emit(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

class PrintingDelegate final : public AudioDelegateProtocol {
public:
    void genericErrorMessage_withContent(const std::string& title, const std::string& content) override
    {
        emit("report error " + oneLine(title) + "|" + oneLine(content));
    }
    void audioMessage_withContent(const std::string& title, const std::string& content) override
    {
        emit("report message " + oneLine(title) + "|" + oneLine(content));
    }
    void audioWorkingFine() override { emit("report working"); }
    void audioLog(const std::string& line) override { emit("report log " + oneLine(line)); }
    void audioChannelActivity_withChannelMask_withMismatch(const std::string& guid, uint64_t mask,
                                                           bool mismatch) override
    {
        char text[160];
        std::snprintf(text, sizeof text, "report activity %s %" PRIu64 " %d", guid.c_str(), mask, mismatch ? 1 : 0);
        emit(text);
    }
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string& stream, bool enabled, int32_t status,
                                                         double latency) override
    {
        char text[256];
        std::snprintf(text, sizeof text, "report status %s %d %d %.3f", stream.c_str(), enabled ? 1 : 0, status,
                      latency);
        emit(text);
    }
    void remoteLabels_withData(const std::string& stream, const std::vector<uint8_t>& json) override
    {
        emit("report labels " + stream + " " + oneLine(std::string(json.begin(), json.end())));
    }
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& stream, bool enabled, int32_t transmit, int32_t receive, int32_t packets, int32_t lost,
        double jitter) override
    {
        char text[256];
        std::snprintf(text, sizeof text, "report stats %s %d %d %d %d %d %.6f", stream.c_str(), enabled ? 1 : 0,
                      transmit, receive, packets, lost, jitter);
        emit(text);
    }
};

struct Options {
    std::string defaultsPath;
    std::string deviceUid = "virtual:station";
    uint32_t captureChannels = 8;
    uint32_t playbackChannels = 8;
    uint32_t frames = 480;
    double skewPpm = 0;
    double supervisionSeconds = 2.0;
    std::string jackServer;
    std::vector<std::string> signals;   // "tone:C:FREQ:AMP" or "clicks:C:INTERVAL:AMP"
};

platform::VirtualCaptureSource makeSignal(const std::string& kind, double value, float amplitude)
{
    if (kind == "clicks")
        return platform::VirtualCaptureSource::clicks(static_cast<uint32_t>(value), amplitude);
    if (kind == "loop") {
        // One period of a sine of `value` frames, repeated: the same audio
        // as "tone" without a sine evaluation per sample.
        const auto period = static_cast<size_t>(value);
        std::vector<float> samples(period);
        for (size_t n = 0; n < period; ++n)
            samples[n] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(n) / value));
        return platform::VirtualCaptureSource::sampleBuffer(std::move(samples), true);
    }
    return platform::VirtualCaptureSource::sine(value, amplitude);
}

// Sets the signal and returns the device frame at which it starts: the first
// frame of the first cycle after the set, read while no cycle ran.
uint64_t applySignal(platform::VirtualAudioDevice& device, const std::string& kind, uint32_t channel, double value,
                     float amplitude)
{
    for (;;) {
        const uint64_t before = device.framePosition();
        device.setCaptureSource(channel, makeSignal(kind, value, amplitude));
        if (device.framePosition() == before)
            return before;
    }
}

class Station {
public:
    explicit Station(const Options& options) : options(options), defaults(options.defaultsPath)
    {
        if (options.jackServer.empty()) {
            hardware = std::make_unique<platform::AudioHardware>(
                std::vector<std::shared_ptr<platform::AudioBackend>> { virtualDevices });
            platform::VirtualDeviceConfig config;
            config.uid = options.deviceUid;
            config.captureChannels = options.captureChannels;
            config.playbackChannels = options.playbackChannels;
            config.bufferFrameSize = options.frames;
            config.clockSkewPpm = options.skewPpm;
            device = virtualDevices->createDevice(config);
        } else {
            hardware = std::make_unique<platform::AudioHardware>(std::vector<std::shared_ptr<platform::AudioBackend>> {
                std::make_shared<platform::AudioBackendJack>(std::vector<std::string> { options.jackServer }) });
            jackSignals = test::JackSignalClient::open(options.jackServer);
            if (!jackSignals)
                throw std::runtime_error("cannot reach the JACK server " + options.jackServer);
        }
        for (const auto& signal : options.signals) {
            std::istringstream fields(signal);
            std::string kind, channel, value, amplitude;
            std::getline(fields, kind, ':');
            std::getline(fields, channel, ':');
            std::getline(fields, value, ':');
            std::getline(fields, amplitude, ':');
            setSignal(kind, static_cast<uint32_t>(std::stoul(channel)), std::stod(value), std::stof(amplitude));
        }
        AudioHandler::Environment environment;
        environment.defaults = &defaults;
        environment.audioHardware = hardware.get();
        environment.supervisionIntervalSeconds = options.supervisionSeconds;
        engine = std::make_unique<AudioHandler>(delegate, environment);
    }

    ~Station()
    {
        if (engine)
            engine->shutdownAudioHandler();
        engine.reset();
    }

    // Runs one command line; returns false on "quit".
    bool run(const std::string& line)
    {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit")
            return false;
        if (command == "store") {
            std::string key, text;
            words >> key >> text;
            const auto bytes = platform::base64Decode(text);
            if (bytes)
                defaults.setData(*bytes, key);
            emit("stored " + key);
        } else if (command == "call") {
            std::string operation, argument;
            words >> operation >> argument;
            runCall(operation, argument);
            emit("called " + operation);
        } else if (command == "record") {
            size_t frames = 0;
            std::string path;
            words >> frames >> path;
            record(frames, path);
        } else if (command == "channels") {
            printChannels();
        } else if (command == "totals") {
            engine->backgroundQueue().sync([this] { printTotals(); });
        } else if (command == "frame") {
            emit("frame " + std::to_string(jackSignals ? jackSignals->framePosition()
                                           : device      ? device->framePosition()
                                                         : 0));
        } else if (command == "stats") {
            char text[200];
            std::snprintf(text, sizeof text, "stats sendjobs %" PRIu64 " dropped %" PRIu64 " backlog %u frames %d port %u",
                          engine->sendJobCount(), engine->droppedSendJobs(), engine->sendBacklogPeak(),
                          engine->requiredFrames(),
                          engine->socketPort());
            emit(text);
        } else if (command == "links") {
            for (const auto& remote : engine->remotesSnapshot()) {
                const auto address = remote->groupAddr4();
                char text[300];
                std::snprintf(text, sizeof text,
                              "link %s rejected %" PRIu64 " authfailures %" PRIu64 " derivations %u sendport %u",
                              remote->remoteStream().c_str(), remote->rejectedPokeResponseCount(),
                              remote->authenticationFailureCount(), remote->sessionKeyDerivationCount(),
                              address ? static_cast<unsigned>(ntohs(address->sin_port)) : 0u);
                emit(text);
            }
        } else if (command == "usage") {
            printUsage();
        } else if (command == "tone" || command == "clicks" || command == "loop") {
            uint32_t channel = 0;
            double value = 0;
            float amplitude = 0;
            words >> channel >> value >> amplitude;
            emit("signal set " + std::to_string(setSignal(command, channel, value, amplitude)));
        } else if (command == "timebase") {
            const auto base = jackSignals ? jackSignals->clockTimeBase() : device->clockTimeBase();
            char text[200];
            std::snprintf(text, sizeof text, "timebase %" PRIu64 " %" PRIu64 " %.9f %.9f %u", base.generation,
                          base.framePosition, base.monotonicSeconds, base.framesPerSecond, base.blockFrames);
            emit(text);
        } else if (command == "jackcycles") {
            emit("jackcycles irregular " + std::to_string(jackSignals ? jackSignals->irregularCycles() : 0)
                 + " xruns " + std::to_string(jackSignals ? jackSignals->xruns() : 0));
        } else if (jackSignals && (command == "skew" || command == "stall" || command == "vanish"
                                   || command == "restore")) {
            emit("unsupported " + command);
        } else if (command == "skew") {
            double ppm = 0;
            words >> ppm;
            device->setClockSkewPpm(ppm);
            emit("skew set");
        } else if (command == "stall") {
            int on = 0;
            words >> on;
            device->setStalled(on != 0);
            emit("stall set");
        } else if (command == "vanish") {
            device->vanish();
            emit("vanished");
        } else if (command == "restore") {
            platform::VirtualDeviceConfig config;
            config.uid = options.deviceUid;
            config.captureChannels = options.captureChannels;
            config.playbackChannels = options.playbackChannels;
            config.bufferFrameSize = options.frames;
            device = virtualDevices->createDevice(config);
            emit(device ? "restored" : "restore failed");
        } else {
            emit("unknown " + command);
        }
        return true;
    }

private:
    void runCall(const std::string& operation, const std::string& argument)
    {
        if (operation == "remotesHaveChanged")
            engine->remotesHaveChanged();
        else if (operation == "incomingConfigHasChanged")
            engine->incomingConfigHasChanged();
        else if (operation == "outgoingConfigHasChanged")
            engine->outgoingConfigHasChanged();
        else if (operation == "labelsHaveChanged")
            engine->labelsHaveChanged();
        else if (operation == "mainConfigHasChanged")
            engine->mainConfigHasChanged(argument == "1");
        else if (operation == "audioConfigHasChanged")
            engine->audioConfigHasChanged();
        else if (operation == "mainConfigWasRestored")
            engine->mainConfigWasRestored();
        else if (operation == "encoderBitRateHasChanged")
            engine->encoderBitRateHasChanged(std::stoi(argument));
        else if (operation == "enableMagic")
            engine->enableMagic(argument == "1");
    }

    uint64_t setSignal(const std::string& kind, uint32_t channel, double value, float amplitude)
    {
        if (jackSignals)
            return jackSignals->setCaptureSource(channel, makeSignal(kind, value, amplitude));
        return applySignal(*device, kind, channel, value, amplitude);
    }

    void record(size_t frames, const std::string& path)
    {
        if (jackSignals)
            record(jackSignals, frames, path);
        else
            record(device, frames, path);
    }

    // Either device kind's recording: the virtual device's or the JACK signal client's.
    template <typename Recorder>
    static void record(std::shared_ptr<Recorder> recording, size_t frames, const std::string& path)
    {
        recording->startPlaybackRecording(frames);
        // The recording fills on the device's thread; wait for it off the main thread.
        std::thread([recording, frames, path] {
            while (recording->recordedFrames() < frames)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto channels = recording->playbackRecording();
            std::ofstream file(path, std::ios::binary);
            for (const auto& channel : channels)
                file.write(reinterpret_cast<const char*>(channel.data()),
                           static_cast<std::streamsize>(channel.size() * sizeof(float)));
            file.close();
            emit("recorded " + path + " " + std::to_string(frames) + " "
                 + std::to_string(recording->recordingStartPosition()));
        }).detach();
    }

    void printChannels()
    {
        // Only the engine's background queue changes the channel lists (the
        // loads run there): reading them there never meets a list mid-change.
        engine->backgroundQueue().sync([this] { printChannelsOfSources(); });
    }

    void printChannelsOfSources()
    {
        for (const auto& source : engine->incomingSources()) {
            for (const auto& channel : source->channels()) {
                const auto& counters = channel->getCounters();
                char text[400];
                std::snprintf(text, sizeof text,
                              "channel %s %d fill %" PRId64 " lower %" PRId64 " upper %" PRId64
                              " corrections %" PRIu64 " lost %" PRIu64 " late %" PRIu64 " taken %" PRIu64
                              " prebuffering %d",
                              source->streamName().value_or("").c_str(), static_cast<int>(channel->inputChannel),
                              channel->getAudioLengthInBuffer(), channel->getLowerLatency(),
                              channel->getUpperLatency(), counters.driftCorrections.load(),
                              counters.lostPackets.load(), counters.latePackets.load(), counters.packetsTaken.load(),
                              channel->isPreBufferActive() ? 1 : 0);
                emit(text);
            }
        }
        emit("channels end");
    }

    void printTotals()
    {
        uint64_t channels = 0, taken = 0, lost = 0, late = 0, reordered = 0, duplicates = 0, prebuffering = 0;
        for (const auto& source : engine->incomingSources()) {
            for (const auto& channel : source->channels()) {
                const auto& counters = channel->getCounters();
                ++channels;
                taken += counters.packetsTaken.load();
                lost += counters.lostPackets.load();
                late += counters.latePackets.load();
                reordered += counters.reorderedPackets.load();
                duplicates += counters.duplicates.load();
                prebuffering += channel->isPreBufferActive() ? 1 : 0;
            }
        }
        char text[400];
        std::snprintf(text, sizeof text,
                      "totals channels %" PRIu64 " taken %" PRIu64 " lost %" PRIu64 " late %" PRIu64
                      " reordered %" PRIu64 " duplicates %" PRIu64 " prebuffering %" PRIu64 " emptied %" PRIu64
                      " emptybuffer %" PRIu64 " droppedlog %" PRIu64,
                      channels, taken, lost, late, reordered, duplicates, prebuffering, emptiedLines.load(),
                      emptyBufferLines.load(), platform::droppedLogLines());
        emit(text);
    }

    static void printUsage()
    {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        char text[160];
        std::snprintf(text, sizeof text, "usage cpu %.6f peakkb %ld", cpu, usage.ru_maxrss);
        emit(text);
    }

    const Options options;
    platform::UserDefaults defaults;
    std::shared_ptr<platform::AudioBackendVirtual> virtualDevices =
        std::make_shared<platform::AudioBackendVirtual>(false);
    std::unique_ptr<platform::AudioHardware> hardware;
    std::shared_ptr<platform::VirtualAudioDevice> device;          // virtual devices only
    std::shared_ptr<test::JackSignalClient> jackSignals;          // JACK servers only
    std::shared_ptr<PrintingDelegate> delegate = std::make_shared<PrintingDelegate>();
    std::unique_ptr<AudioHandler> engine;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--defaults")
            options.defaultsPath = value;
        else if (name == "--device")
            options.deviceUid = value;
        else if (name == "--capture")
            options.captureChannels = static_cast<uint32_t>(std::stoul(value));
        else if (name == "--playback")
            options.playbackChannels = static_cast<uint32_t>(std::stoul(value));
        else if (name == "--frames")
            options.frames = static_cast<uint32_t>(std::stoul(value));
        else if (name == "--skew")
            options.skewPpm = std::stod(value);
        else if (name == "--jack")
            options.jackServer = value;
        else if (name == "--supervision")
            options.supervisionSeconds = std::stod(value);
        else if (name == "--tone" || name == "--clicks" || name == "--loop")
            options.signals.push_back(name.substr(2) + ":" + value);
        else
            return false;
    }
    return !options.defaultsPath.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: sorvel_station --defaults PATH [options]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    platform::setLogToStandardError(false);
    platform::setLogObserver([](const std::string& line) {
        if (line.find("Emptied ") != std::string::npos)
            emptiedLines.fetch_add(1);
        else if (line.find(" empty buffer, last time was ") != std::string::npos)
            emptyBufferLines.fetch_add(1);
        emit("syslog " + oneLine(line));
    });

    if (!options.jackServer.empty()) {
        // Every JACK client of this process, ours or a library's, goes to this server.
        setenv("JACK_DEFAULT_SERVER", options.jackServer.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    }
    platform::MainLoop loop;
    platform::MainQueue::install(&loop);
    {
        std::optional<Station> station;
        try {
            station.emplace(options);
        } catch (const std::exception& error) {
            emit(std::string("failed ") + error.what());
            std::_Exit(1);
        }
        emit("ready");
        std::thread reader([&] {
            std::string line;
            while (std::getline(std::cin, line))
                platform::MainQueue::async([&loop, &station, line] {
                    if (!station->run(line))
                        loop.quit();
                });
            platform::MainQueue::async([&loop] { loop.quit(); });
        });
        loop.run();
        reader.detach();
    }
    platform::flushLog();
    platform::setLogObserver({});
    emit("bye");
    platform::MainQueue::install(nullptr);
    std::_Exit(0);
}
