// AudioHandler: the device side. One capture and one playback device, each
// through its own hardware I/O unit of the platform's audio layer; their
// configuration, start and stop on the background queue; the two real-time
// callbacks; the device-is-alive listeners; and the once-per-episode error
// report. The configuration messages are used as written (only the
// exclusive-ownership text is localised), with the status shown as its four
// characters between quotes or as a signed number.

#include "engine/AudioHandler.h"

#include "HandlerInternals.h"
#include "platform/MessageFormat.h"

#include "engine/AudioDelegateProtocol.h"
#include "engine/IncomingSource.h"
#include "receive/IncomingChannel.h"
#include "send/OutgoingCompressor.h"
#include "engine/Preferences.h"

#include "platform/AudioHardware.h"
#include "platform/AudioIOUnit.h"
#include "platform/Dispatch.h"
#include "platform/Localization.h"
#include "platform/ProcessInfo.h"
#include "platform/SystemLog.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <span>

namespace sorvel {

using platform::AudioScope;
using platform::OSStatus;

namespace {

// Bus numbers of an I/O unit: element 1 carries samples from the hardware, element 0 carries
// samples to it. Configuration enables one and disables the other on each unit, and the callbacks
// compare their bus number with the same constants, so the two uses must stay in step.
constexpr uint32_t kCaptureElement = 1;
constexpr uint32_t kPlaybackElement = 0;
// Wait in stopAudio between stopping the units and uninitialising them.
constexpr double kStopSettleSeconds = 0.02;

// Both ends of a range are inclusive, so a device that lists a discrete rate as 48000 to 48000
// accepts 48000 and refuses 44100. An empty list supports nothing.
bool rateSupported(const std::vector<platform::AudioValueRange>& ranges, double rate)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [rate](const auto& range) { return range.minimum <= rate && rate <= range.maximum; });
}

// Maps a compressor's latency to the flag that captureCallback collects for the send job. Values
// other than 2, 5 and 10 share the flag of 20.
uint8_t sendFlagForLatency(int32_t latency)
{
    switch (latency) {
    case 2: return handoff::kSend2;
    case 5: return handoff::kSend5;
    case 10: return handoff::kSend10;
    default: return handoff::kSend20;
    }
}

} // namespace

// ---- Errors ----------------------------------------------------------------------

bool AudioHandler::CheckError_withMsg(OSStatus status, const std::string& message)
{
    // The result is true on failure, the reverse of the configure methods. Callers can therefore
    // chain steps with ||, and the first failing step keeps the later ones from running.
    if (status == platform::AudioStatus::NoError)
        return false;
    const std::string code = platform::audioStatusText(status);
    // The system log gets a line for each failure, while the delegate hears of the first one in an
    // episode, because reportAudioError is latched.
    platform::logLine(platform::formatMessage("Error: %@ (%s)", { message, code }));
    reportAudioError(platform::formatMessage("%@ (%s)", { message, code }));
    return true;
}

void AudioHandler::reportAudioError(const std::string& text)
{
    // The exchange sets the latch and tells whether it was already set, so two errors arriving
    // together still give one message. The latch falls again in startAudio, after a start in which
    // both sides worked.
    if (audioErrorValue.exchange(true))
        return;
    postToDelegate([text](AudioDelegateProtocol& target) { target.audioMessage_withContent("Audio device error", text); });
}

// A failed lookup and an unknown device both come back as kAudioObjectUnknown, so callers have one
// value to test.
platform::AudioObjectID AudioHandler::getAudioDeviceForUID(const std::string& uid)
{
    platform::AudioObjectID device = platform::kAudioObjectUnknown;
    if (audioHardware.getDeviceForUID(uid, device) != platform::AudioStatus::NoError)
        return platform::kAudioObjectUnknown;
    return device;
}

std::string AudioHandler::processNameForPID(pid_t pid)
{
    // The name is only shown in a message, so a process that can't be looked up gets a placeholder
    // instead of making the caller fail.
    return platform::processNameForPid(pid).value_or("Unknown");
}

// ---- Configuration ---------------------------------------------------------------

