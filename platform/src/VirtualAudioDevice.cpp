/*
 * Simulates an audio device in software: generated capture signals go to the clients of capture
 * streams, and the blocks of playback clients are mixed and can be recorded. One function,
 * runCycle, moves all audio; a clock thread calls it at real deadlines, or advanceClock calls it
 * for simulated time. Settings change under the mutex, while the cycle takes no lock and reads
 * stream slots, the capture program and the recording through atomics. Replaced programs and
 * recordings are kept, because a cycle may still be using them. A stream is opened against the
 * current format, started into a slot, and stopped before it is closed.
 */
#include "platform/VirtualAudioDevice.h"

#include "platform/Clock.h"
#include "platform/RealtimeThread.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace sorvel::platform {

namespace {

// A cycle is due when its last frame lies at or before the target time; the
// tolerance keeps exact multiples (0.01 s * 48000 Hz) from being missed by
// floating-point rounding.
constexpr double kFrameTolerance = 1e-3;

// Behind by more than this, the real-time clock restarts its time base
// instead of running the missed cycles back to back.
constexpr double kMaxLagSeconds = 0.25;

uint64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

void sleepUntil(double monotonicDeadlineSeconds)
{
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(monotonicDeadlineSeconds);
    deadline.tv_nsec = static_cast<long>((monotonicDeadlineSeconds - static_cast<double>(deadline.tv_sec)) * 1e9);
    // clock_nanosleep rejects a nanosecond field of a whole second or more with EINVAL, which
    // would end the loop below without any sleep.
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    // The error comes back as the return value, not in errno. The deadline is absolute, so a
    // signal that interrupts the sleep does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Both ends are inclusive, so a single fixed rate is a range whose minimum equals its maximum. An
// empty list accepts no rate.
bool rateInRanges(double rate, const std::vector<AudioValueRange>& ranges)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [rate](const AudioValueRange& range) { return range.minimum <= rate && rate <= range.maximum; });
}

// A skew of +100 ppm turns 48000 Hz into 48004.8 frames per second of the monotonic or simulated
// clock. The signals themselves are still computed at the nominal rate.
double effectiveRate(double nominalRate, double skewPpm)
{
    return nominalRate * (1.0 + skewPpm * 1e-6);
}

} // namespace

// ---- Capture sources

VirtualCaptureSource VirtualCaptureSource::silence()
{
    return {};
}

// The phase counts in cycles, not radians: 0.25 starts the sine at its positive peak.
VirtualCaptureSource VirtualCaptureSource::sine(double frequencyHz, float amplitude, double phaseCycles)
{
    VirtualCaptureSource source;
    source.kind = Kind::Sine;
    source.frequencyHz = frequencyHz;
    source.amplitude = amplitude;
    source.phaseCycles = phaseCycles;
    return source;
}

// An interval of 100 with offset 10 clicks at frames 10, 110, 210 and so on. An interval of 0
// gives one click, at the offset.
VirtualCaptureSource VirtualCaptureSource::clicks(uint32_t intervalFrames, float amplitude, uint32_t offsetFrames)
{
    VirtualCaptureSource source;
    source.kind = Kind::Clicks;
    source.intervalFrames = intervalFrames;
    source.amplitude = amplitude;
    source.offsetFrames = offsetFrames;
    return source;
}

VirtualCaptureSource VirtualCaptureSource::sampleBuffer(std::vector<float> samples, bool loop)
{
    VirtualCaptureSource source;
    source.kind = Kind::Samples;
    // Copies of the source share this one constant buffer, so copying a source list in
    // setCaptureSource does not copy the samples.
    source.samples = std::make_shared<const std::vector<float>>(std::move(samples));
    source.loop = loop;
    return source;
}

// The value depends on the frame number alone, with no running state, so a signal comes out the
// same however it is cut into blocks.
float VirtualCaptureSource::sampleAt(uint64_t n, double rate) const
{
    switch (kind) {
    case Kind::Silence:
        return 0.0f;
    case Kind::Sine: {
        // The phase is reduced to one cycle before scaling, so precision does
        // not fall as n grows.
        const double cycles = std::fmod(static_cast<double>(n) * frequencyHz / rate + phaseCycles, 1.0);
        return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles));
    }
    case Kind::Clicks:
        if (intervalFrames == 0) return n == offsetFrames ? amplitude : 0.0f;
        return n >= offsetFrames && (n - offsetFrames) % intervalFrames == 0 ? amplitude : 0.0f;
    case Kind::Samples:
        if (!samples || samples->empty()) return 0.0f;
        if (loop) return (*samples)[n % samples->size()];
        return n < samples->size() ? (*samples)[n] : 0.0f;
    }
    return 0.0f;
}

