// sorvel-test-labels: tsan
#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/AudioIOUnit.h"
#include "platform/ProcessInfo.h"
#include "support/AudioUnitHarness.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <semaphore>
#include <thread>

using namespace sorvel::platform;
using sorvel::test::AudioUnitHarness;
using sorvel::test::waitFor;

namespace {

// Checks the audio hardware layer and its I/O units against virtual devices made in the process,
// so no sound server is needed. The fixture joins one virtual backend to one AudioHardware; a test
// creates a device on the backend, finds its id by UID through the hardware and then works with
// that id or with a unit opened on it. Failures are injected through hardware.faults(), where an
// entry stays until it is cleared, so tests that go on after a fault clear it first. The last
// tests make a device vanish and check who is told, how often, and that a sink can be detached
// during the call.
TEST(AudioStatusText, ShowsFourPrintableCharactersQuotedElseDecimal)
{
    // A status is shown as text only if all four of its bytes are printable. Spaces count as
    // printable, so four of them are quoted. A single bad byte turns the whole value into decimal:
    // 0x21646100 starts like '!da' but ends in a zero byte and becomes 560226560. Small negative
    // numbers have high bytes of 0xff and so come out as decimal too.
    const struct {
        OSStatus status;
        const char* text;
    } rows[] = {
        {fourCharCode("!dat"), "'!dat'"},
        {fourCharCode("who?"), "'who?'"},
        {fourCharCode("    "), "'    '"},
        {-50, "-50"},
        {-16, "-16"},
        {0, "0"},
        {1, "1"},
        {static_cast<OSStatus>(0x21646100), "560226560"},   // last byte not printable
        {static_cast<OSStatus>(0x7f646174), "2137284980"},  // DEL is not printable
    };
    for (const auto& row : rows) EXPECT_EQ(audioStatusText(row.status), row.text) << row.status;
}

class AudioHardwareTest : public ::testing::Test {
protected:
    AudioHardwareTest() : backend(std::make_shared<AudioBackendVirtual>(true)), hardware({backend}) {}

    // Makes a device with a name derived from its UID, so tests can predict it: "virtual:in" is
    // called "Device virtual:in". Zero channels in a direction gives the device no stream there.
    // The clock is manual, which is enough because no test here waits for a callback.
    std::shared_ptr<VirtualAudioDevice> makeDevice(const std::string& uid, uint32_t capture = 2,
                                                   uint32_t playback = 2)
    {
        VirtualDeviceConfig config;
        config.uid = uid;
        config.name = "Device " + uid;
        config.captureChannels = capture;
        config.playbackChannels = playback;
        config.clockMode = VirtualClockMode::Manual;
        return backend->createDevice(config);
    }

    // Checks only that the lookup itself worked. An unknown UID also answers NoError, so a
    // mistyped one returns kAudioObjectUnknown and fails later, at the first call that uses the
    // id. EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    AudioObjectID idOf(const std::string& uid)
    {
        AudioObjectID id = 0;
        EXPECT_EQ(hardware.getDeviceForUID(uid, id), AudioStatus::NoError);
        return id;
    }

    // Declared before the hardware because members are initialised in this order and the hardware
    // is built from this pointer.
    std::shared_ptr<AudioBackendVirtual> backend;
    AudioHardware hardware;
};

TEST_F(AudioHardwareTest, ListsDevicesInOrderWithTheirProperties)
{
    makeDevice("virtual:in", 8, 0);
    makeDevice("virtual:out", 0, 64);
    uint32_t count = 0;
    ASSERT_EQ(hardware.getDeviceCount(count), AudioStatus::NoError);
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hardware.getDevices(ids), AudioStatus::NoError);
    // The two devices made here plus the default one the backend already lists.
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(ids.size(), 3u);

