// Measures the virtual device's real-time clock against the monotonic clock:
// the rate its callbacks deliver over a 20-second run, as parts per million
// off the nominal rate times (1 + skew), and the latest callback.
//
//   build/bench/bench_VirtualAudioClock

#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/AudioIOUnit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace sorvel::platform;

namespace {

// Every callback's host time and frame position, kept in preallocated arrays.
struct Measure {
    explicit Measure(size_t capacity) : hostTimes(capacity), positions(capacity) {}
    std::vector<uint64_t> hostTimes;
    std::vector<uint64_t> positions;
    std::atomic<size_t> count{0};
    uint64_t frames = 0;
};

OSStatus countFrames(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* timeStamp, uint32_t,
                     uint32_t frames, AudioBufferList* data)
{
    auto* measure = static_cast<Measure*>(refCon);
    for (uint32_t c = 0; c < data->numberBuffers; ++c)
        std::fill_n(static_cast<float*>(data->buffers[c].data), frames, 0.0f);
    const size_t index = measure->count.load(std::memory_order_relaxed);
    if (index < measure->hostTimes.size()) {
        measure->hostTimes[index] = timeStamp->hostTime;
        measure->positions[index] = measure->frames;
        measure->count.store(index + 1, std::memory_order_release);
    }
    measure->frames += frames;
    return 0;
}

// How far the delivered rate is off `targetRate`, in ppm. Each callback's
// offset is its host time less its frame position's time at the target
// rate; wake-up latency only ever adds to an offset, so the least offset
// within the first and the last tenth of the run stands for the clock itself.
// Also gives the greatest lateness over that least offset, in microseconds.
std::pair<double, double> rateErrorPpm(const Measure& measure, double targetRate)
{
    const size_t n = measure.count.load(std::memory_order_acquire);
    const double t0 = static_cast<double>(measure.hostTimes[0]) * 1e-9;
    auto offset = [&](size_t i) {
        return static_cast<double>(measure.hostTimes[i]) * 1e-9 - t0
            - static_cast<double>(measure.positions[i]) / targetRate;
    };
    const size_t tenth = std::max<size_t>(n / 10, 1);
    double first = offset(0), last = offset(n - 1), latest = 0;
    for (size_t i = 0; i < tenth; ++i) first = std::min(first, offset(i));
    for (size_t i = n - tenth; i < n; ++i) last = std::min(last, offset(i));
    for (size_t i = 0; i < n; ++i) latest = std::max(latest, offset(i) - first);
    const double span = static_cast<double>(measure.positions[n - 1]) / targetRate;
    return {-(last - first) / span * 1e6, latest * 1e6};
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
        Measure measure(static_cast<size_t>(seconds * 48000 / frames * 1.1) + 16);
        std::unique_ptr<AudioIOUnit> unit;
        hardware.newIOUnit(unit);
        unit->setCurrentDevice(id);
        unit->setMaximumFramesPerSlice(frames);
        unit->setRenderCallback(countFrames, &measure);
        unit->initialize();
        unit->start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        unit->stop();
        const double target = 48000.0 * (1.0 + skewPpm * 1e-6);
        const auto [errorPpm, latestMicroseconds] = rateErrorPpm(measure, target);
        state.counters["error_ppm"] = errorPpm;
        state.counters["latest_us"] = latestMicroseconds;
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
