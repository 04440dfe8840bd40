// sorvel-test-labels: tsan
#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/Clock.h"
#include "support/AllocationTrap.h"
#include "support/AudioUnitHarness.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

using namespace sorvel::platform;
using sorvel::test::AudioUnitHarness;
using sorvel::test::waitFor;

namespace {

// Exercises a virtual audio device from outside: the fixture creates it in a backend, finds its id
// through AudioHardware, and drives capture and playback units opened on that id. Most tests use
// the manual clock, where cycles run on the test's own thread when advanceClock or runCycles is
// called, so callback counts and samples can be checked exactly. The real-time tests let the
// device's clock thread run and wait for callbacks instead. A unit must be opened and started
// before the clock moves, or the cycles pass it by. Fault tests inject failures, stalls and device
// loss between cycles.
class VirtualDeviceTest : public ::testing::Test {
protected:
    // The same backend object is kept by the fixture and handed to the hardware layer, so a device
    // created here shows up in hardware lookups. This relies on backend being declared before
    // hardware, since members are initialised in declaration order.
    VirtualDeviceTest() : backend(std::make_shared<AudioBackendVirtual>(false)), hardware({backend}) {}

    // A null device is recorded as a failure but still returned, because a fatal gtest assertion
    // cannot be used in a function that returns a value.
    std::shared_ptr<VirtualAudioDevice> makeDevice(VirtualDeviceConfig config)
    {
        auto device = backend->createDevice(std::move(config));
        EXPECT_NE(device, nullptr);
        return device;
    }

    // The default UID is the literal that many tests pass to idOf, so changing it here means
    // changing it there too.
    static VirtualDeviceConfig manualConfig(std::string uid = "virtual:test")
    {
        VirtualDeviceConfig config;
        config.uid = std::move(uid);
        config.clockMode = VirtualClockMode::Manual;
        return config;
    }

    // The status check alone does not show that the device exists: a lookup of an absent UID also
    // reports NoError and gives kAudioObjectUnknown, as the vanished-device test shows.
    AudioObjectID idOf(const std::string& uid)
    {
        AudioObjectID id = 0;
        EXPECT_EQ(hardware.getDeviceForUID(uid, id), AudioStatus::NoError);
        return id;
    }

    std::shared_ptr<AudioBackendVirtual> backend;
    AudioHardware hardware;
};

// ---- Pacing: frames per simulated second are rate * (1 + skew), in exact blocks.

struct PacingCase {
    double rate;
    uint32_t frames;
    // Parts per million added to the nominal rate; a positive value makes the device run fast, so
    // 100 at 48000 gives 48004.8 frames per second.
    double skewPpm;
};

// The fixture derives from plain ::testing::Test, so the parameter support has to be mixed in
// through WithParamInterface.
class VirtualPacingTest : public VirtualDeviceTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(VirtualPacingTest, DeliversExactBlocksAtTheSkewedRate)
{
    const PacingCase row = GetParam();
    VirtualDeviceConfig config = manualConfig();
    config.nominalSampleRate = row.rate;
    config.bufferFrameSize = row.frames;
    config.clockSkewPpm = row.skewPpm;
    // makeDevice takes its argument by value and moves from that copy, so config.uid is still
    // intact for the lookup below.
    auto device = makeDevice(config);
    const AudioObjectID id = idOf(config.uid);

    AudioUnitHarness capture(hardware, AudioScope::Input);
    AudioUnitHarness playback(hardware, AudioScope::Output);
    ASSERT_EQ(capture.open(id, row.frames), AudioStatus::NoError);
    ASSERT_EQ(playback.open(id, row.frames), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);

    // 1000 simulated seconds, advanced in uneven steps that do not line up
    // with the blocks.
    const double seconds = 1000.0;
    // 500 steps of 0.75 and 500 of 1.25 add up to 1000 s. Both values are exact in binary, so the
    // steps themselves bring in no rounding error. A fraction of a block left by one step has to
    // carry over into the next for the totals to match.
    for (int step = 0; step < 1000; ++step) device->advanceClock(step % 2 == 0 ? 0.75 : 1.25);