bool AudioHandler::configureAndInitializeAudioOutput()
{
    // The unit is built in a local pointer and moved into the state as the last step. An early
    // return therefore destroys the half-configured unit and leaves state.outputUnit as it was,
    // although the device id and the formats in the state may already have been overwritten.
    DeviceState& state = *devices;
    const auto settings = userPreference();
    const std::string uid = settings->audioOutputDevice();
    const int32_t rate = settings->playbackSampleRateInt();
    // startAudio settles this block size before it configures either side, so both devices are
    // asked for the same number of frames.
    const uint32_t frames = static_cast<uint32_t>(requiredFramesValue.load());
    // No device chosen is not reported as an error, but the false result still counts as a failed
    // side in startAudio, which then neither clears the error latch nor tells the delegate that
    // audio works.
    if (uid.empty())
        return false;
    // Returns false so that a refusal can be reported and returned in one statement. It is for
    // conditions that have no status code; CheckError_withMsg reports those that do.
    const auto fail = [this](const std::string& text) {
        reportAudioError(text);
        return false;
    };

    if (!audioHardware.findIOUnitComponent())
        return fail("Can't get HAL unit for playback device");
    std::unique_ptr<platform::AudioIOUnit> unit;
    if (CheckError_withMsg(audioHardware.newIOUnit(unit), "Couldn't open component for playback device"))
        return false;
    // This unit only plays: its input element is switched off and its output element on. Capture
    // gets a unit of its own with the opposite setting.
    if (CheckError_withMsg(unit->setEnableIO(AudioScope::Input, kCaptureElement, false),
                           "Couldn't disable input on playback device I/O unit")
        || CheckError_withMsg(unit->setEnableIO(AudioScope::Output, kPlaybackElement, true),
                              "Couldn't enable output on playback device I/O unit"))
        return false;

    // Kept in the state because stopAudio needs the same device id to give back exclusive
    // ownership.
    state.desiredDeviceOutput = getAudioDeviceForUID(uid);
    const platform::AudioObjectID device = state.desiredDeviceOutput;
    if (device == platform::kAudioObjectUnknown) {
        const std::string text = platform::formatMessage("Can't find hardware device for playback device UID %@", { uid });
        platform::logLine(text);
        return fail(text);
    }

    // Exclusive mode. A hog this configuration took is given back when a
    // later step fails, so a failed start never leaves the device held.
    bool tookHog = false;
    // An owner of -1 means that no process holds the device exclusively. Another process's id
    // refuses the device, and a free device is taken only when the settings ask for exclusive
    // access.
    pid_t owner = -1;
    // A device that can't answer the ownership query is still usable; it is opened shared and the
    // exclusive setting has no effect on it.
    if (audioHardware.getHogModeOwner(device, owner) != platform::AudioStatus::NoError) {
        platform::logLine("Aggregate Output Device, Opening output device in shared mode");
    } else if (owner != -1 && owner != getpid()) {
        return fail(platform::formatMessage(platform::localized("Output device is exclusively owned by process '%@' and cannot be used"),
                                  { processNameForPID(owner) }));
    } else if (owner == -1 && settings->exclusiveAccess()) {
        if (CheckError_withMsg(audioHardware.setHogModeOwner(device, getpid()), "Couldn't set hog mode"))
            return false;
        // Set only once ownership was really obtained here. Ownership that this process already
        // held before the call is not given back by failAfterHog.
        tookHog = true;
        platform::logLine("Opening output device in exclusive mode");
    } else {
        platform::logLine("Opening output device in shared mode");
    }
    // Passes its argument through, so it can wrap a check inside a condition. Each step that can
    // fail from here on must go through it, or an early return would keep other programs locked
    // out of the device. The status of the release is ignored because the first failure is the one
    // being reported.
    const auto failAfterHog = [&](bool failed) {
        if (failed && tookHog)
            audioHardware.setHogModeOwner(device, -1);
        return failed;
    };

    uint32_t rateCount = 0;
    std::vector<platform::AudioValueRange> ranges;
    if (failAfterHog(CheckError_withMsg(audioHardware.getAvailableNominalSampleRateCount(device, rateCount),
                                        "Can't get sample rate count for playback device"))
        || failAfterHog(CheckError_withMsg(audioHardware.getAvailableNominalSampleRates(device, ranges),
                                           "Can't get available sample rates for playback device")))
        return false;
    // The wrapper gives the device back first, then fail reports. This check comes before the rate
    // is set, so an unsupported rate leaves the device's current rate alone.
    if (failAfterHog(!rateSupported(ranges, rate)))
        return fail("Playback device does not support the desired sample rate");
    platform::logFormat("Setting playback sample rate to %d", rate);
    // The order matters: the device gets its rate and is attached to the unit before the formats
    // are read, so that they describe this device at this rate. On element 0 the output scope is
    // the hardware side and the input scope is the side that the playback callback fills.
    if (failAfterHog(CheckError_withMsg(audioHardware.setNominalSampleRate(device, rate),
                                        "Couldn't set desired sample rate on playback device"))
        || failAfterHog(CheckError_withMsg(unit->setCurrentDevice(device),
                                           "Couldn't associate HAL device with output I/O unit for playback device"))
        || failAfterHog(CheckError_withMsg(unit->getStreamFormat(AudioScope::Output, kPlaybackElement,
                                                                 state.outputStreamFormatDevice),
                                           "Couldn't get device ASBD from playback device output scope"))
        || failAfterHog(CheckError_withMsg(unit->getStreamFormat(AudioScope::Input, kPlaybackElement,
                                                                 state.outputStreamFormat),
                                           "Couldn't get ASBD from playback device input scope")))
        return false;
    // The callback's side keeps the format it was read with, except for the rate and the channel
    // count. Taking the count from the hardware side gives the callback as many channels as the
    // device has.
    state.outputStreamFormat.sampleRate = rate;
    state.outputStreamFormat.channelsPerFrame = state.outputStreamFormatDevice.channelsPerFrame;
    if (failAfterHog(CheckError_withMsg(unit->setStreamFormat(AudioScope::Input, kPlaybackElement,
                                                              state.outputStreamFormat),
                                        "Couldn't set ASBD from playback device input scope")))
        return false;
    platform::logFormat("Setting playback frames to %u", frames);
    // Set before the stream opens, so it cannot fail.
    unit->setDevicePeriodListener(&AudioHandler::playbackDevicePeriodChanged, this);
    // The frame limits and the render callback are set before initialize. The callback gets this
    // handler as its context, so the unit must be gone before the handler is; the destructor sees
    // to that through stopAudio.
    if (failAfterHog(CheckError_withMsg(unit->setMaximumFramesPerSlice(frames),
                                        "Error setting maximum frames per slice on playback device"))
        || failAfterHog(CheckError_withMsg(unit->setBufferFrameSize(frames),
                                           "Error setting mixer buffer frame size on playback device"))
        || failAfterHog(CheckError_withMsg(unit->setRenderCallback(&AudioHandler::outputAudioCallback, this),
                                           "Couldn't set playback device callback"))
        || failAfterHog(CheckError_withMsg(unit->initialize(), "Couldn't initialize playback device")))
        return false;
    // A device whose period differs from the block (a JACK server, an ALSA
    // period) asks for its blocks in bursts, ahead of its own clock: the
    // receive buffers must cover that, not one block.
    uint32_t period = 0;
    // A backend that can't tell its period, or answers 0, is treated as asking for exactly one
    // block at a time.
    if (unit->getDevicePeriodFrames(period) != platform::AudioStatus::NoError || period == 0)
        period = frames;
    if (period != frames)
        platform::logFormat("Playback device period is %u frames: blocks of %u are read up to %d frames ahead",
                            period, frames,
                            IncomingChannel::playbackReadAhead(static_cast<int>(period), static_cast<int>(frames)));
    // The playback callback reads this value in each cycle and hands it to the sources, so it is
    // stored here, before startAudio starts the unit.
    playbackDevicePeriodFrames.store(period);
    state.outputUnit = std::move(unit);
    return true;
}

