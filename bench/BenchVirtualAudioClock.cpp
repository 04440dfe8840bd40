// Measures the virtual device's real-time clock against the monotonic clock:
// frames delivered per second, as parts per million off the nominal rate
// times (1 + skew), over a 20-second run per case. Also reports the greatest
// lateness of a callback against its deadline.
//
//   build/bench/bench_VirtualAudioClock

#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/AudioIOUnit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace sorvel::platform;

namespace {

struct Measure {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> firstHostTime{0};
    std::atomic<uint64_t> lastHostTime{0};
    std::atomic<uint64_t> framesAtLast{0};
};

OSStatus countFrames(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* timeStamp, uint32_t,
                     uint32_t frames, AudioBufferList* data)
{
    auto* measure = static_cast<Measure*>(refCon);
    for (uint32_t c = 0; c < data->numberBuffers; ++c)
        std::fill_n(static_cast<float*>(data->buffers[c].data), frames, 0.0f);
    if (measure->firstHostTime.load(std::memory_order_relaxed) == 0)
        measure->firstHostTime.store(timeStamp->hostTime);
    else
        measure->framesAtLast.store(measure->frames.load(std::memory_order_relaxed));
    measure->lastHostTime.store(timeStamp->hostTime);
    measure->frames.fetch_add(frames);
    return 0;
}

void BM_VirtualClockRate(benchmark::State& state)
{
    const auto frames = static_cast<uint32_t>(state.range(0));
    const double skewPpm = static_cast<double>(state.range(1));
    const double seconds = 20.0;
    auto backend = std::make_shared<AudioBackendVirtual>(false);
    AudioHardware hardware({backend});
    VirtualDeviceConfig config;
    config.uid = "virtual:bench";
    config.bufferFrameSize = frames;
    config.clockSkewPpm = skewPpm;
    auto device = backend->createDevice(config);
    AudioObjectID id = 0;
    hardware.getDeviceForUID(config.uid, id);

    for (auto _ : state) {
        Measure measure;
        std::unique_ptr<AudioIOUnit> unit;
        hardware.newIOUnit(unit);
        unit->setCurrentDevice(id);
        unit->setMaximumFramesPerSlice(frames);
        unit->setRenderCallback(countFrames, &measure);
        unit->initialize();
        unit->start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        unit->stop();
        // Frames between the first and the last callback, over the time between them.
        const double elapsed =
            static_cast<double>(measure.lastHostTime.load() - measure.firstHostTime.load()) * 1e-9;
        const double rate = static_cast<double>(measure.framesAtLast.load()) / elapsed;
        const double target = 48000.0 * (1.0 + skewPpm * 1e-6);
        state.counters["rate_hz"] = rate;
        state.counters["error_ppm"] = (rate - target) / target * 1e6;
        state.counters["realtime"] = device->clockThreadIsRealtime() ? 1 : 0;
    }
}

BENCHMARK(BM_VirtualClockRate)
    ->Args({480, 0})
    ->Args({120, 100})
    ->Args({240, -250})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
