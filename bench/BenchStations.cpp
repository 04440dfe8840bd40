// End-to-end measures of whole stations, each engine in its own
// sorvel_station process on virtual devices, over loopback:
//
// - MouthToEar/<latency>/<buffer>: a station sends clicks to itself (one
//   virtual device for capture and playback, so the click's capture and
//   playback frames are counted on one clock) through the whole pipeline:
//   capture, encode, UDP, receive, jitter buffer, mix, playback. Reports the
//   median and worst click delay in milliseconds.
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
#include <sstream>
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

void MouthToEar(benchmark::State& state)
{
    const auto latency = static_cast<int32_t>(state.range(0));
    const auto buffer = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        TempDir directory;
        const uint16_t port = EngineFixture::freeUdpPort();
        const std::string name = "Station L";
        writeStation(directory.file("l.plist"), name, port, name, port, { { 0x1, latency, "Raw 24" } }, buffer, { 0 });
        StationOptions options;
        options.defaultsPath = directory.file("l.plist");
        options.captureChannels = 1;
        options.playbackChannels = 1;
        StationProcess station(options);
        if (!linked(station, name, 30.0)) {
            state.SkipWithError("no link");
            return;
        }
        constexpr uint32_t interval = 24000;   // a click every 0.5 s
        const auto set = station.ask("clicks 0 " + std::to_string(interval) + " 0.9", "signal set");
        const uint64_t clickStart = std::stoull(set->substr(std::string("signal set ").size()));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string path = directory.file("l.f32");
        const size_t frames = 5 * 48000;
        const auto recorded = station.ask("record " + std::to_string(frames) + " " + path, "recorded " + path, 30.0);
        std::istringstream fields(recorded->substr(("recorded " + path).size()));
        size_t count = 0;
        uint64_t recordStart = 0;
        fields >> count >> recordStart;
        const auto recording = readRecording(path, 1, frames);
        std::vector<double> delays;
        for (size_t i = 1; i < recording[0].size(); ++i) {
            if (recording[0][i] > 0.45f && recording[0][i - 1] <= 0.45f) {
                const uint64_t played = recordStart + i;
                const uint64_t sinceFirst = played - clickStart;
                delays.push_back(static_cast<double>(sinceFirst % interval) * 1000.0 / kRate);
            }
        }
        if (delays.empty()) {
            state.SkipWithError("no click arrived");
            return;
        }
        std::sort(delays.begin(), delays.end());
        state.counters["median_ms"] = delays[delays.size() / 2];
        state.counters["worst_ms"] = delays.back();
        state.counters["clicks"] = static_cast<double>(delays.size());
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
