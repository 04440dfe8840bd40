// sorvel-test-labels: jack
// The ALSA backend's capture and playback units on a clocked PCM: ALSA's jack
// plugin, defined by the test's own ALSA configuration file and connected to
// a JACK server the test starts itself (dummy driver). A JACK client of the
// test, the probe, plays a known pattern into the plugin's capture ports and
// records what the plugin's playback ports play.

#include "platform/AudioBackendAlsa.h"
#include "platform/AudioHardware.h"
#include "platform/Dispatch.h"
#include "platform/RealtimeThread.h"
#include "support/AudioUnitHarness.h"
#include "support/JackTestServer.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel::platform;
using sorvel::test::AudioUnitHarness;
using sorvel::test::expectWorkerBelowCallback;
using sorvel::test::JackTestServer;
using sorvel::test::TempDir;
using sorvel::test::waitFor;

namespace {

constexpr uint32_t kServerPeriodFrames = 256;
constexpr uint32_t kServerRate = 48000;
constexpr uint32_t kProbeChannels = 2;
constexpr const char* kProbeName = "sorvel-test-probe";
constexpr const char* kPcmName = "sorvel_jack";
// A stretch of audio that came through intact: more than one whole cycle of
// the test pattern (8191 frames), so it cannot match by chance.
constexpr size_t kUnbrokenFrames = 10000;

// A JACK client that plays AudioUnitHarness::playbackPattern on its outputs
// (out_1, out_2), counted from its first cycle, and records its inputs (in_1,
// in_2) into storage sized up front.
class JackProbe {
public:
    explicit JackProbe(size_t capacityFrames)
        : capacity(capacityFrames), recorded(kProbeChannels, std::vector<float>(capacityFrames))
    {
        jack_status_t status{};
        client = jack_client_open(kProbeName, JackNoStartServer, &status);
        if (!client) return;
        for (uint32_t c = 0; c < kProbeChannels; ++c) {
            const std::string suffix = std::to_string(c + 1);
            outputs.push_back(jack_port_register(client, ("out_" + suffix).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                 JackPortIsOutput, 0));
            inputs.push_back(
                jack_port_register(client, ("in_" + suffix).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        }
        jack_set_process_callback(client, &JackProbe::process, this);
        jack_set_xrun_callback(
            client,
            [](void* argument) {
                static_cast<JackProbe*>(argument)->xrunCount.fetch_add(1);
                return 0;
            },
            this);
        active = jack_activate(client) == 0;
    }

    ~JackProbe()
    {
        if (client) jack_client_close(client);
    }

    bool ready() const { return client && active; }

    // Frames of the server cycles the probe has run: the graph's own count,
    // which leaves out cycles a busy server skipped for every client.
    uint64_t cycleFrames() const { return processed.load(std::memory_order_acquire); }

    size_t recordedFrames() const { return filled.load(std::memory_order_acquire); }

    // Xruns the server reported: cycles in which a client of the graph (the
    // plugin's, say) did not finish in time.
    uint64_t xruns() const { return xrunCount.load(); }

    std::vector<float> recording(uint32_t channel) const
    {
        const auto end = recorded[channel].begin() + static_cast<std::ptrdiff_t>(recordedFrames());
        return {recorded[channel].begin(), end};
    }

private:
    static int process(jack_nframes_t frames, void* argument)
    {
        auto* self = static_cast<JackProbe*>(argument);
        const size_t start = self->filled.load(std::memory_order_relaxed);
        const size_t take = std::min<size_t>(frames, self->capacity - start);
        for (uint32_t c = 0; c < kProbeChannels; ++c) {
            auto* out = static_cast<float*>(jack_port_get_buffer(self->outputs[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
                out[i] = AudioUnitHarness::playbackPattern(self->played + i, c);
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->inputs[c], frames));
            std::copy_n(in, take, self->recorded[c].data() + start);
        }
        self->played += frames;
        self->filled.store(start + take, std::memory_order_release);
        self->processed.store(self->played, std::memory_order_release);
        return 0;
    }

    const size_t capacity;
    std::vector<std::vector<float>> recorded;
    jack_client_t* client = nullptr;
    bool active = false;
    std::vector<jack_port_t*> outputs;
    std::vector<jack_port_t*> inputs;
    uint64_t played = 0;
    std::atomic<size_t> filled{0};
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> xrunCount{0};
};

// The longest run of consecutive frames, from frame `from` on, that carries
// playbackPattern on channels 0 and 1 frame after frame. Silence, a gap or a
// repeated block ends a run.
size_t longestPatternRun(const std::vector<float>& first, const std::vector<float>& second, size_t from = 0)
{
    constexpr uint64_t kPatternPeriod = 8191;
    size_t longest = 0;
    size_t run = 0;
    uint64_t previous = 0;
    for (size_t i = from; i < std::min(first.size(), second.size()); ++i) {
        const auto phase = static_cast<uint64_t>(std::lround(first[i] * 8192.0f));
        const bool carries = phase < kPatternPeriod && first[i] == AudioUnitHarness::playbackPattern(phase, 0)
            && second[i] == AudioUnitHarness::playbackPattern(phase, 1);
        if (!carries)
            run = 0;
        else if (run > 0 && phase == (previous + 1) % kPatternPeriod)
            ++run;
        else
            run = 1;
        previous = phase;
        longest = std::max(longest, run);
    }
    return longest;
}

// What the units and the server moved in the stretches without a missed
// cycle, and how many stretches with one were left out.
struct RateMeasure {
    double server = 0;
    double capture = 0;
    double playback = 0;
    uint64_t missed = 0;
    uint64_t stretchesLeftOut = 0;
};

// How far a unit's frame count may stand from the server's at any moment:
// the plugin's and the stream's buffers (three periods each way at most)
// and a block being re-blocked.
constexpr uint64_t kBufferingFrames = 4 * kServerPeriodFrames + 480;

// One server for every test of the program, started by the first: JACK
// servers of one user share their registry and metadata in /dev/shm, so each
// server started and stopped beside other servers is a chance for a client of
// this process or another to fail. It is stopped when the program exits.
class AlsaJackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (server) return;
        server = std::make_unique<JackTestServer>();
        if (!systemHasJackPlugin())
            skipReason = "ALSA's jack plugin is not installed (libasound2-plugins)";
        else if (const std::string failure = server->start(kServerPeriodFrames, kServerRate); !failure.empty())
            skipReason = failure;
        else if (!server->waitUntilReady())
            skipReason = "jackd -n " + server->name() + " did not come up";
    }

    void SetUp() override
    {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        probe = std::make_unique<JackProbe>(static_cast<size_t>(kServerRate) * 30);
        ASSERT_TRUE(probe->ready());

        // `name` keeps the plugin's JACK client names short: by default they
        // are made from the program's name, truncated with a warning.
        configuration = directory.file("asound.conf");
        std::ofstream(configuration) << "pcm." << kPcmName << " {\n"
                                     << "    type jack\n"
                                     << "    name \"sorvel-alsa\"\n"
                                     << "    playback_ports { 0 \"" << kProbeName << ":in_1\" 1 \"" << kProbeName
                                     << ":in_2\" }\n"
                                     << "    capture_ports { 0 \"" << kProbeName << ":out_1\" 1 \"" << kProbeName
                                     << ":out_2\" }\n"
                                     << "}\n";
        listDevice(AudioBackendAlsa::Options{}.sampleFormats);
    }

    // Makes a backend that reads the test's configuration and finds the
    // jack PCM through it, trying `formats` in this order.
    void listDevice(std::vector<AlsaSampleFormat> formats)
    {
        AudioBackendAlsa::Options options;
        options.extraPcmNames = {kPcmName};
        options.configurationFile = configuration;
        options.sampleFormats = std::move(formats);
        hardware.reset();
        hardware = std::make_unique<AudioHardware>(
            std::vector<std::shared_ptr<AudioBackend>>{std::make_shared<AudioBackendAlsa>(options)});
        ASSERT_EQ(hardware->getDeviceForUID(kPcmName, device), AudioStatus::NoError);
        ASSERT_NE(device, kAudioObjectUnknown) << "the configured jack PCM is not listed";
    }

    void TearDown() override
    {
        hardware.reset();
        probe.reset();
    }

    // The plugin package installs a `jack` PCM definition with the plugin.
    static bool systemHasJackPlugin()
    {
        snd_config_t* top = nullptr;
        if (snd_config_update_ref(&top) < 0) return false;
        snd_config_t* node = nullptr;
        const bool found = snd_config_search(top, "pcm.jack", &node) == 0;
        snd_config_unref(top);
        return found;
    }

    // Samples the frame counts every 50 ms until the stretches without a
    // missed cycle (as `misses` counts them) hold two seconds of server
    // frames, or 30 s passed.
    template <typename Misses>
    RateMeasure measureRates(const AudioUnitHarness& capture, const AudioUnitHarness& playback, Misses misses)
    {
        RateMeasure measure;
        uint64_t server = probe->cycleFrames();
        uint64_t captured = capture.frames();
        uint64_t played = playback.frames();
        uint64_t missed = misses();
        bool leftOut = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (measure.server < 2.0 * kServerRate && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const uint64_t serverNow = probe->cycleFrames();
            const uint64_t capturedNow = capture.frames();
            const uint64_t playedNow = playback.frames();
            const uint64_t missedNow = misses();
            if (missedNow == missed) {
                measure.server += static_cast<double>(serverNow - server);
                measure.capture += static_cast<double>(capturedNow - captured);
                measure.playback += static_cast<double>(playedNow - played);
                leftOut = false;
            } else {
                measure.missed += missedNow - missed;
                if (!leftOut) ++measure.stretchesLeftOut;
                leftOut = true;
            }
            server = serverNow;
            captured = capturedNow;
            played = playedNow;
            missed = missedNow;
        }
        return measure;
    }

    // Waits until the server has run `frames` more frames; false after 30 s.
    bool waitForServerFrames(uint64_t frames)
    {
        const uint64_t start = probe->cycleFrames();
        return waitFor([&] { return probe->cycleFrames() - start >= frames; }, 30.0);
    }

    static inline std::unique_ptr<JackTestServer> server;
    static inline std::string skipReason;
    TempDir directory;
    std::string configuration;
    std::unique_ptr<JackProbe> probe;
    std::unique_ptr<AudioHardware> hardware;
    AudioObjectID device = kAudioObjectUnknown;
};

TEST_F(AlsaJackTest, DeviceHasThePortsAndTheServerRate)
{
    std::vector<uint32_t> capture, playback;
    ASSERT_EQ(hardware->getStreamConfiguration(device, AudioScope::Input, capture), AudioStatus::NoError);
    ASSERT_EQ(hardware->getStreamConfiguration(device, AudioScope::Output, playback), AudioStatus::NoError);
    EXPECT_EQ(capture, std::vector<uint32_t>{kProbeChannels});
    EXPECT_EQ(playback, std::vector<uint32_t>{kProbeChannels});
    std::vector<AudioValueRange> ranges;
    ASSERT_EQ(hardware->getAvailableNominalSampleRates(device, ranges), AudioStatus::NoError);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].minimum, kServerRate);
    double rate = 0;
    EXPECT_EQ(hardware->getNominalSampleRate(device, rate), AudioStatus::NoError);
    EXPECT_EQ(rate, kServerRate);
}

