// sorvel-test-labels: e2e
// (Runs with the station tests, alone: two engines play real-time audio here,
// which a machine busy with other tests can disturb.)
// AudioHandler's device side on virtual devices: which side starts, the
// once-per-episode error report, exclusive access, device loss and return,
// the watchdog, the capture peaks, and audio carried between two engines in
// one process (capture, send job, socket, receive path, mix, clip).

#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// Both names are written in one edit of the stored record, and `more` runs after them, so it can
// add settings or override the names. The tests call this before makeEngine, so the engine starts
// with the finished settings.
void useDevices(EngineFixture& fixture, const std::string& input, const std::string& output,
                const std::function<void(Preferences&)>& more = {})
{
    fixture.storePreferences([&](Preferences& record) {
        record.setAudioInputDevice(input);
        record.setAudioOutputDevice(output);
        if (more)
            more(record);
    });
}

// Reads the name Linux keeps for a process, which the kernel cuts to 15 characters. If the process
// is gone the file can't be opened, getline reads nothing and the result is an empty string.
std::string processName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A single running side is neither a failure nor a success: no error stands and no message is
// sent, yet the working report is held back because playback is not up.
TEST(AudioHandlerDevices, CaptureStartsWithoutPlaybackDeviceButIsNotReportedWorking)
{
    EngineFixture fixture;
    fixture.addDevice("virtual:in", 2, 0);
    useDevices(fixture, "virtual:in", "");
    AudioHandler& engine = fixture.makeEngine();
    fixture.drainReports();
    EXPECT_TRUE(engine.inputAudioInitialized());
    EXPECT_FALSE(engine.outputAudioInitialized());
    EXPECT_EQ(fixture.delegate->workingFineCount(), 0);
    EXPECT_TRUE(fixture.delegate->takeMessages().empty());
    EXPECT_FALSE(engine.audioError());
}

TEST(AudioHandlerDevices, BothSidesStartAndAreReportedWorking)
{
    EngineFixture fixture;
    fixture.addDevice("virtual:io", 2, 2);
    useDevices(fixture, "virtual:io", "virtual:io");
    AudioHandler& engine = fixture.makeEngine();
    fixture.drainReports();
    EXPECT_TRUE(engine.inputAudioInitialized());
    EXPECT_TRUE(engine.outputAudioInitialized());
    EXPECT_EQ(fixture.delegate->workingFineCount(), 1);
    // The test stores no destination or source of its own, so 480 is the requirement under the
    // fixture's settings. At 48 kHz that is a 10 ms cycle.
    EXPECT_EQ(engine.requiredFrames(), 480);
}

// Each row prepares a fixture, starts an engine on it and expects exactly one message with the
// row's text. The fixture is new for each row, so an error episode opened by one refusal can't
// swallow the report of the next.
TEST(AudioHandlerDevices, ConfigurationRefusalsNameTheirCause)
{
    // The parent is a running process other than the test itself, so the device counts as held by
    // somebody else and the name in the expected message can be looked up.
    const pid_t parent = getppid();
    std::ifstream pidMax("/proc/sys/kernel/pid_max");
    pid_t highest = 0;
    // Linux hands out process ids below pid_max, so highest + 1 can't belong to a running process.
    // The row for the vanished owner needs such an id to get the 'Unknown' name.
    pidMax >> highest;

    struct Case {
        const char* what;
        std::function<void(EngineFixture&)> setUp;
        std::string message;
        // Whether playback is up despite the error. It is true just for the two-rate row, where
        // the capture side is refused and playback goes on alone.
        bool playbackRuns;
    };
    const Case cases[] = {
        { "same device at two rates",
          [](EngineFixture& f) {
              f.addDevice("virtual:io", 2, 2);
              useDevices(f, "virtual:io", "virtual:io", [](Preferences& r) {
                  // Only the capture rate is changed. Playback keeps the rate it has in the stored
                  // preferences, which has to differ from 44100 for this row to produce the
                  // conflict.
                  r.setCaptureSampleRateString("44100");
                  r.setCaptureSampleRateInt(44100);
              });
          },
          "When using the same device for capture and playback, you MUST use the same sample rate for each instance",
          true },
        { "playback held by a named process",
          [parent](EngineFixture& f) {
              f.addDevice("virtual:out", 0, 2)->setExclusiveOwner(parent);
              useDevices(f, "", "virtual:out");
          },
          "Output device is exclusively owned by process '" + processName(parent) + "' and cannot be used", false },
        { "playback held by a process that is gone",
          [highest](EngineFixture& f) {
              f.addDevice("virtual:out", 0, 2)->setExclusiveOwner(highest + 1);
              useDevices(f, "", "virtual:out");
          },
          "Output device is exclusively owned by process 'Unknown' and cannot be used", false },
        { "unknown playback device",
          [](EngineFixture& f) { useDevices(f, "", "virtual:missing"); },
          "Can't find hardware device for playback device UID virtual:missing", false },
        { "unsupported rate",
          [](EngineFixture& f) {
              // A range with equal ends offers a single rate. The playback rate is left as stored,
              // so the refusal depends on that rate not being 44100.
              f.addDevice("virtual:out", 0, 2)->setAvailableSampleRates({ { 44100, 44100 } });
              useDevices(f, "", "virtual:out");
          },
          "Playback device does not support the desired sample rate", false },
    };
    for (const Case& c : cases) {
        EngineFixture fixture;
        c.setUp(fixture);
        AudioHandler& engine = fixture.makeEngine();
        fixture.drainReports();
        const auto messages = fixture.delegate->takeMessages();
        // An assertion rather than an expectation, because the lines below read messages[0], which
        // must exist.
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].first, "Audio device error") << c.what;
        EXPECT_EQ(messages[0].second, c.message) << c.what;
        EXPECT_EQ(engine.outputAudioInitialized(), c.playbackRuns) << c.what;
        EXPECT_TRUE(engine.audioError()) << c.what;
        // Holds for the first row too: playback runs there, but the standing error keeps the
        // engine from being reported as working.
        EXPECT_EQ(fixture.delegate->workingFineCount(), 0) << c.what;
    }
}

