#pragma once

// Two stations, A and B, each in its own process, configured only by writing
// their defaults files before they start: A captures `aChannels` sines and
// sends them to B, B captures two and sends them back; each routes what it
// receives to its own outputs 1..n. Optionally through an impairment relay.
//
// Capture channel c of A plays a sine of period kAPeriods[c] frames (a whole
// number of frames at 48000 Hz), B's channels kBPeriods[c], all at amplitude
// kAmplitude, so every routed tone can be told apart at the far end; past
// the eighth channel A's periods repeat.

#include "support/ImpairmentRelay.h"
#include "support/PlaybackAnalysis.h"
#include "support/StationProcess.h"
#include "support/TempDir.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
class IncomingSource;
class OutgoingDestination;
class Remote;
}

namespace sorvel::test {

struct StreamSpec {
    uint64_t channels = 0;       // bit n: capture channel n
    int32_t latency = 10;
    std::string mode = "Audio";
};

struct PairConfig {
    uint32_t aChannels = 8;
    std::vector<StreamSpec> aToB { { 0xFF, 10, "Audio" } };
    std::vector<StreamSpec> bToA { { 0x3, 10, "Audio" } };
    std::vector<int> bRows;      // the rows B's source routes; empty: one per A channel
    int32_t aBuffer = 20;        // A's source buffer size (latency code)
    int32_t bBuffer = 20;
    bool bSync = false;          // B's source synchronises its channels
    bool encryption = false;
    double supervisionSeconds = 2.0;
    double aSkewPpm = 0;
    double bSkewPpm = 0;
    // Running JACK servers (JackTestServer) to use in place of the virtual
    // devices; their dummy driver has as many ports each way as the server
    // was started with (two by default: aChannels 2).
    std::string aJackServer;
    std::string bJackServer;
    bool relay = false;
    // Both stations declare a common reference clock (the servers of a
    // pair on one machine share the system's).
    bool commonClock = false;
    Impairment aToBImpairment;
    Impairment bToAImpairment;
    uint32_t seed = 1;
};

class StationPair {
public:
    static constexpr std::array<uint32_t, 8> kAPeriods { 100, 96, 80, 75, 64, 60, 50, 48 };
    static constexpr std::array<uint32_t, 2> kBPeriods { 120, 40 };
    static constexpr double kAmplitude = 0.5;
    // Both links' password.
    static constexpr const char* kLinkPassword = "e2e-password";

    explicit StationPair(const PairConfig& config);
    ~StationPair();

    StationProcess& a() { return *stationA; }
    StationProcess& b() { return *stationB; }
    ImpairmentRelay* relay() { return relayValue.get(); }
    const PairConfig& config() const { return settings; }
    uint16_t portA() const { return udpPortA; }
    uint16_t portB() const { return udpPortB; }

    // Quits `station` ('A' or 'B') and starts it again on the same defaults
    // and port: the same station, with new link keys.
    void restart(char station);

    // Waits until both report link status 2 and both play audio (every
    // routed channel of both sources out of pre-buffering).
    bool waitUntilFlowing(double timeoutSeconds);
    // Records `frames` of `station`'s playback; returns the channels. When
    // `startFrame` is given, it receives the device frame of the first one.
    std::vector<std::vector<float>> record(StationProcess& station, size_t frames, size_t channels,
                                           uint64_t* startFrame = nullptr);

    // The records as A and B store them (for live changes).
    static std::string stationName(char station) { return std::string("Station ") + station; }
    static std::string sourceGuid(char station) { return std::string("SOURCE-") + station; }
    static std::string destinationGuid(char station, size_t index)
    {
        return std::string("DESTINATION-") + station + "-" + std::to_string(index);
    }
    std::string file(const std::string& name) const { return directory.file(name); }

private:
    void writeDefaults(char station);

    PairConfig settings;
    TempDir directory;
    uint16_t udpPortA = 0;
    uint16_t udpPortB = 0;
    StationOptions optionsA;
    StationOptions optionsB;
    std::unique_ptr<ImpairmentRelay> relayValue;
    std::unique_ptr<StationProcess> stationA;
    std::unique_ptr<StationProcess> stationB;
    int recordings = 0;
};

// Records for one station's defaults, shared by StationPair and tests that change them live.
// The record functions give one peer's records, for stations with several
// peers (archived together with platform::archiveRecords); the archive
// functions archive one peer's.
std::shared_ptr<Remote> remoteRecord(const std::string& peerName, uint16_t peerPort, bool encryption,
                                     bool enabled = true);
std::vector<std::shared_ptr<OutgoingDestination>> destinationRecords(const std::string& peerName,
                                                                     const std::vector<StreamSpec>& streams,
                                                                     const std::vector<std::string>& guids);
std::shared_ptr<IncomingSource> sourceRecord(const std::string& peerName, int32_t bufferSize,
                                             const std::vector<int>& rows, const std::string& guid);
platform::Bytes remotesArchive(const std::string& peerName, uint16_t peerPort, bool encryption,
                               bool enabled = true);
platform::Bytes destinationsArchive(const std::string& peerName, const std::vector<StreamSpec>& streams,
                                    const std::vector<std::string>& guids);
// Routes stream channels `rows` to outputs `rows` (level 32).
platform::Bytes sourcesArchive(const std::string& peerName, int32_t bufferSize, const std::vector<int>& rows,
                               const std::string& guid);

} // namespace sorvel::test
