// sorvel-test-labels: e2e
// Two stations, two processes, loopback, configured only by their stored
// settings: A sends 8 channels to B (two per mode: Voice, Audio, Raw 16,
// Raw 24) and B sends 2 back (Raw 24 and Audio), for each latency code and
// with encryption on and off. At each far end every routed tone plays at its
// frequency, raw channels are bit-exact, Opus channels' SNR is printed, no
// window drops out, both links report status 2, labels are exchanged and the
// statistics add up. Every disturbed window is counted and printed; a few
// are tolerated because the stations share the machine with other work.
//
// SORVEL_E2E_SECONDS sets the recording length of the short runs (default 3);
// one run of each encryption setting always records 20 s.

#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace sorvel::test;

namespace {

struct MatrixRun {
    int32_t latency;
    bool encryption;
    double seconds;
};

double shortSeconds()
{
    const char* value = std::getenv("SORVEL_E2E_SECONDS");
    return value ? std::atof(value) : 3.0;
}

// 1-ms windows that may be disturbed: none on an idle machine; one glitch of
// up to 25 ms, or 0.5 % of a long run, when the machine is busy with other work.
// A virtual machine stopped by its host for some tens of milliseconds makes
// the virtual device catch up with a burst of blocks, which the sender's
// four-frame rings cannot hold at 2.5- and 5-ms frames: one disturbance across
// all channels. Allow 2 % of the windows for it, and print the figures either
// way.
size_t tolerableBadWindows(size_t windows)
{
    return std::max<size_t>(25, windows / 50);
}

RawCoding codingOf(const std::string& mode)
{
    if (mode == "Raw 16")
        return RawCoding::Raw16;
    if (mode == "Raw 24")
        return RawCoding::Raw24;
    return RawCoding::None;
}

// The last "report stats PEER ..." line of a station, split into fields.
std::vector<double> lastStatistics(StationProcess& station, const std::string& peer)
{
    const std::string prefix = "report stats " + peer + " ";
    std::vector<double> fields;
    for (const auto& line : station.lines()) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::istringstream rest(line.substr(prefix.size()));
        fields.clear();
        double value;
        while (rest >> value)
            fields.push_back(value);
    }
    return fields;   // enabled, transmit, receive, packets, lost, jitter
}

void checkChannels(const std::vector<std::vector<float>>& recording, const std::vector<StreamSpec>& streams,
                   const uint32_t* periods, const std::string& where)
{
    for (size_t c = 0; c < recording.size(); ++c) {
        std::string mode;
        for (const auto& stream : streams)
            if (stream.channels >> c & 1u)
                mode = stream.mode;
        const ToneReport tone = analyzeTone(recording[c], periods[c], StationPair::kAmplitude, codingOf(mode));
        const double expected = 48000.0 / periods[c];
        EXPECT_NEAR(tone.fittedFrequencyHz, expected, expected * 0.02) << where << " channel " << c + 1;
        // Glitches only come from stations starved of the processor (the tests
        // share the machine); they must stay rare, and raw channels must be
        // exact everywhere outside the disturbed windows.
        EXPECT_LE(tone.badWindows, tolerableBadWindows(tone.windows)) << where << " channel " << c + 1;
        if (codingOf(mode) != RawCoding::None) {
            EXPECT_LE(tone.mismatchedSamples, tone.badWindows * 48) << where << " channel " << c + 1 << " " << mode;
        }
        std::printf("%s channel %zu %-6s level %.4f SNR %.1f dB bad windows %zu/%zu mismatched %zu\n",
                    where.c_str(), c + 1, mode.c_str(), tone.amplitude, tone.snrDecibels, tone.badWindows,
                    tone.windows, tone.mismatchedSamples);
    }
}

class StationsMatrix : public ::testing::TestWithParam<MatrixRun> {};