// The range runs from 44100 to 48000 and both ends are tried, so a comparison that left out either
// end would fail one pass. Two separate devices keep the rule about one device at two rates out of
// play.
TEST(AudioHandlerDevices, RatesAtTheEndsOfARangeAreAccepted)
{
    for (const int32_t rate : { 44100, 48000 }) {
        EngineFixture fixture;
        auto capture = fixture.addDevice("virtual:in", 2, 0);
        auto playback = fixture.addDevice("virtual:out", 0, 2);
        capture->setAvailableSampleRates({ { 44100, 48000 } });
        playback->setAvailableSampleRates({ { 44100, 48000 } });
        useDevices(fixture, "virtual:in", "virtual:out", [rate](Preferences& r) {
            r.setCaptureSampleRateString(std::to_string(rate));
            r.setCaptureSampleRateInt(rate);
            r.setPlaybackSampleRateString(std::to_string(rate));
            r.setPlaybackSampleRateInt(rate);
        });
        AudioHandler& engine = fixture.makeEngine();
        fixture.drainReports();
        EXPECT_TRUE(fixture.delegate->takeMessages().empty()) << rate;
        EXPECT_TRUE(engine.inputAudioInitialized()) << rate;
        EXPECT_TRUE(engine.outputAudioInitialized()) << rate;
        double captureRate = 0;
        double playbackRate = 0;
        // The rate is read back from the device, which shows that the engine really set it. The
        // two passes ask for different rates, so at least one of them needs a change from whatever
        // rate a new device starts with.
        ASSERT_EQ(capture->getNominalSampleRate(captureRate), 0);
        ASSERT_EQ(playback->getNominalSampleRate(playbackRate), 0);
        EXPECT_EQ(captureRate, rate);
        EXPECT_EQ(playbackRate, rate);
    }
}

