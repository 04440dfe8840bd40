// End-to-end measures of whole stations, each engine in its own
// sorvel_station process on virtual devices, over loopback:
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
// - StationCpu/<mode>/<channels>: A sends N channels at 2.5-ms frames to B;
//   reports each station's CPU seconds per channel-second, and the bare cost
//   of encoding and of decoding the same audio with the codec in this process
//   (the sender's figure sits next to the first, the receiver's next to the
//   second).
// - PeakMemory: a station with 64 channels in and 64 out; its peak RSS.
//
// Each benchmark runs once (the stations run in real time); the figures are
// the counters.

#include "support/EngineFixture.h"
#include "support/PlaybackAnalysis.h"
#include "support/StationPair.h"
#include "support/StationProcess.h"
#include "support/TempDir.h"

#include "engine/Preferences.h"

#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

using namespace sorvel;
using namespace sorvel::test;

namespace {

constexpr double kRate = 48000.0;

double usageField(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + " ");
    return at == std::string::npos ? 0 : std::stod(line.substr(at + name.size() + 2));
}

void writeStation(const std::string& path, const std::string& name, uint16_t port, const std::string& peer,
                  uint16_t peerPort, const std::vector<StreamSpec>& streams, int32_t buffer,
                  const std::vector<int>& rows)
{
    platform::UserDefaults defaults(path);
    Preferences settings;
    settings.setOurName(name);
    settings.setUdpPort(port);
    settings.setAudioInputDevice("virtual:station");
    settings.setAudioOutputDevice("virtual:station");
    defaults.setData(platform::archiveRecord(settings), "Preferences");
    defaults.setData(remotesArchive(peer, peerPort, false), "Remotes");
    defaults.setData(destinationsArchive(peer, streams, {}), "Destinations");
    defaults.setData(sourcesArchive(peer, buffer, rows, "SOURCE"), "Sources");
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
        if (!pair.waitUntilFlowing(30.0)) {
            state.SkipWithError("no link");
            return;
        }
        // Silence A's input (it carries a tone so far) and let the tone drain
        // out of B's ring before any click.
        if (!pair.a().ask("tone 0 0 0", "signal set")) {
            state.SkipWithError("station did not answer");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const RingFill fill = sampleRingFill(pair.b(), 20);
        const auto baseA = pair.a().clockTimeBase();
        const auto baseB = pair.b().clockTimeBase();
        if (!baseA || !baseB || baseA->blockFrames == 0) {
            state.SkipWithError("station did not answer");
            return;
        }
        // A click about every 0.5 s, each 3/10 of A's block later in its
        // block than the one before, so ten clicks sample the whole block as
        // a speaker's would.
        const uint32_t interval = 24000 + baseA->blockFrames * 3 / 10;
        const auto set = pair.a().ask("clicks 0 " + std::to_string(interval) + " 0.9", "signal set");
        if (!set) {
            state.SkipWithError("station did not answer");
            return;
        }
        const uint64_t firstClick = std::stoull(set->substr(std::string("signal set ").size()));
        uint64_t recordStart = 0;
        const size_t linesBefore = pair.b().lineCount();
        const auto recording = pair.record(pair.b(), 11 * interval, 1, &recordStart);
        const auto logged = [&](const std::string& text) {
            return static_cast<double>(pair.b().countLines(
                [&](const std::string& line) {
                    return line.rfind("syslog ", 0) == 0 && line.find(text) != std::string::npos;
                },
                linesBefore));
        };
        const auto afterA = pair.a().clockTimeBase();
        const auto afterB = pair.b().clockTimeBase();
        if (recording.empty() || !afterA || !afterB || afterA->generation != baseA->generation
            || afterB->generation != baseB->generation || baseA->generation == 0 || baseB->generation == 0) {
            state.SkipWithError("a device clock restarted during the measure");
            return;
        }

        std::vector<ClickDelay> delays;
        std::set<uint64_t> heardClicks;
        size_t echoes = 0;
        const double clickSpacing = interval / baseA->framesPerSecond;
        const double firstClickSeconds = baseA->captureSeconds(firstClick);
        for (size_t i = 1; i < recording[0].size(); ++i) {
            if (recording[0][i] <= 0.45f || recording[0][i - 1] > 0.45f)
                continue;
            const uint64_t played = recordStart + i;
            const double heard = baseB->playbackSeconds(played);
            const double sinceFirst = heard - firstClickSeconds;
            if (sinceFirst < 0)
                continue;
            // The latest click sent before this one was heard.
            const auto k = static_cast<uint64_t>(std::floor(sinceFirst / clickSpacing));
            // Only a click's first arrival counts; should a click be heard
            // again (a repeated stretch of the ring), it is counted apart.
            if (!heardClicks.insert(k).second) {
                ++echoes;
                continue;
            }
            const uint64_t clickFrame = firstClick + k * interval;
            ClickDelay delay;
            const double sentCycle = cycleSeconds(*baseA, clickFrame);
            const double playedCycle = cycleSeconds(*baseB, played);
            delay.captureSeconds = sentCycle - baseA->captureSeconds(clickFrame);
            delay.linkSeconds = playedCycle - sentCycle;
            delay.playbackSeconds = heard - playedCycle;
            const double firstChance = nextCycleSeconds(*baseB, sentCycle);
            delay.phaseSeconds = firstChance - sentCycle;
            delay.cyclesWaited =
                std::round((playedCycle - firstChance) * baseB->framesPerSecond / baseB->blockFrames);
            delays.push_back(delay);
        }
        if (delays.empty()) {
            state.SkipWithError("no click arrived");
            return;
        }
        std::vector<double> totals;
        for (const auto& delay : delays)
            totals.push_back(delay.total() * 1000.0);
        state.counters["median_ms"] = median(totals);
        state.counters["worst_ms"] = *std::max_element(totals.begin(), totals.end());
        state.counters["clicks"] = static_cast<double>(delays.size());
        state.counters["echoes"] = static_cast<double>(echoes);
        state.counters["a_in_ms"] = mean(delays, &ClickDelay::captureSeconds) * 1000.0;
        state.counters["link_ms"] = mean(delays, &ClickDelay::linkSeconds) * 1000.0;
        state.counters["b_out_ms"] = mean(delays, &ClickDelay::playbackSeconds) * 1000.0;
        state.counters["phase_ms"] = mean(delays, &ClickDelay::phaseSeconds) * 1000.0;
        state.counters["b_cycles_waited"] = mean(delays, &ClickDelay::cyclesWaited);
        state.counters["a_block"] = baseA->blockFrames;
        state.counters["b_block"] = baseB->blockFrames;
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
// channels of `seconds` of a stored sine period in 2.5-ms frames. CPU seconds
// per channel-second, encoding and decoding apart.
struct BareCodecCost {
    double encode = 0;
    double decode = 0;
};

BareCodecCost bareOpusCost(int channels, double seconds)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<float> decoded(960);
    const auto frames = static_cast<size_t>(seconds * kRate / 120.0) * static_cast<size_t>(channels);
    std::vector<std::vector<float>> input(frames, std::vector<float>(120));
    for (size_t f = 0; f < frames; ++f)
        for (size_t n = 0; n < 120; ++n)
            input[f][n] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(f * 120 + n) / 100.0));
    std::vector<std::vector<unsigned char>> packets(frames, std::vector<unsigned char>(1500));
    const auto cpuSeconds = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
    const double encodeBegin = cpuSeconds();
    for (size_t f = 0; f < frames; ++f) {
        const int bytes = opus_encode_float(encoder, input[f].data(), 120, packets[f].data(), 1500);
        packets[f].resize(static_cast<size_t>(std::max(bytes, 0)));
    }
    const double encodeCpu = cpuSeconds() - encodeBegin;
    const double decodeBegin = cpuSeconds();
    for (const auto& packet : packets)
        benchmark::DoNotOptimize(opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                                   decoded.data(), 960, 0));
    const double decodeCpu = cpuSeconds() - decodeBegin;
    opus_encoder_destroy(encoder);
    opus_decoder_destroy(decoder);
    return { encodeCpu / (channels * seconds), decodeCpu / (channels * seconds) };
}