// Stored samples are copied in runs that end at the buffer's end. With 5 looped samples, first 3
// and count 6, it copies 2 samples from index 3, then 4 from index 0. Everything else, an empty
// buffer included, goes through sampleAt.
void VirtualCaptureSource::fill(float* out, uint64_t first, uint32_t count, double rate) const
{
    if (kind != Kind::Samples || !samples || samples->empty()) {
        for (uint32_t i = 0; i < count; ++i) out[i] = sampleAt(first + i, rate);
        return;
    }
    const std::vector<float>& stored = *samples;
    const uint64_t size = stored.size();
    uint32_t done = 0;
    while (done < count) {
        const uint64_t n = first + done;
        // The size is not zero here, since an empty buffer has taken the branch above.
        const uint64_t at = loop ? n % size : n;
        if (at >= size) {
            std::fill(out + done, out + count, 0.0f);   // past the end of a buffer played once
            return;
        }
        const auto run = static_cast<uint32_t>(std::min<uint64_t>(size - at, count - done));
        std::memcpy(out + done, stored.data() + at, run * sizeof(float));
        done += run;
    }
}

// ---- Published snapshots

struct VirtualAudioDevice::CaptureProgram {
    // Indexed by channel; channels past the end are silent. The list is not changed after
    // publication, which lets the cycle read it without a lock.
    std::vector<VirtualCaptureSource> sources;
    // Device frame position of the program's frame 0; set by the first cycle
    // that uses it.
    std::atomic<int64_t> startPosition{-1};
};

// All channels get their full size at construction, so the cycle only copies into them and never
// allocates.
struct VirtualAudioDevice::Recording {
    Recording(uint32_t channelCount, size_t capacityFrames)
        : channels(channelCount, std::vector<float>(capacityFrames)), capacity(capacityFrames)
    {
    }
    std::vector<std::vector<float>> channels;
    const size_t capacity;
    // Frames below this count are final. The cycle writes samples above it first and raises it
    // afterwards, so a reader can copy the lower part while recording goes on.
    std::atomic<size_t> filled{0};
    // Frames that were played after the capacity was used up, and so are missing from the
    // recording.
    std::atomic<uint64_t> overflow{0};
    std::atomic<int64_t> startPosition{-1};
};

// ---- Streams

class VirtualAudioDevice::Stream final : public AudioDeviceStream {
public:
    // A playback stream gets a buffer of its own, one channel after the other: with 2 channels of
    // 512 frames the pointers stand at 0 and 512. Capture streams need none, as they are handed
    // the device's shared capture buffers.
    Stream(VirtualAudioDevice& owner, const AudioStreamRequest& streamRequest)
        : device(owner), request(streamRequest)
    {
        if (request.direction == AudioScope::Output) {
            scratch.assign(static_cast<size_t>(request.channelCount) * request.blockFrames, 0.0f);
            for (uint32_t c = 0; c < request.channelCount; ++c)
                pointers.push_back(scratch.data() + static_cast<size_t>(c) * request.blockFrames);
        }
    }

    // Stopping comes first so that no cycle on another thread still calls the client when the
    // stream goes away. The device is held by reference and must outlive its streams.
    ~Stream() override
    {
        stop();
        device.closeStream(this);
    }

    OSStatus start() override { return device.startStream(this); }

    OSStatus stop() override
    {
        device.stopStream(this);
        return AudioStatus::NoError;
    }

    VirtualAudioDevice& device;
    const AudioStreamRequest request;
    std::vector<float> scratch;     // playback: the client's block before mixing
    std::vector<float*> pointers;
    // Read and written under the device's mutex by startStream and stopStream.
    bool running = false;
};

// ---- Device