// A planted fault counts listener registrations beyond the first, and the messages after the loss
// are counted as well. Together they tell a single listener from two listeners of which one
// happened to stay silent.
TEST(AudioHandlerDevices, LostDeviceIsReportedOncePerListener)
{
    struct Case {
        const char* what;
        std::string input;
        std::string output;
        RecordingAudioDelegate::TitledText message;
    };
    const Case cases[] = {
        // One device for both sides has only the playback listener, so its
        // loss is reported once, as the playback device's.
        { "one device for both sides", "virtual:dev", "virtual:dev",
          { "Playback Audio Device Failure", "The playback audio device has been removed from the system" } },
        { "capture only", "virtual:dev", "",
          { "Capture Audio Device Failure", "The capture audio device has been removed from the system" } },
    };
    for (const Case& c : cases) {
        EngineFixture fixture;
        auto device = fixture.addDevice("virtual:dev", 2, 2);
        // The first registration passes; any further one would be counted.
        platform::AudioFault extra;
        extra.operation = platform::AudioOperation::AddDeviceIsAliveListener;
        extra.skipCount = 1;
        fixture.hardware->faults().add(extra);
        useDevices(fixture, c.input, c.output);
        AudioHandler& engine = fixture.makeEngine();
        fixture.drainReports();
        ASSERT_TRUE(engine.inputAudioInitialized()) << c.what;
        // One fault was added, so there is one count. Zero means no registration came after the
        // one skipped; a second listener on the same device would have made it 1.
        EXPECT_EQ(fixture.hardware->faults().failedCounts(), std::vector<int> { 0 }) << c.what;

        device->vanish();
        ASSERT_TRUE(fixture.waitFor([&] { return engine.audioError(); })) << c.what;
        // The error flag may be seen before a second report has had its turn. The empty job goes
        // through the background queue after the work already waiting there, so a duplicate would
        // show up in the count below.
        fixture.onBackground([] {});
        fixture.drainReports();
        const auto messages = fixture.delegate->takeMessages();
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0], c.message) << c.what;
    }
}

// The injected status is a four-character code, and the message must show it as those same
// characters in quotes, not as a number.
TEST(AudioHandlerDevices, FailingCallIsReportedWithItsStatusCode)
{
    EngineFixture fixture;
    fixture.addDevice("virtual:out", 0, 2);
    fixture.hardware->faults().fail(platform::AudioOperation::Initialize, platform::fourCharCode("!dat"));
    useDevices(fixture, "", "virtual:out");
    fixture.makeEngine();
    fixture.drainReports();
    const auto messages = fixture.delegate->takeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second, "Couldn't initialize playback device ('!dat')");
}

TEST(AudioHandlerDevices, ExclusiveAccessTakesTheFreeDeviceAndGivesItBack)
{
    EngineFixture fixture;
    auto device = fixture.addDevice("virtual:out", 0, 2);
    useDevices(fixture, "", "virtual:out", [](Preferences& r) { r.setExclusiveAccess(true); });
    AudioHandler& engine = fixture.makeEngine();
    fixture.drainReports();
    // Zero is neither of the expected owners, and the second query starts from this process's id
    // while expecting -1. A query that left the variable untouched would therefore fail in both
    // places.
    pid_t owner = 0;
    ASSERT_EQ(device->getHogModeOwner(owner), 0);
    EXPECT_EQ(owner, getpid());
    // The owner is read straight after this call, so the test relies on onBackground returning
    // once stopAudio has finished.
    fixture.onBackground([&] { engine.stopAudio(); });
    ASSERT_EQ(device->getHogModeOwner(owner), 0);
    EXPECT_EQ(owner, -1);
}

TEST(AudioHandlerDevices, ErrorEpisodeReportsOnceAndEndsWithASuccessfulStart)
{
    EngineFixture fixture;
    // No device with this name exists yet, so the first start fails and opens the episode. The
    // same name is added further down, where a later pass can find it without any change to the
    // preferences.
    useDevices(fixture, "virtual:late", "virtual:late");
    AudioHandler& engine = fixture.makeEngine(0.1);

    // Every pass restarts audio while the error stands; it is reported once.
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->logLinesSoFar().size() >= 1 && engine.audioError(); }));
    // Leaves time for more passes to fail. The count after it is still one, which shows that
    // repeated failures within an episode stay quiet.
    fixture.loop.runFor(0.5);
    EXPECT_EQ(fixture.delegate->takeMessages().size(), 1u);
    EXPECT_EQ(fixture.delegate->workingFineCount(), 0);

    fixture.addDevice("virtual:late", 2, 2);
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->workingFineCount() == 1; }));
    EXPECT_FALSE(engine.audioError());
    EXPECT_TRUE(fixture.delegate->takeMessages().empty());

    // A new episode is reported again.
    fixture.onBackground([&] { engine.reportAudioError("second episode"); });
    fixture.drainReports();
    EXPECT_EQ(fixture.delegate->takeMessages().size(), 1u);
}