bool AudioHandler::configureAndInitializeAudioInput()
{
    // Follows the same plan as the playback side, with a local unit that is moved into the state
    // at the end, but takes no exclusive ownership and so has nothing to undo on failure.
    DeviceState& state = *devices;
    const auto settings = userPreference();
    const std::string uid = settings->audioInputDevice();
    const int32_t rate = settings->captureSampleRateInt();
    const uint32_t frames = static_cast<uint32_t>(requiredFramesValue.load());
    if (uid.empty())
        return false;
    const auto fail = [this](const std::string& text) {
        reportAudioError(text);
        return false;
    };

    // A device has one nominal rate, and setting it for capture would also change it for playback.
    // With playback at 48000 and capture at 44100 on the same UID, the capture side is refused and
    // playback keeps its rate.
    if (uid == settings->audioOutputDevice() && rate != settings->playbackSampleRateInt())
        return fail("When using the same device for capture and playback, you MUST use the same sample rate for "
                    "each instance");
    if (!audioHardware.findIOUnitComponent())
        return fail("Can't get HAL unit for capture device");
    std::unique_ptr<platform::AudioIOUnit> unit;
    if (CheckError_withMsg(audioHardware.newIOUnit(unit), "Couldn't create audio component for capture device"))
        return false;

    state.desiredDeviceInput = getAudioDeviceForUID(uid);
    const platform::AudioObjectID device = state.desiredDeviceInput;
    if (device == platform::kAudioObjectUnknown)
        return fail(platform::formatMessage("Can't find hardware device for capture device UID %@", { uid }));

    uint32_t rateCount = 0;
    std::vector<platform::AudioValueRange> ranges;
    if (CheckError_withMsg(audioHardware.getAvailableNominalSampleRateCount(device, rateCount),
                           "Can't get sample rate count for capture device")
        || CheckError_withMsg(audioHardware.getAvailableNominalSampleRates(device, ranges),
                              "Can't get available sample rates for capture device"))
        return false;
    if (!rateSupported(ranges, rate))
        return fail("Capture device does not support the desired sample rate");
    // On element 1 the scopes swap roles: the input scope is the hardware side, and the output
    // scope is the format in which render delivers samples to captureCallback. Both are read after
    // the device is attached, so they belong to it.
    if (CheckError_withMsg(audioHardware.setNominalSampleRate(device, rate),
                           "Couldn't set desired sample rate on capture device")
        || CheckError_withMsg(unit->setEnableIO(AudioScope::Input, kCaptureElement, true),
                              "Couldn't enable input on capture I/O unit")
        || CheckError_withMsg(unit->setEnableIO(AudioScope::Output, kPlaybackElement, false),
                              "Couldn't disable output on capture I/O unit")
        || CheckError_withMsg(unit->setCurrentDevice(device),
                              "Couldn't associate HAL device with I/O unit capture device")
        || CheckError_withMsg(unit->getStreamFormat(AudioScope::Input, kCaptureElement, state.inputStreamFormatDevice),
                              "Couldn't get device ASBD from capture device input scope")
        || CheckError_withMsg(unit->getStreamFormat(AudioScope::Output, kCaptureElement, state.inputStreamFormat),
                              "Couldn't get ASBD from capture device output scope"))
        return false;
    // As on the playback side, the rate comes from the settings and the channel count from the
    // hardware; the other fields stay as read.
    state.inputStreamFormat.sampleRate = rate;
    state.inputStreamFormat.channelsPerFrame = state.inputStreamFormatDevice.channelsPerFrame;
    if (CheckError_withMsg(unit->setStreamFormat(AudioScope::Output, kCaptureElement, state.inputStreamFormat),
                           "Couldn't set new 16 bit PCM ASBD on capture device output scope"))
        return false;
    platform::logFormat("Setting capture frames to %u", frames);
    // Set before the stream opens, so it cannot fail.
    unit->setDevicePeriodListener(&AudioHandler::captureDevicePeriodChanged, this);
    // The size is read back after it is set because the device may settle on another one than
    // requested. The capture buffers below are sized by the answer, not by the request.
    uint32_t bufferFrames = 0;
    if (CheckError_withMsg(unit->setMaximumFramesPerSlice(frames),
                           "Error setting maximum frames per slice on capture device")
        || CheckError_withMsg(unit->setBufferFrameSize(frames), "Error setting buffer frame size on capture device")
        || CheckError_withMsg(unit->getBufferFrameSize(bufferFrames),
                              "Couldn't get buffer frame size from capture device"))
        return false;

    // The capture buffer list: one buffer per channel, replaced whole (the
    // capture callback is not running while a side is being configured).
    const uint32_t channels = std::min(state.inputStreamFormat.channelsPerFrame, platform::kMaxAudioChannels);
    // captureStorage owns the samples, while captureBuffers, capturePointers and captureList point
    // into it. They must be rebuilt together, since assigning the storage alone would leave the
    // others dangling.
    state.captureStorage.assign(channels, std::vector<float>(bufferFrames));
    state.captureBuffers.assign(channels, platform::AudioBuffer {});
    state.capturePointers.fill(nullptr);
    for (uint32_t c = 0; c < channels; ++c) {
        // One channel per buffer, with its size in bytes. For 2 channels and 480 frames this makes
        // two buffers of 480 floats, 1920 bytes each.
        state.captureBuffers[c] = { 1, static_cast<uint32_t>(bufferFrames * sizeof(float)), state.captureStorage[c].data() };
        // The list covers the channels the device delivers, up to the platform's limit, but the
        // pointer array has kChannelCount places. Channels beyond that are rendered and then
        // neither metered nor sent.
        if (c < kChannelCount)
            state.capturePointers[c] = state.captureStorage[c].data();
    }
    state.captureList = { channels, state.captureBuffers.data() };
    // The callback loops up to this count, which keeps it within both the pointer array and the
    // channels that have storage.
    state.captureChannelCount = std::min<uint32_t>(channels, kChannelCount);
    state.captureBufferFrames = bufferFrames;

    // Installed after the buffers exist, because captureCallback renders straight into
    // captureList.
    if (CheckError_withMsg(unit->setInputCallback(&AudioHandler::inputAudioCallback, this),
                           "Couldn't set capture device callback")
        || CheckError_withMsg(unit->initialize(), "Couldn't initialize capture device"))
        return false;
    state.inputUnit = std::move(unit);
    return true;
}

