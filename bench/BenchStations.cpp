// End-to-end measures of whole stations, each engine in its own
// sorvel_station process on virtual devices (or JACK servers), over loopback:
//
// - MouthToEar/<latency>/<buffer>: A clicks on its virtual input and sends
//   to B, which plays on its virtual output; the click's delay from A's
//   input to B's output, one device block in and one out included (see
//   VirtualClockTimeBase), through the whole pipeline: capture, encode, UDP,
//   receive, jitter ring, mix, playback. Each device's clock maps its frames
//   onto CLOCK_MONOTONIC, which both processes share. Reports the median and
//   worst delay over about ten clicks in milliseconds, and where the time
//   went on average: into A's cycle (a_in_ms), from A's cycle to the B cycle
//   that plays the click (link_ms: send job, network, ring; the phase of B's
//   cycles after A's, phase_ms, plus b_cycles_waited whole B cycles) and out
//   of B (b_out_ms).
// - MouthToEarJack/<period>/<buffer>/<channels>: on two JACK dummy servers
//   (periods 64 to 512), timed from outside the stations: a probe client's
//   burst on A's capture port to its onset on B's playback port, on the
//   servers' own frame clocks; with the bad-window share of a tone over a run
//   of settable length and the ring's target and least fill (see there).
// - ProbeAgreement/<period>/<buffer>: that probe, each way and round a loop
//   through B, against jack_iodelay's round trip through B at the same time
//   (see there).
// - StationCpu/<mode>/<channels>/<latency>: A sends N channels at the
//   latency code's frames (2: 2.5 ms, 10: 10 ms) to B; reports each station's CPU seconds per channel-second, and the bare cost
//   of encoding and of decoding the same audio with the codec in this process
//   (the sender's figure sits next to the first, the receiver's next to the
//   second), and the ratios of the stations' figures to the bare ones.
// - Impaired/<buffer>: 8 channels of Opus through 2 % loss and +-3 ms of
//   jitter that reorders; bad-window share and mouth-to-ear delay.
// - PeakMemory: a station with 64 channels in and 64 out; its peak RSS.
// - Scale/<mode>/<channels>: one station receiving up to 8 x 64 channels and
//   sending 64 channels to up to 8 remotes: its CPU per channel-second,
//   dropouts, late packets and peak memory (see there).
//
// Each benchmark runs once (the stations run in real time); the figures are
// the counters. Run lengths that matter are set through the environment
// (SORVEL_JACK_SECONDS, SORVEL_PROBE_SECONDS, SORVEL_SCALE_SECONDS); the
// defaults are short.

#include "support/ChildProcess.h"
#include "support/EngineFixture.h"
#include "support/JackBurstProbe.h"
#include "support/JackTestServer.h"
#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"
#include "support/StationProcess.h"
#include "support/TempDir.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace sorvel;
using namespace sorvel::test;

namespace {

constexpr double kRate = 48000.0;

// A number from the environment (a run length, a count), else the default;
// never below `least`.
double numberFromEnvironment(const char* name, double fallback, double least)
{
    const char* text = std::getenv(name);
    return std::max(least, text && *text ? std::atof(text) : fallback);
}

// The number after " NAME " in a station's reply line ("usage", "totals"), 0 when absent.
double lineField(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + " ");
    return at == std::string::npos ? 0 : std::stod(line.substr(at + name.size() + 2));
}

double askField(StationProcess& station, const std::string& command, const std::string& name)
{
    const auto line = station.ask(command, command + " ");
    return line ? lineField(*line, name) : 0;
}

// A station's defaults with any number of peers.
struct StationRecords {
    std::vector<std::shared_ptr<Remote>> remotes;
    std::vector<std::shared_ptr<OutgoingDestination>> destinations;
    std::vector<std::shared_ptr<IncomingSource>> sources;
};

void writeStation(const std::string& path, const std::string& name, uint16_t port, const StationRecords& records)
{
    platform::UserDefaults defaults(path);
    Preferences settings;
    settings.setOurName(name);
    settings.setUdpPort(port);
    settings.setAudioInputDevice("virtual:station");
    settings.setAudioOutputDevice("virtual:station");
    defaults.setData(platform::archiveRecord(settings), "Preferences");
    defaults.setData(platform::archiveRecords<Remote>(records.remotes), "Remotes");
    defaults.setData(platform::archiveRecords<OutgoingDestination>(records.destinations), "Destinations");
    defaults.setData(platform::archiveRecords<IncomingSource>(records.sources), "Sources");
}

void writeStation(const std::string& path, const std::string& name, uint16_t port, const std::string& peer,
                  uint16_t peerPort, const std::vector<StreamSpec>& streams, int32_t buffer,
                  const std::vector<int>& rows)
{
    writeStation(path, name, port,
                 { { remoteRecord(peer, peerPort, false) }, destinationRecords(peer, streams, {}),
                   { sourceRecord(peer, buffer, rows, "SOURCE") } });
}

// Every capture channel of a station plays the same stored sine period.
void addLoopTones(StationOptions& options, uint32_t channels)
{
    for (uint32_t c = 0; c < channels; ++c) {
        options.extraArguments.push_back("--loop");
        options.extraArguments.push_back(std::to_string(c) + ":100:0.5");
    }
}

bool linked(StationProcess& station, const std::string& peer, double timeout)
{
    return station
        .waitForLine([&](const std::string& line) { return line.rfind("report status " + peer + " 1 2", 0) == 0; },
                     timeout)
        .has_value();
}

// Where one click went: the three parts of its mouth-to-ear delay.
struct ClickDelay {
    double captureSeconds = 0;   // into A's input until A's cycle hands it over
    double linkSeconds = 0;      // A's cycle to the B cycle that plays it: send job, network, jitter ring
    double playbackSeconds = 0;  // B's cycle until it leaves B's output (one block and its offset)
    // The link part is the clocks' phase (A's cycle to B's next cycle) plus
    // the whole B cycles the click then waited, in the send path or the ring.
    double phaseSeconds = 0;
    double cyclesWaited = 0;
    double total() const { return captureSeconds + linkSeconds + playbackSeconds; }
};

// The cycle that delivers (capture) or produces (playback) frame `frame`, at
// or after the time base's frame, runs at the boundary that closes the
// frame's block; blocks start at the time base's frame.
double cycleSeconds(const platform::VirtualClockTimeBase& base, uint64_t frame)
{
    const uint64_t sinceBase = frame - base.framePosition;
    return base.captureSeconds(base.framePosition + (sinceBase / base.blockFrames + 1) * base.blockFrames);
}

