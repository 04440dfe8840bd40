// Costs of the receive path of one incoming channel.
//
//  - BareOpusDecode: opus_decode_float of a stream of Opus packets, the floor
//    any receive path pays.
//  - ProcessPacket: the same packets as datagrams through IncomingChannel's
//    packet processing (sequence, decode, latency rule, conversion when the
//    playback rate differs, ring write, fill history), with the playback side
//    reading one frame after each packet so the channel stays in its steady
//    state. Compare with BareOpusDecode at the same frame size.
//  - BareOpusDecodeAndConvert: the same plus the 48-to-44.1 kHz speexdsp
//    conversion in whole blocks, the floor when the playback rate differs.
//  - BareOpusDecodeSixteen / ReceiveSixteen: one packet on each of 16
//    channels per iteration, bare opus_decode_float against the same
//    datagrams through IncomingSource (channel look-up, statistics, the
//    idle-path decode into each channel's ring, one read per channel). Their
//    ratio is the receive cost of a 16-channel stream over bare decoding.
//  - MixPerSample: the playback side alone, mergeTail into one or two outputs
//    then removeTail, per sample; BareMultiplyAdd is the plain loop it wraps.
//
// Arguments: frame size in samples (120 or 960), playback rate (48000 or
// 44100), block size of the mix.

#include "engine/IncomingSource.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"
#include "receive/IncomingChannel.h"

#include "platform/SystemLog.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int kPacketCount = 500;

// A music-like signal: a few partials with a slow envelope and some noise.
std::vector<float> programme(int samples)
{
    std::mt19937 random(20102);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> signal(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double t = i / 48000.0;
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        double value = 0.0;
        for (const double frequency : { 110.0, 220.0, 330.0, 587.0, 1244.0, 3100.0 })
            value += std::sin(2.0 * std::numbers::pi * frequency * t) / (1.0 + frequency / 500.0);
        signal[static_cast<size_t>(i)] = static_cast<float>(0.25 * envelope * value) + noise(random);
    }
    return signal;
}

// Opus payloads of the programme in frames of `frame` samples, encoded as a
// sending station does ("Audio", automatic bit rate).
std::vector<std::vector<uint8_t>> opusPayloads(int frame)
{
    const auto signal = programme(frame * kPacketCount);
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < kPacketCount; ++i) {
        std::vector<uint8_t> payload(1275);
        const int bytes = opus_encode_float(encoder, signal.data() + static_cast<size_t>(i) * frame, frame,
                                            payload.data(), static_cast<opus_int32>(payload.size()));
        payload.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
        payloads.push_back(std::move(payload));
    }
    opus_encoder_destroy(encoder);
    return payloads;
}

std::vector<uint8_t> datagramFor(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> datagram(21 + payload.size(), 0);
    datagram[0] = 0x80;
    datagram[1] = 0x69;
    datagram[9] = 1;   // 48 kHz stream
    datagram[12] = 9;
    datagram[13] = 6;
    datagram[19] = static_cast<uint8_t>(payload.size());
    datagram[20] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), datagram.begin() + 21);
    return datagram;
}

void BareOpusDecode(benchmark::State& state)
{
    const int frame = static_cast<int>(state.range(0));
    const auto payloads = opusPayloads(frame);
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<float> output(4800);
    size_t next = 0;
    for (auto _ : state) {
        const auto& payload = payloads[next];
        const int samples = opus_decode_float(decoder, payload.data(), static_cast<opus_int32>(payload.size()),
                                              output.data(), 4800, 0);
        benchmark::DoNotOptimize(samples);
        benchmark::ClobberMemory();
        next = (next + 1) % payloads.size();
    }
    opus_decoder_destroy(decoder);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per packet");
}
BENCHMARK(BareOpusDecode)->Arg(960)->Arg(120);

void BareOpusDecodeAndConvert(benchmark::State& state)
{
    const int frame = static_cast<int>(state.range(0));
    const auto payloads = opusPayloads(frame);
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    SpeexResamplerState* converter = speex_resampler_init(1, 48000, 44100, 5, &error);
    std::vector<float> output(4800 + 160);
    std::vector<float> converted(5760);
    int leftover = 0;
    size_t next = 0;
    for (auto _ : state) {
        const auto& payload = payloads[next];
        const int samples = opus_decode_float(decoder, payload.data(), static_cast<opus_int32>(payload.size()),
                                              output.data() + leftover, 4800, 0);
        const int total = leftover + samples;
        spx_uint32_t inputCount = static_cast<spx_uint32_t>(total / 160 * 160);
        spx_uint32_t outputCount = inputCount / 160 * 147;
        if (inputCount > 0)
            speex_resampler_process_float(converter, 0, output.data(), &inputCount, converted.data(), &outputCount);
        leftover = total - static_cast<int>(inputCount);
        std::copy(output.begin() + inputCount, output.begin() + inputCount + leftover, output.begin());
        benchmark::ClobberMemory();
        next = (next + 1) % payloads.size();
    }
    speex_resampler_destroy(converter);
    opus_decoder_destroy(decoder);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per packet");
}
BENCHMARK(BareOpusDecodeAndConvert)->Arg(960)->Arg(120);