// ---- Start and stop --------------------------------------------------------------

void AudioHandler::startAudio()
{
    // Brings up whichever side is not yet initialised, then starts the units. One side failing
    // does not hold back the other: a missing capture device still leaves playback running, but
    // the start as a whole counts as failed.
    DeviceState& state = *devices;
    const auto settings = userPreference();
    // Must come before the configure calls, which both read it. The smaller need wins: with 120
    // frames for capture and 240 for playback, both devices run with blocks of 120.
    requiredFramesValue.store(std::min(captureRequiredFramesValue.load(), playbackRequiredFramesValue.load()));
    audioHardware.setPowerHint(0);

    bool failed = false;
    if (!outputInitialized.load()) {
        if (configureAndInitializeAudioOutput()) {
            // Seeds the time of the last callback before the unit has delivered one, so the value
            // isn't left over from an earlier run.
            lastOutputAudioCallback.store(clock.now());
            outputInitialized.store(true);
            // The device is remembered only if the listener was really added, since stopAudio uses
            // the remembered id to decide whether there is one to remove. A failed registration
            // does not fail the start.
            const auto device = getAudioDeviceForUID(settings->audioOutputDevice());
            if (device != platform::kAudioObjectUnknown
                && audioHardware.addDeviceIsAliveListener(device, &AudioHandler::outputDeviceIsAliveCallback, this)
                       == platform::AudioStatus::NoError)
                state.outputListenerDevice = device;
        } else {
            failed = true;
        }
    }
    if (!inputInitialized.load()) {
        if (configureAndInitializeAudioInput()) {
            lastInputAudioCallback.store(clock.now());
            inputInitialized.store(true);
            const auto device = getAudioDeviceForUID(settings->audioInputDevice());
            // One device used for both sides gets only the playback listener.
            if (device != platform::kAudioObjectUnknown && device != state.outputListenerDevice
                && audioHardware.addDeviceIsAliveListener(device, &AudioHandler::inputDeviceIsAliveCallback, this)
                       == platform::AudioStatus::NoError)
                state.inputListenerDevice = device;
        } else {
            failed = true;
        }
    }

    // The label message depends on the capture channel count.
    loadLabels();

    // Units are started once both sides are configured. If a start fails, the side stays marked as
    // initialised, so stopAudio still uninitialises and releases its unit.
    if (inputInitialized.load()
        && CheckError_withMsg(state.inputUnit->start(), "AudioOutputUnitStart input failed"))
        failed = true;
    if (outputInitialized.load()
        && CheckError_withMsg(state.outputUnit->start(), "AudioOutputUnitStart output failed"))
        failed = true;
    // Set even after a failed start, because one side may be up and stopAudio must then do its
    // work.
    audioHasBeenInitializedAtLeastOnce = true;

    // Clearing the latch ends the error episode, so the next error reaches the delegate again.
    // With one side still down it stays set and further errors go only to the log.
    if (!failed) {
        audioErrorValue.store(false);
        if (delegateValue)
            delegateValue->audioWorkingFine();
    }
}