// The first cycle boundary at or after `seconds`.
double nextCycleSeconds(const platform::VirtualClockTimeBase& base, double seconds)
{
    const double blocks = std::ceil((seconds - base.monotonicSeconds) * base.framesPerSecond / base.blockFrames);
    return base.captureSeconds(base.framePosition + static_cast<uint64_t>(std::max(0.0, blocks)) * base.blockFrames);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mean(const std::vector<ClickDelay>& delays, double ClickDelay::*part)
{
    double sum = 0;
    for (const auto& delay : delays)
        sum += delay.*part;
    return sum / static_cast<double>(delays.size());
}

// Where the clicks A sent (`interval` frames apart from A's frame
// `firstClick`) were heard in B's recording `played`, whose first frame is
// B's frame `recordStart`.
struct ClickReport {
    std::vector<ClickDelay> delays;   // each click's first arrival
    size_t echoes = 0;                // clicks heard again (a repeated stretch of the ring)
};

ClickReport findClicks(const std::vector<float>& played, uint64_t recordStart, const platform::VirtualClockTimeBase& baseA,
                       const platform::VirtualClockTimeBase& baseB, uint64_t firstClick, uint32_t interval)
{
    ClickReport report;
    std::set<uint64_t> heardClicks;
    const double clickSpacing = interval / baseA.framesPerSecond;
    const double firstClickSeconds = baseA.captureSeconds(firstClick);
    for (size_t i = 1; i < played.size(); ++i) {
        if (played[i] <= 0.45f || played[i - 1] > 0.45f)
            continue;
        const uint64_t frame = recordStart + i;
        const double heard = baseB.playbackSeconds(frame);
        const double sinceFirst = heard - firstClickSeconds;
        if (sinceFirst < 0)
            continue;
        // The latest click sent before this one was heard.
        const auto k = static_cast<uint64_t>(std::floor(sinceFirst / clickSpacing));
        // Only a click's first arrival counts; should a click be heard
        // again (a repeated stretch of the ring), it is counted apart.
        if (!heardClicks.insert(k).second) {
            ++report.echoes;
            continue;
        }
        const uint64_t clickFrame = firstClick + k * interval;
        ClickDelay delay;
        const double sentCycle = cycleSeconds(baseA, clickFrame);
        const double playedCycle = cycleSeconds(baseB, frame);
        delay.captureSeconds = sentCycle - baseA.captureSeconds(clickFrame);
        delay.linkSeconds = playedCycle - sentCycle;
        delay.playbackSeconds = heard - playedCycle;
        const double firstChance = nextCycleSeconds(baseB, sentCycle);
        delay.phaseSeconds = firstChance - sentCycle;
        delay.cyclesWaited = std::round((playedCycle - firstChance) * baseB.framesPerSecond / baseB.blockFrames);
        report.delays.push_back(delay);
    }
    return report;
}

// The mouth-to-ear counters: median and worst delay and where the time went.
void reportClicks(benchmark::State& state, const ClickReport& clicks, const platform::VirtualClockTimeBase& baseA,
                  const platform::VirtualClockTimeBase& baseB)
{
    const auto& delays = clicks.delays;
    std::vector<double> totals;
    for (const auto& delay : delays)
        totals.push_back(delay.total() * 1000.0);
    state.counters["median_ms"] = median(totals);
    state.counters["worst_ms"] = *std::max_element(totals.begin(), totals.end());
    state.counters["clicks"] = static_cast<double>(delays.size());
    state.counters["echoes"] = static_cast<double>(clicks.echoes);
    state.counters["a_in_ms"] = mean(delays, &ClickDelay::captureSeconds) * 1000.0;
    state.counters["link_ms"] = mean(delays, &ClickDelay::linkSeconds) * 1000.0;
    state.counters["b_out_ms"] = mean(delays, &ClickDelay::playbackSeconds) * 1000.0;
    state.counters["phase_ms"] = mean(delays, &ClickDelay::phaseSeconds) * 1000.0;
    state.counters["b_cycles_waited"] = mean(delays, &ClickDelay::cyclesWaited);
    state.counters["a_block"] = baseA.blockFrames;
    state.counters["b_block"] = baseB.blockFrames;
}

// The jitter ring of a station's first incoming channel, sampled `count`
// times at moments unrelated to its cycles: its lower mark (the target) and
// the least and most samples seen in it.
struct RingFill {
    int64_t lower = 0;
    int64_t least = 0;
    int64_t most = 0;
};

RingFill sampleRingFill(StationProcess& station, int count)
{
    RingFill fill { 0, INT64_MAX, 0 };
    for (int i = 0; i < count; ++i) {
        const size_t from = station.lineCount();
        const auto line = station.ask("channels", "channel ");
        station.waitForLine([](const std::string& text) { return text == "channels end"; }, 5.0, from);
        if (!line)
            continue;
        // "channel STREAM... C fill F lower L upper U ..."
        const auto field = [&](const std::string& name) -> int64_t {
            const size_t at = line->find(" " + name + " ");
            return at == std::string::npos ? 0 : std::stoll(line->substr(at + name.size() + 2));
        };
        fill.lower = field("lower");
        fill.least = std::min(fill.least, field("fill"));
        fill.most = std::max(fill.most, field("fill"));
        std::this_thread::sleep_for(std::chrono::microseconds(7300));
    }
    if (fill.least == INT64_MAX)
        fill.least = 0;
    return fill;
}

// A pair brought up for a click measure: both playing, A's first channel
// (a tone so far) silenced and the tone drained out of B's ring, B's ring
// sampled, both time bases read, and then A clicking on that channel about
// every 0.5 s, each click 3/10 of A's block later in its block than the one
// before, so ten clicks sample the whole block as a speaker's would.
struct ClickRun {
    RingFill fill;
    platform::VirtualClockTimeBase baseA;
    platform::VirtualClockTimeBase baseB;
    uint32_t interval = 0;     // frames between clicks
    uint64_t firstClick = 0;   // A's frame of the first click
};

std::optional<ClickRun> startClicks(benchmark::State& state, StationPair& pair)
{
    if (!pair.waitUntilFlowing(30.0)) {
        state.SkipWithError("no link");
        return std::nullopt;
    }
    if (!pair.a().ask("tone 0 0 0", "signal set")) {
        state.SkipWithError("station did not answer");
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ClickRun run;
    run.fill = sampleRingFill(pair.b(), 20);
    const auto baseA = pair.a().clockTimeBase();
    const auto baseB = pair.b().clockTimeBase();
    if (!baseA || !baseB || baseA->blockFrames == 0 || baseB->blockFrames == 0) {
        state.SkipWithError("station did not answer");
        return std::nullopt;
    }
    run.baseA = *baseA;
    run.baseB = *baseB;
    run.interval = 24000 + baseA->blockFrames * 3 / 10;
    const auto set = pair.a().ask("clicks 0 " + std::to_string(run.interval) + " 0.9", "signal set");
    if (!set) {
        state.SkipWithError("station did not answer");
        return std::nullopt;
    }
    run.firstClick = std::stoull(set->substr(std::string("signal set ").size()));
    return run;
}

// The clicks (channel 1) and the tone (channel 2) of a recording of B made
// during `run`: the mouth-to-ear counters, the bad-window share and the
// ring's target and least fill. False (the benchmark skipped) when no click
// arrived.
bool reportClicksAndTone(benchmark::State& state, const ClickRun& run,
                         const std::vector<std::vector<float>>& recording, uint64_t recordStart)
{
    const ClickReport clicks = findClicks(recording[0], recordStart, run.baseA, run.baseB, run.firstClick, run.interval);
    if (clicks.delays.empty()) {
        state.SkipWithError("no click arrived");
        return false;
    }
    reportClicks(state, clicks, run.baseA, run.baseB);
    const ToneReport tone = analyzeTone(recording[1], StationPair::kAPeriods[1], StationPair::kAmplitude);
    state.counters["bad_window_share"] = tone.badShare();
    state.counters["bad_windows"] = static_cast<double>(tone.badWindows);
    state.counters["windows"] = static_cast<double>(tone.windows);
    state.counters["b_ring_target"] = static_cast<double>(run.fill.lower);
    state.counters["b_ring_least"] = static_cast<double>(run.fill.least);
    return true;
}

void MouthToEar(benchmark::State& state)
{
    const auto latency = static_cast<int32_t>(state.range(0));
    const auto buffer = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        // A two-way link at one latency and buffer size, as two users would
        // set it up; the frame-size rule then gives both devices the block of
        // that latency. Only A to B is measured.
        PairConfig config;
        config.aChannels = 1;
        config.aToB = { { 0x1, latency, "Raw 24" } };
        config.bToA = { { 0x3, latency, "Raw 24" } };
        config.aBuffer = buffer;
        config.bBuffer = buffer;
        StationPair pair(config);
        const auto run = startClicks(state, pair);
        if (!run)
            return;
        const auto& baseA = run->baseA;
        const auto& baseB = run->baseB;
        const RingFill& fill = run->fill;
        uint64_t recordStart = 0;
        const size_t linesBefore = pair.b().lineCount();
        const auto recording = pair.record(pair.b(), 11 * run->interval, 1, &recordStart);
        const auto logged = [&](const std::string& text) {
            return static_cast<double>(pair.b().countLines(
                [&](const std::string& line) {
                    return line.rfind("syslog ", 0) == 0 && line.find(text) != std::string::npos;
                },
                linesBefore));
        };
        const auto afterA = pair.a().clockTimeBase();
        const auto afterB = pair.b().clockTimeBase();
        if (recording.empty() || !afterA || !afterB || afterA->generation != baseA.generation
            || afterB->generation != baseB.generation || baseA.generation == 0 || baseB.generation == 0) {
            state.SkipWithError("a device clock restarted during the measure");
            return;
        }

        const ClickReport clicks = findClicks(recording[0], recordStart, baseA, baseB, run->firstClick, run->interval);
        if (clicks.delays.empty()) {
            state.SkipWithError("no click arrived");
            return;
        }
        reportClicks(state, clicks, baseA, baseB);
        state.counters["b_ring_target"] = static_cast<double>(fill.lower);
        state.counters["b_fill_min"] = static_cast<double>(fill.least);
        state.counters["b_fill_max"] = static_cast<double>(fill.most);
        // Jitter the ring did not absorb while recording: runs dry (the
        // channel pre-buffers again) and overflows (packets dropped).
        state.counters["b_ran_dry"] = logged("empty buffer");
        state.counters["b_overflows"] = logged("Adjusting latency");
    }
}

// The codec alone on the same audio, set up as the station's compressor sets
// it up (full band, the codec's own bit rate): encode and decode `channels`
// channels of `seconds` of a stored sine period in frames of `frame` samples
// (the stations' frames). CPU seconds
// per channel-second, encoding and decoding apart. Measured after the
// stations have ended, so that they do not share the cores with it.
struct BareCodecCost {
    double encode = 0;
    double decode = 0;
};

BareCodecCost bareOpusCost(int channels, double seconds, int frame)
{
    // One encoder and one decoder per channel, taken in turn frame by frame
    // as the stations take them, so each codec state is as cold in the cache
    // as it is there.
    std::vector<OpusEncoder*> encoders;
    std::vector<OpusDecoder*> decoders;
    for (int c = 0; c < channels; ++c) {
        int error = 0;
        encoders.push_back(opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error));
        opus_encoder_ctl(encoders.back(), OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
        decoders.push_back(opus_decoder_create(48000, 1, &error));
    }
    std::vector<float> decoded(960);
    const auto frameSamples = static_cast<size_t>(frame);
    const auto framesPerChannel = static_cast<size_t>(seconds * kRate / static_cast<double>(frame));
    const auto frames = framesPerChannel * static_cast<size_t>(channels);
    std::vector<std::vector<float>> input(framesPerChannel, std::vector<float>(frameSamples));
    for (size_t f = 0; f < framesPerChannel; ++f)
        for (size_t n = 0; n < frameSamples; ++n)
            input[f][n] = 0.5f
                * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(f * frameSamples + n) / 100.0));
    std::vector<std::vector<unsigned char>> packets(frames, std::vector<unsigned char>(1500));
    const auto cpuSeconds = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
    const double encodeBegin = cpuSeconds();
    for (size_t f = 0; f < frames; ++f) {
        const auto channel = static_cast<size_t>(f % static_cast<size_t>(channels));
        const int bytes = opus_encode_float(encoders[channel], input[f / static_cast<size_t>(channels)].data(), frame,
                                            packets[f].data(), 1500);
        packets[f].resize(static_cast<size_t>(std::max(bytes, 0)));
    }
    const double encodeCpu = cpuSeconds() - encodeBegin;
    const double decodeBegin = cpuSeconds();
    for (size_t f = 0; f < frames; ++f)
        benchmark::DoNotOptimize(opus_decode_float(decoders[f % static_cast<size_t>(channels)], packets[f].data(),
                                                   static_cast<opus_int32>(packets[f].size()), decoded.data(), 960, 0));
    const double decodeCpu = cpuSeconds() - decodeBegin;
    for (auto* encoder : encoders)
        opus_encoder_destroy(encoder);
    for (auto* decoder : decoders)
        opus_decoder_destroy(decoder);
    return { encodeCpu / (channels * seconds), decodeCpu / (channels * seconds) };
}

