#include "support/StationPair.h"

#include "support/EngineFixture.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/AudioBackendJack.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include <exception>
#include <sstream>
#include <thread>

namespace sorvel::test {

namespace {

constexpr const char* kDevice = "virtual:station";

std::vector<int> rowsOf(uint32_t count)
{
    std::vector<int> rows;
    for (uint32_t i = 0; i < count; ++i)
        rows.push_back(static_cast<int>(i));
    return rows;
}

} // namespace

std::shared_ptr<Remote> remoteRecord(const std::string& peerName, uint16_t peerPort, bool encryption, bool enabled)
{
    auto remote = std::make_shared<Remote>();
    remote->setRemoteStream(peerName);
    remote->setHostName(std::string("127.0.0.1"));
    remote->setPortNumber(peerPort);
    remote->setPassword(std::string(StationPair::kLinkPassword));
    remote->setEnableEncryption(encryption);
    remote->setIsEnabled(enabled);
    return remote;
}

std::vector<std::shared_ptr<OutgoingDestination>> destinationRecords(const std::string& peerName,
                                                                     const std::vector<StreamSpec>& streams,
                                                                     const std::vector<std::string>& guids)
{
    std::vector<std::shared_ptr<OutgoingDestination>> records;
    for (size_t i = 0; i < streams.size(); ++i) {
        auto record = EngineFixture::destination(peerName, streams[i].channels, streams[i].latency, streams[i].mode);
        if (i < guids.size())
            record->setPrivateGuid(guids[i]);
        records.push_back(record);
    }
    return records;
}

std::shared_ptr<IncomingSource> sourceRecord(const std::string& peerName, int32_t bufferSize,
                                             const std::vector<int>& rows, const std::string& guid)
{
    auto record = std::make_shared<IncomingSource>();
    record->setStreamName(peerName);
    record->setPassword(std::string(StationPair::kLinkPassword));
    record->setIsEnabled(true);
    record->setBufferSize(bufferSize);
    record->setPrivateGuid(guid);
    for (const int row : rows)
        record->setMatrixValueAtRow_col_value(row, row, 32);
    return record;
}

platform::Bytes remotesArchive(const std::string& peerName, uint16_t peerPort, bool encryption, bool enabled)
{
    return platform::archiveRecords<Remote>(
        std::vector<std::shared_ptr<Remote>> { remoteRecord(peerName, peerPort, encryption, enabled) });
}

platform::Bytes destinationsArchive(const std::string& peerName, const std::vector<StreamSpec>& streams,
                                    const std::vector<std::string>& guids)
{
    return platform::archiveRecords<OutgoingDestination>(destinationRecords(peerName, streams, guids));
}

platform::Bytes sourcesArchive(const std::string& peerName, int32_t bufferSize, const std::vector<int>& rows,
                               const std::string& guid)
{
    return platform::archiveRecords<IncomingSource>(
        std::vector<std::shared_ptr<IncomingSource>> { sourceRecord(peerName, bufferSize, rows, guid) });
}

StationPair::StationPair(const PairConfig& config) : settings(config)
{
    udpPortA = EngineFixture::freeUdpPort();
    udpPortB = EngineFixture::freeUdpPort();
    if (settings.relay) {
        relayValue = std::make_unique<ImpairmentRelay>(udpPortA, udpPortB, settings.seed);
        relayValue->setAtoB(settings.aToBImpairment);
        relayValue->setBtoA(settings.bToAImpairment);
    }
    writeDefaults('A');
    writeDefaults('B');

    const auto options = [&](char station) {
        StationOptions result;
        result.defaultsPath = directory.file(std::string("defaults-") + station + ".plist");
        result.captureChannels = station == 'A' ? settings.aChannels : 2;
        result.playbackChannels = station == 'A' ? 2 : settings.aChannels;
        result.skewPpm = station == 'A' ? settings.aSkewPpm : settings.bSkewPpm;
        result.supervisionSeconds = settings.supervisionSeconds;
        result.jackServer = station == 'A' ? settings.aJackServer : settings.bJackServer;
        const auto& periods = station == 'A' ? std::vector<uint32_t>(kAPeriods.begin(), kAPeriods.end())
                                             : std::vector<uint32_t>(kBPeriods.begin(), kBPeriods.end());
        for (uint32_t c = 0; c < result.captureChannels; ++c) {
            std::ostringstream tone;
            tone << c << ":" << 48000.0 / periods[c % periods.size()] << ":" << kAmplitude;
            result.extraArguments.push_back("--tone");
            result.extraArguments.push_back(tone.str());
        }
        return result;
    };
    optionsA = options('A');
    optionsB = options('B');
    // Both at the same moment, as a user starting two stations does (and
    // as JACK clients of two stations must bear).
    std::exception_ptr failedA;
    std::thread startA([&] {
        try {
            stationA = std::make_unique<StationProcess>(optionsA);
        } catch (...) {
            failedA = std::current_exception();
        }
    });
    try {
        stationB = std::make_unique<StationProcess>(optionsB);
    } catch (...) {
        startA.join();
        throw;
    }
    startA.join();
    if (failedA)
        std::rethrow_exception(failedA);
}

void StationPair::restart(char station)
{
    auto& process = station == 'A' ? stationA : stationB;
    process.reset();
    process = std::make_unique<StationProcess>(station == 'A' ? optionsA : optionsB);
}

StationPair::~StationPair()
{
    stationA.reset();
    stationB.reset();
    relayValue.reset();
}

void StationPair::writeDefaults(char station)
{
    const bool isA = station == 'A';
    platform::UserDefaults defaults(directory.file(std::string("defaults-") + station + ".plist"));
    Preferences settingsRecord;
    settingsRecord.setOurName(stationName(station));
    settingsRecord.setUdpPort(isA ? udpPortA : udpPortB);
    const std::string& jackServer = isA ? settings.aJackServer : settings.bJackServer;
    const std::string device = jackServer.empty() ? kDevice : platform::AudioBackendJack::uidForServer(jackServer);
    settingsRecord.setAudioInputDevice(device);
    settingsRecord.setAudioOutputDevice(device);
    settingsRecord.setAtomicClock(settings.commonClock);
    defaults.setData(platform::archiveRecord(settingsRecord), "Preferences");

    // Through the relay each station sends to the relay's port that faces it.
    const uint16_t peerPort = settings.relay ? (isA ? relayValue->portA() : relayValue->portB())
                                             : (isA ? udpPortB : udpPortA);
    const std::string peer = stationName(isA ? 'B' : 'A');
    defaults.setData(remotesArchive(peer, peerPort, settings.encryption), "Remotes");
    const auto& streams = isA ? settings.aToB : settings.bToA;
    std::vector<std::string> guids;
    for (size_t i = 0; i < streams.size(); ++i)
        guids.push_back(destinationGuid(station, i));
    defaults.setData(destinationsArchive(peer, streams, guids), "Destinations");
    const std::vector<int> rows = isA ? rowsOf(2) : settings.bRows.empty() ? rowsOf(settings.aChannels) : settings.bRows;
    auto source = sourceRecord(peer, isA ? settings.aBuffer : settings.bBuffer, rows, sourceGuid(station));
    source->setSyncEnabled(!isA && settings.bSync);
    defaults.setData(platform::archiveRecords<IncomingSource>(std::vector<std::shared_ptr<IncomingSource>> { source }),
                     "Sources");
    std::vector<std::string> labels;
    for (int c = 1; c <= 64; ++c)
        labels.push_back(std::string(1, station) + " tone " + std::to_string(c));
    defaults.setData(platform::archiveStringArray(labels), "ChannelDescriptions");
}

bool StationPair::waitUntilFlowing(double timeoutSeconds)
{
    const auto linked = [](const std::string& peer) {
        return [peer](const std::string& line) { return line.rfind("report status " + peer + " 1 2", 0) == 0; };
    };
    if (!stationA->waitForLine(linked(stationName('B')), timeoutSeconds)
        || !stationB->waitForLine(linked(stationName('A')), timeoutSeconds))
        return false;
    const auto playing = [](StationProcess& station, size_t expected, double timeout) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t from = station.lineCount();
            station.send("channels");
            const auto end = station.waitForLine([](const std::string& line) { return line == "channels end"; }, 5.0,
                                                 from);
            if (!end)
                return false;
            const size_t flowing = station.countLines(
                [](const std::string& line) {
                    return line.rfind("channel ", 0) == 0 && line.find("prebuffering 0") != std::string::npos;
                },
                from);
            if (flowing >= expected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    size_t sentToB = 0;
    for (const auto& stream : settings.aToB)
        sentToB += static_cast<size_t>(__builtin_popcountll(stream.channels));
    const size_t routedAtB = settings.bRows.empty() ? settings.aChannels : settings.bRows.size();
    return playing(*stationB, std::min(sentToB, routedAtB), timeoutSeconds) && playing(*stationA, 2, timeoutSeconds);
}

std::vector<std::vector<float>> StationPair::record(StationProcess& station, size_t frames, size_t channels,
                                                    uint64_t* startFrame)
{
    const std::string path = directory.file("recording-" + std::to_string(recordings++) + ".f32");
    const double seconds = static_cast<double>(frames) / 48000.0;
    const auto reply = station.ask("record " + std::to_string(frames) + " " + path, "recorded " + path, seconds + 30.0);
    if (!reply)
        return {};
    if (startFrame) {
        // "recorded PATH FRAMES START"
        std::istringstream fields(reply->substr(("recorded " + path).size()));
        size_t count = 0;
        fields >> count >> *startFrame;
    }
    return readRecording(path, channels, frames);
}

} // namespace sorvel::test