// Takes both sides down in a fixed order: remove the listeners, stop the units, pause, then
// uninitialise and destroy them. Failures are reported but don't cut the sequence short, so both
// units are released even if a device no longer responds.
void AudioHandler::stopAudio()
{
    // The destructor calls this too, possibly before startAudio has ever run; then there is
    // nothing to take down.
    if (!audioHasBeenInitializedAtLeastOnce)
        return;
    DeviceState& state = *devices;
    if (inputInitialized.load()) {
        // Resetting the id after removal keeps a later stop from removing the same listener twice.
        // It also matters for the next start, which compares the capture device with the
        // remembered playback listener.
        if (state.inputListenerDevice != platform::kAudioObjectUnknown) {
            audioHardware.removeDeviceIsAliveListener(state.inputListenerDevice,
                                                      &AudioHandler::inputDeviceIsAliveCallback, this);
            state.inputListenerDevice = platform::kAudioObjectUnknown;
        }
        CheckError_withMsg(state.inputUnit->stop(), "AudioOutputUnitStop input failed");
    }
    if (outputInitialized.load()) {
        if (state.outputListenerDevice != platform::kAudioObjectUnknown) {
            audioHardware.removeDeviceIsAliveListener(state.outputListenerDevice,
                                                      &AudioHandler::outputDeviceIsAliveCallback, this);
            state.outputListenerDevice = platform::kAudioObjectUnknown;
        }
        // The owner is asked for again rather than remembered, so ownership is released only if
        // this process holds it at this moment, and another process's claim is left alone.
        pid_t owner = -1;
        if (audioHardware.getHogModeOwner(state.desiredDeviceOutput, owner) == platform::AudioStatus::NoError
            && owner == getpid())
            CheckError_withMsg(audioHardware.setHogModeOwner(state.desiredDeviceOutput, -1), "Couldn't release hog mode");
        CheckError_withMsg(state.outputUnit->stop(), "AudioOutputUnitStop output failed");
    }
    // One pause serves both sides, which is why the stops come first and the teardown of either
    // unit comes after it.
    pauseSeconds(kStopSettleSeconds);
    if (inputInitialized.load()) {
        CheckError_withMsg(state.inputUnit->uninitialize(), "Couldn't unInitialize input unit");
        // The flag falls before the unit is destroyed, so it is not left announcing a unit that is
        // gone.
        inputInitialized.store(false);
        state.inputUnit.reset();
    }
    if (outputInitialized.load()) {
        CheckError_withMsg(state.outputUnit->uninitialize(), "Couldn't unInitialize output unit");
        outputInitialized.store(false);
        state.outputUnit.reset();
    }
}

