// Costs of the synchronised path of incoming sources.
//
//  - ResampleJob: one resampling job of a channel (stage topped up from the
//    ring, variable-ratio resampling at 0.999, leftover kept), per block of
//    `n` samples. The ring write that feeds it is not timed.
//  - BareVResampler: the library's process() over the same block at the same
//    ratio, the floor of the job.
//  - SynchronisedCallback: the playback side of a synchronised source per
//    callback: every channel's ready block mixed, the stamps measured, the
//    ratios decided and one job per channel handed to its queue. The jobs run
//    between iterations and are not timed.
//
// Arguments: block size n in samples; channels of the source.

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"

#include "platform/SystemLog.h"

#include <benchmark/benchmark.h>
#include <zita-resampler/vresampler.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace {

std::vector<float> sine(int samples)
{
    std::vector<float> signal(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        signal[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * i / 48000.0));
    return signal;
}

// Ends pre-buffering the way packets do: raw 16-bit packets of 480 silent samples.
void startPlaying(sorvel::IncomingChannel& channel)
{
    std::vector<uint8_t> packet(21 + 2 * 480, 0);
    packet[0] = 0x80;
    packet[1] = 0x69;
    packet[8] = 1;
    packet[9] = 1;
    packet[12] = 9;
    packet[13] = 1;   // raw 16-bit
    packet[18] = static_cast<uint8_t>(channel.inputChannel);
    packet[19] = static_cast<uint8_t>(960 & 0xff);
    packet[20] = static_cast<uint8_t>(960 >> 8);
    for (uint16_t sequence = 1; channel.isPreBufferActive() && sequence < 2000; ++sequence) {
        packet[3] = static_cast<uint8_t>(sequence);
        packet[2] = static_cast<uint8_t>(sequence >> 8);
        channel.processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
    }
}

// Keeps at least `fill` samples in the ring (the decoding side's job), with
// stamps running on from `stamp`.
void topUp(sorvel::IncomingChannel& channel, const std::vector<float>& signal, int64_t fill, uint32_t& stamp)
{
    while (channel.getAudioLengthInBuffer() < fill) {
        const int count = static_cast<int>(signal.size());
        channel.copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(signal.data(), count, count, stamp);
        stamp += static_cast<uint32_t>(count);
    }
}

void ResampleJob(benchmark::State& state)
{
    sorvel::platform::setLogToStandardError(false);
    const int n = static_cast<int>(state.range(0));
    const auto signal = sine(480);
    auto channel = std::make_shared<sorvel::IncomingChannel>(200, 0, 48000, true);
    startPlaying(*channel);
    uint32_t stamp = 0;
    for (auto _ : state) {
        topUp(*channel, signal, 2 * n, stamp);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(channel->asyncResampleAudio_withResamplerRatio(n, 0.999));
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        channel->dropSyncedBlocks();   // the slot is free for the next job
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel("per sample (items)");
    sorvel::platform::flushLog();
}
BENCHMARK(ResampleJob)->Arg(120)->Arg(480)->UseManualTime();

void BareVResampler(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const auto signal = sine(n + 6);
    std::vector<float> output(static_cast<size_t>(n));
    VResampler resampler;
    resampler.setup(1.0, 1, 32);
    for (auto _ : state) {
        resampler.set_rratio(0.999);
        resampler.inp_count = static_cast<unsigned>(n + 6);
        resampler.out_count = static_cast<unsigned>(n);
        resampler.inp_data = const_cast<float*>(signal.data());
        resampler.out_data = output.data();
        resampler.process();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel("per sample (items)");
}
BENCHMARK(BareVResampler)->Arg(120)->Arg(480);

void SynchronisedCallback(benchmark::State& state)
{
    sorvel::platform::setLogToStandardError(false);
    const int channels = static_cast<int>(state.range(0));
    constexpr int n = 240;
    const auto signal = sine(480);
    sorvel::IncomingSource source;
    source.setSyncEnabled(true);
    std::vector<std::shared_ptr<sorvel::IncomingChannel>> list;
    for (int i = 0; i < channels; ++i) {
        source.setMatrixValueAtRow_col_value(i, i % 8, 32);
        auto channel = std::make_shared<sorvel::IncomingChannel>(200, i, 48000, true);
        startPlaying(*channel);
        source.addChannel(channel);
        list.push_back(std::move(channel));
    }
    std::vector<std::vector<float>> outputs(8, std::vector<float>(n));
    std::vector<float*> buffers;
    for (auto& output : outputs)
        buffers.push_back(output.data());
    std::vector<uint32_t> stamps(list.size(), 0);
    for (auto _ : state) {
        for (size_t i = 0; i < list.size(); ++i) {
            while (list[i]->resamplingJobsOutstanding())
                std::this_thread::yield();
            topUp(*list[i], signal, 2 * n, stamps[i]);
        }
        const auto start = std::chrono::steady_clock::now();
        source.getAudio_withFrames_withAtomicClock(buffers, n, false);
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    for (const auto& channel : list)
        while (channel->resamplingJobsOutstanding())
            std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per callback of 240 frames");
    sorvel::platform::flushLog();
}
BENCHMARK(SynchronisedCallback)->Arg(2)->Arg(16)->Arg(64)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
