// sorvel-test-labels: e2e jack
// Two linked stations, each on a JACK server of its own (`jackd -d dummy`),
// run as users run them: started at the same moment, at server periods other
// than the engine's block, with Sync on, and with a server's buffer size
// changed while they play. A sends two Raw 24 tones to B, B two back.
//
// - Started together: every start plays audio at B within kStartBoundSeconds
//   of both servers being ready, with no xrun storm. SORVEL_JACK_STARTS sets
//   the number of starts (default 3; the figures in the notes are of 20).
// - Sync on at periods 128 and 256: B records A's tones with no gap.
// - B's server going from 128 to 1024 and then 256 frames while linked: a
//   second after each change B's rings no longer empty.
//
// A server that misses its clock (an xrun, a skipped cycle; a loaded or
// virtual machine makes dozens a second) leaves a gap whatever the engine
// does, and so does a ring that a late packet let run dry: B's own glitches
// of these kinds are counted beside every gap and every ring emptied, and
// excuse one each.

#include "support/JackTestServer.h"
#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

using namespace sorvel::test;

namespace {

// From both servers ready to both stations linked, every routed channel of
// both out of pre-buffering, and a quarter second of B's playback carrying
// A's tone.
constexpr double kStartBoundSeconds = 10.0;
// A storm: a client of a station that does not finish its cycles, as two
// stations' clients taking each other's sockets made one, gets an xrun
// reported on every cycle. More than a quarter of the two servers' cycles
// in the second after audio flows counts as one.
constexpr double kStormShare = 0.25;
// The tests other than the start test link faster: a supervision pass every
// half second.
constexpr double kQuickSupervisionSeconds = 0.5;

int startCount()
{
    const char* value = std::getenv("SORVEL_JACK_STARTS");
    return value ? std::max(1, std::atoi(value)) : 3;
}

double lineField(const std::string& line, const std::string& name)
{
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        if (word == name && (words >> word))
            return std::atof(word.c_str());
    return -1;
}

double askField(StationProcess& station, const std::string& command, const std::string& name)
{
    const auto line = station.ask(command, command + " ");
    return line ? lineField(*line, name) : -1;
}

double xrunsOf(StationPair& pair)
{
    return askField(pair.a(), "jackcycles", "xruns") + askField(pair.b(), "jackcycles", "xruns");
}

double irregularCyclesOf(StationPair& pair)
{
    return askField(pair.a(), "jackcycles", "irregular") + askField(pair.b(), "jackcycles", "irregular");
}

// B's server's glitches so far: its xruns and its skipped or doubled cycles.
double serverGlitchesAtB(StationPair& pair)
{
    return askField(pair.b(), "jackcycles", "xruns") + askField(pair.b(), "jackcycles", "irregular");
}

// Two running servers; empty text when both came up, else why not.
std::string startServers(JackTestServer& a, JackTestServer& b, uint32_t period)
{
    for (JackTestServer* server : { &a, &b }) {
        if (std::string failure = server->start(period); !failure.empty())
            return failure;
        if (!server->waitUntilReady())
            return "jackd -n " + server->name() + " did not come up";
    }
    return {};
}

PairConfig rawPair(const JackTestServer& a, const JackTestServer& b, double supervisionSeconds = 2.0)
{
    PairConfig config;
    config.supervisionSeconds = supervisionSeconds;
    config.aChannels = 2;
    config.aToB = { { 0x3, 10, "Raw 24" } };
    config.bToA = { { 0x3, 10, "Raw 24" } };
    config.aJackServer = a.name();
    config.bJackServer = b.name();
    return config;
}

// A JACK client of the test's own on `server`, as jack_bufsize is.
bool setBufferSize(const std::string& server, uint32_t frames)
{
    jack_status_t status {};
    const std::string name = "sorvel-test-bufsize-" + std::to_string(getpid());
    jack_client_t* client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, server.c_str());
    if (!client)
        return false;
    const bool set = jack_set_buffer_size(client, frames) == 0;
    jack_client_close(client);
    return set;
}

// The station's last log lines, for a failure's message.
std::string lastLogLines(StationProcess& station, size_t count = 30)
{
    std::string text;
    const auto lines = station.lines();
    size_t shown = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && shown < count; ++line)
        if (line->rfind("syslog ", 0) == 0 || line->rfind("report ", 0) == 0) {
            text = *line + "\n" + text;
            ++shown;
        }
    return text;
}

double emptiedAt(StationProcess& station)
{
    return askField(station, "totals", "emptied");
}