// ---- Device period changes ------------------------------------------------------

// The device's period changed under a running unit (a JACK server's buffer
// size). Blocks keep their size, so nothing restarts: the playback side
// hands the new period to the channels' buffer floor (the playback callback
// reads it every cycle), and each side logs the change once. On a backend
// thread, under the callbacks' rules (the log is lock-free).
void AudioHandler::playbackDevicePeriodChanged(void* refCon, uint32_t periodFrames)
{
    auto* self = static_cast<AudioHandler*>(refCon);
    // The exchange stores the new period and returns the old one in one step, so a repeated notice
    // of the same period ends here without a log line.
    const uint32_t before = self->playbackDevicePeriodFrames.exchange(periodFrames);
    if (before == periodFrames)
        return;
    const int block = self->requiredFramesValue.load();
    platform::logFormat("Playback device period changed from %u to %u frames: blocks of %d are read up to %d frames "
                        "ahead",
                        before, periodFrames, block,
                        IncomingChannel::playbackReadAhead(static_cast<int>(periodFrames), block));
}

void AudioHandler::captureDevicePeriodChanged(void*, uint32_t periodFrames)
{
    // Logging is enough here: captureCallback works from the frame count it is handed and does not
    // use the device period.
    platform::logFormat("Capture device period changed to %u frames", periodFrames);
}