VirtualAudioDevice::VirtualAudioDevice(VirtualDeviceConfig config)
    : AudioDevice(config.uid),
      mode(config.clockMode),
      name(std::move(config.name)),
      manufacturer(std::move(config.manufacturer)),
      availableRates(std::move(config.availableSampleRates)),
      captureChannels(std::min(config.captureChannels, kMaxAudioChannels)),
      playbackChannels(std::min(config.playbackChannels, kMaxAudioChannels)),
      nominalRate(config.nominalSampleRate),
      frameSize(std::clamp(config.bufferFrameSize, 1u, kMaxAudioFrames)),
      skewPpm(config.clockSkewPpm),
      captureStorage(static_cast<size_t>(kMaxAudioChannels) * kMaxAudioFrames),
      playbackStorage(static_cast<size_t>(kMaxAudioChannels) * kMaxAudioFrames)
{
    // The buffers are laid out for the largest channel count and block, so these pointers stay
    // valid through later changes of channels or block size.
    for (uint32_t c = 0; c < kMaxAudioChannels; ++c) {
        capturePointers.push_back(captureStorage.data() + static_cast<size_t>(c) * kMaxAudioFrames);
        playbackPointers.push_back(playbackStorage.data() + static_cast<size_t>(c) * kMaxAudioFrames);
    }
    manualSkewPpm = config.clockSkewPpm;
    // The empty program keeps captureProgram from being null: setCaptureSource and the cycle
    // dereference it without a check.
    publishCaptureProgram({});
}

// The clock thread uses the device's members, so it must end before they are destroyed. The join
// can take until the thread's current block deadline.
VirtualAudioDevice::~VirtualAudioDevice()
{
    clockStop.store(true);
    if (clockThread.joinable()) clockThread.join();
}

