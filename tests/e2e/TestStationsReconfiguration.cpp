// sorvel-test-labels: e2e
// Live reconfiguration of two running stations, each change written into the
// station's store and announced with the operation the shell would call:
// routed channels come and go and a bit-rate change lands without disturbing
// the other streams; a new destination starts; a disabled remote silences its
// streams until it is enabled again; a vanished device opens an error episode
// and audio comes back with it; a port change reopens the socket, and the
// peer that can no longer reach it reads status 0 after 20 s and resolves it
// again.

#include "support/EngineFixture.h"
#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"

#include "engine/Preferences.h"

#include "platform/KeyedArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

using namespace sorvel::test;

namespace {

// Routed channels come and go while the other channels of the source play
// on: in the stretch from just before each add or remove to kChangeWindowMs
// after it, the unchanged channels must have no bad 1-ms window. A busy
// machine on its own stalls both stations now and then (all channels of both
// for ~50-150 ms, about once in 10 s on a loaded 8-core machine), which may
// land on the changes; one such disturbance is allowed for that, and the
// figures are printed.
constexpr double kChangeWindowMs = 150;
constexpr double kChangeLeadMs = 20;   // the change may run up to a cycle before B reports its frame
constexpr size_t kEpisodeGapMs = 50;
constexpr size_t kTolerableDisturbances = 1;

// Over the whole recording, which also holds the bit-rate change (the
// codec's own transition spoils ~25 ms) and the new destination, machine
// stalls set the figure.
constexpr double kTolerableBadShare = 0.02;

bool startsWith(const std::string& line, const std::string& prefix)
{
    return line.rfind(prefix, 0) == 0;
}

// The received bytes of the last statistics report about `peer`.
double lastReceiveBytes(StationProcess& station, const std::string& peer)
{
    double bytes = -1;
    for (const auto& line : station.lines()) {
        if (!startsWith(line, "report stats " + peer + " "))
            continue;
        std::istringstream fields(line.substr(("report stats " + peer + " ").size()));
        double enabled, transmit;
        fields >> enabled >> transmit >> bytes;
    }
    return bytes;
}

// Channels of `station` that play (out of pre-buffering), by stream channel.
std::vector<int> flowingChannels(StationProcess& station)
{
    const size_t from = station.lineCount();
    station.send("channels");
    station.waitForLine([](const std::string& line) { return line == "channels end"; }, 5.0, from);
    std::vector<int> channels;
    const auto lines = station.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (!startsWith(lines[i], "channel ") || lines[i].find("prebuffering 0") == std::string::npos)
            continue;
        // "channel Station A <n> fill ..."
        std::istringstream fields(lines[i].substr(std::string("channel ").size() + StationPair::stationName('A').size()));
        int channel = -1;
        fields >> channel;
        channels.push_back(channel);
    }
    return channels;
}