// ---- Device loss -----------------------------------------------------------------

OSStatus AudioHandler::inputDeviceIsAliveCallback(platform::AudioObjectID, void* clientData)
{
    auto* self = static_cast<AudioHandler*>(clientData);
    // The work hops to the background queue, where devices are configured and stopped.
    // deviceRemoved removes this very listener and pauses, which should not happen inside the
    // notification itself.
    self->bgQueue->async([self] { self->deviceRemoved(true); });
    return platform::AudioStatus::NoError;
}

OSStatus AudioHandler::outputDeviceIsAliveCallback(platform::AudioObjectID, void* clientData)
{
    auto* self = static_cast<AudioHandler*>(clientData);
    self->bgQueue->async([self] { self->deviceRemoved(false); });
    return platform::AudioStatus::NoError;
}

// Losing one device stops both sides, so the next startAudio configures both from the beginning.
void AudioHandler::deviceRemoved(bool capture)
{
    if (shuttingDown.load())
        return;
    // The error latch is set with or without a delegate, so the supervision
    // restarts audio until the device is back.
    stopAudio();
    // Stored directly instead of through reportAudioError, so the removal message below is posted
    // even if stopping the lost device has already raised an error and set the latch. Errors from
    // later failed restarts then stay quiet until a start succeeds.
    audioErrorValue.store(true);
    // When one device serves both sides it carries only the playback listener, so its loss is
    // announced as a playback failure.
    if (capture)
        postToDelegate([](AudioDelegateProtocol& target) {
            target.audioMessage_withContent("Capture Audio Device Failure",
                                            "The capture audio device has been removed from the system");
        });
    else
        postToDelegate([](AudioDelegateProtocol& target) {
            target.audioMessage_withContent("Playback Audio Device Failure",
                                            "The playback audio device has been removed from the system");
        });
}

// ---- Real-time callbacks ---------------------------------------------------------

OSStatus AudioHandler::inputAudioCallback(void* refCon, platform::AudioUnitRenderActionFlags* ioActionFlags,
                                          const platform::AudioTimeStamp* timeStamp, uint32_t busNumber,
                                          uint32_t numberFrames, platform::AudioBufferList*)
{
    // The context is the handler given when the callback was set. The buffer list argument goes
    // unused, because captureCallback fetches the samples itself with render.
    return static_cast<AudioHandler*>(refCon)->captureCallback(busNumber, ioActionFlags, timeStamp, numberFrames);
}

OSStatus AudioHandler::outputAudioCallback(void* refCon, platform::AudioUnitRenderActionFlags*,
                                           const platform::AudioTimeStamp*, uint32_t busNumber, uint32_t numberFrames,
                                           platform::AudioBufferList* ioData)
{
    return static_cast<AudioHandler*>(refCon)->playbackCallback(busNumber, numberFrames, ioData);
}