    // The default device comes first and the others follow in the order they were created. Each
    // number in a list is the channel count of one stream, so {8} is one stream of eight channels
    // and {} means no stream at all.
    const struct {
        const char* uid;
        const char* name;
        std::vector<uint32_t> capture;
        std::vector<uint32_t> playback;
    } expected[] = {
        {AudioBackendVirtual::kDefaultDeviceUID, "Sorvel Virtual Device", {2}, {2}},
        {"virtual:in", "Device virtual:in", {8}, {}},
        {"virtual:out", "Device virtual:out", {}, {64}},
    };
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string uid, name, manufacturer;
        std::vector<uint32_t> capture, playback;
        // Starting from 9 shows that the call really writes its result: for "virtual:in" the
        // playback count must become 0, which a variable starting at 0 would hide.
        uint32_t captureStreams = 9, playbackStreams = 9;
        EXPECT_EQ(hardware.getDeviceUID(ids[i], uid), AudioStatus::NoError);
        EXPECT_EQ(hardware.getDeviceName(ids[i], name), AudioStatus::NoError);
        EXPECT_EQ(hardware.getDeviceManufacturer(ids[i], manufacturer), AudioStatus::NoError);
        EXPECT_EQ(hardware.getStreamCount(ids[i], AudioScope::Input, captureStreams), AudioStatus::NoError);
        EXPECT_EQ(hardware.getStreamConfiguration(ids[i], AudioScope::Input, capture), AudioStatus::NoError);
        EXPECT_EQ(hardware.getStreamCount(ids[i], AudioScope::Output, playbackStreams), AudioStatus::NoError);
        EXPECT_EQ(hardware.getStreamConfiguration(ids[i], AudioScope::Output, playback), AudioStatus::NoError);
        EXPECT_EQ(uid, expected[i].uid);
        EXPECT_EQ(name, expected[i].name);
        EXPECT_EQ(manufacturer, "Sorvel");
        EXPECT_EQ(capture, expected[i].capture) << uid;
        EXPECT_EQ(playback, expected[i].playback) << uid;
        // The stream count has to agree with the length of the configuration: 1 for {8}, 0 for {}.
        EXPECT_EQ(captureStreams, expected[i].capture.size()) << uid;
        EXPECT_EQ(playbackStreams, expected[i].playback.size()) << uid;
        // The UID read from an id has to lead back to that same id.
        EXPECT_EQ(idOf(uid), ids[i]);
    }

    double rate = 0;
    uint32_t rangeCount = 0;
    std::vector<AudioValueRange> ranges;
    EXPECT_EQ(hardware.getNominalSampleRate(ids[0], rate), AudioStatus::NoError);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(hardware.getAvailableNominalSampleRateCount(ids[0], rangeCount), AudioStatus::NoError);
    EXPECT_EQ(hardware.getAvailableNominalSampleRates(ids[0], ranges), AudioStatus::NoError);
    // The two supported rates are separate ranges in ascending order, not one range from 44100 to
    // 48000.
    ASSERT_EQ(rangeCount, 2u);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].minimum, 44100);
    EXPECT_EQ(ranges[1].maximum, 48000);
}

TEST_F(AudioHardwareTest, UnknownUIDsAndIdsAreAnsweredNotCrashed)
{
    // The start value is neither a real id nor the unknown one, so the check below proves that the
    // call overwrote it.
    AudioObjectID id = 77;
    // An unknown UID is not an error: the status is NoError and the answer is the unknown id.
    // Callers have to test the id as well as the status.
    EXPECT_EQ(hardware.getDeviceForUID("no:such", id), AudioStatus::NoError);
    EXPECT_EQ(id, kAudioObjectUnknown);
    std::string name;
    EXPECT_EQ(hardware.getDeviceName(12345, name), AudioStatus::BadDevice);
    EXPECT_EQ(hardware.getDeviceName(kAudioObjectUnknown, name), AudioStatus::BadDevice);
    std::vector<uint32_t> channels;
    // The device is real, so the scope is the only thing wrong: streams belong to input or output,
    // and the global scope has none.
    EXPECT_EQ(hardware.getStreamConfiguration(idOf(AudioBackendVirtual::kDefaultDeviceUID), AudioScope::Global,
                                              channels),
              AudioStatus::InvalidScope);
    std::unique_ptr<AudioIOUnit> unit;
    ASSERT_EQ(hardware.newIOUnit(unit), AudioStatus::NoError);
    // The refused device leaves the unit without a usable one, so initialize fails for the same
    // reason. Start then complains about the missing initialisation, not about the device.
    EXPECT_EQ(unit->setCurrentDevice(12345), AudioStatus::BadDevice);
    EXPECT_EQ(unit->initialize(), AudioStatus::BadDevice);
    EXPECT_EQ(unit->start(), AudioStatus::Uninitialized);
}

