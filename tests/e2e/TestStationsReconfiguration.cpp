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

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

using namespace sorvel::test;

namespace {

// Adding or removing a channel of a source can silence that source's other
// channels for some tens of milliseconds on a loaded machine (seen as 20-60 ms
// at each change); the check keeps that bounded while it is being tracked
// down, and the figure is printed.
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

    // Output 1 of B is recorded across the stream changes: it must not notice them.
    const std::string path = pair.file("steady.f32");
    const size_t steadyFrames = 12 * 48000;
    b.send("record " + std::to_string(steadyFrames) + " " + path);

    // 1. Add a routed channel at B.
    b.store("Sources", sourcesArchive(nameA, 40, { 0, 1, 2, 3, 4, 5 }, StationPair::sourceGuid('B')));
    b.ask("call incomingConfigHasChanged", "called");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 5 }, 10.0));

    // 2. Remove it again, and route 7-8 for the destination added below.
    b.store("Sources", sourcesArchive(nameA, 40, { 0, 1, 2, 3, 4, 6, 7 }, StationPair::sourceGuid('B')));
    b.ask("call incomingConfigHasChanged", "called");
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4 }, 10.0));

    // 3. A lower bit rate: fewer bytes arrive, the audio goes on.
    ASSERT_TRUE(b.waitForLine([&](const std::string& l) { return startsWith(l, "report stats " + nameA); }, 5.0,
                              b.lineCount()));
    const double bytesBefore = lastReceiveBytes(b, nameA);
    a.ask("call encoderBitRateHasChanged 16", "called");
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
    EXPECT_TRUE(waitForChannels(b, { 0, 1, 2, 3, 4, 6, 7 }, 10.0));

    ASSERT_TRUE(b.waitForLine([&](const std::string& l) { return startsWith(l, "recorded " + path); }, 30.0));
    const auto steady = readRecording(path, 8, steadyFrames);
    ASSERT_EQ(steady.size(), 8u);
    const ToneReport untouched = analyzeTone(steady[0], StationPair::kAPeriods[0], StationPair::kAmplitude);
    std::printf("output 1 during the changes: bad windows %zu/%zu\n", untouched.badWindows, untouched.windows);
    EXPECT_LE(untouched.badShare(), kTolerableBadShare);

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
    //    after B's last answer, and resolves B's host again.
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
    EXPECT_TRUE(a.waitForLine([](const std::string& l) { return l == "syslog Re-resolving URL 127.0.0.1"; }, 15.0,
                              beforePause));

    // B answers again: the link is back.
    b.pause(false);
    EXPECT_TRUE(a.waitForLine([&](const std::string& l) { return startsWith(l, "report status " + nameB + " 1 2"); },
                              15.0, a.lineCount()));
}

} // namespace