// Runs once per captured block: fetches the samples, updates the meters, offers the block to the
// compressors and wakes the send job at most once.
OSStatus AudioHandler::captureCallback(uint32_t busNumber, platform::AudioUnitRenderActionFlags* ioActionFlags,
                                       const platform::AudioTimeStamp* timeStamp, uint32_t numberFrames) noexcept
{
    if (busNumber != kCaptureElement)
        return platform::AudioStatus::NoError;
    // Relaxed order is enough, since the time stands alone and no other data is published through
    // it.
    lastInputAudioCallback.store(clock.now(), std::memory_order_relaxed);
    DeviceState& state = *devices;
    const OSStatus rendered =
        state.inputUnit->render(ioActionFlags, timeStamp, kCaptureElement, numberFrames, &state.captureList);
    // Returning here keeps the meters and compressors from using whatever an earlier block left in
    // the buffers.
    if (rendered != platform::AudioStatus::NoError) {
        platform::logFormat("Input render error %d", rendered);
        return rendered;
    }

    // Peaks: the highest signed value per channel; the meter reader takes
    // and resets each with one exchange.
    const uint32_t channels = state.captureChannelCount;
    for (uint32_t c = 0; c < channels; ++c) {
        const float* samples = state.capturePointers[c];
        // The search starts from the stored peak, so the maximum carries over between blocks until
        // the meter takes it. With 0.3 stored and samples 0.1, -0.9 and 0.5, the new peak is 0.5;
        // the sign is kept, so -0.9 does not count.
        float peak = signalMaxValues[c].load(std::memory_order_relaxed);
        float blockPeak = peak;
        for (uint32_t i = 0; i < numberFrames; ++i)
            blockPeak = std::max(blockPeak, samples[i]);
        // Writing only when the peak rose means that a quieter block doesn't put an old value back
        // after the meter has reset it.
        if (blockPeak > peak)
            signalMaxValues[c].store(blockPeak, std::memory_order_relaxed);
    }

    // The plan is walked under the lock, without a reference of our own: a
    // plan replaced meanwhile is freed by whoever holds it last, never here.
    // No other holder of the lock does more than pointer work under it.
    uint8_t flags = 0;
    {
        std::lock_guard lock(criticalLockOutgoing);
        const std::span<const float* const> buffers(state.capturePointers.data(), channels);
        // Flags are merged, so compressors with latencies 2, 5 and 5 yield kSend2 and kSend5 in a
        // single byte, however many of them returned true.
        for (const auto& compressor : outgoingPlan->compressors)
            if (compressor->bufferAudio_withSamples(buffers, static_cast<int32_t>(numberFrames)))
                flags |= sendFlagForLatency(compressor->compressorLatency());
    }
    // The hand-off happens after the lock is released, so the send job is not woken into a lock
    // still held here.
    if (flags != 0)
        handOffSendJob(flags);
    return platform::AudioStatus::NoError;
}

OSStatus AudioHandler::playbackCallback(uint32_t busNumber, uint32_t numberFrames,
                                        platform::AudioBufferList* ioData) noexcept
{
    // Without a buffer list there is nowhere to write, so the call ends before the callback time
    // is updated.
    if (busNumber != kPlaybackElement || !ioData)
        return platform::AudioStatus::NoError;
    lastOutputAudioCallback.store(clock.now(), std::memory_order_relaxed);

    std::array<float*, kChannelCount> outputs {};
    const uint32_t count = std::min<uint32_t>(ioData->numberBuffers, kChannelCount);
    for (uint32_t c = 0; c < count; ++c) {
        outputs[c] = static_cast<float*>(ioData->buffers[c].data);
        // The frame count shrinks to what the smallest buffer can hold, so no write runs past its
        // end. If 480 frames are asked for but a buffer has 1024 bytes, 256 frames are produced
        // for the channels in use.
        numberFrames = std::min<uint32_t>(numberFrames, ioData->buffers[c].dataByteSize / sizeof(float));
    }
    // Starting from silence means that an empty source list plays silence rather than whatever the
    // buffer held before.
    for (uint32_t c = 0; c < count; ++c)
        std::fill_n(outputs[c], numberFrames, 0.0f);
    // Read once, ahead of the loop, so the sources in a block work with the same setting and the
    // same period even if either changes meanwhile.
    const bool atomicClock = atomicClockSetting.load(std::memory_order_relaxed);
    const uint32_t period = playbackDevicePeriodFrames.load(std::memory_order_relaxed);
    {
        // The list is read in place under the lock. publishIncomingSources swaps the pointer under
        // the same lock and frees the old list outside it, so this thread waits for a pointer swap
        // there, not for sources being destroyed.
        std::lock_guard lock(criticalLockIncoming);
        for (const auto& source : *incomingSourceList)
            source->getAudio_withFrames_withAtomicClock(std::span<float* const>(outputs.data(), count), numberFrames,
                                                        atomicClock, period);
    }
    // Limiting comes after the last source, on the finished block: 1.3 becomes 1.0 and -1.2
    // becomes -1.0. Clamping between sources would cut peaks that a later source might still bring
    // back into range.
    for (uint32_t c = 0; c < count; ++c)
        for (uint32_t i = 0; i < numberFrames; ++i)
            outputs[c][i] = std::clamp(outputs[c][i], -1.0f, 1.0f);
    return platform::AudioStatus::NoError;
}

} // namespace sorvel