TEST(AudioHardwareShared, ListsTheDefaultVirtualDevice)
{
    // The shared object also probes the default JACK server; name one that
    // does not exist so that no user's server is touched.
    setenv("JACK_DEFAULT_SERVER", ("sorvel-none-" + std::to_string(getpid())).c_str(), 1);
    // The variable has to be set before this call, which is when the JACK server name is looked
    // at.
    AudioHardware& hardware = AudioHardware::shared();
    std::vector<AudioObjectID> ids;
    ASSERT_EQ(hardware.getDevices(ids), AudioStatus::NoError);
    AudioObjectID id = 0;
    ASSERT_EQ(hardware.getDeviceForUID(AudioBackendVirtual::kDefaultDeviceUID, id), AudioStatus::NoError);
    EXPECT_NE(id, kAudioObjectUnknown);
    // The default device has to be reachable both by its UID and through the list, under one id.
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
}

// ---- Faults

TEST_F(AudioHardwareTest, EveryControlOperationCanBeMadeToFail)
{
    makeDevice("virtual:f");
    const AudioObjectID id = idOf("virtual:f");
    const OSStatus injected = fourCharCode("fail");
    using Call = std::function<OSStatus(AudioHardware&, AudioObjectID)>;
    // The calls write their results into these shared variables. Only the statuses are compared,
    // so it does not matter that rows overwrite each other's values.
    std::string text;
    double rate = 0;
    uint32_t number = 0;
    pid_t owner = 0;
    std::vector<uint32_t> channels;
    std::vector<AudioValueRange> ranges;
    std::vector<AudioObjectID> ids;
    const struct {
        AudioOperation operation;
        Call call;
    } rows[] = {
        {AudioOperation::GetDeviceCount, [&](auto& h, auto) { return h.getDeviceCount(number); }},
        {AudioOperation::GetDevices, [&](auto& h, auto) { return h.getDevices(ids); }},
        {AudioOperation::GetDeviceForUID, [&](auto& h, auto) { AudioObjectID d; return h.getDeviceForUID("virtual:f", d); }},
        {AudioOperation::GetDeviceUID, [&](auto& h, auto d) { return h.getDeviceUID(d, text); }},
        {AudioOperation::GetName, [&](auto& h, auto d) { return h.getDeviceName(d, text); }},
        {AudioOperation::GetManufacturer, [&](auto& h, auto d) { return h.getDeviceManufacturer(d, text); }},
        {AudioOperation::GetStreamCount, [&](auto& h, auto d) { return h.getStreamCount(d, AudioScope::Input, number); }},
        {AudioOperation::GetStreamConfiguration,
         [&](auto& h, auto d) { return h.getStreamConfiguration(d, AudioScope::Output, channels); }},
        {AudioOperation::GetNominalSampleRate, [&](auto& h, auto d) { return h.getNominalSampleRate(d, rate); }},
        {AudioOperation::SetNominalSampleRate, [&](auto& h, auto d) { return h.setNominalSampleRate(d, 48000); }},
        {AudioOperation::GetAvailableNominalSampleRateCount,
         [&](auto& h, auto d) { return h.getAvailableNominalSampleRateCount(d, number); }},
        {AudioOperation::GetAvailableNominalSampleRates,
         [&](auto& h, auto d) { return h.getAvailableNominalSampleRates(d, ranges); }},
        {AudioOperation::GetHogModeOwner, [&](auto& h, auto d) { return h.getHogModeOwner(d, owner); }},
        {AudioOperation::SetHogModeOwner, [&](auto& h, auto d) { return h.setHogModeOwner(d, getpid()); }},
        {AudioOperation::GetBufferFrameSize, [&](auto& h, auto d) { return h.getBufferFrameSize(d, number); }},
        {AudioOperation::SetBufferFrameSize, [&](auto& h, auto d) { return h.setBufferFrameSize(d, 240); }},
        {AudioOperation::AddDeviceIsAliveListener,
         [&](auto& h, auto d) { return h.addDeviceIsAliveListener(d, [](AudioObjectID, void*) { return 0; }, nullptr); }},
        {AudioOperation::NewIOUnit, [&](auto& h, auto) { std::unique_ptr<AudioIOUnit> u; return h.newIOUnit(u); }},
    };
    // Each call must first succeed with no fault set, so that the failure after it can come only
    // from the injected one. The clear at the top also removes the fault left by the row before.
    for (const auto& row : rows) {
        hardware.faults().clear();
        EXPECT_EQ(row.call(hardware, id), AudioStatus::NoError) << toText(row.operation);
        hardware.faults().fail(row.operation, injected);
        EXPECT_EQ(row.call(hardware, id), injected) << toText(row.operation);
    }
    hardware.faults().clear();
    // This lookup answers with a bool instead of a status, so it cannot be a row of the table.
    EXPECT_TRUE(hardware.findIOUnitComponent());
    hardware.faults().fail(AudioOperation::FindIOUnitComponent, injected);
    EXPECT_FALSE(hardware.findIOUnitComponent());
}