// Two servers, two stations started together on them, as a user starts them:
// from both servers ready to audio at B, and the xruns of the second after.
TEST(StationsJack, StationsStartedTogetherPlayWithinTheBound)
{
    constexpr uint32_t kPeriod = 256;
    const int starts = startCount();
    double slowest = 0;
    double total = 0;
    double mostXruns = 0;
    for (int run = 0; run < starts; ++run) {
        JackTestServer serverA;
        JackTestServer serverB;
        if (const std::string failure = startServers(serverA, serverB, kPeriod); !failure.empty())
            GTEST_SKIP() << failure;
        const auto ready = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();
        };
        StationPair pair(rawPair(serverA, serverB));
        const bool flowing = pair.waitUntilFlowing(kStartBoundSeconds);
        // Audio: B plays A's first tone, not silence, over a quarter second.
        bool playing = false;
        while (flowing && !playing && elapsed() < kStartBoundSeconds) {
            const auto recording = pair.record(pair.b(), 12000, 2);
            if (recording.size() != 2)
                break;
            const ToneReport tone = analyzeTone(recording[0], StationPair::kAPeriods[0], StationPair::kAmplitude);
            playing = tone.silentWindows <= tone.windows / 4;
        }
        const double seconds = elapsed();
        ASSERT_TRUE(playing) << "start " << run << ": no audio at B within " << kStartBoundSeconds << " s\nA:\n"
                             << lastLogLines(pair.a()) << "B:\n" << lastLogLines(pair.b());
        EXPECT_LE(seconds, kStartBoundSeconds) << "start " << run;

        const double xrunsBefore = xrunsOf(pair);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double xruns = xrunsOf(pair) - xrunsBefore;
        EXPECT_LE(xruns, kStormShare * 2 * 48000 / kPeriod) << "start " << run << ": an xrun storm";
        std::printf("start %d: audio at B %.2f s after the servers were ready; %.0f xruns in the second after\n", run,
                    seconds, xruns);
        slowest = std::max(slowest, seconds);
        mostXruns = std::max(mostXruns, xruns);
        total += seconds;
    }
    std::printf("%d starts: servers ready to audio at B in %.2f s on average, %.2f s at most; at most %.0f xruns "
                "in the second after\n",
                starts, total / starts, slowest, mostXruns);
}

// With Sync on, the synchronised mix plays every block however the server's
// periods group the engine's 120-frame blocks.
TEST(StationsJack, SynchronisedSourcePlaysWithoutGapsAtServerPeriods)
{
    for (const uint32_t period : { 128u, 256u }) {
        JackTestServer serverA;
        JackTestServer serverB;
        if (const std::string failure = startServers(serverA, serverB, period); !failure.empty())
            GTEST_SKIP() << failure;
        PairConfig config = rawPair(serverA, serverB, kQuickSupervisionSeconds);
        config.bSync = true;
        StationPair pair(config);
        ASSERT_TRUE(pair.waitUntilFlowing(kStartBoundSeconds)) << period;
        // Settled: the synchronised mix has slid its channels together.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double glitchesBefore = serverGlitchesAtB(pair);
        const double emptiedBefore = emptiedAt(pair.b());
        const auto recording = pair.record(pair.b(), 48000, 2);
        const double glitches = serverGlitchesAtB(pair) - glitchesBefore;
        const double emptied = emptiedAt(pair.b()) - emptiedBefore;
        // The 1-ms windows one server glitch can spoil: its period and a
        // block on either side.
        const double windowsPerGlitch = std::ceil((period + 2.0 * 120) / 48.0) + 1;
        ASSERT_EQ(recording.size(), 2u) << period;
        for (size_t c = 0; c < 2; ++c) {
            const ToneReport tone = analyzeTone(recording[c], StationPair::kAPeriods[c], StationPair::kAmplitude,
                                                RawCoding::Raw24);
            std::printf("period %u, channel %zu: %zu gaps (%zu bad and %zu silent 1-ms windows of %zu); B's server "
                        "glitched %.0f times, its rings emptied %.0f times\n",
                        period, c, tone.badRuns.size(), tone.badWindows, tone.silentWindows, tone.windows, glitches,
                        emptied);
            EXPECT_LE(static_cast<double>(tone.badWindows), glitches * windowsPerGlitch)
                << "period " << period << " channel " << c;
        }
    }
}

// B's server changes its buffer size under the linked pair: B follows
// without a restart, and a second after each change its rings stop emptying.
TEST(StationsJack, BufferSizeChangesWhileLinkedStopEmptyingTheRings)
{
    JackTestServer serverA;
    JackTestServer serverB;
    if (const std::string failure = startServers(serverA, serverB, 128); !failure.empty())
        GTEST_SKIP() << failure;
    // 2.5-ms frames into 5-ms buffers: the buffer floor, not the code's
    // mark, sets how far ahead the rings hold audio.
    PairConfig config = rawPair(serverA, serverB, kQuickSupervisionSeconds);
    config.aToB = { { 0x3, 2, "Raw 24" } };
    config.bBuffer = 5;
    StationPair pair(config);
    ASSERT_TRUE(pair.waitUntilFlowing(kStartBoundSeconds));
    for (const uint32_t size : { 1024u, 256u }) {
        const size_t from = pair.b().lineCount();
        ASSERT_TRUE(setBufferSize(serverB.name(), size)) << size;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double emptiedBefore = emptiedAt(pair.b());
        const double glitchesBefore = xrunsOf(pair) + irregularCyclesOf(pair);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double emptied = emptiedAt(pair.b()) - emptiedBefore;
        // A glitch of A's server delays packets too.
        const double glitches = xrunsOf(pair) + irregularCyclesOf(pair) - glitchesBefore;
        std::printf("buffer size %u: rings emptied %.0f times in the 1.5 s from 1 s after the change (%.0f server "
                    "glitches)\n",
                    size, emptied, glitches);
        EXPECT_LE(emptied, glitches) << size;
        // The change is logged once, and the station keeps its units.
        EXPECT_EQ(pair.b().countLines(
                      [](const std::string& line) {
                          return line.find("Playback device period changed") != std::string::npos;
                      },
                      from),
                  1u)
            << size;
        EXPECT_EQ(pair.b().countLines(
                      [](const std::string& line) { return line.find("Setting playback frames") != std::string::npos; },
                      from),
                  0u)
            << size;
    }
}

} // namespace