class AlsaJackBlockTest : public AlsaJackTest, public ::testing::WithParamInterface<uint32_t> {};

// Both units run on the server's clock in blocks of the size asked, whether
// that is the server's period, larger or smaller; the played pattern reaches
// the JACK side and the probe's pattern reaches the capture callbacks intact.
TEST_P(AlsaJackBlockTest, UnitsRunInExactBlocksAtTheServerRate)
{
    const uint32_t frames = GetParam();
    AudioUnitHarness capture(*hardware, AudioScope::Input, static_cast<size_t>(kServerRate) * 30);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    ASSERT_EQ(capture.open(device, frames), AudioStatus::NoError);
    ASSERT_EQ(playback.open(device, frames), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    ASSERT_TRUE(capture.waitForCallbacks(10));
    ASSERT_TRUE(playback.waitForCallbacks(10));

    // Two seconds of server cycles, as the probe in the same graph counts
    // them: the units must have moved as many frames. A cycle missed (the
    // server reports an xrun: the plugin's client did not finish in time) or
    // an overrun or underrun of the units' own streams loses frames whatever
    // the backend does, so the stretches in which one was counted are left
    // out, and each stretch left out may shift the count by the buffering.
    const auto& alsaDevice = *hardware->deviceObject(device);
    const auto misses = [&] { return probe->xruns() + alsaDevice.xrunCount(); };
    RateMeasure measure = measureRates(capture, playback, misses);
    const double slack = static_cast<double>((measure.stretchesLeftOut + 1) * kBufferingFrames);
    std::printf("server %.0f frames in counted stretches (%llu missed cycles, %llu stretches left out): capture %.0f, "
                "playback %.0f\n",
                measure.server, static_cast<unsigned long long>(measure.missed),
                static_cast<unsigned long long>(measure.stretchesLeftOut), measure.capture, measure.playback);
    EXPECT_GE(measure.server, static_cast<double>(kServerRate)) << "too few stretches without a missed cycle";
    EXPECT_NEAR(measure.capture, measure.server, slack);
    EXPECT_NEAR(measure.playback, measure.server, slack);

    ASSERT_EQ(capture.stop(), AudioStatus::NoError);
    ASSERT_EQ(playback.stop(), AudioStatus::NoError);
    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    EXPECT_EQ(capture.renderFailures(), 0u);

    // A whole cycle of the pattern unbroken, many blocks and periods long,
    // each way. Not all of it: on a busy machine a JACK client now and then
    // misses a cycle, which drops a period whatever the backend does.
    EXPECT_GE(longestPatternRun(probe->recording(0), probe->recording(1)), kUnbrokenFrames);
    EXPECT_GE(longestPatternRun(capture.captured(0), capture.captured(1)), kUnbrokenFrames);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlsaJackBlockTest, ::testing::Values(kServerPeriodFrames, 480u, 120u));

// The ALSA layer runs its I/O threads at kAudioThreadPriority; the audio
// workers run below them.
TEST_F(AlsaJackTest, AudioWorkersRunBelowTheIOThreads)
{
    auto send = SerialQueue::createWithThread("test.sendaudioqueue", QueuePriority::AudioWorker);
    AudioUnitHarness capture(*hardware, AudioScope::Input);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    ASSERT_EQ(capture.open(device, 480), AudioStatus::NoError);
    ASSERT_EQ(playback.open(device, 480), AudioStatus::NoError);
    ASSERT_EQ(capture.start(), AudioStatus::NoError);
    ASSERT_EQ(playback.start(), AudioStatus::NoError);
    ASSERT_TRUE(capture.waitForCallbacks(10));
    ASSERT_TRUE(playback.waitForCallbacks(10));
    int worker = -1;
    send->sync([&] { worker = currentThreadRealtimePriority(); });
    std::printf("ALSA callback priorities %d %d, worker %d\n", capture.callbackPriority(), playback.callbackPriority(),
                worker);
    for (const int callback : {capture.callbackPriority(), playback.callbackPriority()})
        expectWorkerBelowCallback(worker, callback);
    EXPECT_EQ(capture.stop(), AudioStatus::NoError);
    EXPECT_EQ(playback.stop(), AudioStatus::NoError);
}

// Stopped units are called no more, and started again they run on as before:
// the stream is prepared again and the plugin's ports carry audio again.
TEST_F(AlsaJackTest, UnitsStopAndStartAgain)
{
    AudioUnitHarness capture(*hardware, AudioScope::Input, static_cast<size_t>(kServerRate) * 30);
    AudioUnitHarness playback(*hardware, AudioScope::Output);
    ASSERT_EQ(capture.open(device, 480), AudioStatus::NoError);
    ASSERT_EQ(playback.open(device, 480), AudioStatus::NoError);
    for (int round = 0; round < 3; ++round) {
        const uint64_t captureBefore = capture.callbacks();
        const uint64_t playbackBefore = playback.callbacks();
        const size_t capturedBefore = capture.captured(0).size();
        const size_t recordedBefore = probe->recordedFrames();
        ASSERT_EQ(capture.start(), AudioStatus::NoError) << round;
        ASSERT_EQ(playback.start(), AudioStatus::NoError) << round;
        // 100 blocks are a second: room for an unbroken stretch each way
        // even with a missed cycle or two.
        ASSERT_TRUE(capture.waitForCallbacks(captureBefore + 100)) << round;
        ASSERT_TRUE(playback.waitForCallbacks(playbackBefore + 100)) << round;
        ASSERT_EQ(capture.stop(), AudioStatus::NoError) << round;
        ASSERT_EQ(playback.stop(), AudioStatus::NoError) << round;

        // The I/O threads are joined by stop: over the next server cycles
        // nothing is called.
        const uint64_t captureStopped = capture.callbacks();
        const uint64_t playbackStopped = playback.callbacks();
        ASSERT_TRUE(waitForServerFrames(4 * kServerPeriodFrames));
        EXPECT_EQ(capture.callbacks(), captureStopped) << round;
        EXPECT_EQ(playback.callbacks(), playbackStopped) << round;

        EXPECT_GE(longestPatternRun(probe->recording(0), probe->recording(1), recordedBefore), kUnbrokenFrames)
            << round;
        EXPECT_GE(longestPatternRun(capture.captured(0), capture.captured(1), capturedBefore), kUnbrokenFrames)
            << round;
    }
    EXPECT_EQ(capture.wrongSizes(), 0u);
    EXPECT_EQ(playback.wrongSizes(), 0u);
    EXPECT_EQ(capture.renderFailures(), 0u);
}

// The plugin takes float samples only: the backend passes over the formats
// it rejects, whatever their order, and the samples still arrive exactly.
TEST_F(AlsaJackTest, FormatsThePluginRejectsArePassedOver)
{
    ASSERT_NO_FATAL_FAILURE(listDevice({AlsaSampleFormat::Int16, AlsaSampleFormat::Int24Packed,
                                        AlsaSampleFormat::Int32, AlsaSampleFormat::Float32}));
    {
        AudioUnitHarness playback(*hardware, AudioScope::Output);
        ASSERT_EQ(playback.open(device, kServerPeriodFrames), AudioStatus::NoError);
        ASSERT_EQ(playback.start(), AudioStatus::NoError);
        ASSERT_TRUE(playback.waitForCallbacks(200));
        ASSERT_EQ(playback.stop(), AudioStatus::NoError);
        EXPECT_GE(longestPatternRun(probe->recording(0), probe->recording(1)), kUnbrokenFrames);
    }

    // With no format the plugin takes, the unit says so.
    ASSERT_NO_FATAL_FAILURE(listDevice({AlsaSampleFormat::Int16, AlsaSampleFormat::Int32}));
    AudioUnitHarness refused(*hardware, AudioScope::Output);
    EXPECT_EQ(refused.open(device, kServerPeriodFrames), AudioStatus::UnsupportedFormat);
}

} // namespace
