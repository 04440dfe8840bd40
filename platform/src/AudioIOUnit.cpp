/*
 * Runs one direction of audio, playback or capture, between client callbacks and a device stream.
 * The setters fix direction, device, client format and callbacks; initialize() checks them
 * together, sizes the buffers and opens the stream, and start() and stop() run it. While a stream
 * exists most setters refuse, because ioCycle() reads the same fields without a lock. For
 * playback, ioCycle() lets the render callback fill the device's channels directly. For capture it
 * calls the input callback, which fetches the samples through render().
 */
#include "platform/AudioIOUnit.h"

#include "platform/AudioHardware.h"

#include <algorithm>
#include <cstring>

namespace sorvel::platform {

namespace {

constexpr uint32_t kPlaybackElement = 0;
constexpr uint32_t kCaptureElement = 1;

// The side a (scope, element) pair addresses: device side or client side.
enum class FormatSide { Invalid, PlaybackDevice, PlaybackClient, CaptureDevice, CaptureClient };

// Data enters an element on its input scope and leaves on its output scope. So for element 0 the
// output scope faces the device, while for element 1 the input scope does.
FormatSide formatSide(AudioScope scope, uint32_t element)
{
    if (element == kPlaybackElement) {
        if (scope == AudioScope::Output) return FormatSide::PlaybackDevice;
        if (scope == AudioScope::Input) return FormatSide::PlaybackClient;
    } else if (element == kCaptureElement) {
        if (scope == AudioScope::Input) return FormatSide::CaptureDevice;
        if (scope == AudioScope::Output) return FormatSide::CaptureClient;
    }
    return FormatSide::Invalid;
}

// Adds up channels per stream: {2, 6} gives 8, and no streams give 0, which initialize() refuses.
uint32_t sumOf(const std::vector<uint32_t>& values)
{
    uint32_t sum = 0;
    for (uint32_t value : values) sum += value;
    return sum;
}

} // namespace

AudioIOUnit::AudioIOUnit(AudioHardware& owner) : hardware(owner)
{
}

AudioIOUnit::~AudioIOUnit()
{
    if (running) stop();
    // The stream was given this unit as its client, so it goes first, while the buffers and
    // callbacks still exist.
    stream.reset();
}

AudioScope AudioIOUnit::direction() const
{
    // Capture wins if both directions are on, and output is the answer if neither is. initialize()
    // refuses both of those cases.
    return captureEnabled ? AudioScope::Input : AudioScope::Output;
}

OSStatus AudioIOUnit::fault(AudioOperation operation, AudioScope scope)
{
    return hardware.faults().check(operation, device ? device->uid() : std::string(), scope);
}

// Swaps in a replacement for a lost device, so a unit can go on with a device that came back.
// Returns null when no device is set or none is alive.
std::shared_ptr<AudioDevice> AudioIOUnit::liveDevice()
{
    if (device && !device->isAlive()) {
        // The backend may list a new device object under the same id.
        if (auto replacement = hardware.deviceObject(deviceId); replacement && replacement->isAlive())
            device = replacement;
    }
    return device && device->isAlive() ? device : nullptr;
}

OSStatus AudioIOUnit::setEnableIO(AudioScope scope, uint32_t element, bool enable)
{
    if (OSStatus status = fault(AudioOperation::SetEnableIO, scope)) return status;
    // An existing stream was opened for one direction, so the flags stay fixed until
    // uninitialize().
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    // The two flags are set independently. A capture unit needs (Input, 1) on and (Output, 0) off
    // by the time initialize() runs.
    if (scope == AudioScope::Input && element == kCaptureElement)
        captureEnabled = enable;
    else if (scope == AudioScope::Output && element == kPlaybackElement)
        playbackEnabled = enable;
    else
        return AudioStatus::InvalidElement;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::setCurrentDevice(AudioObjectID id)
{
    auto candidate = hardware.deviceObject(id);
    // Calls the injector directly because fault() would match against the device in use and not
    // the one being selected.
    if (OSStatus status = hardware.faults().check(AudioOperation::SetCurrentDevice,
                                                  candidate ? candidate->uid() : std::string(), direction()))
        return status;
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    if (!candidate || !candidate->isAlive()) return AudioStatus::BadDevice;
    device = std::move(candidate);
    deviceId = id;
    // The old format was checked against the previous device's channel count, so the client side
    // follows the new device again.
    clientFormatSet = false;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::deviceFormat(AudioScope side, AudioStreamBasicDescription& format)
{
    auto current = liveDevice();
    if (!current) return AudioStatus::BadDevice;
    double rate = 0;
    if (OSStatus status = current->getNominalSampleRate(rate)) return status;
    std::vector<uint32_t> channels;
    if (OSStatus status = current->getStreamChannels(side, channels)) return status;
    // Streams are merged into one format: {2, 2} at 48000 Hz becomes four non-interleaved float
    // channels at 48000 Hz.
    format = AudioStreamBasicDescription::float32NonInterleaved(rate, sumOf(channels));
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::getStreamFormat(AudioScope scope, uint32_t element, AudioStreamBasicDescription& format)
{
    if (OSStatus status = fault(AudioOperation::GetStreamFormat, scope)) return status;
    switch (formatSide(scope, element)) {
    case FormatSide::Invalid:
        return AudioStatus::InvalidElement;
    case FormatSide::PlaybackDevice:
        return deviceFormat(AudioScope::Output, format);
    case FormatSide::CaptureDevice:
        return deviceFormat(AudioScope::Input, format);
    case FormatSide::PlaybackClient:
    case FormatSide::CaptureClient: {
        // Until a client format is set, the client side mirrors the device
        // side of the unit's direction.
        if (clientFormatSet) {
            // One stored format serves both client sides, since an initialized unit runs in a
            // single direction.
            format = clientFormat;
            return AudioStatus::NoError;
        }
        const bool playbackSide = formatSide(scope, element) == FormatSide::PlaybackClient;
        return deviceFormat(playbackSide ? AudioScope::Output : AudioScope::Input, format);
    }
    }
    return AudioStatus::InvalidElement;
}

OSStatus AudioIOUnit::setStreamFormat(AudioScope scope, uint32_t element, const AudioStreamBasicDescription& format)
{
    if (OSStatus status = fault(AudioOperation::SetStreamFormat, scope)) return status;
    const FormatSide side = formatSide(scope, element);
    if (side == FormatSide::Invalid) return AudioStatus::InvalidElement;
    // The device side follows the device; only the client side is ours to set.
    if (side == FormatSide::PlaybackDevice || side == FormatSide::CaptureDevice) return AudioStatus::InvalidProperty;
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    if (!format.isFloat32NonInterleaved() || format.channelsPerFrame == 0 || format.sampleRate <= 0)
        return AudioStatus::FormatNotSupported;
    AudioStreamBasicDescription deviceSide;
    const AudioScope deviceScope = side == FormatSide::PlaybackClient ? AudioScope::Output : AudioScope::Input;
    if (OSStatus status = deviceFormat(deviceScope, deviceSide)) return status;
    // Fewer channels than the device are fine: 2 fit a device with 8, while 9 are refused. The
    // sample rate is not compared until initialize(), so the device's rate may still be changed
    // after this call.
    if (format.channelsPerFrame > deviceSide.channelsPerFrame) return AudioStatus::FormatNotSupported;
    clientFormat = format;
    clientFormatSet = true;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::setMaximumFramesPerSlice(uint32_t frames)
{
    if (OSStatus status = fault(AudioOperation::SetMaximumFramesPerSlice, direction())) return status;
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    // Accepts 1 to kMaxAudioFrames. initialize() compares the device's block size with this limit.
    if (frames == 0 || frames > kMaxAudioFrames) return AudioStatus::InvalidParameter;
    maximumFramesPerSlice = frames;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::getMaximumFramesPerSlice(uint32_t& frames) const
{
    frames = maximumFramesPerSlice;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::setBufferFrameSize(uint32_t frames)
{
    if (OSStatus status = fault(AudioOperation::SetBufferFrameSize, direction())) return status;
    auto current = liveDevice();
    if (!current) return AudioStatus::BadDevice;
    // The size is set on the device, and blockFrames stays as it is. initialize() reads the value
    // back from the device, so it belongs before that call.
    return current->setBufferFrameSize(frames);
}

OSStatus AudioIOUnit::getBufferFrameSize(uint32_t& frames)
{
    if (OSStatus status = fault(AudioOperation::GetBufferFrameSize, direction())) return status;
    auto current = liveDevice();
    if (!current) return AudioStatus::BadDevice;
    return current->getBufferFrameSize(frames);
}

OSStatus AudioIOUnit::getDevicePeriodFrames(uint32_t& frames)
{
    auto current = liveDevice();
    if (!current) return AudioStatus::BadDevice;
    return current->getPeriodFrames(frames);
}

OSStatus AudioIOUnit::setRenderCallback(AURenderCallback callback, void* refCon)
{
    if (OSStatus status = fault(AudioOperation::SetCallback, AudioScope::Output)) return status;
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    // Null is stored without complaint, but initialize() then fails for a playback unit with
    // InvalidProperty.
    renderCallback = callback;
    renderRefCon = refCon;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::setDevicePeriodListener(DevicePeriodListener listener, void* refCon)
{
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    periodListener = listener;
    periodRefCon = refCon;
    return AudioStatus::NoError;
}

void AudioIOUnit::devicePeriodChanged(uint32_t periodFrames) noexcept
{
    // The listener is optional, unlike the callback for the unit's direction.
    if (periodListener) periodListener(periodRefCon, periodFrames);
}

OSStatus AudioIOUnit::setInputCallback(AURenderCallback callback, void* refCon)
{
    if (OSStatus status = fault(AudioOperation::SetCallback, AudioScope::Input)) return status;
    if (stream) return AudioStatus::CannotDoInCurrentContext;
    inputCallback = callback;
    inputRefCon = refCon;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::initialize()
{
    if (OSStatus status = fault(AudioOperation::Initialize, direction())) return status;
    // A second call is a successful no-op; new settings require uninitialize() first.
    if (stream) return AudioStatus::NoError;
    // Equal flags mean both directions or neither, and exactly one is required.
    if (captureEnabled == playbackEnabled) return AudioStatus::IllegalOperation;
    auto current = liveDevice();
    if (!current) return AudioStatus::BadDevice;
    const AudioScope side = direction();
    const bool capture = side == AudioScope::Input;
    if (capture ? !inputCallback : !renderCallback) return AudioStatus::InvalidProperty;

    AudioStreamBasicDescription deviceSide;
    if (OSStatus status = deviceFormat(side, deviceSide)) return status;
    if (deviceSide.channelsPerFrame == 0) return AudioStatus::BadDevice;
    const AudioStreamBasicDescription client = clientFormatSet ? clientFormat : deviceSide;
    // Rates must match exactly because nothing here resamples. The channel count is compared again
    // since the device may have changed after the format was set.
    if (client.sampleRate != deviceSide.sampleRate || client.channelsPerFrame > deviceSide.channelsPerFrame)
        return AudioStatus::FormatNotSupported;
    uint32_t frames = 0;
    if (OSStatus status = current->getBufferFrameSize(frames)) return status;
    // With a limit of 512, a device block of 1024 frames stops here, before a callback could be
    // asked for more than the client allowed.
    if (frames > maximumFramesPerSlice) return AudioStatus::TooManyFramesToProcess;

    // Everything the callbacks use is sized here.
    clientChannels = client.channelsPerFrame;
    blockFrames = frames;
    // One single-channel buffer per client channel. The data pointers stay null until ioCycle()
    // aims them at the device's memory; 512 frames make 2048 bytes per buffer.
    playbackBuffers.assign(clientChannels, AudioBuffer{1, frames * static_cast<uint32_t>(sizeof(float)), nullptr});
    playbackList.numberBuffers = clientChannels;
    playbackList.buffers = playbackBuffers.data();

    AudioStreamRequest request;
    request.direction = side;
    // The stream is opened with the device's channel count, not the client's. ioCycle() bridges
    // the difference.
    request.channelCount = deviceSide.channelsPerFrame;
    request.blockFrames = frames;
    request.sampleRate = deviceSide.sampleRate;
    request.client = this;
    return current->openStream(request, stream);
}

OSStatus AudioIOUnit::start()
{
    if (OSStatus status = fault(AudioOperation::Start, direction())) return status;
    if (!stream) return AudioStatus::Uninitialized;
    if (running) return AudioStatus::NoError;
    if (OSStatus status = stream->start()) return status;
    // Set only after the stream has started, so a failed start can be tried again.
    running = true;
    return AudioStatus::NoError;
}

OSStatus AudioIOUnit::stop()
{
    if (OSStatus status = fault(AudioOperation::Stop, direction())) return status;
    if (!running) return AudioStatus::NoError;
    // Cleared first, so the unit counts as stopped even if the stream reports an error. The stream
    // stays open, and start() can run it again.
    running = false;
    return stream->stop();
}

OSStatus AudioIOUnit::uninitialize()
{
    if (OSStatus status = fault(AudioOperation::Uninitialize, direction())) return status;
    if (running) {
        running = false;
        // Goes to the stream directly, so a fault injected for Stop does not interfere, and its
        // status is dropped because the stream is closed next. Without a stream the whole call
        // does nothing and succeeds.
        stream->stop();
    }
    stream.reset();
    return AudioStatus::NoError;
}

void AudioIOUnit::ioCycle(const AudioTimeStamp& timeStamp, uint32_t numFrames, float* const* channels,
                          uint32_t channelCount, OSStatus blockStatus) noexcept
{
    AudioUnitRenderActionFlags flags = 0;
    if (captureEnabled) {
        // Lends the device's block to render() for the length of the callback. A failed block
        // still reaches the callback, which learns its status from render().
        captureChannels = channels;
        captureChannelCount = std::min(channelCount, clientChannels);
        captureFrames = numFrames;
        captureStatus = blockStatus;
        inputCallback(inputRefCon, &flags, &timeStamp, kCaptureElement, numFrames, nullptr);
        // The samples belong to the caller of ioCycle(), so the pointer must not outlast this
        // cycle.
        captureChannels = nullptr;
        return;
    }
    const uint32_t used = std::min(channelCount, clientChannels);
    for (uint32_t c = 0; c < used; ++c) {
        // Points the client's buffers straight at the device's channels, so no copy is needed
        // afterwards. Pointers, sizes and buffer count are set anew each cycle because the
        // callback can write to the list.
        playbackBuffers[c].data = channels[c];
        playbackBuffers[c].dataByteSize = numFrames * static_cast<uint32_t>(sizeof(float));
    }
    playbackList.numberBuffers = used;
    const OSStatus status = renderCallback(renderRefCon, &flags, &timeStamp, kPlaybackElement, numFrames, &playbackList);
    // Silences whatever the client did not supply. With 4 device channels and 2 client channels,
    // channels 2 and 3 are zeroed; if the callback fails, all 4 are.
    for (uint32_t c = 0; c < channelCount; ++c)
        if (status != AudioStatus::NoError || c >= used) std::memset(channels[c], 0, numFrames * sizeof(float));
}

OSStatus AudioIOUnit::render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t busNumber,
                             uint32_t numberFrames, AudioBufferList* ioData) noexcept
{
    // Only works from within the input callback, since captureChannels is null at other times.
    if (!captureChannels) return AudioStatus::CannotDoInCurrentContext;
    // The whole block has to be taken at once; a request for part of it is refused.
    if (busNumber != kCaptureElement || numberFrames != captureFrames || !ioData)
        return AudioStatus::InvalidParameter;
    if (captureStatus != AudioStatus::NoError) return captureStatus;
    // With fewer buffers than channels the remaining channels are dropped, and surplus buffers are
    // left untouched.
    const uint32_t count = std::min(ioData->numberBuffers, captureChannelCount);
    // Checks the buffers before copying, so a bad one leaves the others unwritten. For 256 frames
    // a buffer needs at least 1024 bytes.
    for (uint32_t c = 0; c < count; ++c) {
        AudioBuffer& buffer = ioData->buffers[c];
        if (!buffer.data || buffer.dataByteSize < numberFrames * sizeof(float)) return AudioStatus::InvalidParameter;
    }
    for (uint32_t c = 0; c < count; ++c)
        std::memcpy(ioData->buffers[c].data, captureChannels[c], numberFrames * sizeof(float));
    return AudioStatus::NoError;
}

} // namespace sorvel::platform