TEST(AudioHandlerDevices, VanishedDeviceOpensAnEpisodeAndAudioReturnsWithIt)
{
    EngineFixture fixture;
    auto device = fixture.addDevice("virtual:out", 2, 2);
    useDevices(fixture, "virtual:out", "virtual:out");
    AudioHandler& engine = fixture.makeEngine(0.1);
    // Waiting for the first working report sets the baseline: the count of 2 awaited at the end
    // can then come only from a restart after the loss.
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->workingFineCount() == 1; }));

    device->vanish();
    ASSERT_TRUE(fixture.waitFor([&] { return engine.audioError(); }));
    fixture.drainReports();
    auto messages = fixture.delegate->takeMessages();
    // At least one, not exactly one: passes go on while the device is away, so the test fixes just
    // the first message, which has to be the loss itself.
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0], (RecordingAudioDelegate::TitledText { "Playback Audio Device Failure",
                                                                  "The playback audio device has been removed from the system" }));

    // The new device carries the old UID, because that is what the preferences still name. Its
    // other settings are the defaults of the configuration, and these must include playback for
    // the checks below.
    fixture.virtualDevices->createDevice([] {
        platform::VirtualDeviceConfig config;
        config.uid = "virtual:out";
        return config;
    }());
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->workingFineCount() == 2; }));
    EXPECT_TRUE(engine.outputAudioInitialized());
    EXPECT_FALSE(engine.audioError());
}

TEST(AudioHandlerDevices, SilentDeviceIsCaughtByTheWatchdogPlaybackFirst)
{
    // The fixture is asked for its fake clock here, so ten seconds of silence can be produced by
    // moving the clock instead of waiting.
    EngineFixture fixture(true);
    auto device = fixture.addDevice("virtual:io", 2, 2);
    useDevices(fixture, "virtual:io", "virtual:io");
    AudioHandler& engine = fixture.makeEngine();
    fixture.drainReports();
    ASSERT_EQ(fixture.delegate->workingFineCount(), 1);

    device->setStalled(true);
    // A cycle that was running when the stall began may still note the time.
    const auto stalledAt = device->cycleCount();
    // The pause lets a cycle already under way finish before the clock is moved. If it noted its
    // time after the jump, the device would look freshly active and the watchdog would have
    // nothing to report. The next line allows for that one cycle.
    fixture.loop.runFor(0.05);
    ASSERT_LE(device->cycleCount(), stalledAt + 1);
    fixture.fakeClock.advance(10.0);
    fixture.onBackground([&] { engine.monitorTimer(); });
    fixture.drainReports();
    const auto messages = fixture.delegate->takeMessages();
    // Capture and playback are the same stalled device, so both sides are silent, yet a single
    // message naming playback is expected.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second, "Playback audio device is not responding properly");
    // The pass restarted audio after itself, which ended the episode.
    EXPECT_EQ(fixture.delegate->workingFineCount(), 2);
    EXPECT_FALSE(engine.audioError());
}

TEST(AudioHandlerDevices, CapturePeaksAreTakenAndReset)
{
    EngineFixture fixture;
    auto device = fixture.addDevice("virtual:in", 2, 0);
    device->setCaptureSource(0, platform::VirtualCaptureSource::sine(1000, 0.5f));
    device->setCaptureSource(1, platform::VirtualCaptureSource::sine(1000, -0.25f, 0.25));
    useDevices(fixture, "virtual:in", "");
    AudioHandler& engine = fixture.makeEngine();
    ASSERT_TRUE(fixture.waitFor([&] { return device->cycleCount() > 4; }));
    // Capture must be stopped before the peaks are read. A cycle between the two reads would store
    // new peaks, and the second read would no longer be zero.
    fixture.onBackground([&] { engine.stopAudio(); });

    float first[AudioHandler::kChannelCount];
    float second[AudioHandler::kChannelCount];
    engine.getMaxSignalsForCapture(first);
    engine.getMaxSignalsForCapture(second);
    EXPECT_NEAR(first[0], 0.5f, 1e-3);
    EXPECT_NEAR(first[1], 0.25f, 1e-3);   // the highest signed value, not the magnitude
    // The device has two capture channels, so the third entry has no signal behind it and must
    // still be written as zero.
    EXPECT_EQ(first[2], 0.0f);
    for (float value : second)
        EXPECT_EQ(value, 0.0f);
}

// ---- Two engines in one process --------------------------------------------------