// Each unit step, failed in the order a playback and a capture configuration
// run them; the harness stops at the first failure.
TEST_F(AudioHardwareTest, UnitStepsFailWithTheInjectedStatus)
{
    makeDevice("virtual:u");
    const AudioObjectID id = idOf("virtual:u");
    // The scope picks one call out of several of the same operation. Opening a playback unit calls
    // SetEnableIO for both scopes, so the first two rows fail different steps of the same
    // sequence. No scope means the step is matched whatever its scope. The direction says which
    // kind of unit the harness opens, and with it which scope is the device side.
    const struct {
        AudioOperation operation;
        std::optional<AudioScope> scope;
        AudioScope direction;
    } rows[] = {
        {AudioOperation::SetEnableIO, AudioScope::Input, AudioScope::Output},
        {AudioOperation::SetEnableIO, AudioScope::Output, AudioScope::Output},
        {AudioOperation::SetEnableIO, AudioScope::Input, AudioScope::Input},
        {AudioOperation::SetCurrentDevice, std::nullopt, AudioScope::Input},
        {AudioOperation::GetStreamFormat, AudioScope::Output, AudioScope::Output},   // device side
        {AudioOperation::GetStreamFormat, AudioScope::Input, AudioScope::Output},    // client side
        {AudioOperation::GetStreamFormat, AudioScope::Input, AudioScope::Input},     // device side
        {AudioOperation::SetStreamFormat, AudioScope::Output, AudioScope::Input},
        {AudioOperation::SetMaximumFramesPerSlice, std::nullopt, AudioScope::Output},
        {AudioOperation::SetBufferFrameSize, std::nullopt, AudioScope::Input},
        {AudioOperation::SetCallback, AudioScope::Output, AudioScope::Output},
        {AudioOperation::SetCallback, AudioScope::Input, AudioScope::Input},
        {AudioOperation::Initialize, AudioScope::Input, AudioScope::Input},
        {AudioOperation::Initialize, AudioScope::Output, AudioScope::Output},
    };
    for (const auto& row : rows) {
        hardware.faults().clear();
        hardware.faults().add(AudioFault{row.operation, -1234, {}, row.scope});
        // A new harness for each row, so nothing set up before an earlier failure carries over.
        AudioUnitHarness harness(hardware, row.direction);
        // The injected status has to reach the caller unchanged, and a unit that failed at any
        // step must not count as initialised.
        EXPECT_EQ(harness.open(id, 480), -1234) << toText(row.operation);
        EXPECT_FALSE(harness.ioUnit().isInitialized()) << toText(row.operation);
    }

    hardware.faults().clear();
    for (AudioOperation operation : {AudioOperation::Start, AudioOperation::Stop, AudioOperation::Uninitialize}) {
        AudioUnitHarness harness(hardware, AudioScope::Output);
        ASSERT_EQ(harness.open(id, 480), AudioStatus::NoError);
        // Added only after open has succeeded, so the fault meets the one step under test. Stop is
        // called here on a unit that was never started, and the injected status still has to come
        // back.
        hardware.faults().fail(operation, -99, "virtual:u");
        const OSStatus status = operation == AudioOperation::Start  ? harness.start()
            : operation == AudioOperation::Stop                      ? harness.stop()
                                                                     : harness.ioUnit().uninitialize();
        EXPECT_EQ(status, -99) << toText(operation);
        // Cleared before the harness is destroyed at the end of the pass, so the fault cannot meet
        // calls made while it is torn down.
        hardware.faults().clear();
    }
}

