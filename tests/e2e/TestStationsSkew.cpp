// sorvel-test-labels: e2e
// Clock skew: A's device runs 100 ppm fast against B's for a minute, so B
// receives more than it plays and A less. Raw 24-bit streams of 10 ms frames
// into 40 ms buffers (marks 1920 and 3840).
//
// Asserted, because it holds however loaded the machine is: the link flows,
// every channel plays at the end, and no channel's fill ever passes the upper
// mark by more than the one packet written just under it.
//
// Printed, because it is not decided within a minute: the drift corrections
// of each side, the underruns and overflows after the link flows, and how
// often a channel was caught pre-buffering (refilling after an underrun). The
// fill a channel measures moves in whole device blocks (480 frames, the
// packet size): at 100 ppm it steps once every 100 s, when the drift has slid
// the packets past a block boundary, so a minute holds at most one step per
// side, and whether it does depends on the phase the run starts at. On a
// loaded machine, stalls of tens of milliseconds also empty and overfill the
// 40 ms buffers now and then, and each restarts the fill history. The
// engine-level drift test (IncomingChannelDrift) checks the corrections,
// their direction and the fill over 200 s of simulated time instead.

#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

using namespace sorvel::test;

namespace {

// Samples per packet: 10 ms frames at 48 kHz.
constexpr int64_t kPacketSamples = 480;

struct ChannelState {
    int64_t fill = 0;
    int64_t lower = 0;
    int64_t upper = 0;
    uint64_t corrections = 0;
    bool prebuffering = false;
};

std::vector<ChannelState> channelStates(StationProcess& station)
{
    const size_t from = station.lineCount();
    station.send("channels");
    station.waitForLine([](const std::string& line) { return line == "channels end"; }, 5.0, from);
    std::vector<ChannelState> states;
    const auto lines = station.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind("channel ", 0) != 0)
            continue;
        const auto field = [&](const std::string& name) {
            const size_t at = lines[i].find(" " + name + " ");
            return std::stoll(lines[i].substr(at + name.size() + 2));
        };
        states.push_back({ field("fill"), field("lower"), field("upper"),
                           static_cast<uint64_t>(field("corrections")), field("prebuffering") != 0 });
    }
    return states;
}

// Tones whose periods (2.5 to 5 ms) the drift correction can remove or
// repeat; the pair's own tones are all shorter and would never be corrected.
void playCorrectableTones(StationProcess& station, const std::vector<double>& frequencies)
{
    for (size_t c = 0; c < frequencies.size(); ++c) {
        std::ostringstream command;
        command << "tone " << c << " " << frequencies[c] << " " << StationPair::kAmplitude;
        ASSERT_TRUE(station.ask(command.str(), "signal set", 5.0).has_value()) << command.str();
    }
}

size_t countAfter(StationProcess& station, size_t from, const std::string& fragment)
{
    return station.countLines([&](const std::string& line) {
        return line.rfind("syslog ", 0) == 0 && line.find(fragment) != std::string::npos;
    }, from);
}

TEST(StationsSkew, HundredPpmIsCorrectedWithoutUnderrun)
{
    PairConfig config;
    config.aToB = { { 0x0F, 10, "Raw 24" } };
    config.bToA = { { 0x03, 10, "Raw 24" } };
    config.aChannels = 4;
    config.aBuffer = 40;
    config.bBuffer = 40;
    config.aSkewPpm = 100;
    StationPair pair(config);
    ASSERT_TRUE(pair.waitUntilFlowing(30.0));
    playCorrectableTones(pair.a(), { 250.0, 300.0, 320.0, 375.0 });
    playCorrectableTones(pair.b(), { 300.0, 250.0 });
    const size_t startA = pair.a().lineCount();
    const size_t startB = pair.b().lineCount();

    struct Side {
        StationProcess* station;
        int64_t lowest = INT64_MAX;
        int64_t highest = 0;
        int prebufferingSamples = 0;   // a channel caught refilling after an underrun
    };
    Side sides[] = { { &pair.a() }, { &pair.b() } };
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (Side& side : sides) {
            for (const auto& state : channelStates(*side.station)) {
                // A packet is written only while the fill is under the upper
                // mark, so the fill never passes it by more than one packet.
                EXPECT_LE(state.fill, state.upper + kPacketSamples);
                side.lowest = std::min(side.lowest, state.fill);
                side.highest = std::max(side.highest, state.fill);
                side.prebufferingSamples += state.prebuffering ? 1 : 0;
            }
        }
    }
    const auto endA = channelStates(pair.a());
    const auto endB = channelStates(pair.b());
    ASSERT_EQ(endA.size(), 2u);
    ASSERT_EQ(endB.size(), 4u);
    for (const auto& state : endA)
        EXPECT_FALSE(state.prebuffering);
    for (const auto& state : endB)
        EXPECT_FALSE(state.prebuffering);

    const auto report = [&](const char* what, const Side& side, const std::vector<ChannelState>& end, size_t from) {
        uint64_t corrections = 0;
        for (const auto& state : end)
            corrections += state.corrections;
        std::printf("%s: %zu channels, fill %lld..%lld of marks %lld..%lld, %llu corrections; after the link "
                    "flowed %zu \"Emptied\", %zu \"empty buffer\", %zu \"Adjusting latency\" lines, %d samples "
                    "pre-buffering\n",
                    what, end.size(), static_cast<long long>(side.lowest), static_cast<long long>(side.highest),
                    static_cast<long long>(end[0].lower), static_cast<long long>(end[0].upper),
                    static_cast<unsigned long long>(corrections), countAfter(*side.station, from, "Emptied"),
                    countAfter(*side.station, from, "empty buffer"),
                    countAfter(*side.station, from, "Adjusting latency"), side.prebufferingSamples);
    };
    report("A (sender 100 ppm slow)", sides[0], endA, startA);
    report("B (sender 100 ppm fast)", sides[1], endB, startB);
}

} // namespace