    const double targetRate = row.rate * (1.0 + row.skewPpm * 1e-6);
    // Only complete blocks count. For 44100 Hz, 120 frames and -250 ppm the rate is 44088.975,
    // which gives 367408.125 blocks and so 367408 cycles. The 1e-9 keeps a quotient that should be
    // whole, such as 100010 for 48000 Hz at 100 ppm, from being floored to one less after
    // rounding.
    const auto expectedCycles = static_cast<uint64_t>(std::floor(seconds * targetRate / row.frames + 1e-9));
    EXPECT_EQ(capture.callbacks(), expectedCycles);
    EXPECT_EQ(playback.callbacks(), expectedCycles);
    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    // The position moves by whole blocks, so the unfinished part of a block does not show in it.
    EXPECT_EQ(device->framePosition(), expectedCycles * row.frames);
    const double measuredRate = static_cast<double>(capture.frames()) / seconds;
    // Within 10 ppm, or one block where a block is a larger part of the run.
    const double blockPpm = row.frames / (seconds * targetRate) * 1e6;
    // Up to one block may be outstanding at the end, which matters for large blocks: 1024 frames
    // out of about 48 million is 21.3 ppm, so that row gets the wider limit.
    EXPECT_NEAR((measuredRate - targetRate) / targetRate * 1e6, 0.0, std::max(10.0, blockPpm))
        << "rate " << row.rate << " skew " << row.skewPpm;
}

// The rows mix fast, slow and exact clocks. Some end on a whole block, such as 48048 Hz with 240
// frames at 200200 cycles, and others in the middle of one, such as 44100 Hz with 441 frames at
// 100003.75.
INSTANTIATE_TEST_SUITE_P(Rows, VirtualPacingTest,
                         ::testing::Values(PacingCase{48000, 480, 0}, PacingCase{48000, 480, 100},
                                           PacingCase{44100, 120, -250}, PacingCase{48000, 240, 1000},
                                           PacingCase{44100, 441, 37.5}, PacingCase{48000, 1024, -20}));

TEST_F(VirtualDeviceTest, SkewChangeKeepsTheFramesAlreadyRun)
{
    auto device = makeDevice(manualConfig());
    AudioUnitHarness capture(hardware, AudioScope::Input);
    ASSERT_EQ(capture.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);

    device->advanceClock(100.0);
    EXPECT_EQ(capture.frames(), 100u * 48000u);
    // The new rate must apply from this moment on. If it were applied to the whole elapsed time,
    // the total would be 200 s at 48024, which is 2400 frames too many and well outside the 480
    // allowed below.
    device->setClockSkewPpm(500);
    device->advanceClock(100.0);
    // 100 s at 48000 plus 100 s at 48024 frames per second, to within one block.
    EXPECT_NEAR(static_cast<double>(capture.frames()), 100.0 * 48000 + 100.0 * 48024, 480.0);
}

TEST_F(VirtualDeviceTest, RunCyclesRunsExactlyThatMany)
{
    VirtualDeviceConfig config = manualConfig();
    // A skew that does not divide evenly into blocks shows that runCycles counts cycles directly
    // and does not round a simulated time.
    config.clockSkewPpm = 333;
    auto device = makeDevice(config);
    AudioUnitHarness playback(hardware, AudioScope::Output);
    ASSERT_EQ(playback.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    for (uint64_t count : {1u, 7u, 1000u, 3u}) {
        // callbacks() is a running total over all the rounds, so each round is measured as a
        // difference.
        const uint64_t before = playback.callbacks();
        device->runCycles(count);
        EXPECT_EQ(playback.callbacks() - before, count);
    }
}

// ---- Capture content

TEST_F(VirtualDeviceTest, CaptureSourcesProduceTheirSamples)
{
    VirtualDeviceConfig config = manualConfig();
    config.captureChannels = 5;
    auto device = makeDevice(config);
    const std::vector<float> samples = {0.25f, -0.5f, 0.75f};
    // A source's place in the list is its capture channel. Click arguments are period, amplitude
    // and offset, so channel 1 has clicks at samples 7, 107, 207 and so on. The buffer on channel
    // 2 plays once and then gives silence, while the one on channel 3 repeats every three samples.
    device->setCaptureSources({VirtualCaptureSource::sine(1000.0, 0.5f), VirtualCaptureSource::clicks(100, 1.0f, 7),
                               VirtualCaptureSource::sampleBuffer(samples),
                               VirtualCaptureSource::sampleBuffer(samples, true)});
    // Channel 4 has no source: silence.
    AudioUnitHarness capture(hardware, AudioScope::Input);
    ASSERT_EQ(capture.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    // Ten blocks make 4800 samples, which also tests continuity between blocks: 480 is not a
    // multiple of 100, so the click at 507 falls 27 samples into the second block.
    device->runCycles(10);

    const auto sine = capture.captured(0);
    const auto clicks = capture.captured(1);
    const auto once = capture.captured(2);
    const auto looped = capture.captured(3);
    const auto silent = capture.captured(4);
    ASSERT_EQ(sine.size(), 4800u);
    for (size_t n = 0; n < sine.size(); ++n) {
        const double expected = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0);
        ASSERT_NEAR(sine[n], expected, 1e-6) << "n = " << n;
        // The n >= 7 test comes first because n - 7 is unsigned and would wrap for the first seven
        // samples.
        ASSERT_EQ(clicks[n], (n >= 7 && (n - 7) % 100 == 0) ? 1.0f : 0.0f) << "n = " << n;
        ASSERT_EQ(once[n], n < samples.size() ? samples[n] : 0.0f) << "n = " << n;
        ASSERT_EQ(looped[n], samples[n % samples.size()]) << "n = " << n;
        ASSERT_EQ(silent[n], 0.0f) << "n = " << n;
    }
}

TEST_F(VirtualDeviceTest, NewSourceStartsAtTheNextBlock)
{
    auto device = makeDevice(manualConfig());
    AudioUnitHarness capture(hardware, AudioScope::Input);
    ASSERT_EQ(capture.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    device->runCycles(3);
    // With a period of 0 the source clicks once, at its own sample zero. That makes it a marker
    // for the moment the source takes effect.
    device->setCaptureSource(1, VirtualCaptureSource::clicks(0, 0.5f, 0));
    device->runCycles(2);
    const auto clicks = capture.captured(1);
    ASSERT_EQ(clicks.size(), 5u * 480u);
    // Three blocks had already run, so the marker is expected at sample 1440 and nowhere else. A
    // source that counted from the start of the device would have missed its click.
    for (size_t n = 0; n < clicks.size(); ++n) EXPECT_EQ(clicks[n], n == 3 * 480 ? 0.5f : 0.0f) << "n = " << n;
}

// ---- Playback recording

TEST_F(VirtualDeviceTest, PlaybackRecordingIsSampleAccurate)
{
    VirtualDeviceConfig config = manualConfig();
    config.playbackChannels = 3;
    auto device = makeDevice(config);
    // A capacity that ends inside a block.
    device->startPlaybackRecording(5000);
    AudioUnitHarness playback(hardware, AudioScope::Output);
    ASSERT_EQ(playback.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    // Twelve blocks are 5760 frames. The recording fills 200 frames into the eleventh block, so
    // that block has to be split between stored and overflowing frames, leaving 760 as overflow.
    device->runCycles(12);

    // The recording is indexed by channel first and then by frame.
    const auto recording = device->playbackRecording();
    ASSERT_EQ(recording.size(), 3u);
    ASSERT_EQ(device->recordedFrames(), 5000u);
    EXPECT_EQ(device->recordingOverflowFrames(), 12u * 480u - 5000u);
    for (uint32_t c = 0; c < 3; ++c)
        for (size_t n = 0; n < 5000; ++n)
            ASSERT_EQ(recording[c][n], AudioUnitHarness::playbackPattern(n, c)) << "c = " << c << ", n = " << n;
}

TEST_F(VirtualDeviceTest, TwoPlaybackUnitsOnOneDeviceAreMixed)
{
    auto device = makeDevice(manualConfig());
    device->startPlaybackRecording(960);
    AudioUnitHarness first(hardware, AudioScope::Output);
    AudioUnitHarness second(hardware, AudioScope::Output);
    ASSERT_EQ(first.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(second.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(first.start(), AudioStatus::NoError);
    ASSERT_EQ(second.start(), AudioStatus::NoError);
    // Both units were started without a cycle in between, so their patterns are in step and the
    // sum is exactly twice one of them. Doubling a float is exact, which is why the comparison can
    // use equality.
    device->runCycles(2);
    const auto recording = device->playbackRecording();
    for (size_t n = 0; n < 960; ++n)
        ASSERT_EQ(recording[1][n], 2.0f * AudioUnitHarness::playbackPattern(n, 1)) << "n = " << n;
}

TEST_F(VirtualDeviceTest, CyclesAllocateNothing)
{
    VirtualDeviceConfig config = manualConfig();
    config.captureChannels = 8;
    config.playbackChannels = 8;
    auto device = makeDevice(config);
    device->setCaptureSources({VirtualCaptureSource::sine(440, 0.5f), VirtualCaptureSource::clicks(10, 1.0f),
                               VirtualCaptureSource::sampleBuffer({0.1f, 0.2f}, true)});
    // Room for ten blocks, while twenty are run below, so the trap covers both storing frames and
    // overflowing.
    device->startPlaybackRecording(480 * 10);
    AudioUnitHarness capture(hardware, AudioScope::Input);
    AudioUnitHarness first(hardware, AudioScope::Output);
    AudioUnitHarness second(hardware, AudioScope::Output);
    for (AudioUnitHarness* harness : {&capture, &first, &second}) {
        ASSERT_EQ(harness->open(idOf("virtual:test"), 480), AudioStatus::NoError);
        ASSERT_EQ(harness->start(), AudioStatus::NoError);
    }
    // One failed block is queued so that the error path is also run under the trap.
    device->failCaptureBlocks(-1, 1);

    // Set up last, after the devices, sources and units have done their own allocating, so that
    // the count concerns the cycles.
    sorvel::test::AllocationTrap trap;
    device->runCycles(20);
    EXPECT_EQ(trap.allocations(), 0u);
    // Without these counts the test could pass merely because no callbacks ran.
    EXPECT_EQ(capture.callbacks(), 20u);
    EXPECT_EQ(first.callbacks(), 20u);
}

// ---- Faults on demand

TEST_F(VirtualDeviceTest, FailedCaptureBlocksReachRenderAndSkipTheBlock)
{
    auto device = makeDevice(manualConfig());
    device->setCaptureSource(0, VirtualCaptureSource::clicks(1, 1.0f));
    AudioUnitHarness capture(hardware, AudioScope::Input);
    ASSERT_EQ(capture.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    // The status is handed to the unit's render call for the next two blocks. The callbacks still
    // come, so five cycles give five callbacks, two failed renders and three blocks of samples.
    device->failCaptureBlocks(-10863, 2);
    device->runCycles(5);
    EXPECT_EQ(capture.callbacks(), 5u);
    EXPECT_EQ(capture.renderFailures(), 2u);
    EXPECT_EQ(capture.lastRenderStatus(), -10863);
    EXPECT_EQ(capture.captured(0).size(), 3u * 480u);
}

TEST_F(VirtualDeviceTest, StallStopsCyclesAndResumesWithoutBurst)
{
    auto device = makeDevice(manualConfig());
    AudioUnitHarness playback(hardware, AudioScope::Output);
    ASSERT_EQ(playback.open(idOf("virtual:test"), 480), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    // At 48000 Hz and 480 frames, one second is 100 blocks.
    device->advanceClock(1.0);
    EXPECT_EQ(playback.callbacks(), 100u);
    device->setStalled(true);
    // Time that passes during a stall is dropped, not saved up. Otherwise these five seconds would
    // return as 500 extra callbacks after the resume, giving 700 instead of 200.
    device->advanceClock(5.0);
    EXPECT_EQ(playback.callbacks(), 100u);
    EXPECT_EQ(device->framePosition(), 100u * 480u);
    device->setStalled(false);
    device->advanceClock(1.0);
    EXPECT_EQ(playback.callbacks(), 200u);
}

// The fields are atomic because the notification may come from a thread other than the one that
// reads them.
struct ListenerLog {
    std::atomic<int> calls{0};
    std::atomic<AudioObjectID> device{0};
};

OSStatus countLoss(AudioObjectID device, void* clientData)
{
    auto* log = static_cast<ListenerLog*>(clientData);
    // The device is stored before the count goes up, so a reader who sees the new count also sees
    // the matching id.
    log->device.store(device);
    log->calls.fetch_add(1);
    return 0;
}

TEST_F(VirtualDeviceTest, VanishedDeviceIsUnlistedSilencedAndReportedOnce)
{
    auto device = makeDevice(manualConfig());
    const AudioObjectID id = idOf("virtual:test");
    AudioUnitHarness capture(hardware, AudioScope::Input);
    ASSERT_EQ(capture.open(id, 480), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ListenerLog log;
    ASSERT_EQ(hardware.addDeviceIsAliveListener(id, countLoss, &log), AudioStatus::NoError);
    device->runCycles(2);

    device->vanish();
    // The notification is waited for because vanish() need not have delivered it by the time it
    // returns.
    ASSERT_TRUE(waitFor([&] { return log.calls.load() == 1; }));
    EXPECT_EQ(log.device.load(), id);
    device->runCycles(3);
    // The count stays at the two cycles run before the loss, although three more were asked for.
    EXPECT_EQ(capture.callbacks(), 2u);

    // Starts at a value that is not the expected answer, so the check below proves that the lookup
    // wrote to it.
    AudioObjectID found = 99;
    EXPECT_EQ(hardware.getDeviceForUID("virtual:test", found), AudioStatus::NoError);
    EXPECT_EQ(found, kAudioObjectUnknown);
    std::vector<AudioObjectID> listed;
    ASSERT_EQ(hardware.getDevices(listed), AudioStatus::NoError);
    EXPECT_TRUE(listed.empty());
    double rate = 0;
    // A stale id is an error here, whereas looking up a missing UID is not.
    EXPECT_EQ(hardware.getNominalSampleRate(id, rate), AudioStatus::BadDevice);

    // A device that comes back under the same UID gets the same id, and the
    // listener of the lost one is not called again.
    auto returned = makeDevice(manualConfig());
    EXPECT_EQ(idOf("virtual:test"), id);
    EXPECT_EQ(hardware.getNominalSampleRate(id, rate), AudioStatus::NoError);
    returned->vanish();
    AudioObjectID probe = 0;
    hardware.getDeviceForUID("virtual:test", probe);
    EXPECT_EQ(log.calls.load(), 1);
    capture.stop();
}

// A unit may be stopped from inside a callback (the manual clock runs them on
// the test's own thread); the stop must not wait for its own cycle.
TEST_F(VirtualDeviceTest, StopFromInsideACallbackReturns)
{
    auto device = makeDevice(manualConfig());
    std::unique_ptr<AudioIOUnit> unit;
    ASSERT_EQ(hardware.newIOUnit(unit), AudioStatus::NoError);
    ASSERT_EQ(unit->setCurrentDevice(idOf("virtual:test")), AudioStatus::NoError);
    struct Context {
        AudioIOUnit* unit;
        // A plain int is enough, since the manual clock runs the callback on the thread that reads
        // it.
        int calls = 0;
    } context{unit.get()};
    ASSERT_EQ(unit->setRenderCallback(
                  [](void* refCon, auto*, auto*, uint32_t, uint32_t, AudioBufferList*) -> OSStatus {
                      auto* self = static_cast<Context*>(refCon);
                      ++self->calls;
                      return self->unit->stop();
                  },
                  &context),
              AudioStatus::NoError);
    ASSERT_EQ(unit->initialize(), AudioStatus::NoError);
    ASSERT_EQ(unit->start(), AudioStatus::NoError);
    device->runCycles(3);
    // Three cycles were requested, but the stop made in the first one already keeps the other two
    // from calling back.
    EXPECT_EQ(context.calls, 1);
    EXPECT_FALSE(unit->isRunning());
}

// ---- Real-time clock

TEST_F(VirtualDeviceTest, RealTimeClockCallsBackOnItsOwnThreadInExactBlocks)
{
    // Built without manualConfig, so the clock mode stays at its default, in which the device runs
    // its cycles by itself.
    VirtualDeviceConfig config;
    config.uid = "virtual:realtime";
    config.bufferFrameSize = 120;   // 2.5 ms cycles
    auto device = makeDevice(config);
    AudioUnitHarness capture(hardware, AudioScope::Input);
    AudioUnitHarness playback(hardware, AudioScope::Output);
    ASSERT_EQ(capture.open(idOf(config.uid), 120), AudioStatus::NoError);
    ASSERT_EQ(playback.open(idOf(config.uid), 120), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    // Forty cycles of 2.5 ms take about 0.1 s.
    EXPECT_TRUE(capture.waitForCallbacks(40));
    EXPECT_TRUE(playback.waitForCallbacks(40));
    // Both units are stopped before the results are compared, so no callback is changing them
    // meanwhile.
    EXPECT_EQ(capture.stop(), AudioStatus::NoError);
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);

    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    EXPECT_NE(capture.callbackThread(), std::this_thread::get_id());
    // The units share the device's single clock thread.
    EXPECT_EQ(capture.callbackThread(), playback.callbackThread());
    // Whether the thread gets real-time scheduling depends on the machine, so the two reports need
    // to agree but neither value is required.
    EXPECT_EQ(capture.callbackThreadIsRealtime(), device->clockThreadIsRealtime());
    RecordProperty("clockThreadRealtime", device->clockThreadIsRealtime() ? "yes" : "no");
    // A stopped unit starts again on a new clock thread.
    const uint64_t afterStop = capture.callbacks();
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    EXPECT_TRUE(capture.waitForCallbacks(afterStop + 4));
    capture.stop();
}

// Every cycle must run once the last frame of its block has come in by the
// published time base, and well within the next block: so the time base maps
// frames onto the clock the cycles really keep, through a skew change and a
// stall. Blocks of 0.256 s put a mapping one block off far beyond any
// wake-up delay.
TEST_F(VirtualDeviceTest, TimeBaseMapsEveryCycleOntoTheMonotonicClock)
{
    VirtualDeviceConfig config;
    config.uid = "virtual:timebase";
    config.nominalSampleRate = 8000;
    config.availableSampleRates = {{8000, 8000}};
    config.bufferFrameSize = 2048;
    auto device = makeDevice(config);
    // Generation 0 means that no time base has been published yet; the cycles below must each see
    // a higher one.
    EXPECT_EQ(device->clockTimeBase().generation, 0u);

    struct Cycle {
        uint64_t frame;
        double seconds;
        VirtualClockTimeBase base;
    };
    // Written by the clock thread and read by the test. The fixed array spares the callback any
    // allocation, and count says how many entries are complete.
    struct Context {
        VirtualAudioDevice* device;
        std::array<Cycle, 32> cycles{};
        std::atomic<size_t> count{0};
    } context{device.get()};
    std::unique_ptr<AudioIOUnit> unit;
    ASSERT_EQ(hardware.newIOUnit(unit), AudioStatus::NoError);
    ASSERT_EQ(unit->setCurrentDevice(idOf(config.uid)), AudioStatus::NoError);
    AudioStreamBasicDescription format;
    ASSERT_EQ(unit->getStreamFormat(AudioScope::Input, 0, format), AudioStatus::NoError);
    format.sampleRate = 8000;
    ASSERT_EQ(unit->setStreamFormat(AudioScope::Input, 0, format), AudioStatus::NoError);
    ASSERT_EQ(unit->setMaximumFramesPerSlice(2048), AudioStatus::NoError);
    ASSERT_EQ(unit->setBufferFrameSize(2048), AudioStatus::NoError);
    ASSERT_EQ(unit->setRenderCallback(
                  [](void* refCon, auto*, const AudioTimeStamp* timeStamp, uint32_t, uint32_t,
                     AudioBufferList*) -> OSStatus {
                      // The time is taken first so that the callback's own work does not add to
                      // the measured delay.
                      const double now = monotonicSeconds();
                      auto* self = static_cast<Context*>(refCon);
                      // Relaxed is enough because this thread is the only writer of count.
                      const size_t n = self->count.load(std::memory_order_relaxed);
                      if (n < self->cycles.size()) {
                          self->cycles[n] = {static_cast<uint64_t>(timeStamp->sampleTime), now,
                                             self->device->clockTimeBase()};
                          // The release store comes after the entry is filled in and pairs with
                          // the acquire loads in the test, so every entry below the count can be
                          // read in full.
                          self->count.store(n + 1, std::memory_order_release);
                      }
                      return AudioStatus::NoError;
                  },
                  &context),
              AudioStatus::NoError);
    ASSERT_EQ(unit->initialize(), AudioStatus::NoError);
    // Hides the shared waitFor inside this test. Nine cycles take about 2.3 s, so the 20 s limit
    // leaves plenty of room on a slow machine. The condition is tested once more at the end so
    // that a success at the deadline still counts.
    const auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    const auto cyclesRun = [&](size_t count) {
        return waitFor([&] { return context.count.load(std::memory_order_acquire) >= count; });
    };

    ASSERT_EQ(unit->start(), AudioStatus::NoError);
    ASSERT_TRUE(cyclesRun(3));
    device->setClockSkewPpm(1000);
    ASSERT_TRUE(cyclesRun(6));
    const uint64_t beforeStall = device->clockTimeBase().generation;
    device->setStalled(true);
    // A new generation shows that the clock has taken note of the stall. Lifting it earlier could
    // let it go by unnoticed, and the resume would not be tested.
    ASSERT_TRUE(waitFor([&] { return device->clockTimeBase().generation > beforeStall; }));
    device->setStalled(false);
    ASSERT_TRUE(cyclesRun(9));
    ASSERT_EQ(unit->stop(), AudioStatus::NoError);

    const size_t count = context.count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; ++i) {
        const Cycle& cycle = context.cycles[i];
        ASSERT_GT(cycle.base.generation, 0u) << "cycle " << i;
        EXPECT_EQ(cycle.base.blockFrames, 2048u) << "cycle " << i;
        // A block starting at frame 4096 is complete once frame 6144 is reached, so its cycle is
        // due at that point and not at its first frame.
        const double due = cycle.base.captureSeconds(cycle.frame + 2048);
        const double blockSeconds = 2048 / cycle.base.framesPerSecond;
        EXPECT_GE(cycle.seconds, due - 1e-6) << "cycle " << i;
        // The upper limit is one block, 0.256 s at 8000 Hz, so a cycle mapped to a neighbouring
        // block fails one of these two checks. The lower one allows a microsecond for rounding.
        EXPECT_LT(cycle.seconds, due + blockSeconds) << "cycle " << i;
        // Playback of a frame is placed one block after the cycle is due, which is two blocks
        // after that frame was captured.
        EXPECT_NEAR(cycle.base.playbackSeconds(cycle.frame), due + blockSeconds, 1e-9) << "cycle " << i;
    }
    EXPECT_DOUBLE_EQ(context.cycles[0].base.framesPerSecond, 8000.0);
    // 8000 Hz with 1000 ppm added is 8008, so the last cycle must have kept the skew through the
    // stall.
    EXPECT_DOUBLE_EQ(context.cycles[count - 1].base.framesPerSecond, 8008.0);
    EXPECT_GT(context.cycles[count - 1].base.generation, beforeStall);
}

// ---- Configuration

TEST_F(VirtualDeviceTest, CreateDeviceRefusesBadConfigurations)
{
    struct Row {
        const char* what;
        VirtualDeviceConfig config;
    };
    // Starts from a configuration that is otherwise accepted, so each row is refused for its one
    // changed field.
    auto with = [](auto change) {
        VirtualDeviceConfig config;
        config.uid = "virtual:row";
        change(config);
        return config;
    };
    const Row rows[] = {
        {"empty UID", with([](auto& c) { c.uid.clear(); })},
        {"65 capture channels", with([](auto& c) { c.captureChannels = 65; })},
        {"65 playback channels", with([](auto& c) { c.playbackChannels = 65; })},
        {"frame size 0", with([](auto& c) { c.bufferFrameSize = 0; })},
        {"frame size above the maximum", with([](auto& c) { c.bufferFrameSize = kMaxAudioFrames + 1; })},
        {"rate 0", with([](auto& c) { c.nominalSampleRate = 0; })},
    };
    for (const Row& row : rows) EXPECT_EQ(backend->createDevice(row.config), nullptr) << row.what;

    // 64 channels is the highest count accepted. Success also shows that the refused rows did not
    // leave this UID taken.
    ASSERT_NE(backend->createDevice(with([](auto& c) { c.captureChannels = 64; })), nullptr);
    // The pointer from the line above was dropped at once, yet the UID is still in use, because
    // the backend keeps the device until it is removed.
    EXPECT_EQ(backend->createDevice(with([](auto&) {})), nullptr) << "duplicate UID";
    backend->removeDevice("virtual:row");
    EXPECT_NE(backend->createDevice(with([](auto&) {})), nullptr) << "UID free after removal";
}

TEST_F(VirtualDeviceTest, DeviceSettingsAreFixedWhileAStreamIsOpen)
{
    auto device = makeDevice(manualConfig());
    const AudioObjectID id = idOf("virtual:test");
    AudioUnitHarness playback(hardware, AudioScope::Output);
    // Opening is enough to lock the settings; the unit is not started in this test.
    ASSERT_EQ(playback.open(id, 480), AudioStatus::NoError);

    // Setting the value already in force is accepted even now; only a real change is refused.
    EXPECT_EQ(hardware.setBufferFrameSize(id, 480), AudioStatus::NoError);
    EXPECT_EQ(hardware.setBufferFrameSize(id, 240), AudioStatus::IllegalOperation);
    EXPECT_EQ(hardware.setNominalSampleRate(id, 48000), AudioStatus::NoError);
    EXPECT_EQ(hardware.setNominalSampleRate(id, 44100), AudioStatus::IllegalOperation);
    EXPECT_EQ(device->setChannelCounts(4, 4), AudioStatus::IllegalOperation);

    // Uninitializing the unit releases the lock, and the same changes then go through.
    ASSERT_EQ(playback.ioUnit().uninitialize(), AudioStatus::NoError);
    EXPECT_EQ(hardware.setBufferFrameSize(id, 240), AudioStatus::NoError);
    EXPECT_EQ(hardware.setNominalSampleRate(id, 44100), AudioStatus::NoError);
    EXPECT_EQ(device->setChannelCounts(4, 0), AudioStatus::NoError);
}

} // namespace