TEST_F(AudioHardwareTest, FaultsMatchTheirDeviceAndCountTheirCalls)
{
    makeDevice("virtual:a");
    makeDevice("virtual:b");
    const AudioObjectID a = idOf("virtual:a");
    const AudioObjectID b = idOf("virtual:b");
    // The last two numbers let one matching call pass and then fail two. On device b the calls
    // therefore give NoError, -7, -7 and NoError.
    hardware.faults().add(AudioFault{AudioOperation::GetNominalSampleRate, -7, "virtual:b", std::nullopt, 1, 2});
    double rate = 0;
    // A call on another device neither fails nor counts as the one let through. If it did count,
    // the first call on b would already return -7.
    EXPECT_EQ(hardware.getNominalSampleRate(a, rate), AudioStatus::NoError);
    const OSStatus expected[] = {AudioStatus::NoError, -7, -7, AudioStatus::NoError};
    for (size_t call = 0; call < std::size(expected); ++call)
        EXPECT_EQ(hardware.getNominalSampleRate(b, rate), expected[call]) << "call " << call;
    // One entry for each fault added, holding how many calls it failed; calls that passed are not
    // included.
    EXPECT_EQ(hardware.faults().failedCounts(), std::vector<int>{2});
}

TEST_F(AudioHardwareTest, HangingFaultHoldsItsCallerUntilCleared)
{
    makeDevice("virtual:stuck");
    const AudioObjectID id = idOf("virtual:stuck");
    hardware.faults().add(
        AudioFault{AudioOperation::GetNominalSampleRate, -8, "virtual:stuck", std::nullopt, 0, -1, /*hang=*/true});
    // The start value 1 is neither NoError nor the fault's -8, so it shows that no answer has been
    // stored yet.
    std::atomic<OSStatus> answer{1};
    // The call blocks until the fault is cleared, so it needs a thread of its own.
    std::thread caller([&] {
        double rate = 0;
        answer = hardware.getNominalSampleRate(id, rate);
    });
    // Other operations and callers go on meanwhile.
    uint32_t count = 0;
    // Has to return while the other thread may be held, so a hanging fault must not keep a lock
    // that other operations need.
    EXPECT_EQ(hardware.getDeviceCount(count), AudioStatus::NoError);
    // Gives the thread time to reach the call and, if the fault did not hold it, to store its
    // answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answer.load(), 1) << "the call came back before the fault was cleared";
    // Clearing lets the caller go, so it has to come before the join, which would otherwise wait
    // for ever. The released call still returns the fault's status rather than the device's real
    // answer.
    hardware.faults().clear();
    caller.join();
    EXPECT_EQ(answer.load(), -8);
}

// ---- Units

