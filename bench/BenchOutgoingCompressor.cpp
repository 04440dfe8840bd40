// Cost of one channel-frame on the send path: appending the capture blocks
// (bufferAudio_withSamples) and encoding the frame behind its header
// (compressData_withBitRate_withTimeStampBase), for every mode and latency
// code, next to the bare opus_encode_float cost of the same frames with an
// encoder set up the same way. Every iteration is one frame; the frames come
// from one second of a seeded test signal (two tones and noise), in order.
//
//   BM_Compressor/<application>/<latency>            the compressor's path
//   BM_OverheadOverBareOpus/<application>/<latency>  both, frame for frame:
//       compressor_ns, bare_opus_ns and overhead_pct per frame
//
// Capture blocks are 120 samples, the shortest a device runs at, so the append
// cost is counted with the most calls per frame.

#include "send/OutgoingCompressor.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace {

using sorvel::OutgoingCompressor;

constexpr int32_t kSampleRate = 48000;
constexpr int32_t kBlockFrames = 120;

const std::vector<float>& testSignal()
{
    static const std::vector<float> signal = [] {
        std::mt19937 random(1234);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        std::vector<float> samples(static_cast<size_t>(kSampleRate));
        for (size_t n = 0; n < samples.size(); ++n) {
            const double t = double(n) / kSampleRate;
            samples[n] = float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t)
                               + 0.2 * std::sin(2 * std::numbers::pi * 3150.0 * t))
                + noise(random);
        }
        return samples;
    }();
    return signal;
}

int32_t applicationOf(const benchmark::State& state)
{
    return static_cast<int32_t>(state.range(0));
}

int32_t latencyOf(const benchmark::State& state)
{
    return static_cast<int32_t>(state.range(1));
}

void BM_Compressor(benchmark::State& state)
{
    OutgoingCompressor compressor(applicationOf(state), latencyOf(state), 0, 0, 0);
    const std::vector<float>& signal = testSignal();
    const int32_t frame = compressor.sampleLimit();
    const size_t framesInSignal = signal.size() / size_t(frame);
    size_t frameIndex = 0;
    uint32_t timeStampBase = 0;

    for (auto _ : state) {
        const float* start = signal.data() + frameIndex * size_t(frame);
        for (int32_t offset = 0; offset < frame; offset += kBlockFrames) {
            const float* block = start + offset;
            compressor.bufferAudio_withSamples(std::span<const float* const>(&block, 1), kBlockFrames);
        }
        compressor.compressData_withBitRate_withTimeStampBase(kSampleRate, 0, timeStampBase++);
        benchmark::DoNotOptimize(compressor.packet().data());
        compressor.removeData();
        frameIndex = (frameIndex + 1) % framesInSignal;
    }
    state.counters["frame_samples"] = frame;
}

// Both paths in one loop, frame for frame, each timed on its own: the machine's
// drift hits both alike, so the difference is the compressor's own overhead.
// The two encoders are set up alike and get the same frames, so they must make
// the same packets; a difference means the comparison is not like for like.
void BM_OverheadOverBareOpus(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int32_t application = applicationOf(state);
    const int32_t latency = latencyOf(state);
    OutgoingCompressor compressor(application, latency, 0, 0, 0);

    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(kSampleRate, 1, compressor.actualApplicationType(), &error);
    if (encoder == nullptr) {
        state.SkipWithError("opus_encoder_create failed");
        return;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    if (compressor.actualApplicationType() == OutgoingCompressor::kApplicationVoice && latency > 10) {
        opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(1));
    }

    const std::vector<float>& signal = testSignal();
    const int32_t frame = compressor.sampleLimit();
    const size_t framesInSignal = signal.size() / size_t(frame);
    size_t frameIndex = 0;
    uint32_t timeStampBase = 0;
    std::array<uint8_t, OutgoingCompressor::kMaxOpusPacketBytes> packet {};
    Clock::duration compressorTime {};
    Clock::duration bareTime {};
    bool samePackets = true;

    auto runCompressor = [&](const float* start) {
        for (int32_t offset = 0; offset < frame; offset += kBlockFrames) {
            const float* block = start + offset;
            compressor.bufferAudio_withSamples(std::span<const float* const>(&block, 1), kBlockFrames);
        }
        compressor.compressData_withBitRate_withTimeStampBase(kSampleRate, 0, timeStampBase++);
        benchmark::DoNotOptimize(compressor.packet().data());
    };
    int bytes = 0;
    auto runBare = [&](const float* start) {
        bytes = opus_encode_float(encoder, start, frame, packet.data(), int32_t(packet.size()));
        benchmark::DoNotOptimize(packet.data());
    };

    bool compressorFirst = true;
    for (auto _ : state) {
        const float* start = signal.data() + frameIndex * size_t(frame);
        // Whichever runs second finds the code and the frame in cache, so the
        // order alternates from frame to frame.
        const auto t0 = Clock::now();
        if (compressorFirst)
            runCompressor(start);
        else
            runBare(start);
        const auto t1 = Clock::now();
        if (compressorFirst)
            runBare(start);
        else
            runCompressor(start);
        const auto t2 = Clock::now();
        compressorTime += compressorFirst ? t1 - t0 : t2 - t1;
        bareTime += compressorFirst ? t2 - t1 : t1 - t0;
        compressorFirst = !compressorFirst;

        const auto encoded = compressor.packet().subspan(OutgoingCompressor::kHeaderLength);
        samePackets = samePackets && bytes == int(encoded.size())
            && std::equal(encoded.begin(), encoded.end(), packet.begin());
        compressor.removeData();
        frameIndex = (frameIndex + 1) % framesInSignal;
    }
    opus_encoder_destroy(encoder);
    if (!samePackets) {
        state.SkipWithError("the compressor and the bare encoder made different packets");
        return;
    }

    const double frames = double(state.iterations());
    const double compressorNs = std::chrono::duration<double, std::nano>(compressorTime).count() / frames;
    const double bareNs = std::chrono::duration<double, std::nano>(bareTime).count() / frames;
    state.counters["frame_samples"] = frame;
    state.counters["compressor_ns"] = compressorNs;
    state.counters["bare_opus_ns"] = bareNs;
    state.counters["overhead_pct"] = 100.0 * (compressorNs - bareNs) / bareNs;
}

void opusArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({ "application", "latency" });
    for (int64_t latency : { 2, 5, 10, 20 })
        benchmark->Args({ OutgoingCompressor::kApplicationAudio, latency });
    benchmark->Args({ OutgoingCompressor::kApplicationVoice, 20 });
}

void allArguments(benchmark::internal::Benchmark* benchmark)
{
    opusArguments(benchmark);
    for (int64_t application : { OutgoingCompressor::kApplicationRaw16, OutgoingCompressor::kApplicationRaw24 })
        for (int64_t latency : { 2, 5, 10, 20 })
            benchmark->Args({ application, latency });
}

} // namespace

BENCHMARK(BM_Compressor)->Apply(allArguments);
BENCHMARK(BM_OverheadOverBareOpus)->Apply(opusArguments);

BENCHMARK_MAIN();