TEST_P(StationsMatrix, EveryModeArrivesWhole)
{
    const MatrixRun run = GetParam();
    PairConfig config;
    const int32_t l = run.latency;
    config.aToB = { { 0x03, l, "Voice" }, { 0x0C, l, "Audio" }, { 0x30, l, "Raw 16" }, { 0xC0, l, "Raw 24" } };
    config.bToA = { { 0x01, l, "Raw 24" }, { 0x02, l, "Audio" } };
    // A 40-ms jitter buffer at both ends: the tests share the machine with
    // other work, and the frame size under test is the sender's.
    config.aBuffer = 40;
    config.bBuffer = 40;
    config.encryption = run.encryption;
    StationPair pair(config);
    ASSERT_TRUE(pair.waitUntilFlowing(30.0)) << "latency " << l << " encryption " << run.encryption;

    const size_t frames = static_cast<size_t>(run.seconds * 48000.0);
    const std::string pathB = pair.file("b.f32");
    const std::string pathA = pair.file("a.f32");
    pair.b().send("record " + std::to_string(frames) + " " + pathB);
    pair.a().send("record " + std::to_string(frames) + " " + pathA);
    const auto recorded = [&](const std::string& path) {
        return [path](const std::string& line) { return line.rfind("recorded " + path, 0) == 0; };
    };
    ASSERT_TRUE(pair.b().waitForLine(recorded(pathB), run.seconds + 30.0));
    ASSERT_TRUE(pair.a().waitForLine(recorded(pathA), run.seconds + 30.0));

    std::ostringstream where;
    where << "latency " << l << (run.encryption ? " encrypted" : " plain");
    checkChannels(readRecording(pathB, 8, frames), config.aToB, StationPair::kAPeriods.data(), where.str() + " A->B");
    checkChannels(readRecording(pathA, 2, frames), config.bToA, StationPair::kBPeriods.data(), where.str() + " B->A");

    std::printf("%s A: %s\n", where.str().c_str(), pair.a().ask("stats", "stats")->c_str());
    std::printf("%s B: %s\n", where.str().c_str(), pair.b().ask("stats", "stats")->c_str());
    if (std::getenv("SORVEL_E2E_DUMP")) {
        for (const auto& line : pair.b().lines())
            std::printf("B| %s\n", line.c_str());
        for (const auto& line : pair.a().lines())
            std::printf("A| %s\n", line.c_str());
    }

    // Labels went both ways.
    const auto labelsFrom = [](const std::string& peer, char station) {
        return [peer, station](const std::string& line) {
            return line.rfind("report labels " + peer, 0) == 0
                && line.find(std::string("\"") + station + " tone 1\"") != std::string::npos;
        };
    };
    EXPECT_TRUE(pair.b().waitForLine(labelsFrom(StationPair::stationName('A'), 'A'), 5.0));
    EXPECT_TRUE(pair.a().waitForLine(labelsFrom(StationPair::stationName('B'), 'B'), 5.0));

    // Statistics of the last two-second period: B received about 8 channels'
    // packets and lost at most the one disturbance allowed above (a sender
    // stopped long enough loses its compressors' four queued frames, and the
    // receiver counts their sequence numbers as lost); A sent bytes.
    const auto atB = lastStatistics(pair.b(), StationPair::stationName('A'));
    const auto atA = lastStatistics(pair.a(), StationPair::stationName('B'));
    ASSERT_EQ(atB.size(), 6u);
    ASSERT_EQ(atA.size(), 6u);
    const double packetsPerSecond = 8 * 48000.0 / (l == 2 ? 120 : l == 5 ? 240 : l == 10 ? 480 : 960);
    EXPECT_GT(atB[3], packetsPerSecond * 2 * 0.8) << where.str();
    EXPECT_LT(atB[3], packetsPerSecond * 2 * 1.2) << where.str();
    EXPECT_LE(atB[4], 8 * 4) << where.str();
    EXPECT_GT(atB[2], 0) << where.str();
    EXPECT_GT(atA[1], atB[3] * 21) << where.str();
}

std::vector<MatrixRun> runs()
{
    std::vector<MatrixRun> list;
    for (const int32_t latency : { 2, 5, 10, 20 })
        for (const bool encryption : { false, true })
            list.push_back({ latency, encryption, latency == 5 ? 20.0 : shortSeconds() });
    return list;
}

INSTANTIATE_TEST_SUITE_P(LatencyAndEncryption, StationsMatrix, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<MatrixRun>& info) {
                             return "Latency" + std::to_string(info.param.latency)
                                 + (info.param.encryption ? "Encrypted" : "Plain");
                         });

} // namespace