TEST_F(AudioHardwareTest, UnitFormatsFollowTheDeviceAndRefuseOthers)
{
    makeDevice("virtual:fmt", 6, 4);
    const AudioObjectID id = idOf("virtual:fmt");
    std::unique_ptr<AudioIOUnit> unit;
    ASSERT_EQ(hardware.newIOUnit(unit), AudioStatus::NoError);
    // Input is switched on element 1 and output on element 0. Together these two calls turn a new
    // unit, which plays back, into a capture unit. Naming output on element 1 is refused below as
    // an invalid element.
    ASSERT_EQ(unit->setEnableIO(AudioScope::Input, 1, true), AudioStatus::NoError);
    ASSERT_EQ(unit->setEnableIO(AudioScope::Output, 0, false), AudioStatus::NoError);
    EXPECT_EQ(unit->setEnableIO(AudioScope::Output, 1, false), AudioStatus::InvalidElement);
    ASSERT_EQ(unit->setCurrentDevice(id), AudioStatus::NoError);

    AudioStreamBasicDescription deviceSide, clientSide;
    // On a capture unit, element 1 has two sides: its input scope is what the device delivers and
    // its output scope is what the callback receives. Only the second can be set.
    ASSERT_EQ(unit->getStreamFormat(AudioScope::Input, 1, deviceSide), AudioStatus::NoError);
    ASSERT_EQ(unit->getStreamFormat(AudioScope::Output, 1, clientSide), AudioStatus::NoError);
    EXPECT_EQ(deviceSide.channelsPerFrame, 6u);
    EXPECT_EQ(deviceSide.sampleRate, 48000);
    EXPECT_TRUE(clientSide.isFloat32NonInterleaved());
    EXPECT_EQ(unit->getStreamFormat(AudioScope::Global, 1, clientSide), AudioStatus::InvalidElement);

    // Starts from a format the device accepts, 48000 Hz with 6 channels, and alters one thing. A
    // refusal can then be caused only by that change, and no change carries over to the next call.
    auto withChange = [&](auto change) {
        AudioStreamBasicDescription format = AudioStreamBasicDescription::float32NonInterleaved(48000, 6);
        change(format);
        return unit->setStreamFormat(AudioScope::Output, 1, format);
    };
    // The client may ask for 1 to 6 channels on this device: 7 is more than it captures and 0 is
    // no format at all.
    EXPECT_EQ(withChange([](auto& f) { f.channelsPerFrame = 7; }), AudioStatus::FormatNotSupported);
    EXPECT_EQ(withChange([](auto& f) { f.channelsPerFrame = 0; }), AudioStatus::FormatNotSupported);
    EXPECT_EQ(withChange([](auto& f) { f.bitsPerChannel = 16; }), AudioStatus::FormatNotSupported);
    EXPECT_EQ(withChange([](auto& f) { f.formatFlags &= ~kAudioFormatFlagIsNonInterleaved; }),
              AudioStatus::FormatNotSupported);
    // The format itself is valid here. It is refused because the device side of a capture unit
    // follows the device and cannot be set by the client.
    EXPECT_EQ(unit->setStreamFormat(AudioScope::Input, 1, AudioStreamBasicDescription::float32NonInterleaved(48000, 6)),
              AudioStatus::InvalidProperty);
    // Fewer channels than the device: the callback sees the first ones.
    EXPECT_EQ(withChange([](auto& f) { f.channelsPerFrame = 3; }), AudioStatus::NoError);

    // A client rate other than the device's is refused at initialisation.
    EXPECT_EQ(withChange([](auto& f) { f.sampleRate = 44100; }), AudioStatus::NoError);
    // With a callback in place, the only thing left for initialize to object to is the client rate
    // of 44100 against the device's 48000.
    ASSERT_EQ(unit->setInputCallback([](void*, auto*, auto*, uint32_t, uint32_t, auto*) { return 0; }, nullptr),
              AudioStatus::NoError);
    EXPECT_EQ(unit->initialize(), AudioStatus::FormatNotSupported);
}

// Removes one obstacle at a time and calls initialize again after each step. A failed attempt has
// to leave the unit open to further configuration, or the next setter would be refused.
TEST_F(AudioHardwareTest, InitializeChecksDirectionCallbackAndFrameSize)
{
    makeDevice("virtual:init");
    const AudioObjectID id = idOf("virtual:init");
    std::unique_ptr<AudioIOUnit> unit;
    ASSERT_EQ(hardware.newIOUnit(unit), AudioStatus::NoError);
    ASSERT_EQ(unit->setCurrentDevice(id), AudioStatus::NoError);
    // A new unit plays back, but has no render callback yet.
    EXPECT_EQ(unit->initialize(), AudioStatus::InvalidProperty);
    ASSERT_EQ(unit->setRenderCallback([](void*, auto*, auto*, uint32_t, uint32_t, auto*) { return 0; }, nullptr),
              AudioStatus::NoError);
    // A block of 480 does not fit a maximum of 479. Raising the maximum to exactly 480 is enough,
    // so the limit is inclusive.
    ASSERT_EQ(unit->setBufferFrameSize(480), AudioStatus::NoError);
    ASSERT_EQ(unit->setMaximumFramesPerSlice(479), AudioStatus::NoError);
    EXPECT_EQ(unit->initialize(), AudioStatus::TooManyFramesToProcess);
    ASSERT_EQ(unit->setMaximumFramesPerSlice(480), AudioStatus::NoError);
    // Output is still on by default, so this gives the unit two directions, which it does not
    // support at once. Switching input off again makes it valid.
    ASSERT_EQ(unit->setEnableIO(AudioScope::Input, 1, true), AudioStatus::NoError);
    EXPECT_EQ(unit->initialize(), AudioStatus::IllegalOperation) << "both directions on";
    ASSERT_EQ(unit->setEnableIO(AudioScope::Input, 1, false), AudioStatus::NoError);
    EXPECT_EQ(unit->initialize(), AudioStatus::NoError);
    // Once the unit is initialised, this setting can no longer be changed.
    EXPECT_EQ(unit->setMaximumFramesPerSlice(240), AudioStatus::CannotDoInCurrentContext);

    uint32_t frames = 0;
    EXPECT_EQ(unit->getBufferFrameSize(frames), AudioStatus::NoError);
    EXPECT_EQ(frames, 480u);
    // The virtual clock calls once per block: its period is the block.
    uint32_t period = 0;
    EXPECT_EQ(unit->getDevicePeriodFrames(period), AudioStatus::NoError);
    EXPECT_EQ(period, 480u);

    // Capture device without capture channels.
    makeDevice("virtual:nocapture", 0, 2);
    AudioUnitHarness capture(hardware, AudioScope::Input);
    // The test asks only that opening fails, not at which step or with which status.
    EXPECT_NE(capture.open(idOf("virtual:nocapture"), 480), AudioStatus::NoError);
}