// Counts the upward zero crossings of `samples` per second at 48000 Hz.
double frequencyOf(const std::vector<float>& samples)
{
    size_t crossings = 0;
    // The earlier sample must be strictly negative and the later one may be zero, so a crossing
    // that lands exactly on zero counts once: -0.1, 0, 0.1 gives one crossing, not two.
    for (size_t i = 1; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
    // With 24000 samples, 500 crossings give 500 * 48000 / 24000 = 1000 Hz. One crossing more or
    // less moves the result by 2 Hz. The vector must not be empty, since the division would then
    // be 0 / 0.
    return crossings * 48000.0 / static_cast<double>(samples.size());
}

TEST(AudioHandlerDevices, TwoEnginesCarryAudioAndTheMixIsClipped)
{
    platform::MainLoop loop;
    platform::MainQueue::install(&loop);
    {
        // Both fixtures share the loop installed as the main queue, so waiting through `a` also
        // runs the main-queue work of `b`. With separate loops, one engine would stand still while
        // the other was waited for.
        EngineFixture a(false, &loop);
        EngineFixture b(false, &loop);
        auto capture = a.addDevice("virtual:a", 2, 0);
        capture->setCaptureSource(0, platform::VirtualCaptureSource::sine(440, 0.9f));
        capture->setCaptureSource(1, platform::VirtualCaptureSource::sine(1000, 0.9f));
        auto playback = b.addDevice("virtual:b", 0, 2);

        a.storePreferences([](Preferences& r) {
            r.setOurName("A");
            r.setAudioInputDevice("virtual:a");
        });
        b.storePreferences([](Preferences& r) {
            r.setOurName("B");
            r.setAudioOutputDevice("virtual:b");
        });
        a.storeRemotes({ a.remote("B", "127.0.0.1", b.port) });
        b.storeRemotes({ b.remote("A", "127.0.0.1", a.port) });
        a.storeDestinations({ EngineFixture::destination("B", 0x3, 10, "Raw 24") });
        // Channel 1 plays on output 1; channel 2 is added to it as well
        // (0.9 + 0.9 peaks clip) and plays alone on output 2.
        auto source = b.source("A", 20, {});
        // Rows are received channels and columns are outputs, both counted from zero. The value 32
        // passes a channel at its own level, as the 0.9 peak expected on output 2 shows.
        source->setMatrixValueAtRow_col_value(0, 0, 32);
        source->setMatrixValueAtRow_col_value(1, 0, 32);
        source->setMatrixValueAtRow_col_value(1, 1, 32);
        b.storeSources({ source });

        AudioHandler& engineA = a.makeEngine(0.2);
        AudioHandler& engineB = b.makeEngine(0.2);
        ASSERT_TRUE(a.waitFor([&] {
            return engineA.remotesSnapshot()[0]->connectionStatus() == 2
                && engineB.remotesSnapshot()[0]->connectionStatus() == 2;
        }));
        // The order of the checks matters: the channel is asked for only once the source has
        // channels, and the wait ends when audio has actually reached its buffer.
        ASSERT_TRUE(a.waitFor([&] { return !engineB.incomingSources()[0]->channels().empty()
                                        && engineB.incomingSources()[0]->channelAt(1)->getAudioLengthInBuffer() > 0; }));
        // Gives playback time to get past its start, so the half second recorded next holds steady
        // tones and not the silence before them.
        a.loop.runFor(0.3);
        playback->startPlaybackRecording(48000 / 2);
        ASSERT_TRUE(a.waitFor([&] { return playback->recordedFrames() == 48000 / 2; }));

        const auto recorded = playback->playbackRecording();
        EXPECT_NEAR(frequencyOf(recorded[1]), 1000.0, 10.0);
        const float top = *std::max_element(recorded[0].begin(), recorded[0].end());
        const float bottom = *std::min_element(recorded[0].begin(), recorded[0].end());
        // The two tones can add up to 1.8, far beyond full scale, and clipping sets such samples
        // to exactly 1 or -1, so an exact comparison works. Their sum repeats every 25 ms, which
        // gives the recording 20 chances to reach both limits.
        EXPECT_EQ(top, 1.0f);
        EXPECT_EQ(bottom, -1.0f);
        const float alone = *std::max_element(recorded[1].begin(), recorded[1].end());
        // Output 2 carries the same channel without the other one added, so its peak stays below
        // the limit. This shows that the clipping acts on the mix of an output and leaves the
        // channel's own level unchanged.
        EXPECT_NEAR(alone, 0.9f, 1e-3);
        EXPECT_EQ(engineA.droppedSendJobs(), 0u);
    }
    // The inner block has ended by now, so both engines and fixtures are destroyed while the loop
    // is still installed and alive. Removing it earlier would take the main queue away from them
    // during their shutdown.
    platform::MainQueue::install(nullptr);
}

} // namespace