bool waitForChannels(StationProcess& station, const std::vector<int>& expected, double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (flowingChannels(station) == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

TEST(StationsReconfiguration, ChangesLandWithoutInterruptingOtherStreams)
{
    PairConfig config;
    config.aToB = { { 0x3F, 10, "Audio" } };   // channels 1-6
    config.bToA = { { 0x03, 10, "Audio" } };
    config.bRows = { 0, 1, 2, 3, 4 };          // B plays 1-5
    config.aBuffer = 40;
    config.bBuffer = 40;
    StationPair pair(config);
    ASSERT_TRUE(pair.waitUntilFlowing(30.0));
    StationProcess& a = pair.a();
    StationProcess& b = pair.b();
    const std::string nameA = StationPair::stationName('A');
    const std::string nameB = StationPair::stationName('B');

    // B's outputs are recorded across the stream changes: the unchanged
    // channels must not notice them.
    const std::string path = pair.file("steady.f32");
    const size_t steadyFrames = 12 * 48000;
    b.send("record " + std::to_string(steadyFrames) + " " + path);
    // B's device frame at each change, to set beside the recording.
    struct Change {
        std::string what;
        uint64_t frame = 0;
        bool routing = false;   // a routed channel of B's source came or went
    };
    std::vector<Change> changes;
    const auto noteChange = [&](const std::string& what, bool routing) {
        const auto reply = b.ask("frame", "frame ");
        changes.push_back({ what, reply ? std::stoull(reply->substr(std::string("frame ").size())) : 0, routing });
    };
    const auto reroute = [&](const std::vector<int>& rows, const std::string& what) {
        b.store("Sources", sourcesArchive(nameA, 40, rows, StationPair::sourceGuid('B')));
        b.ask("call incomingConfigHasChanged", "called");
        noteChange(what, true);
    };

    // 1. Add a routed channel at B, remove it, add it again.
    reroute({ 0, 1, 2, 3, 4, 5 }, "channel 6 added");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 5 }, 10.0));
    reroute({ 0, 1, 2, 3, 4 }, "channel 6 removed");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4 }, 10.0));
    reroute({ 0, 1, 2, 3, 4, 5 }, "channel 6 added again");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 5 }, 10.0));

    // 2. Remove it again, and route 7-8 for the destination added below.
    reroute({ 0, 1, 2, 3, 4, 6, 7 }, "channel 6 removed, 7-8 routed");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4 }, 10.0));

    // 3. A lower bit rate: fewer bytes arrive, the audio goes on.
    ASSERT_TRUE(b.waitForLine([&](const std::string& l) { return startsWith(l, "report stats " + nameA); }, 5.0,
                              b.lineCount()));
    const double bytesBefore = lastReceiveBytes(b, nameA);
    a.ask("call encoderBitRateHasChanged 16", "called");
    noteChange("bit rate 16 kbit/s at A", false);
    for (int period = 0; period < 2; ++period)
        b.waitForLine([&](const std::string& l) { return startsWith(l, "report stats " + nameA); }, 5.0,
                      b.lineCount());
    const double bytesAfter = lastReceiveBytes(b, nameA);
    std::printf("B receives %.0f bytes per 2 s at the automatic bit rate, %.0f at 16 kbit/s\n", bytesBefore,
                bytesAfter);
    EXPECT_LT(bytesAfter, bytesBefore * 0.8);

    // 4. A second destination (the first keeps its identity).
    a.store("Destinations", destinationsArchive(nameB, { { 0x3F, 10, "Audio" }, { 0xC0, 10, "Raw 24" } },
                                                { StationPair::destinationGuid('A', 0),
                                                  StationPair::destinationGuid('A', 1) }));
    a.ask("call outgoingConfigHasChanged", "called");
    noteChange("second destination at A", false);
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 6, 7 }, 10.0));

    const auto recorded =
        b.waitForLine([&](const std::string& l) { return startsWith(l, "recorded " + path); }, 30.0);
    ASSERT_TRUE(recorded);
    // "recorded PATH FRAMES START"
    std::istringstream recordedFields(b.lines()[*recorded].substr(std::string("recorded ").size() + path.size()));
    uint64_t recordedFrames = 0, startFrame = 0;
    recordedFields >> recordedFrames >> startFrame;
    const auto steady = readRecording(path, 8, steadyFrames);
    ASSERT_EQ(steady.size(), 8u);
    const auto msOfChange = [&](const Change& change) {
        return (static_cast<double>(change.frame) - static_cast<double>(startFrame)) / 48.0;
    };

    // Outputs 1-5 play A's channels 1-5 throughout.
    std::vector<ToneReport> untouched;
    for (size_t output = 0; output < 5; ++output)
        untouched.push_back(analyzeTone(steady[output], StationPair::kAPeriods[output], StationPair::kAmplitude));
    std::printf("output 1 during the changes: bad windows %zu/%zu\n", untouched[0].badWindows, untouched[0].windows);
    for (const auto& change : changes)
        std::printf("  %8.0f ms  %s\n", msOfChange(change), change.what.c_str());
    for (size_t output = 0; output < untouched.size(); ++output) {
        std::printf("  output %zu bad at (ms+count):", output + 1);
        for (const auto& run : untouched[output].badRuns)
            std::printf(" %zu+%zu", run.firstWindow, run.windowCount);
        std::printf("\n");
    }
    EXPECT_LE(untouched[0].badShare(), kTolerableBadShare);

    // Where any of outputs 1-5 was bad, and where a routing change was
    // watched, by 1-ms window.
    const size_t windows = untouched[0].windows;
    std::vector<bool> bad(windows, false);
    for (const auto& report : untouched)
        for (const auto& run : report.badRuns)
            std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(run.firstWindow), run.windowCount, true);
    std::vector<bool> watched(windows, false);
    for (const auto& change : changes) {
        if (!change.routing)
            continue;
        const auto windowAt = [&](double ms) {
            return static_cast<size_t>(std::clamp(ms, 0.0, static_cast<double>(windows)));
        };
        const size_t from = windowAt(msOfChange(change) - kChangeLeadMs);
        const size_t to = windowAt(msOfChange(change) + kChangeWindowMs);
        std::fill(watched.begin() + static_cast<std::ptrdiff_t>(from), watched.begin() + static_cast<std::ptrdiff_t>(to),
                  true);
        std::printf("%s: %td bad windows on outputs 1-5 in the %.0f ms after it\n", change.what.c_str(),
                    std::count(bad.begin() + static_cast<std::ptrdiff_t>(from),
                               bad.begin() + static_cast<std::ptrdiff_t>(to), true),
                    kChangeWindowMs);
    }
    // One disturbance may span two changes made close together: count
    // disturbances, not changes (bad windows less than kEpisodeGapMs apart
    // belong to one).
    size_t disturbances = 0;
    size_t lastBad = 0;
    bool anyBad = false;
    for (size_t window = 0; window < windows; ++window) {
        if (!bad[window] || !watched[window])
            continue;
        if (!anyBad || window - lastBad > kEpisodeGapMs)
            ++disturbances;
        anyBad = true;
        lastBad = window;
    }
    std::printf("disturbances of outputs 1-5 around the routing changes: %zu\n", disturbances);
    EXPECT_LE(disturbances, kTolerableDisturbances);

    // Output 6 plays channel 6 while it is routed (after its own pre-buffer)
    // and nothing once it is removed.
    const auto& sixth = steady[5];
    const auto sampleAt = [&](double ms) {
        return std::clamp<size_t>(static_cast<size_t>(std::max(0.0, ms * 48.0)), 0, sixth.size());
    };
    const size_t addedAgain = sampleAt(msOfChange(changes[2]));
    const size_t removedAgain = sampleAt(msOfChange(changes[3]));
    ASSERT_LT(addedAgain, removedAgain);
    const ToneReport whileRouted =
        analyzeTone(std::vector<float>(sixth.begin() + static_cast<std::ptrdiff_t>(addedAgain),
                                       sixth.begin() + static_cast<std::ptrdiff_t>(removedAgain)),
                    StationPair::kAPeriods[5], StationPair::kAmplitude);
    EXPECT_LT(whileRouted.silentWindows, whileRouted.windows);
    const size_t stopped = sampleAt(msOfChange(changes[3]) + kChangeWindowMs);
    EXPECT_TRUE(std::all_of(sixth.begin() + static_cast<std::ptrdiff_t>(stopped), sixth.end(),
                            [](float sample) { return sample == 0.0f; }));

    // 5. Disable the remote at A: B stops receiving; enable it: audio returns.
    a.store("Remotes", remotesArchive(nameB, pair.portB(), false, false));
    a.ask("call remotesHaveChanged", "called");
    EXPECT_TRUE(b.waitForLine([&](const std::string& l) { return l == "report activity SOURCE-B 0 0"; }, 10.0,
                              b.lineCount()));
    a.store("Remotes", remotesArchive(nameB, pair.portB(), false, true));
    a.ask("call remotesHaveChanged", "called");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 6, 7 }, 15.0));

    // 6. A's device vanishes and returns.
    const size_t beforeVanish = a.lineCount();
    a.ask("vanish", "vanished");
    EXPECT_TRUE(a.waitForLine(
        [](const std::string& l) {
            return l == "report message Playback Audio Device Failure|The playback audio device has been removed "
                        "from the system";
        },
        10.0, beforeVanish));
    a.ask("restore", "restored");
    EXPECT_TRUE(a.waitForLine([](const std::string& l) { return l == "report working"; }, 10.0, beforeVanish));
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 6, 7 }, 15.0));

    // 7. A moves to another port: its socket reopens there, and B follows it
    //    (the link hashes tell B the probes are still A's).
    const uint16_t newPort = sorvel::test::EngineFixture::freeUdpPort();
    {
        sorvel::Preferences settings;
        settings.setOurName(nameA);
        settings.setUdpPort(newPort);
        settings.setAudioInputDevice("virtual:station");
        settings.setAudioOutputDevice("virtual:station");
        a.store("Preferences", sorvel::platform::archiveRecord(settings));
    }
    a.ask("call mainConfigHasChanged 0", "called");
    EXPECT_TRUE(a.waitForLine(
        [&](const std::string& l) {
            return l == "report log Socket is open and listening on UDP port " + std::to_string(newPort);
        },
        10.0));
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 6, 7 }, 15.0));

    // 8. B stops answering: A reads status 0 at the first pass 20 s or more
    //    after B's last answer, and goes on probing B's numeric address
    //    (there is nothing to look up again).
    const size_t beforePause = a.lineCount();
    const auto paused = std::chrono::steady_clock::now();
    b.pause(true);
    const auto down = a.waitForLine([&](const std::string& l) { return startsWith(l, "report status " + nameB + " 1 0"); },
                                    30.0, beforePause);
    const double secondsToDown = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
    ASSERT_TRUE(down);
    std::printf("A read status 0 %.1f s after B stopped answering\n", secondsToDown);
    EXPECT_GE(secondsToDown, 18.0);
    EXPECT_LE(secondsToDown, 24.5);

    // B answers again: the link is back.
    b.pause(false);
    EXPECT_TRUE(a.waitForLine([&](const std::string& l) { return startsWith(l, "report status " + nameB + " 1 2"); },
                              15.0, a.lineCount()));
    const auto sincePause = a.lines();
    EXPECT_EQ(std::count_if(sincePause.begin() + static_cast<std::ptrdiff_t>(beforePause), sincePause.end(),
                            [](const std::string& l) { return startsWith(l, "syslog Re-resolving URL"); }),
              0);
}

} // namespace