TEST_F(AudioHardwareTest, RenderOutsideTheInputCallbackIsRefused)
{
    makeDevice("virtual:r");
    AudioUnitHarness capture(hardware, AudioScope::Input);
    ASSERT_EQ(capture.open(idOf("virtual:r"), 480), AudioStatus::NoError);
    // One channel of 480 floats, enough for the frames asked, so that the buffer's size gives no
    // reason for the refusal.
    float samples[480];
    AudioBuffer buffer{1, sizeof(samples), samples};
    AudioBufferList list{1, &buffer};
    // The unit is initialised but was never started, so no input callback is in progress and there
    // is no captured block to fetch.
    EXPECT_EQ(capture.ioUnit().render(nullptr, nullptr, 1, 480, &list), AudioStatus::CannotDoInCurrentContext);
}

// ---- Exclusive mode

TEST_F(AudioHardwareTest, HogModeIsTakenReleasedAndRefusedWhenHeldElsewhere)
{
    auto device = makeDevice("virtual:hog");
    const AudioObjectID id = idOf("virtual:hog");
    // An owner is a process id, and -1 means that the device is free. Setting -1 therefore gives
    // the device back.
    const pid_t self = getpid();
    pid_t owner = 0;
    ASSERT_EQ(hardware.getHogModeOwner(id, owner), AudioStatus::NoError);
    EXPECT_EQ(owner, -1);

    EXPECT_EQ(hardware.setHogModeOwner(id, self), AudioStatus::NoError);
    ASSERT_EQ(hardware.getHogModeOwner(id, owner), AudioStatus::NoError);
    EXPECT_EQ(owner, self);
    EXPECT_EQ(hardware.setHogModeOwner(id, -1), AudioStatus::NoError);
    ASSERT_EQ(hardware.getHogModeOwner(id, owner), AudioStatus::NoError);
    EXPECT_EQ(owner, -1);

    // Makes the device look held by another process. The value only has to differ from this
    // process's id; no such process needs to exist.
    device->setExclusiveOwner(self + 100000);
    ASSERT_EQ(hardware.getHogModeOwner(id, owner), AudioStatus::NoError);
    EXPECT_EQ(owner, self + 100000);
    // While another process holds the device, this one can neither take it nor release it.
    EXPECT_EQ(hardware.setHogModeOwner(id, self), AudioStatus::Permissions);
    EXPECT_EQ(hardware.setHogModeOwner(id, -1), AudioStatus::Permissions);
    // A process may ask for exclusive mode only in its own name. This gets a different status from
    // the refusals above, although the device is still held elsewhere.
    EXPECT_EQ(hardware.setHogModeOwner(id, self + 1), AudioStatus::IllegalOperation);
}

TEST(ProcessInfo, NamesRunningProcessesOnly)
{
    const auto own = processNameForPid(getpid());
    ASSERT_TRUE(own.has_value());
    // The command name is the executable's name cut to 15 characters.
    EXPECT_EQ(*own, std::string("test_AudioHardware").substr(0, 15));
    // Neither 0 nor -1 names a process, and the last id lies far above the largest one Linux hands
    // out, so it cannot belong to a running process by chance.
    EXPECT_FALSE(processNameForPid(0).has_value());
    EXPECT_FALSE(processNameForPid(-1).has_value());
    EXPECT_FALSE(processNameForPid(0x3ffffff0).has_value());
}

// ---- Device-is-alive listeners

struct LossCounter {
    std::atomic<int> calls{0};
};

// The client data must point to a LossCounter that lives for as long as the listener is
// registered.
OSStatus countLoss(AudioObjectID, void* clientData)
{
    static_cast<LossCounter*>(clientData)->calls.fetch_add(1);
    return 0;
}