constexpr int kSixteen = 16;

// Stamps a datagram with its sequence number and the matching time stamp.
void stampDatagram(std::vector<uint8_t>& datagram, uint32_t sequence, int frame)
{
    const uint32_t stamp = sequence * static_cast<uint32_t>(frame);
    datagram[2] = static_cast<uint8_t>(sequence >> 8);
    datagram[3] = static_cast<uint8_t>(sequence);
    datagram[4] = static_cast<uint8_t>(stamp >> 24);
    datagram[5] = static_cast<uint8_t>(stamp >> 16);
    datagram[6] = static_cast<uint8_t>(stamp >> 8);
    datagram[7] = static_cast<uint8_t>(stamp);
}

void ProcessPacket(benchmark::State& state)
{
    sorvel::platform::setLogToStandardError(false);
    const int frame = static_cast<int>(state.range(0));
    const int playbackRate = static_cast<int>(state.range(1));
    const auto payloads = opusPayloads(frame);
    std::vector<std::vector<uint8_t>> datagrams;
    for (const auto& payload : payloads)
        datagrams.push_back(datagramFor(payload));

    auto channel = std::make_shared<sorvel::IncomingChannel>(20, 0, playbackRate, false);
    std::vector<float> mix(4800, 0.0f);
    uint32_t sequence = 1;
    size_t next = 0;
    for (auto _ : state) {
        auto& datagram = datagrams[next];
        stampDatagram(datagram, sequence, frame);
        channel->processAudioPacket_readLength_withMagic(datagram.data(), static_cast<int64_t>(datagram.size()),
                                                         false);
        // The playback side takes what lies above the target, so the fill
        // stays at the lower mark as with a clocked reader.
        const auto above = static_cast<int>(channel->getAudioLengthInBuffer() - channel->getLowerLatency());
        if (above > 0 && channel->mergeTail_withLevel_numberOfSamples(mix.data(), 32, above))
            channel->removeTail();
        benchmark::ClobberMemory();
        ++sequence;
        next = (next + 1) % datagrams.size();
    }
    const auto& counters = channel->getCounters();
    state.counters["dropped"] = static_cast<double>(counters.droppedWhileAdjusting.load());
    state.counters["corrections"] = static_cast<double>(counters.driftCorrections.load());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per packet, with one read");
    sorvel::platform::flushLog();
}
BENCHMARK(ProcessPacket)->Args({ 960, 48000 })->Args({ 120, 48000 })->Args({ 960, 44100 })->Args({ 120, 44100 });

void BareOpusDecodeSixteen(benchmark::State& state)
{
    const int frame = static_cast<int>(state.range(0));
    const auto payloads = opusPayloads(frame);
    std::vector<OpusDecoder*> decoders;
    for (int channel = 0; channel < kSixteen; ++channel) {
        int error = 0;
        decoders.push_back(opus_decoder_create(48000, 1, &error));
    }
    std::vector<float> output(4800);
    size_t next = 0;
    for (auto _ : state) {
        for (int channel = 0; channel < kSixteen; ++channel) {
            // Each channel plays the programme from its own place.
            const auto& payload = payloads[(next + static_cast<size_t>(channel) * 31) % payloads.size()];
            const int samples = opus_decode_float(decoders[static_cast<size_t>(channel)], payload.data(),
                                                  static_cast<opus_int32>(payload.size()), output.data(), 4800, 0);
            benchmark::DoNotOptimize(samples);
        }
        benchmark::ClobberMemory();
        next = (next + 1) % payloads.size();
    }
    for (OpusDecoder* decoder : decoders)
        opus_decoder_destroy(decoder);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per 16 packets");
}
BENCHMARK(BareOpusDecodeSixteen)->Arg(480);