void StationCpu(benchmark::State& state)
{
    const bool opus = state.range(0) == 0;
    const auto channels = static_cast<uint32_t>(state.range(1));
    const auto latency = static_cast<int32_t>(state.range(2));
    const std::string mode = opus ? "Audio" : "Raw 24";
    constexpr double seconds = 10.0;
    for (auto _ : state) {
        double senderCpu = 0;     // CPU seconds over the measure
        double receiverCpu = 0;
        {
            TempDir directory;
            const uint16_t portA = EngineFixture::freeUdpPort();
            const uint16_t portB = EngineFixture::freeUdpPort();
            const uint64_t mask = channels >= 64 ? ~0ull : (1ull << channels) - 1;
            std::vector<int> rows;
            for (uint32_t c = 0; c < channels; ++c)
                rows.push_back(static_cast<int>(c));
            writeStation(directory.file("a.plist"), "Station A", portA, "Station B", portB, { { mask, latency, mode } }, 40,
                         {});
            writeStation(directory.file("b.plist"), "Station B", portB, "Station A", portA, {}, 40, rows);
            StationOptions a;
            a.defaultsPath = directory.file("a.plist");
            a.captureChannels = channels;
            a.playbackChannels = 2;
            addLoopTones(a, channels);
            StationOptions b;
            b.defaultsPath = directory.file("b.plist");
            b.captureChannels = 2;
            b.playbackChannels = channels;
            StationProcess stationA(a);
            StationProcess stationB(b);
            if (!linked(stationA, "Station B", 30.0)) {
                state.SkipWithError("no link");
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double cpuA0 = askField(stationA, "usage", "cpu");
            const double cpuB0 = askField(stationB, "usage", "cpu");
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            senderCpu = askField(stationA, "usage", "cpu") - cpuA0;
            receiverCpu = askField(stationB, "usage", "cpu") - cpuB0;
        }
        const double sender = senderCpu / (channels * seconds);
        const double receiver = receiverCpu / (channels * seconds);
        state.counters["sender_cpu_per_channel_s"] = sender;
        state.counters["receiver_cpu_per_channel_s"] = receiver;
        state.counters["sender_core_share"] = senderCpu / seconds;
        state.counters["receiver_core_share"] = receiverCpu / seconds;
        if (opus) {
            const BareCodecCost bare = bareOpusCost(static_cast<int>(channels), 2.0, latency == 10 ? 480 : 120);
            state.counters["bare_encode_cpu_per_channel_s"] = bare.encode;
            state.counters["bare_decode_cpu_per_channel_s"] = bare.decode;
            // The stations' cost over the codec's own: each side against its
            // half of the codec work, and both together.
            state.counters["sender_to_bare_encode"] = sender / bare.encode;
            state.counters["receiver_to_bare_decode"] = receiver / bare.decode;
            state.counters["stations_to_bare_codec"] = (sender + receiver) / (bare.encode + bare.decode);
        }
    }
}

void PeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        TempDir directory;
        const uint16_t portA = EngineFixture::freeUdpPort();
        const uint16_t portB = EngineFixture::freeUdpPort();
        std::vector<int> rows;
        for (int c = 0; c < 64; ++c)
            rows.push_back(c);
        writeStation(directory.file("a.plist"), "Station A", portA, "Station B", portB, { { ~0ull, 10, "Audio" } },
                     40, rows);
        writeStation(directory.file("b.plist"), "Station B", portB, "Station A", portA, { { ~0ull, 10, "Audio" } },
                     40, rows);
        StationOptions options;
        options.captureChannels = 64;
        options.playbackChannels = 64;
        options.defaultsPath = directory.file("a.plist");
        StationProcess stationA(options);
        options.defaultsPath = directory.file("b.plist");
        StationProcess stationB(options);
        if (!linked(stationA, "Station B", 30.0)) {
            state.SkipWithError("no link");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        state.counters["peak_rss_mib"] = lineField(*stationA.ask("usage", "usage"), "peakkb") / 1024.0;
    }
}

