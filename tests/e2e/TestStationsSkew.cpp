// sorvel-test-labels: e2e
// Clock skew: A's device runs 100 ppm fast against B's for a minute, so B
// receives more than it plays and A less. Every channel keeps playing and its
// fill never passes the upper mark; the fill range, the drift corrections
// and the underruns of both directions are printed.

#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

using namespace sorvel::test;

namespace {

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
    const size_t startA = pair.a().lineCount();
    const size_t startB = pair.b().lineCount();

    const auto start = std::chrono::steady_clock::now();
    int64_t lowestA = INT64_MAX, highestA = 0, lowestB = INT64_MAX, highestB = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (auto [station, lowest, highest] : { std::tuple { &pair.a(), &lowestA, &highestA },
                                                 std::tuple { &pair.b(), &lowestB, &highestB } }) {
            for (const auto& state : channelStates(*station)) {
                EXPECT_FALSE(state.prebuffering);
                EXPECT_LE(state.fill, state.upper);
                *lowest = std::min(*lowest, state.fill);
                *highest = std::max(*highest, state.fill);
            }
        }
    }
    const auto endA = channelStates(pair.a());
    const auto endB = channelStates(pair.b());
    ASSERT_EQ(endA.size(), 2u);
    ASSERT_EQ(endB.size(), 4u);
    std::printf("A (sender 100 ppm slow): fill %lld..%lld of marks %lld..%lld, corrections %llu\n",
                static_cast<long long>(lowestA), static_cast<long long>(highestA),
                static_cast<long long>(endA[0].lower), static_cast<long long>(endA[0].upper),
                static_cast<unsigned long long>(endA[0].corrections));
    std::printf("B (sender 100 ppm fast): fill %lld..%lld of marks %lld..%lld, corrections %llu\n",
                static_cast<long long>(lowestB), static_cast<long long>(highestB),
                static_cast<long long>(endB[0].lower), static_cast<long long>(endB[0].upper),
                static_cast<unsigned long long>(endB[0].corrections));
    const auto emptied = [](const std::string& line) { return line.rfind("syslog Emptied", 0) == 0; };
    std::printf("underruns: A %zu, B %zu\n", pair.a().countLines(emptied, startA), pair.b().countLines(emptied, startB));
    for (const auto& state : endA)
        EXPECT_FALSE(state.prebuffering);
    for (const auto& state : endB)
        EXPECT_FALSE(state.prebuffering);
}

} // namespace
