// The capture callback's duration while the send job is busy: one engine in
// this process capturing N channels on a manually clocked virtual device and
// sending every one as 2.5-ms frames to a loopback peer whose link is marked
// up; with `looped` 1 the peer is the engine itself, which then also receives,
// decodes and plays every channel (the network thread and the playback
// callback share the incoming lock meanwhile). A thread of this process runs one 120-frame cycle (capture and
// playback callbacks) every 2.5 ms, at the device's own pace, for
// SORVEL_CAPTURE_SECONDS (default 3) and times each one. The capture callback
// takes the outgoing lock every cycle, so its worst duration includes the
// longest it ever waited for that lock while the send job encoded and sent.
//
// Counters: the cycle's median, 99.9th percentile and worst duration in
// microseconds; the send jobs run and dropped; the frames the compressors
// dropped because the send job fell a whole frame ring behind.

#include "support/EngineFixture.h"
#include "support/LoopbackUdp.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"
#include "send/OutgoingCompressor.h"

#include "platform/VirtualAudioDevice.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

constexpr const char* kModes[] = { "Audio", "Raw 24" };

double secondsFromEnvironment(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return std::max(0.5, text && *text ? std::atof(text) : fallback);
}

void CaptureCycleWhileSending(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    const char* mode = kModes[state.range(1)];
    const bool looped = state.range(2) != 0;
    const double seconds = secondsFromEnvironment("SORVEL_CAPTURE_SECONDS", 3.0);

    EngineFixture fixture;
    LoopbackUdpPeer peer;
    platform::VirtualDeviceConfig config;
    config.uid = "virtual:bench";
    config.captureChannels = channels;
    config.clockMode = platform::VirtualClockMode::Manual;
    auto device = fixture.virtualDevices->createDevice(config);
    for (uint32_t channel = 0; channel < channels; ++channel)
        device->setCaptureSource(channel, platform::VirtualCaptureSource::sine(100.0 + 10.0 * channel, 0.5f));
    fixture.storePreferences([](Preferences& r) {
        r.setOurName("A");
        r.setAudioInputDevice("virtual:bench");
        r.setAudioOutputDevice("virtual:bench");
    });
    fixture.storeRemotes({ fixture.remote("B", "127.0.0.1", looped ? fixture.port : peer.port) });
    const uint64_t mask = channels >= 64 ? ~uint64_t { 0 } : (uint64_t { 1 } << channels) - 1;
    fixture.storeDestinations({ EngineFixture::destination("B", mask, 2, mode) });
    if (looped) {
        std::vector<int> rows;
        for (uint32_t channel = 0; channel < channels; ++channel)
            rows.push_back(static_cast<int>(channel));
        fixture.storeSources({ fixture.source("B", 5, rows) });
    }
    AudioHandler& engine = fixture.makeEngine();
    fixture.waitFor([&] { return engine.socketIsListening(); });
    engine.remotesSnapshot().at(0)->setConnectionStatus(2);

    // The peer's datagrams are read and thrown away, so its socket never fills.
    std::atomic<bool> stop { false };
    std::thread drain([&] {
        uint8_t buffer[2048];
        while (!stop.load())
            peer.receive(buffer, std::chrono::milliseconds(20));
    });

    std::vector<double> cycleMicroseconds;
    for (auto _ : state) {
        const auto cycles = static_cast<size_t>(seconds / 0.0025);
        cycleMicroseconds.reserve(cycles);
        const auto period = std::chrono::microseconds(2500);
        auto deadline = std::chrono::steady_clock::now();
        for (size_t i = 0; i < cycles; ++i) {
            deadline += period;
            std::this_thread::sleep_until(deadline);
            const auto start = std::chrono::steady_clock::now();
            device->runCycles(1);
            cycleMicroseconds.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    stop = true;
    drain.join();

    std::sort(cycleMicroseconds.begin(), cycleMicroseconds.end());
    const auto at = [&](double share) {
        return cycleMicroseconds[std::min(cycleMicroseconds.size() - 1,
                                          static_cast<size_t>(share * static_cast<double>(cycleMicroseconds.size())))];
    };
    uint64_t lost = 0;
    for (const auto& compressor : engine.outgoingCompressorsSnapshot())
        lost += compressor->lostFrames();
    state.counters["median_us"] = at(0.5);
    state.counters["p999_us"] = at(0.999);
    state.counters["worst_us"] = cycleMicroseconds.back();
    state.counters["send_jobs"] = static_cast<double>(engine.sendJobCount());
    state.counters["dropped_jobs"] = static_cast<double>(engine.droppedSendJobs());
    state.counters["lost_frames"] = static_cast<double>(lost);
}

} // namespace

BENCHMARK(CaptureCycleWhileSending)
    ->Args({ 64, 0, 0 })
    ->Args({ 64, 1, 0 })
    ->Args({ 64, 0, 1 })
    ->ArgNames({ "channels", "raw24", "looped" })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