// Sums over a station's incoming channels ("totals").
struct ReceiveTotals {
    double channels = 0;
    double prebuffering = 0;
    double lost = 0;
    double late = 0;
    double emptied = 0;
    double emptyBuffer = 0;
    double droppedLog = 0;
};

std::optional<ReceiveTotals> receiveTotals(StationProcess& station)
{
    const auto line = station.ask("totals", "totals ");
    if (!line)
        return std::nullopt;
    return ReceiveTotals { lineField(*line, "channels"), lineField(*line, "prebuffering"),
                           lineField(*line, "lost"),     lineField(*line, "late"),
                           lineField(*line, "emptied"),  lineField(*line, "emptybuffer"),
                           lineField(*line, "droppedlog") };
}

// Scale/<mode>/<channels>: a hub station receives `channels` channels from
// channels / 64 peer stations (64 each) and sends its own 64 channels to
// every one of them; all are sorvel_station processes on this machine. Raw 24
// runs at 2.5-ms frames, Opus ("Audio") at 10-ms frames. Over the measured
// stretch (SORVEL_SCALE_SECONDS, default 10 s): the hub's CPU per received
// channel-second (each received channel is also one channel sent to one
// remote) and its share of a core, the peers' CPU together, and, summed over
// the hub's channels, the rings its playback read emptied, the pre-buffering
// restarts after a ring ran dry, and the late and lost packets (the first
// two are counted from log lines; log_lines_dropped says how many the log
// dropped). Then the hub's peak memory, and the share of bad 1-ms windows in
// 4 s of one output that plays one received channel alone (source 0's
// channel 63; every other channel is mixed into outputs 0..62): the audible
// dropouts. SORVEL_SCALE_BUFFER sets the hub's and peers' receive buffer
// code (default 20).
void Scale(benchmark::State& state)
{
    const bool opus = state.range(0) == 0;
    const auto channels = static_cast<int>(state.range(1));
    const int peers = channels / 64;
    const std::string mode = opus ? "Audio" : "Raw 24";
    const int32_t latency = opus ? 10 : 2;
    const auto buffer = static_cast<int32_t>(numberFromEnvironment("SORVEL_SCALE_BUFFER", 20, 2));
    const double seconds = numberFromEnvironment("SORVEL_SCALE_SECONDS", 10, 1);
    constexpr double kRecordSeconds = 4.0;
    for (auto _ : state) {
        TempDir directory;
        const uint16_t hubPort = EngineFixture::freeUdpPort();
        std::vector<int> allRows;
        for (int c = 0; c < 64; ++c)
            allRows.push_back(c);
        const std::vector<int> sharedRows(allRows.begin(), allRows.end() - 1);
        StationRecords hub;
        std::vector<std::unique_ptr<StationProcess>> peerStations;
        StationOptions options;
        options.captureChannels = 64;
        options.playbackChannels = 64;
        addLoopTones(options, 64);
        for (int k = 0; k < peers; ++k) {
            const std::string name = "Peer " + std::to_string(k);
            const uint16_t port = EngineFixture::freeUdpPort();
            hub.remotes.push_back(remoteRecord(name, port, false));
            const auto sending = destinationRecords(name, { { ~0ull, latency, mode } }, { "TO-" + name });
            hub.destinations.insert(hub.destinations.end(), sending.begin(), sending.end());
            auto source = sourceRecord(name, buffer, k == 0 ? allRows : sharedRows, "FROM-" + name);
            if (k > 0)
                source->setMatrixValueAtRow_col_value(63, 62, 32);
            hub.sources.push_back(source);
            options.defaultsPath = directory.file("peer-" + std::to_string(k) + ".plist");
            writeStation(options.defaultsPath, name, port, "Hub", hubPort, { { ~0ull, latency, mode } }, buffer,
                         allRows);
            peerStations.push_back(std::make_unique<StationProcess>(options));
        }
        options.defaultsPath = directory.file("hub.plist");
        writeStation(options.defaultsPath, "Hub", hubPort, hub);
        StationProcess hubStation(options);

        for (int k = 0; k < peers; ++k) {
            if (!linked(hubStation, "Peer " + std::to_string(k), 30.0)) {
                state.SkipWithError("no link");
                return;
            }
        }
        // Every channel playing, then a moment for the start to settle. A
        // machine too slow for the load may never get there: the run goes
        // on, and its dropouts say so.
        double notPlaying = channels;
        const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (notPlaying > 0 && std::chrono::steady_clock::now() < startDeadline) {
            if (const auto totals = receiveTotals(hubStation))
                notPlaying = channels - totals->channels + totals->prebuffering;
            if (notPlaying > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));

        const auto peersCpu = [&] {
            double sum = 0;
            for (auto& peer : peerStations)
                sum += askField(*peer, "usage", "cpu");
            return sum;
        };
        const auto before = receiveTotals(hubStation);
        const double hubCpuBefore = askField(hubStation, "usage", "cpu");
        const double peersCpuBefore = peersCpu();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double hubCpu = askField(hubStation, "usage", "cpu") - hubCpuBefore;
        const double peersCpuUsed = peersCpu() - peersCpuBefore;
        const auto after = receiveTotals(hubStation);
        const double peakKb = askField(hubStation, "usage", "peakkb");
        if (!before || !after) {
            state.SkipWithError("station did not answer");
            return;
        }

        const auto frames = static_cast<size_t>(kRecordSeconds * kRate);
        const std::string path = directory.file("hub.f32");
        const auto recorded = hubStation.ask("record " + std::to_string(frames) + " " + path, "recorded " + path,
                                             kRecordSeconds + 30.0);
        const auto recording = recorded ? readRecording(path, 64, frames) : std::vector<std::vector<float>> {};

        state.counters["hub_cpu_per_channel_s"] = hubCpu / (channels * seconds);
        state.counters["hub_core_share"] = hubCpu / seconds;
        state.counters["peers_core_share"] = peersCpuUsed / seconds;
        state.counters["emptied"] = after->emptied - before->emptied;
        state.counters["ran_dry"] = after->emptyBuffer - before->emptyBuffer;
        state.counters["late_packets"] = after->late - before->late;
        state.counters["lost_packets"] = after->lost - before->lost;
        state.counters["log_lines_dropped"] = after->droppedLog - before->droppedLog;
        state.counters["peak_rss_mib"] = peakKb / 1024.0;
        state.counters["not_playing_at_start"] = notPlaying;
        // A hub too slow to play its recording in time leaves this out.
        if (!recording.empty())
            state.counters["bad_window_share"] = analyzeTone(recording[63], 100, 0.5).badShare();
    }
}