OSStatus VirtualAudioDevice::getName(std::string& text)
{
    std::lock_guard lock(mutex);
    text = name;
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::getManufacturer(std::string& text)
{
    std::lock_guard lock(mutex);
    text = manufacturer;
    return AudioStatus::NoError;
}

// Each direction has at most one stream carrying all its channels. A direction with no channels
// gives an empty list and NoError.
OSStatus VirtualAudioDevice::getStreamChannels(AudioScope direction, std::vector<uint32_t>& channels)
{
    std::lock_guard lock(mutex);
    channels.clear();
    const uint32_t count = direction == AudioScope::Input ? captureChannels : playbackChannels;
    if (direction == AudioScope::Global) return AudioStatus::InvalidScope;
    if (count > 0) channels.push_back(count);
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::getNominalSampleRate(double& rate)
{
    std::lock_guard lock(mutex);
    rate = nominalRate;
    return AudioStatus::NoError;
}

// Asking for the current rate succeeds even with streams open. A different one is refused then,
// because openStream has matched each stream against the old rate.
OSStatus VirtualAudioDevice::setNominalSampleRate(double rate)
{
    std::lock_guard lock(mutex);
    if (!rateInRanges(rate, availableRates)) return AudioStatus::UnsupportedFormat;
    if (rate == nominalRate) return AudioStatus::NoError;
    if (streamsOpenLocked()) return AudioStatus::IllegalOperation;
    nominalRate = rate;
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::getAvailableNominalSampleRates(std::vector<AudioValueRange>& ranges)
{
    std::lock_guard lock(mutex);
    ranges = availableRates;
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::getHogModeOwner(pid_t& owner)
{
    std::lock_guard lock(mutex);
    owner = hogOwner;
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::setHogModeOwner(pid_t owner)
{
    std::lock_guard lock(mutex);
    const pid_t self = getpid();
    // Only this process can take the device for itself or give it back.
    if (owner != -1 && owner != self) return AudioStatus::IllegalOperation;
    // An owner of -1 means the device is free. While another process holds it, this process can
    // neither take it nor reset it to -1.
    if (hogOwner != -1 && hogOwner != self) return AudioStatus::Permissions;
    hogOwner = owner;
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::getBufferFrameSize(uint32_t& frames)
{
    std::lock_guard lock(mutex);
    frames = frameSize;
    return AudioStatus::NoError;
}

OSStatus VirtualAudioDevice::setBufferFrameSize(uint32_t frames)
{
    std::lock_guard lock(mutex);
    if (frames == 0 || frames > kMaxAudioFrames) return AudioStatus::InvalidParameter;
    if (frames == frameSize) return AudioStatus::NoError;
    // Both directions share the device's cycle, so its size is fixed while
    // any stream is open.
    if (streamsOpenLocked()) return AudioStatus::IllegalOperation;
    frameSize = frames;
    return AudioStatus::NoError;
}

// Checks the request against the device's present format and only creates the stream; the client
// gets no calls before startStream. Channel count, block size and rate must match exactly, as the
// cycle converts nothing. Buffers made from the request's block size therefore fit the cycle's
// blocks.
OSStatus VirtualAudioDevice::openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream)
{
    std::lock_guard lock(mutex);
    if (!isAlive()) return AudioStatus::BadDevice;
    if (!request.client || request.direction == AudioScope::Global) return AudioStatus::InvalidParameter;
    const uint32_t channels = request.direction == AudioScope::Input ? captureChannels : playbackChannels;
    if (request.channelCount != channels || channels == 0) return AudioStatus::UnsupportedFormat;
    if (request.blockFrames != frameSize) return AudioStatus::InvalidParameter;
    if (request.sampleRate != nominalRate) return AudioStatus::UnsupportedFormat;
    stream = std::make_unique<Stream>(*this, request);
    ++openStreams;
    return AudioStatus::NoError;
}

void VirtualAudioDevice::closeStream(Stream*)
{
    std::lock_guard lock(mutex);
    --openStreams;
}

OSStatus VirtualAudioDevice::startStream(Stream* stream)
{
    std::lock_guard lock(mutex);
    if (!isAlive()) return AudioStatus::BadDevice;
    if (stream->running) return AudioStatus::NoError;
    auto& slots = stream->request.direction == AudioScope::Input ? captureStreams : playbackStreams;
    // A null slot is free. The slot arrays are fixed, so their size limits how many streams can
    // run in one direction at once.
    auto* free = std::find_if(std::begin(slots), std::end(slots), [](auto& slot) { return slot.load() == nullptr; });
    if (free == std::end(slots)) return AudioStatus::IllegalOperation;
    // From this store on, a running clock can call the client, even before start has returned.
    free->store(stream, std::memory_order_release);
    stream->running = true;
    ++runningStreams;
    // The first running stream starts the clock. A thread that is still joinable keeps serving and
    // is not started twice.
    if (mode == VirtualClockMode::RealTime && !clockThread.joinable()) {
        clockStop.store(false);
        clockThread = std::thread([this] { clockThreadMain(); });
    }
    return AudioStatus::NoError;
}

void VirtualAudioDevice::stopStream(Stream* stream)
{
    // Declared outside the lock so that the join happens after unlocking: the clock thread itself
    // takes the mutex when it starts and when a callback stops a stream, and would otherwise never
    // finish.
    std::thread finished;
    {
        std::lock_guard lock(mutex);
        if (!stream->running) return;
        auto& slots = stream->request.direction == AudioScope::Input ? captureStreams : playbackStreams;
        for (auto& slot : slots)
            if (slot.load() == stream) slot.store(nullptr, std::memory_order_seq_cst);
        stream->running = false;
        --runningStreams;
        // When the last stream is stopped from its own callback, the clock thread cannot join
        // itself. It stays running, and the next startStream finds it joinable and keeps it.
        if (runningStreams == 0 && clockThread.joinable() && clockThread.get_id() != std::this_thread::get_id()) {
            clockStop.store(true);
            finished = std::move(clockThread);
        }
    }
    if (finished.joinable()) {
        finished.join();
        return;
    }
    // A cycle that loaded the slot before it was cleared may still be calling
    // the stream's client: wait for it to end (a stop from inside a callback
    // cannot wait for its own cycle). Clearing the slot then reading the
    // epoch here, and raising the epoch then reading the slots in the cycle,
    // are all sequentially consistent: with weaker orders both sides could
    // miss the other's write, and a cycle would call a stopped client.
    const uint64_t epoch = cycleEpoch.load(std::memory_order_seq_cst);
    // The epoch is odd during a cycle and even between cycles. If 7 is read here, the wait ends at
    // 8; later cycles read the slots after the clearing, so no further wait is needed.
    if ((epoch & 1) == 0) return;
    if (cycleThread.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
    while (cycleEpoch.load(std::memory_order_acquire) == epoch) std::this_thread::yield();
}

OSStatus VirtualAudioDevice::setChannelCounts(uint32_t capture, uint32_t playback)
{
    std::lock_guard lock(mutex);
    if (capture > kMaxAudioChannels || playback > kMaxAudioChannels) return AudioStatus::InvalidParameter;
    if (streamsOpenLocked()) return AudioStatus::IllegalOperation;
    captureChannels = capture;
    playbackChannels = playback;
    return AudioStatus::NoError;
}

// The current nominal rate stays in force even if the new ranges do not contain it; they are
// consulted when a rate is next set.
void VirtualAudioDevice::setAvailableSampleRates(std::vector<AudioValueRange> ranges)
{
    std::lock_guard lock(mutex);
    availableRates = std::move(ranges);
}

void VirtualAudioDevice::setClockSkewPpm(double ppm)
{
    skewPpm.store(ppm);
}

// Skips the checks of setHogModeOwner, so the pid of another process can be recorded, after which
// setHogModeOwner answers Permissions.
void VirtualAudioDevice::setExclusiveOwner(pid_t owner)
{
    std::lock_guard lock(mutex);
    hogOwner = owner;
}

// Apart from the constructor, callers hold the mutex. The list keeps every program until the
// device is destroyed, since a cycle may have loaded the previous pointer. The new program has no
// start position yet, so its signals begin at their frame 0.
void VirtualAudioDevice::publishCaptureProgram(std::vector<VirtualCaptureSource> sources)
{
    auto program = std::make_unique<CaptureProgram>();
    program->sources = std::move(sources);
    captureProgram.store(program.get(), std::memory_order_release);
    capturePrograms.push_back(std::move(program));
}

void VirtualAudioDevice::setCaptureSource(uint32_t channel, VirtualCaptureSource source)
{
    if (channel >= kMaxAudioChannels) return;
    std::lock_guard lock(mutex);
    // Published programs are not edited, so one channel is changed in a copy of the whole list.
    // Publishing that copy restarts the signals of all channels.
    std::vector<VirtualCaptureSource> sources = captureProgram.load()->sources;
    // Setting channel 3 when only channel 0 has a source makes the list 4 long, with silence in
    // channels 1 and 2.
    if (sources.size() <= channel) sources.resize(channel + 1);
    sources[channel] = std::move(source);
    publishCaptureProgram(std::move(sources));
}

void VirtualAudioDevice::setCaptureSources(std::vector<VirtualCaptureSource> sourcesPerChannel)
{
    std::lock_guard lock(mutex);
    if (sourcesPerChannel.size() > kMaxAudioChannels) sourcesPerChannel.resize(kMaxAudioChannels);
    publishCaptureProgram(std::move(sourcesPerChannel));
}

// While set, cycles still come due, but they call no client and leave the position where it is.
void VirtualAudioDevice::setStalled(bool value)
{
    stalled.store(value);
}

void VirtualAudioDevice::vanish()
{
    reportLost();
}

void VirtualAudioDevice::failCaptureBlocks(OSStatus status, int count)
{
    // The status is stored before the count, so a cycle that sees the new count also finds its
    // status. A negative count fails blocks until it is changed.
    failedBlockStatus.store(status);
    failedBlocksLeft.store(count);
}

// Starts an empty recording with the playback channel count of this moment. Earlier ones stay
// allocated because the cycle or a reader may still hold their pointer.
void VirtualAudioDevice::startPlaybackRecording(size_t capacityFrames)
{
    std::lock_guard lock(mutex);
    auto next = std::make_unique<Recording>(playbackChannels, capacityFrames);
    recording.store(next.get(), std::memory_order_release);
    recordings.push_back(std::move(next));
}

size_t VirtualAudioDevice::recordedFrames() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    return current ? current->filled.load(std::memory_order_acquire) : 0;
}

// Gives 0 both without a recording and before its first recorded block, so 0 is a real position
// only once recordedFrames is above 0.
uint64_t VirtualAudioDevice::recordingStartPosition() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    return current ? static_cast<uint64_t>(std::max<int64_t>(current->startPosition.load(), 0)) : 0;
}

uint64_t VirtualAudioDevice::recordingOverflowFrames() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    return current ? current->overflow.load() : 0;
}

std::vector<std::vector<float>> VirtualAudioDevice::playbackRecording() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    if (!current) return {};
    const size_t frames = current->filled.load(std::memory_order_acquire);
    std::vector<std::vector<float>> copy;
    for (const auto& channel : current->channels)
        copy.emplace_back(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(frames));
    return copy;
}

// ---- The cycle (real-time: no allocation, no lock, no logging)

void VirtualAudioDevice::runCycle(uint32_t frames, double rate) noexcept
{
    // Stored before the epoch turns odd, so that stopStream, on seeing an odd epoch, also sees
    // which thread runs the cycle.
    cycleThread.store(std::this_thread::get_id(), std::memory_order_release);
    // Sequentially consistent with the slot loads below: see stopStream.
    cycleEpoch.fetch_add(1, std::memory_order_seq_cst);
    if (!stalled.load(std::memory_order_acquire) && isAlive()) {
        const uint64_t start = position.load(std::memory_order_relaxed);
        AudioTimeStamp timeStamp;
        timeStamp.sampleTime = static_cast<double>(start);
        timeStamp.hostTime = monotonicNanoseconds();

        uint32_t captureChannelsUsed = 0;
        for (auto& slot : captureStreams)
            if (Stream* stream = slot.load(std::memory_order_seq_cst))
                captureChannelsUsed = std::max(captureChannelsUsed, stream->request.channelCount);
        // Without a capture stream the program is left untouched, so its frame 0 waits for the
        // first cycle that has a listener.
        if (captureChannelsUsed > 0) {
            CaptureProgram* program = captureProgram.load(std::memory_order_acquire);
            int64_t expected = -1;
            // Succeeds only for the program's first cycle; later ones keep that origin. If the
            // first starts at device frame 4800 and the next at 5280, the sources are asked for
            // frames from 0, then from 480.
            program->startPosition.compare_exchange_strong(expected, static_cast<int64_t>(start));
            const uint64_t origin = static_cast<uint64_t>(program->startPosition.load());
            const size_t sourceCount = program->sources.size();
            for (uint32_t c = 0; c < captureChannelsUsed; ++c) {
                float* out = capturePointers[c];
                if (c >= sourceCount || program->sources[c].kind == VirtualCaptureSource::Kind::Silence) {
                    std::memset(out, 0, frames * sizeof(float));
                    continue;
                }
                const VirtualCaptureSource& source = program->sources[c];
                source.fill(out, start - origin, frames, rate);
            }
            OSStatus blockStatus = AudioStatus::NoError;
            int left = failedBlocksLeft.load(std::memory_order_acquire);
            // Takes one failure off the count, while a negative count stays as it is. A failed
            // exchange reloads the value and tries again. The value before the decrement decides:
            // a count of 2 fails two blocks, and the third sees 0. Failed blocks still carry their
            // samples.
            while (left != 0 && !failedBlocksLeft.compare_exchange_weak(left, left > 0 ? left - 1 : left)) {
            }
            if (left != 0) blockStatus = failedBlockStatus.load();
            for (auto& slot : captureStreams)
                if (Stream* stream = slot.load(std::memory_order_seq_cst))
                    stream->request.client->ioCycle(timeStamp, frames, capturePointers.data(),
                                                    stream->request.channelCount, blockStatus);
        }

        Stream* first = nullptr;
        for (auto& slot : playbackStreams)
            if (Stream* stream = slot.load(std::memory_order_seq_cst)) {
                // Cleared before each call, so a client that writes nothing adds silence and not
                // its previous block.
                std::fill(stream->scratch.begin(), stream->scratch.end(), 0.0f);
                stream->request.client->ioCycle(timeStamp, frames, stream->pointers.data(),
                                                stream->request.channelCount, AudioStatus::NoError);
                const uint32_t channels = stream->request.channelCount;
                for (uint32_t c = 0; c < channels; ++c) {
                    float* mix = playbackPointers[c];
                    const float* in = stream->pointers[c];
                    // The first stream overwrites the previous cycle's mix and later ones add to
                    // it, so the mix needs no clearing. The sum is not limited and can exceed 1.0.
                    if (!first)
                        std::memcpy(mix, in, frames * sizeof(float));
                    else
                        for (uint32_t i = 0; i < frames; ++i) mix[i] += in[i];
                }
                if (!first) first = stream;
            }

        // Without a playback stream the mix buffers still hold an old block, so nothing is
        // recorded. Such cycles leave no gap: the next recorded block follows directly on the
        // last.
        if (Recording* target = recording.load(std::memory_order_acquire); target && first) {
            int64_t expected = -1;
            target->startPosition.compare_exchange_strong(expected, static_cast<int64_t>(start));
            const size_t filled = target->filled.load(std::memory_order_relaxed);
            const size_t room = target->capacity - filled;
            // With a capacity of 1000 and blocks of 512, the second cycle stores 488 frames and
            // counts 24 as overflow.
            const size_t take = std::min<size_t>(room, frames);
            // The channel counts can differ when they were changed after the recording began.
            // Recording channels without a partner keep their zeros.
            const size_t channels = std::min<size_t>(target->channels.size(), first->request.channelCount);
            for (size_t c = 0; c < channels; ++c)
                std::memcpy(target->channels[c].data() + filled, playbackPointers[c], take * sizeof(float));
            target->overflow.fetch_add(frames - take, std::memory_order_relaxed);
            // Release order, paired with the acquire loads of the readers, makes the samples
            // visible before the count that covers them.
            target->filled.store(filled + take, std::memory_order_release);
        }

        position.store(start + frames, std::memory_order_release);
        cycles.fetch_add(1, std::memory_order_acq_rel);
    }
    cycleEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// Block size and nominal rate are read once, at the start; only the skew is followed while the
// loop runs. Each cycle runs at the end of its block's time, when a real device would have its
// frames complete.
void VirtualAudioDevice::clockThreadMain()
{
    clockRealtime.store(promoteCurrentThreadToRealtime("sorvel-vclock"));
    uint32_t frames = 0;
    double rate = 0;
    {
        std::lock_guard lock(mutex);
        frames = frameSize;
        rate = nominalRate;
    }
    double skew = skewPpm.load();
    double base = monotonicSeconds();
    uint64_t framesSinceBase = 0;
    // Only this thread moves the position while the clock runs.
    publishTimeBase(position.load(std::memory_order_relaxed), base, effectiveRate(rate, skew), frames);
    while (!clockStop.load(std::memory_order_acquire)) {
        // Counted from the time base and not from the last wake-up, so late wake-ups do not add up
        // to drift.
        const double deadline =
            base + static_cast<double>(framesSinceBase + frames) / effectiveRate(rate, skew);
        sleepUntil(deadline);
        // The stop may have been requested during the sleep; without this check one more cycle
        // would run.
        if (clockStop.load(std::memory_order_acquire)) break;
        const uint64_t before = position.load(std::memory_order_relaxed);
        runCycle(frames, rate);
        framesSinceBase += frames;
        const double newSkew = skewPpm.load(std::memory_order_relaxed);
        // The position moves only in a cycle that really ran, so an unchanged one means the device
        // was stalled or no longer alive.
        const bool ran = position.load(std::memory_order_relaxed) != before;
        if (newSkew != skew || !ran) {
            // A new rate from here on, or a stalled cycle: its time passed
            // but its frames were never run, so the frames after it map to
            // times one block later than before.
            base = deadline;
            framesSinceBase = 0;
            skew = newSkew;
            publishTimeBase(position.load(std::memory_order_relaxed), deadline, effectiveRate(rate, skew), frames);
        }
        const double now = monotonicSeconds();
        // Smaller delays are made up instead: their deadlines have already passed, so the sleeps
        // return at once and the missed cycles follow each other.
        if (now - deadline > kMaxLagSeconds) {
            // Suspended or starved: start again from now rather than burst.
            base = now;
            framesSinceBase = 0;
            publishTimeBase(position.load(std::memory_order_relaxed), now, effectiveRate(rate, skew), frames);
        }
    }
}

// The count is raised by a plain load and store, which works only with one writer at a time; the
// clock thread is that writer.
void VirtualAudioDevice::publishTimeBase(uint64_t frame, double seconds, double framesPerSecond,
                                         uint32_t blockFrames) noexcept
{
    // A sequence lock: odd while the fields change, so a reader that sees the
    // same even count before and after its reads has one whole time base.
    const uint64_t sequence = timeBaseSequence.load(std::memory_order_relaxed);
    timeBaseSequence.store(sequence + 1, std::memory_order_relaxed);
    // Keeps the field writes below from becoming visible ahead of the odd count.
    std::atomic_thread_fence(std::memory_order_release);
    timeBaseFrame.store(frame, std::memory_order_relaxed);
    timeBaseSeconds.store(seconds, std::memory_order_relaxed);
    timeBaseRate.store(framesPerSecond, std::memory_order_relaxed);
    timeBaseBlockFrames.store(blockFrames, std::memory_order_relaxed);
    timeBaseSequence.store(sequence + 2, std::memory_order_release);
}

VirtualClockTimeBase VirtualAudioDevice::clockTimeBase() const
{
    for (;;) {
        const uint64_t before = timeBaseSequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        VirtualClockTimeBase base;
        base.framePosition = timeBaseFrame.load(std::memory_order_relaxed);
        base.monotonicSeconds = timeBaseSeconds.load(std::memory_order_relaxed);
        base.framesPerSecond = timeBaseRate.load(std::memory_order_relaxed);
        base.blockFrames = timeBaseBlockFrames.load(std::memory_order_relaxed);
        // Keeps the field reads above from moving past the second look at the count.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (timeBaseSequence.load(std::memory_order_relaxed) == before) {
            // Each publication raises the count by 2, so the generation grows by one per time base
            // and tells a caller when the mapping has changed.
            base.generation = before / 2;
            return base;
        }
    }
}

// Runs the cycles that fall due and carries the rest over. At 48000 Hz with 480 frames, 0.025 s
// makes 1200 frames due and runs 2 cycles; another 0.005 s reaches 1440 and runs the third. The
// manual clock's fields are used without the lock, so its callers must stay on one thread.
uint64_t VirtualAudioDevice::advanceClock(double seconds)
{
    if (mode != VirtualClockMode::Manual) return 0;
    uint32_t frames = 0;
    double rate = 0;
    {
        std::lock_guard lock(mutex);
        frames = frameSize;
        rate = nominalRate;
    }
    manualSeconds += seconds;
    uint64_t ran = 0;
    for (;;) {
        const double skew = skewPpm.load();
        if (skew != manualSkewPpm || rate != manualRate) {
            // Keep the time already run; go on at the new rate from there.
            if (manualRate > 0)
                manualBaseSeconds += static_cast<double>(manualBaseFrames) / effectiveRate(manualRate, manualSkewPpm);
            // The frames run so far have just been turned into seconds at the old rate: 960 frames
            // at 48000 Hz move the base by 0.02 s. Counting then restarts at the new rate.
            manualBaseFrames = 0;
            manualSkewPpm = skew;
            manualRate = rate;
        }
        const double dueFrames = (manualSeconds - manualBaseSeconds) * effectiveRate(rate, skew);
        if (static_cast<double>(manualBaseFrames + frames) > dueFrames + kFrameTolerance) break;
        runCycle(frames, rate);
        // A stalled cycle counts here and in the result as well, because its time has passed.
        manualBaseFrames += frames;
        ++ran;
    }
    return ran;
}

void VirtualAudioDevice::runCycles(uint64_t count)
{
    if (mode != VirtualClockMode::Manual) return;
    uint32_t frames = 0;
    double rate = 0;
    {
        std::lock_guard lock(mutex);
        frames = frameSize;
        rate = nominalRate;
    }
    // Moving time to the end of the last cycle runs exactly those cycles.
    const double skew = skewPpm.load();
    // Advancing by zero adopts the new rate first, so that the end time below starts from the
    // right base.
    if (skew != manualSkewPpm || rate != manualRate) advanceClock(0);
    const double end = manualBaseSeconds
        + static_cast<double>(manualBaseFrames + count * frames) / effectiveRate(rate, skew);
    // Time left over from earlier advances is taken off: with 0.005 s in hand, two cycles of 0.01
    // s need only 0.015 s more. The lower bound keeps simulated time from running backwards.
    advanceClock(std::max(0.0, end - manualSeconds));
}

// Includes time too short to have filled a whole cycle. In real-time mode advanceClock returns
// early, so this value does not move.
double VirtualAudioDevice::simulatedSeconds() const
{
    return manualSeconds;
}

} // namespace sorvel::platform