TEST_F(AudioHardwareTest, ListenersHearOfALossOncePerRegistration)
{
    auto device = makeDevice("virtual:l");
    auto other = makeDevice("virtual:other");
    const AudioObjectID id = idOf("virtual:l");
    // Each counter stands for one case: registered twice, removed before the loss, and registered
    // on a device that stays.
    LossCounter twice, removed, unrelated;
    ASSERT_EQ(hardware.addDeviceIsAliveListener(id, countLoss, &twice), AudioStatus::NoError);
    // The same id, function and data as the line before. The repeat adds no second call: the count
    // has to be 1 after the loss, not 2.
    ASSERT_EQ(hardware.addDeviceIsAliveListener(id, countLoss, &twice), AudioStatus::NoError);
    ASSERT_EQ(hardware.addDeviceIsAliveListener(id, countLoss, &removed), AudioStatus::NoError);
    ASSERT_EQ(hardware.addDeviceIsAliveListener(idOf("virtual:other"), countLoss, &unrelated), AudioStatus::NoError);
    // A registration is found by its id, function and client data together, so this leaves the one
    // for `twice` in place. Removing it again finds nothing and is refused.
    ASSERT_EQ(hardware.removeDeviceIsAliveListener(id, countLoss, &removed), AudioStatus::NoError);
    EXPECT_EQ(hardware.removeDeviceIsAliveListener(id, countLoss, &removed), AudioStatus::IllegalOperation);

    device->vanish();
    // Waits for at least one call instead of exactly one, so that a surplus call does not show up
    // as a timeout. The exact count is checked further down.
    ASSERT_TRUE(waitFor([&] { return twice.calls.load() >= 1; }));

    // Registered after the loss: told at once.
    LossCounter late;
    // The lost device's id is still accepted for registration, and the listener gets its call
    // without another loss taking place.
    ASSERT_EQ(hardware.addDeviceIsAliveListener(id, countLoss, &late), AudioStatus::NoError);
    ASSERT_TRUE(waitFor([&] { return late.calls.load() == 1; }));
    // Checked after the late listener has been told, which leaves time for a wrong second call to
    // arrive.
    EXPECT_EQ(twice.calls.load(), 1);
    EXPECT_EQ(removed.calls.load(), 0);
    EXPECT_EQ(unrelated.calls.load(), 0);
    // The counters are local to this test while the hardware belongs to the fixture and outlives
    // them, so each remaining registration is taken back first.
    hardware.removeDeviceIsAliveListener(id, countLoss, &twice);
    hardware.removeDeviceIsAliveListener(id, countLoss, &late);
    hardware.removeDeviceIsAliveListener(idOf("virtual:other"), countLoss, &unrelated);
}

// A loss sink that says when its call has begun and goes on touching its own
// memory after that, as the hardware's notifier does.
struct WatchedSink final : AudioDeviceLossSink {
    std::binary_semaphore entered{0};
    int calls = 0;   // plain on purpose: ThreadSanitizer flags a touch that races with the sink's end

    void deviceLost() noexcept override
    {
        // Released before the counter is touched, so the test can start detaching while this call
        // is still running.
        entered.release();
        ++calls;
    }
};

// The hardware detaches its notifier from every device before destroying it,
// while a device may be reporting its loss on its own thread: detaching has
// to wait for that call to end.
TEST_F(AudioHardwareTest, DetachingALossSinkWaitsForItsCallInProgress)
{
    auto device = makeDevice("virtual:detach");
    // Held by pointer so that the test can end the sink's life at a chosen moment, before the
    // reporting thread has finished.
    auto sink = std::make_unique<WatchedSink>();
    device->setLossSink(sink.get());
    // vanish calls the sink on the thread it runs on, so a second thread is needed for the detach
    // to overlap with it.
    std::thread loser([&] { device->vanish(); });
    // Returns once the sink has been entered, so the detach below cannot come before the call and
    // make the test pass for nothing.
    sink->entered.acquire();
    // Must not return until deviceLost has ended. If it came back early, the read of `calls` would
    // race with the increment, and the reset after it would free memory the call still uses.
    device->setLossSink(nullptr);
    EXPECT_EQ(sink->calls, 1);
    sink.reset();
    // Joined only after the sink is gone, so whatever vanish still does at this point has to
    // manage without it.
    loser.join();
    EXPECT_FALSE(device->isAlive());
}

} // namespace