// A moderate background load for the JACK runs: SORVEL_BENCH_LOAD threads
// (default none) of ordinary priority, each busy half of every 10 ms and
// asleep the other half, as a desktop's other programs might be.
class BackgroundLoad {
public:
    explicit BackgroundLoad(int threads)
    {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this] {
                while (!stopping.load()) {
                    const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
                    while (std::chrono::steady_clock::now() < busyUntil)
                        benchmark::DoNotOptimize(spins++);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
    }
    ~BackgroundLoad()
    {
        stopping.store(true);
        for (auto& worker : workers)
            worker.join();
    }

private:
    std::atomic<bool> stopping { false };
    std::atomic<uint64_t> spins { 0 };
    std::vector<std::thread> workers;
};

// The JACK measures hold a probe to the stations' ports from outside, as a
// listener's own client would (JackBurstProbe): a JACK client on each server,
// each in a process of its own (BurstProbeProcess).

// Two dummy servers at `period` frames with `ports` ports each way; false
// (the benchmark skipped) when either does not come up.
bool startJackServers(benchmark::State& state, JackTestServer& serverA, JackTestServer& serverB, uint32_t period,
                      uint32_t ports)
{
    for (JackTestServer* server : { &serverA, &serverB }) {
        if (const std::string failure = server->start(period, 48000, ports); !failure.empty()) {
            state.SkipWithError(failure.c_str());
            return false;
        }
        if (!server->waitUntilReady()) {
            state.SkipWithError("jackd did not come up");
            return false;
        }
    }
    return true;
}

// Stations on the two servers: A sends `channels` channels to B at latency 2
// (2.5-ms frames, Raw 24), B two back; both receive with buffer `buffer`.
// With SORVEL_COMMON_CLOCK set, both declare a common reference clock
// (PairConfig::commonClock).
PairConfig jackPairConfig(const JackTestServer& serverA, const JackTestServer& serverB, uint32_t channels,
                          int32_t buffer)
{
    PairConfig config;
    config.commonClock = std::getenv("SORVEL_COMMON_CLOCK") != nullptr;
    config.aChannels = channels;
    config.aToB = { { channels >= 64 ? ~0ull : (1ull << channels) - 1, 2, "Raw 24" } };
    config.bToA = { { 0x3, 2, "Raw 24" } };
    config.aBuffer = buffer;
    config.bBuffer = buffer;
    config.aJackServer = serverA.name();
    config.bJackServer = serverB.name();
    return config;
}

// A station's engine port of channel `channel` (from 1): "capture" is the
// input the station sends from, "playback" the output it plays on. The
// station's clients are named after its process and, on the only server it
// uses, carry no server number (AudioBackendJack::clientName).
std::string stationPort(StationProcess& station, const std::string& role, int channel)
{
    return "sorvel-" + role + "-" + std::to_string(station.pid()) + ":" + role + "_" + std::to_string(channel);
}

// A JackBurstProbe on one server, in a process of its own
// (sorvel_burst_probe: libjack serves one server per process).
class BurstProbeProcess : public CommandProcess {
public:
    explicit BurstProbeProcess(const std::string& serverName)
        : CommandProcess({ SORVEL_BURST_PROBE_PATH, serverName }, "ready ")
    {
        // "ready MOUTH EAR PERIOD RATE"
        for (const auto& line : lines()) {
            if (line.rfind("ready ", 0) == 0) {
                std::istringstream fields(line.substr(6));
                fields >> mouthPort >> earPort >> period;
            }
        }
    }

    const std::string& mouth() const { return mouthPort; }
    const std::string& ear() const { return earPort; }
    uint32_t periodFrames() const { return period; }

    bool connect(const std::string& from, const std::string& to)
    {
        return ask("connect " + from + " " + to, "connect ") == "connect 1";
    }
    bool disconnect(const std::string& from, const std::string& to)
    {
        return ask("disconnect " + from + " " + to, "disconnect ") == "disconnect 1";
    }
    void startBursts(uint32_t interval) { ask("bursts " + std::to_string(interval), "bursts "); }
    void stopBursts() { ask("bursts 0", "bursts "); }