void ReceiveSixteen(benchmark::State& state)
{
    sorvel::platform::setLogToStandardError(false);
    const int frame = static_cast<int>(state.range(0));
    const auto payloads = opusPayloads(frame);
    std::vector<std::vector<uint8_t>> datagrams;
    for (const auto& payload : payloads)
        datagrams.push_back(datagramFor(payload));

    auto remote = std::make_shared<sorvel::Remote>();
    remote->setIsEnabled(true);
    auto source = std::make_shared<sorvel::IncomingSource>();
    source->setRemote(remote);
    source->setIsEnabled(true);
    std::vector<std::shared_ptr<sorvel::IncomingChannel>> channels;
    for (int channel = 0; channel < kSixteen; ++channel) {
        channels.push_back(std::make_shared<sorvel::IncomingChannel>(20, channel, 48000, false));
        source->addChannel(channels.back());
    }
    std::vector<float> mix(4800, 0.0f);
    uint32_t sequence = 1;
    size_t next = 0;
    for (auto _ : state) {
        for (int channel = 0; channel < kSixteen; ++channel) {
            auto& datagram = datagrams[(next + static_cast<size_t>(channel) * 31) % datagrams.size()];
            stampDatagram(datagram, sequence, frame);
            datagram[sorvel::LinkPacket::kChannelOffset] = static_cast<uint8_t>(channel);
            source->processAudio_withLength_withMagic_withSelected(datagram.data(),
                                                                   static_cast<int64_t>(datagram.size()), false, false);
            // The playback side takes what lies above the target.
            auto& target = *channels[static_cast<size_t>(channel)];
            const auto above = static_cast<int>(target.getAudioLengthInBuffer() - target.getLowerLatency());
            if (above > 0 && target.mergeTail_withLevel_numberOfSamples(mix.data(), 32, above))
                target.removeTail();
        }
        benchmark::ClobberMemory();
        ++sequence;
        next = (next + 1) % datagrams.size();
    }
    uint64_t taken = 0;
    for (const auto& channel : channels)
        taken += channel->getCounters().packetsTaken.load();
    state.counters["taken"] = static_cast<double>(taken);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per 16 packets, with one read each");
    sorvel::platform::flushLog();
}
BENCHMARK(ReceiveSixteen)->Arg(480);

void MixPerSample(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    const int outputs = static_cast<int>(state.range(1));
    // A 10 s ring, refilled (untimed) when it runs low.
    auto channel = std::make_shared<sorvel::IncomingChannel>(10000, 0, 48000, false);
    const auto signal = programme(48000);
    const auto refill = [&] {
        while (channel->getAudioLengthInBuffer() < 400000)
            channel->copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(signal.data(), 48000, 48000,
                                                                                      0);
    };
    // End pre-buffering the way packets do: fill to the lower mark through
    // the packet path is not needed here, so feed one raw packet per missing
    // block until the channel plays.
    refill();
    std::vector<uint8_t> packet(21 + 2 * 960, 0);
    packet[0] = 0x80;
    packet[1] = 0x69;
    packet[8] = 1;
    packet[9] = 1;
    packet[12] = 9;
    packet[13] = 11;
    packet[19] = static_cast<uint8_t>(1920 & 0xff);
    packet[20] = static_cast<uint8_t>(1920 >> 8);
    for (uint16_t sequence = 1; channel->isPreBufferActive() && sequence < 2000; ++sequence) {
        packet[3] = static_cast<uint8_t>(sequence);
        packet[2] = static_cast<uint8_t>(sequence >> 8);
        channel->processAudioPacket_readLength_withMagic(packet.data(), static_cast<int64_t>(packet.size()), false);
    }
    std::vector<std::vector<float>> mix(static_cast<size_t>(outputs), std::vector<float>(static_cast<size_t>(block)));
    for (auto _ : state) {
        if (channel->getAudioLengthInBuffer() < block + 1) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        for (int j = 0; j < outputs; ++j)
            channel->mergeTail_withLevel_numberOfSamples(mix[static_cast<size_t>(j)].data(), 32 - 8 * j, block);
        channel->removeTail();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.SetLabel("per sample (items)");
}
BENCHMARK(MixPerSample)->Args({ 64, 1 })->Args({ 256, 1 })->Args({ 480, 1 })->Args({ 256, 2 });

void BareMultiplyAdd(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    const auto signal = programme(block);
    std::vector<float> mix(static_cast<size_t>(block));
    for (auto _ : state) {
        const float gain = 1.0f;
        for (int i = 0; i < block; ++i)
            mix[static_cast<size_t>(i)] += gain * signal[static_cast<size_t>(i)];
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BareMultiplyAdd)->Arg(256);

} // namespace

BENCHMARK_MAIN();