void StationCpu(benchmark::State& state)
{
    const bool opus = state.range(0) == 0;
    const auto channels = static_cast<uint32_t>(state.range(1));
    const std::string mode = opus ? "Audio" : "Raw 24";
    constexpr double seconds = 10.0;
    for (auto _ : state) {
        TempDir directory;
        const uint16_t portA = EngineFixture::freeUdpPort();
        const uint16_t portB = EngineFixture::freeUdpPort();
        const uint64_t mask = channels >= 64 ? ~0ull : (1ull << channels) - 1;
        std::vector<int> rows;
        for (uint32_t c = 0; c < channels; ++c)
            rows.push_back(static_cast<int>(c));
        writeStation(directory.file("a.plist"), "Station A", portA, "Station B", portB, { { mask, 2, mode } }, 40, {});
        writeStation(directory.file("b.plist"), "Station B", portB, "Station A", portA, {}, 40, rows);
        StationOptions a;
        a.defaultsPath = directory.file("a.plist");
        a.captureChannels = channels;
        a.playbackChannels = 2;
        for (uint32_t c = 0; c < channels; ++c) {
            a.extraArguments.push_back("--loop");
            a.extraArguments.push_back(std::to_string(c) + ":100:0.5");
        }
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
        const auto cpuA0 = usageField(*stationA.ask("usage", "usage"), "cpu");
        const auto cpuB0 = usageField(*stationB.ask("usage", "usage"), "cpu");
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto cpuA1 = usageField(*stationA.ask("usage", "usage"), "cpu");
        const auto cpuB1 = usageField(*stationB.ask("usage", "usage"), "cpu");
        const double channelSeconds = channels * seconds;
        state.counters["sender_cpu_per_channel_s"] = (cpuA1 - cpuA0) / channelSeconds;
        state.counters["receiver_cpu_per_channel_s"] = (cpuB1 - cpuB0) / channelSeconds;
        state.counters["sender_core_share"] = (cpuA1 - cpuA0) / seconds;
        state.counters["receiver_core_share"] = (cpuB1 - cpuB0) / seconds;
        if (opus) {
            const BareCodecCost bare = bareOpusCost(static_cast<int>(channels), 2.0);
            state.counters["bare_encode_cpu_per_channel_s"] = bare.encode;
            state.counters["bare_decode_cpu_per_channel_s"] = bare.decode;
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
        state.counters["peak_rss_mib"] = usageField(*stationA.ask("usage", "usage"), "peakkb") / 1024.0;
    }
}

} // namespace

BENCHMARK(MouthToEar)
    ->ArgsProduct({ { 2, 5, 10, 20 }, { 2, 5, 10, 20, 40 } })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(StationCpu)->Args({ 1, 64 })->Args({ 0, 16 })->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(PeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