    // Bursts sent and onsets heard so far.
    std::pair<size_t, size_t> counts()
    {
        const auto line = ask("counts", "counts ");
        std::pair<size_t, size_t> result { 0, 0 };
        if (line) {
            std::istringstream fields(line->substr(7));
            fields >> result.first >> result.second;
        }
        return result;
    }
    // The bursts or onsets from the `from`-th on.
    std::vector<JackBurstProbe::Event> events(const std::string& kind, size_t from)
    {
        const size_t first = lineCount();
        send("events " + kind + " " + std::to_string(from));
        std::vector<JackBurstProbe::Event> result;
        if (!waitForLine([](const std::string& line) { return line == "events end"; }, 10.0, first))
            return result;
        for (const auto& line : lines(first)) {
            if (line == "events end")
                break;
            JackBurstProbe::Event event;
            std::istringstream fields(line.substr(line.find(' ') + 1));
            if (line.rfind("event ", 0) == 0
                && fields >> event.frame >> event.cycleFrame >> event.microseconds >> event.cycleMicroseconds
                    >> event.lagMicroseconds)
                result.push_back(event);
        }
        return result;
    }
    // Events the probe could not keep (its table full).
    double dropped()
    {
        const auto line = ask("dropped", "dropped ");
        return line ? std::stod(line->substr(8)) : 0;
    }

private:
    std::string mouthPort;
    std::string earPort;
    uint32_t period = 0;
};

// A probe on each server of a pair.
struct PairProbes {
    std::unique_ptr<BurstProbeProcess> a;
    std::unique_ptr<BurstProbeProcess> b;
};

std::optional<PairProbes> openProbes(benchmark::State& state, const JackTestServer& serverA,
                                     const JackTestServer& serverB)
{
    PairProbes probes;
    try {
        probes.a = std::make_unique<BurstProbeProcess>(serverA.name());
        probes.b = std::make_unique<BurstProbeProcess>(serverB.name());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return std::nullopt;
    }
    return probes;
}

// Connects or disconnects each (from, to) pair on `probe`'s server; false
// (the benchmark skipped) when one fails.
bool patch(benchmark::State& state, BurstProbeProcess& probe,
           const std::vector<std::pair<std::string, std::string>>& connections, bool connected = true)
{
    for (const auto& [from, to] : connections) {
        if (!(connected ? probe.connect(from, to) : probe.disconnect(from, to))) {
            const std::string failure = (connected ? "could not connect " : "could not disconnect ") + from + " to " + to;
            state.SkipWithError(failure.c_str());
            return false;
        }
    }
    return true;
}

// About every 0.5 s, each burst 3/10 of a period later in its period than
// the one before, so ten bursts sample the whole period as a speaker's would.
uint32_t burstInterval(uint32_t period)
{
    return 24000 + period * 3 / 10;
}

// A stretch of bursts from one probe's mouth, heard on probes' ears.
class BurstStretch {
public:
    BurstStretch(BurstProbeProcess& mouth, std::vector<BurstProbeProcess*> ears)
        : mouth(mouth), ears(std::move(ears)), burstsFrom(mouth.counts().first)
    {
        for (auto* ear : this->ears)
            onsetsFrom.push_back(ear->counts().second);
        mouth.startBursts(burstInterval(mouth.periodFrames()));
    }
    void stop() { mouth.stopBursts(); }
    // Stops the bursts, lets the last one arrive and matches them, an entry
    // per ear.
    std::vector<BurstDelays> finish()
    {
        stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto bursts = mouth.events("burst", burstsFrom);
        sent = bursts.size();
        std::vector<BurstDelays> heard;
        for (size_t i = 0; i < ears.size(); ++i)
            heard.push_back(matchBursts(bursts, ears[i]->events("onset", onsetsFrom[i])));
        return heard;
    }
    size_t burstsSent() const { return sent; }

private:
    BurstProbeProcess& mouth;
    std::vector<BurstProbeProcess*> ears;
    size_t burstsFrom = 0;
    std::vector<size_t> onsetsFrom;
    size_t sent = 0;
};

double largest(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

double smallest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

double average(const std::vector<double>& values)
{
    double sum = 0;
    for (const double value : values)
        sum += value;
    return sum / static_cast<double>(values.size());
}

// The stations of a JACK measure, up and playing, with `quiet` stations'
// first `quietChannels` capture channels silenced (its tone drained out of the far ring), so
// that only the probe's bursts are heard on it.
bool bringUp(benchmark::State& state, StationPair& pair, std::initializer_list<StationProcess*> quiet,
             uint32_t quietChannels = 1)
{
    if (!pair.waitUntilFlowing(30.0)) {
        state.SkipWithError("no link");
        return false;
    }
    for (StationProcess* station : quiet) {
        for (uint32_t channel = 0; channel < quietChannels; ++channel) {
            if (!station->ask("tone " + std::to_string(channel) + " 0 0", "signal set")) {
                state.SkipWithError("station did not answer");
                return false;
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
}

// MouthToEarJack/<period>/<buffer>/<channels>: each station's device is a
// JACK server of its own with the dummy driver (`jackd -d dummy`, <period>
// frames at 48 kHz, <channels> ports each way), started like the JACK tests
// start theirs. A sends <channels> channels to B at latency 2 (2.5-ms frames,
// Raw 24), B two back; both receive with buffer <buffer>. A's channel 1
// carries nothing of A's own (the station's signal client plays silence on
// it): a probe client on server A, connected to A's engine capture port 1,
// writes a 1-ms burst into it about every 0.5 s at varying offsets within
// the period, and a probe client on server B, connected from B's engine
// playback port 1, finds each burst's onset by threshold. Mouth-to-ear is the
// time between the burst's first frame on A and its onset's frame on B, both
// from the servers' own frame clocks (jack_frames_to_time): port to port,
// what a client on A's input and one on B's output see; the servers' own port
// latencies (the driver's periods in and out) are not included. Median,
// least and worst over the bursts heard (bursts; bursts_sent, echoes: heard
// again). cycle_to_cycle_ms is the mean part of it from the start of A's
// cycle that took the burst in to the start of B's cycle that played it; the
// rest is the bursts' places within those cycles. The two servers' times
// wander against each other over a run, by up to a few milliseconds on a
// busy machine (ProbeAgreement): a one-way figure carries that, and
// stamp_lag_least_ms and stamp_lag_most_ms say how long after its cycle's
// server time each stamping callback ran (below zero: the server's time for
// the cycle lay ahead of the clock). Channel 2 and the rest keep their
// tones; over the recorded run
// (SORVEL_JACK_SECONDS, default 20 s; the cleanliness goal is stated over
// 300 s) channel 2's tone gives the share of bad 1-ms windows (level off by
// 6 dB or a discontinuity). B's totals give the rings a read emptied, the
// pre-buffering restarts and the late packets of the run (every channel);
// the stations' signal clients, the cycles a server skipped or ran twice (a
// server late for its own clock; a skipped cycle plays nothing).
// SORVEL_BENCH_LOAD adds background load (BackgroundLoad); load_1min is the
// machine's load average at the end.
void MouthToEarJack(benchmark::State& state)
{
    const auto period = static_cast<uint32_t>(state.range(0));
    const auto buffer = static_cast<int32_t>(state.range(1));
    const auto channels = static_cast<uint32_t>(state.range(2));
    const double seconds = numberFromEnvironment("SORVEL_JACK_SECONDS", 20, 1);
    const auto loadThreads = static_cast<int>(numberFromEnvironment("SORVEL_BENCH_LOAD", 0, 0));
    for (auto _ : state) {
        JackTestServer serverA;
        JackTestServer serverB;
        if (!startJackServers(state, serverA, serverB, period, channels))
            return;
        BackgroundLoad load(loadThreads);
        StationPair pair(jackPairConfig(serverA, serverB, channels, buffer));
        if (!bringUp(state, pair, { &pair.a() }))
            return;
        const RingFill fill = sampleRingFill(pair.b(), 20);
        auto probes = openProbes(state, serverA, serverB);
        if (!probes || !patch(state, *probes->a, { { probes->a->mouth(), stationPort(pair.a(), "capture", 1) } })
            || !patch(state, *probes->b, { { stationPort(pair.b(), "playback", 1), probes->b->ear() } }))
            return;
        // A change of the servers' graphs can make the stations' rings catch up.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto before = receiveTotals(pair.b());
        const double irregularBefore = askField(pair.a(), "jackcycles", "irregular")
            + askField(pair.b(), "jackcycles", "irregular");
        if (!before) {
            state.SkipWithError("station did not answer");
            return;
        }
        BurstStretch stretch(*probes->a, { probes->b.get() });
        const auto frames = static_cast<size_t>(seconds * kRate);
        const auto recording = pair.record(pair.b(), frames, 2);
        const BurstDelays delays = stretch.finish().front();
        const auto after = receiveTotals(pair.b());
        const double irregular = askField(pair.a(), "jackcycles", "irregular")
            + askField(pair.b(), "jackcycles", "irregular") - irregularBefore;
        if (recording.empty() || !after) {
            state.SkipWithError("station did not answer");
            return;
        }
        if (delays.seconds.empty()) {
            state.SkipWithError("no burst arrived");
            return;
        }
        state.counters["median_ms"] = median(delays.seconds) * 1000.0;
        state.counters["worst_ms"] = largest(delays.seconds) * 1000.0;
        state.counters["least_ms"] = smallest(delays.seconds) * 1000.0;
        state.counters["cycle_to_cycle_ms"] = average(delays.cycleSeconds) * 1000.0;
        state.counters["bursts"] = static_cast<double>(delays.seconds.size());
        state.counters["bursts_sent"] = static_cast<double>(stretch.burstsSent());
        state.counters["echoes"] = static_cast<double>(delays.echoes);
        state.counters["stamp_lag_least_ms"] = static_cast<double>(delays.leastLagMicroseconds) / 1000.0;
        state.counters["stamp_lag_most_ms"] = static_cast<double>(delays.mostLagMicroseconds) / 1000.0;
        state.counters["events_dropped"] = probes->a->dropped() + probes->b->dropped();
        const ToneReport tone = analyzeTone(recording[1], StationPair::kAPeriods[1], StationPair::kAmplitude);
        state.counters["bad_window_share"] = tone.badShare();
        state.counters["bad_windows"] = static_cast<double>(tone.badWindows);
        state.counters["windows"] = static_cast<double>(tone.windows);
        state.counters["b_ring_target"] = static_cast<double>(fill.lower);
        state.counters["b_ring_least"] = static_cast<double>(fill.least);
        state.counters["b_emptied"] = after->emptied - before->emptied;
        state.counters["b_ran_dry"] = after->emptyBuffer - before->emptyBuffer;
        state.counters["b_late_packets"] = after->late - before->late;
        state.counters["b_lost_packets"] = after->lost - before->lost;
        // Cycles either server skipped or ran twice: the servers' own glitches.
        state.counters["irregular_server_cycles"] = irregular;
        state.counters["load_threads"] = loadThreads;
        double loads[1] = { 0 };
        getloadavg(loads, 1);
        state.counters["load_1min"] = loads[0];
    }
}

// jack_iodelay (jackd2's round-trip meter) run on one server. It prints a
// reading every 0.5 s once it hears its own signal back:
// "   263.000 frames      5.479 ms total roundtrip latency", else
// "Signal below threshold...". Its output goes through stdbuf, line by line:
// left to itself it holds its lines back while writing to a file.
class IodelayRun {
public:
    IodelayRun(const std::string& serverName, const std::string& outputPath)
        : process("/usr/bin/stdbuf", { "-oL", "/usr/bin/jack_iodelay" }, environment(serverName), outputPath)
    {
    }
    ~IodelayRun()
    {
        process.signal(SIGTERM);
        process.waitForExit(10.0);
    }

    // Every reading so far, in frames.
    std::vector<double> readings() const
    {
        std::vector<double> frames;
        std::istringstream lines(process.output());
        for (std::string line; std::getline(lines, line);) {
            double value = 0;
            double milliseconds = 0;
            if (line.find("total roundtrip latency") != std::string::npos
                && std::sscanf(line.c_str(), "%lf frames %lf ms", &value, &milliseconds) == 2)
                frames.push_back(value);
        }
        return frames;
    }
    // The last line it printed, to say why it did not lock on.
    std::string lastLine() const
    {
        std::string output = process.output();
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        const size_t at = output.rfind('\n');
        return at == std::string::npos ? output : output.substr(at + 1);
    }

private:
    static std::vector<std::string> environment(const std::string& serverName)
    {
        const char* path = std::getenv("PATH");
        const char* home = std::getenv("HOME");
        return { std::string("PATH=") + (path ? path : "/usr/bin:/bin"), std::string("HOME=") + (home ? home : "/tmp"),
                 "JACK_DEFAULT_SERVER=" + serverName, "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1" };
    }

    ChildProcess process;
};

// The round trip jack_iodelay settles on: the median of its last readings
// once `steady` of them in a row lie within half a frame of each other;
// nullopt when they do not within `timeoutSeconds`.
std::optional<double> iodelaySteadyFrames(const IodelayRun& run, double timeoutSeconds)
{
    constexpr size_t kSteady = 6;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto readings = run.readings();
        if (readings.size() >= kSteady) {
            const std::vector<double> last(readings.end() - kSteady, readings.end());
            if (largest(last) - smallest(last) <= 0.5)
                return median(last);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
}

// ProbeAgreement/<period>/<buffer>: the burst probe set against jack_iodelay
// on one pair of JACK stations (two dummy servers of <period> frames, both
// ways 2 channels at latency 2, Raw 24, receive buffer <buffer>).
//
// First each way apart: the probes burst into both stations' capture port 1
// at once and listen at the other's playback port 1 (injected_*). The two
// dummy servers' estimates of their cycle times wander against each other
// by up to a millisecond or so over seconds, which moves each way's delay
// and not their sum: only the sum of two bursts sent at the same moment
// (both probes start together, at the same interval) is the round trip.
//
// Then, on server B, each of B's playback ports 1 and 2 is connected to its
// capture port of the same number, the channels B sends back to A: two loops
// from A's capture ports through B to A's playback ports. JACK runs a client
// whose output feeds another's input first in the same cycle, so the patch
// adds no period (injected_sum_ms against probe_sum_ms shows it, when the
// stations' delay stayed put in between). jack_iodelay on server A measures
// the loop of channel 2 (its output on A's capture port 2, its input on A's
// playback port 2) while, on channel 1, A's probe bursts into A's capture
// port 1 and both probes listen: B's at B's playback port 1 (a_to_b_ms), A's
// at A's playback port 1 (the loop, probe_sum_ms; b_to_a_ms is the loop less
// A to B, burst by burst). Both channels travel in the same packets through
// the same rings, and every measure runs at once, over the same
// SORVEL_PROBE_SECONDS (default 3): the stations' delay moves when a ring
// empties or is trimmed (and reconnecting ports can make it), so measures
// taken one after the other need not agree. A stretch in which either the
// probe's loop or jack_iodelay's readings moved by more than 0.1 ms is
// measured again, up to six times (attempts); the spreads say how far they
// moved in the last. difference_ms is
// jack_iodelay's round trip (the median of its readings during the stretch)
// less the probe's (the median loop). A jack_iodelay that never settles
// leaves its figures out and says so in the label.
void ProbeAgreement(benchmark::State& state)
{
    const auto period = static_cast<uint32_t>(state.range(0));
    const auto buffer = static_cast<int32_t>(state.range(1));
    const double seconds = numberFromEnvironment("SORVEL_PROBE_SECONDS", 3, 1);
    constexpr int kAttempts = 6;
    constexpr double kSteadyMs = 0.1;
    for (auto _ : state) {
        JackTestServer serverA;
        JackTestServer serverB;
        if (!startJackServers(state, serverA, serverB, period, 2))
            return;
        StationPair pair(jackPairConfig(serverA, serverB, 2, buffer));
        if (!bringUp(state, pair, { &pair.a(), &pair.b() }, 2))
            return;
        auto probes = openProbes(state, serverA, serverB);
        if (!probes)
            return;
        BurstProbeProcess& probeA = *probes->a;
        BurstProbeProcess& probeB = *probes->b;
        const auto port = [&](char station, const std::string& role, int channel) {
            return stationPort(station == 'A' ? pair.a() : pair.b(), role, channel);
        };

        // Each way apart.
        const std::vector<std::pair<std::string, std::string>> injectingAtB { { probeB.mouth(), port('B', "capture", 1) } };
        if (!patch(state, probeA, { { probeA.mouth(), port('A', "capture", 1) }, { port('A', "playback", 1), probeA.ear() } })
            || !patch(state, probeB, injectingAtB) || !patch(state, probeB, { { port('B', "playback", 1), probeB.ear() } }))
            return;
        BurstStretch aToB(probeA, { &probeB });
        BurstStretch bToA(probeB, { &probeA });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        aToB.stop();
        bToA.stop();
        const BurstDelays injectedThere = aToB.finish().front();
        const BurstDelays injectedBack = bToA.finish().front();
        // The two probes' bursts sent together (they start a few
        // milliseconds apart and then keep the same interval).
        const auto injectedPairs = pairDelays(injectedThere, injectedBack, 50000);
        std::vector<double> injectedSums;
        for (const auto& [one, other] : injectedPairs)
            injectedSums.push_back(one + other);

        // The loops through B: the probe on channel 1, jack_iodelay on channel 2.
        if (!patch(state, probeB, injectingAtB, false)
            || !patch(state, probeB, { { port('B', "playback", 1), port('B', "capture", 1) },
                                       { port('B', "playback", 2), port('B', "capture", 2) } }))
            return;
        TempDir directory;
        IodelayRun iodelay(serverA.name(), directory.file("iodelay.txt"));
        bool portsUp = false;
        for (int i = 0; i < 100 && !portsUp; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            portsUp = probeA.connect("jack_delay:out", port('A', "capture", 2));
        }
        if (!portsUp || !patch(state, probeA, { { port('A', "playback", 2), "jack_delay:in" } })) {
            state.SkipWithError("jack_iodelay's ports did not come up on server A");
            return;
        }
        if (!iodelaySteadyFrames(iodelay, 20.0)) {
            state.SetLabel("jack_iodelay did not settle: " + iodelay.lastLine());
            continue;
        }
        std::vector<double> there;   // A to B, burst by burst
        std::vector<double> loop;    // A round through B to A
        std::vector<double> readings;
        int attempts = 0;
        bool steady = false;
        while (attempts < kAttempts && !steady) {
            ++attempts;
            const size_t readingsFrom = iodelay.readings().size();
            BurstStretch stretch(probeA, { &probeB, &probeA });
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const auto heard = stretch.finish();
            const auto all = iodelay.readings();
            readings.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(readingsFrom, all.size())), all.end());
            there.clear();
            loop.clear();
            for (const auto& [one, round] : pairDelays(heard[0], heard[1], 0)) {
                there.push_back(one);
                loop.push_back(round);
            }
            steady = !loop.empty() && !readings.empty()
                && (largest(loop) - smallest(loop)) * 1000.0 <= kSteadyMs
                && (largest(readings) - smallest(readings)) / kRate * 1000.0 <= kSteadyMs;
        }
        if (loop.empty() || readings.empty()) {
            state.SkipWithError("no burst came round the loop");
            return;
        }
        std::vector<double> back;
        for (size_t i = 0; i < loop.size(); ++i)
            back.push_back(loop[i] - there[i]);
        const double probeMs = median(loop) * 1000.0;
        const double iodelayMs = median(readings) / kRate * 1000.0;
        if (!injectedSums.empty()) {
            state.counters["injected_a_to_b_ms"] = median(injectedThere.seconds) * 1000.0;
            state.counters["injected_b_to_a_ms"] = median(injectedBack.seconds) * 1000.0;
            state.counters["injected_sum_ms"] = median(injectedSums) * 1000.0;
        }
        state.counters["injected_pairs"] = static_cast<double>(injectedSums.size());
        state.counters["a_to_b_ms"] = median(there) * 1000.0;
        state.counters["b_to_a_ms"] = median(back) * 1000.0;
        state.counters["a_to_b_wander_ms"] = (largest(there) - smallest(there)) * 1000.0;
        state.counters["probe_sum_ms"] = probeMs;
        state.counters["probe_spread_ms"] = (largest(loop) - smallest(loop)) * 1000.0;
        state.counters["bursts"] = static_cast<double>(loop.size());
        state.counters["iodelay_frames"] = median(readings);
        state.counters["iodelay_ms"] = iodelayMs;
        state.counters["iodelay_spread_ms"] = (largest(readings) - smallest(readings)) / kRate * 1000.0;
        state.counters["difference_ms"] = iodelayMs - probeMs;
        state.counters["attempts"] = attempts;
        state.counters["period_ms"] = period / kRate * 1000.0;
        if (!steady)
            state.SetLabel("the stations' delay moved in every stretch");
        double loads[1] = { 0 };
        getloadavg(loads, 1);
        state.counters["load_1min"] = loads[0];
    }
}

// Impaired/<buffer>: A sends 8 channels of Opus ("Audio") at latency 5 to B
// through the impairment relay: 2 % of the datagrams lost, every one delayed
// 4 ms +- 3 ms (uniform, so datagrams overtake each other), B's receive
// buffer <buffer>. Over the recorded run (SORVEL_IMPAIRED_SECONDS, default
// 10 s) the clicks on A's channel 1 give the mouth-to-ear delay and the tone
// of channel 2 the share of bad 1-ms windows; B's totals the rings emptied,
// the lost and late packets.
void Impaired(benchmark::State& state)
{
    const auto buffer = static_cast<int32_t>(state.range(0));
    const double seconds = numberFromEnvironment("SORVEL_IMPAIRED_SECONDS", 10, 1);
    for (auto _ : state) {
        PairConfig config;
        config.aChannels = 8;
        config.aToB = { { 0xFF, 5, "Audio" } };
        config.bToA = { { 0x3, 5, "Audio" } };
        config.aBuffer = buffer;
        config.bBuffer = buffer;
        config.relay = true;
        config.aToBImpairment.lossProbability = 0.02;
        config.aToBImpairment.delaySeconds = 0.004;
        config.aToBImpairment.jitterSeconds = 0.003;
        StationPair pair(config);
        const auto run = startClicks(state, pair);
        if (!run)
            return;
        const auto before = receiveTotals(pair.b());
        uint64_t recordStart = 0;
        const auto recording = pair.record(pair.b(), static_cast<size_t>(seconds * kRate), 2, &recordStart);
        const auto after = receiveTotals(pair.b());
        if (recording.empty() || !before || !after) {
            state.SkipWithError("station did not answer");
            return;
        }
        if (!reportClicksAndTone(state, *run, recording, recordStart))
            return;
        state.counters["b_emptied"] = after->emptied - before->emptied;
        state.counters["b_late_packets"] = after->late - before->late;
        state.counters["b_lost_packets"] = after->lost - before->lost;
        double loads[1] = { 0 };
        getloadavg(loads, 1);
        state.counters["load_1min"] = loads[0];
    }
}

} // namespace

BENCHMARK(MouthToEar)
    ->ArgsProduct({ { 2, 5, 10, 20 }, { 2, 5, 10, 20, 40 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(MouthToEarJack)
    ->ArgsProduct({ { 64, 128, 256, 512 }, { 2, 5, 10 }, { 2, 8, 32 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(ProbeAgreement)
    ->ArgsProduct({ { 64, 128, 256, 512 }, { 2, 10 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(Impaired)->Arg(10)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(StationCpu)
    ->Args({ 1, 64, 2 })
    ->Args({ 0, 16, 2 })
    ->Args({ 0, 16, 10 })
    ->Args({ 0, 2, 2 })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(PeakMemory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Scale)
    ->ArgsProduct({ { 1, 0 }, { 64, 128, 256, 512 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
