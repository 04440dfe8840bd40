/*
 * Finds the machine's ALSA cards and PCMs, offers them as audio devices, and moves audio between
 * them and a client's callbacks. A scan yields entries, a device is made and probed for each new
 * one and kept by uid, and opening a stream negotiates the hardware parameters. Each started
 * stream has one thread that blocks on reading or writing a period, converts between interleaved
 * device samples and one float array per channel, and passes them through a re-blocker so that the
 * client sees its own block size. An error that cannot be recovered marks the whole device as
 * lost.
 */
#include "platform/AudioBackendAlsa.h"

#include "platform/FrameReblocker.h"
#include "platform/LogThrottle.h"
#include "platform/RealtimeThread.h"
#include "platform/SystemLog.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace sorvel::platform {

// The system's ALSA configuration with a file's definitions read over it.
// ALSA itself shares one configuration tree between the opens of a process;
// the opens here are serialised all the same, as the tree is ours.
struct AudioBackendAlsa::Configuration {
    Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;
    ~Configuration()
    {
        // The tree is still null when loading failed before the copy was made.
        if (tree) snd_config_delete(tree);
    }

    // Null (and logged) when the file cannot be read or parsed.
    static std::shared_ptr<Configuration> load(const std::string& path);

    int open(snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t stream, int mode)
    {
        // Held for the whole open, so two streams or probes sharing this configuration never walk
        // the tree at once.
        std::lock_guard lock(mutex);
        return snd_pcm_open_lconf(pcm, name.c_str(), stream, mode, tree);
    }

    snd_config_t* tree = nullptr;
    std::mutex mutex;
};

// Works on a private copy of the system's tree, so the file's definitions stay out of plain
// snd_pcm_open calls elsewhere in the process. On an early return the shared pointer frees
// whatever has been copied so far.
std::shared_ptr<AudioBackendAlsa::Configuration> AudioBackendAlsa::Configuration::load(const std::string& path)
{
    auto configuration = std::make_shared<Configuration>();
    snd_config_t* system = nullptr;
    if (const int error = snd_config_update_ref(&system); error < 0) {
        logFormat("ALSA configuration could not be read: %s", snd_strerror(error));
        return nullptr;
    }
    const int copied = snd_config_copy(&configuration->tree, system);
    // The reference is needed only until the copy exists, and is given back before the result is
    // checked so that the failure path drops it too.
    snd_config_unref(system);
    if (copied < 0) {
        logFormat("ALSA configuration could not be copied: %s", snd_strerror(copied));
        return nullptr;
    }
    snd_input_t* input = nullptr;
    if (const int error = snd_input_stdio_open(&input, path.c_str(), "r"); error < 0) {
        logFormat("ALSA configuration file %s could not be opened: %s", path.c_str(), snd_strerror(error));
        return nullptr;
    }
    const int loaded = snd_config_load(configuration->tree, input);
    snd_input_close(input);
    if (loaded < 0) {
        logFormat("ALSA configuration file %s could not be parsed: %s", path.c_str(), snd_strerror(loaded));
        return nullptr;
    }
    return configuration;
}

namespace {

using Configuration = AudioBackendAlsa::Configuration;

// Opens a PCM with the backend's own configuration when it has one.
int openPcm(Configuration* configuration, snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t stream,
            int mode)
{
    if (configuration) return configuration->open(pcm, name, stream, mode);
    return snd_pcm_open(pcm, name.c_str(), stream, mode);
}

// Each of these becomes a range whose minimum equals its maximum, so the devices offer single
// rates and never a span between them.
constexpr double kRatesTried[] = {44100.0, 48000.0};
constexpr uint32_t kFallbackChannels = 2;

// The two 24-bit formats differ in memory: S24_LE keeps a sample in the low three bytes of a
// four-byte word, S24_3LE packs it into three bytes with no padding.
snd_pcm_format_t alsaFormat(AlsaSampleFormat format)
{
    switch (format) {
    case AlsaSampleFormat::Float32: return SND_PCM_FORMAT_FLOAT_LE;
    case AlsaSampleFormat::Int32: return SND_PCM_FORMAT_S32_LE;
    case AlsaSampleFormat::Int24In32: return SND_PCM_FORMAT_S24_LE;
    case AlsaSampleFormat::Int16: return SND_PCM_FORMAT_S16_LE;
    case AlsaSampleFormat::Int24Packed: return SND_PCM_FORMAT_S24_3LE;
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

// Scales a clipped float to a signed integer of `bits` bits.
int32_t toInteger(float sample, int bits)
{
    // Computed in double, because a float cannot hold 2147483647 and the upper limit for 32 bits
    // would round up out of range.
    const double scale = std::ldexp(1.0, bits - 1);
    // NaN plays as silence.
    const double clipped = std::isnan(sample) ? 0.0 : std::clamp(static_cast<double>(sample), -1.0, 1.0);
    // Full scale is not symmetric. With 16 bits the scale is 32768: 0.5 gives 16384 and -1.0 gives
    // -32768, but 1.0 gives 32768, which the clamp below brings down to 32767.
    const double value = std::round(clipped * scale);
    return static_cast<int32_t>(std::clamp(value, -scale, scale - 1.0));
}

struct DirectionInfo {
    bool present = false;
    uint32_t channels = 0;
    std::vector<AudioValueRange> rates;
};

// Opens the PCM briefly to read its channel and rate limits. False when it
// cannot be opened (busy, or no such direction).
bool probeDirection(Configuration* configuration, const std::string& pcmName, snd_pcm_stream_t stream,
                    DirectionInfo& info)
{
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a PCM in use elsewhere fails at once instead of holding up the listing
    // of devices.
    if (openPcm(configuration, &pcm, pcmName, stream, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_malloc(&params);
    bool ok = snd_pcm_hw_params_any(pcm, params) >= 0;
    unsigned int maxChannels = 0;
    if (ok) ok = snd_pcm_hw_params_get_channels_max(params, &maxChannels) >= 0;
    if (ok) {
        info.present = maxChannels > 0;
        // Capped at what the rest of the audio code accepts; some PCMs report very large maxima.
        info.channels = std::min<unsigned int>(maxChannels, kMaxAudioChannels);
        info.rates.clear();
        // Testing a rate does not narrow the parameter set, so each rate is judged on its own
        // against everything the PCM can do.
        for (double rate : kRatesTried)
            if (snd_pcm_hw_params_test_rate(pcm, params, static_cast<unsigned int>(rate), 0) == 0)
                info.rates.push_back({rate, rate});
    }
    snd_pcm_hw_params_free(params);
    snd_pcm_close(pcm);
    return ok;
}

class AlsaDevice;

// One open PCM in one direction, with the thread that serves it. The stream owns the PCM handle
// and closes it, but only refers to its device, which must therefore outlive it. The buffers are
// sized for one hardware period in the constructor, so the conversion steps in the I/O loop need
// no allocation of their own. With 480-frame periods, two device channels and 16-bit samples that
// is 1920 bytes and 960 interleaved floats.
class AlsaStream final : public AudioDeviceStream {
public:
    AlsaStream(AlsaDevice& owner, snd_pcm_t* handle, const AudioStreamRequest& streamRequest, AlsaSampleFormat format,
               uint32_t deviceChannels, uint32_t periodFrames, bool realtime)
        : device(owner),
          pcm(handle),
          request(streamRequest),
          sampleFormat(format),
          hardwareChannels(deviceChannels),
          period(periodFrames),
          realtimePriority(realtime),
          reblocker(streamRequest.channelCount, streamRequest.blockFrames, periodFrames),
          interleavedBytes(static_cast<size_t>(periodFrames) * deviceChannels
                           * AudioBackendAlsa::bytesPerSample(format)),
          interleavedFloats(static_cast<size_t>(periodFrames) * deviceChannels),
          channelStorage(static_cast<size_t>(periodFrames) * streamRequest.channelCount)
    {
        // Channel c occupies `period` consecutive floats from c * period. The pointers stay valid
        // because the storage is never resized.
        for (uint32_t c = 0; c < request.channelCount; ++c)
            channelPointers.push_back(channelStorage.data() + static_cast<size_t>(c) * period);
    }

    ~AlsaStream() override;

    OSStatus start() override
    {
        // The thread stays joinable after it has ended by itself on a lost device, so a stop is
        // needed before the stream can be started again.
        if (thread.joinable()) return AudioStatus::NoError;
        // A stop leaves the PCM in a state that takes no audio; preparing it here makes a restart
        // possible.
        if (const int error = snd_pcm_prepare(pcm); error < 0) return error;
        stopRequested.store(false);
        // The thread promotes itself before its first period and says how
        // that went, so that the audio workers go below it before start
        // returns.
        std::promise<int> promoted;
        std::future<int> priority = promoted.get_future();
        thread = std::thread([this, &promoted] { run(promoted); });
        // Blocks until the new thread has reported its priority, which is 0 when it runs without
        // real-time scheduling.
        callbackPriority = priority.get();
        deviceCallbackStarted(callbackPriority);
        return AudioStatus::NoError;
    }

    // The thread sees the request between periods, and during playback also between partial
    // writes, so this can wait for a blocking read or write to return. It must not be called from
    // the client's callback, as that runs on the thread being joined.
    OSStatus stop() override
    {
        if (!thread.joinable()) return AudioStatus::NoError;
        stopRequested.store(true);
        thread.join();
        deviceCallbackEnded(callbackPriority);
        // Dropping and resetting come after the join, since the I/O thread uses both the PCM and
        // the re-blocker. The reset discards a partly filled block, so a later start does not
        // begin with old audio.
        snd_pcm_drop(pcm);
        reblocker.reset();
        return AudioStatus::NoError;
    }

private:
    void run(std::promise<int>& promoted);
    bool captureOnePeriod();
    bool playOnePeriod();
    // Recovers from an overrun, underrun or suspend; false when the device is gone.
    bool recover(long error);

    AlsaDevice& device;
    snd_pcm_t* const pcm;
    const AudioStreamRequest request;
    const AlsaSampleFormat sampleFormat;
    // What the PCM agreed to, which may be more or fewer than request.channelCount. The conversion
    // loops have to handle both cases.
    const uint32_t hardwareChannels;
    // The hardware's period in frames, not necessarily request.blockFrames; the re-blocker bridges
    // the difference.
    const uint32_t period;
    const bool realtimePriority;
    FrameReblocker reblocker;
    std::vector<uint8_t> interleavedBytes;
    std::vector<float> interleavedFloats;
    std::vector<float> channelStorage;
    std::vector<float*> channelPointers;
    std::atomic<bool> stopRequested{false};
    // Kept from start so that stop ends the callback with the same priority it was announced with.
    int callbackPriority = 0;
    uint64_t xruns = 0;   // the I/O thread's own
    std::thread thread;
};

// One PCM of a card, or one configured by name. The directions, channels and rates are read once
// in the constructor and do not change afterwards, so they are used without the lock. The mutex
// guards the settings that can change: rate, frame size, last period, hog flag and the count of
// open streams. Control calls may thus come from several threads, while the I/O threads touch only
// the atomic overrun counter and the loss report.
class AlsaDevice final : public AudioDevice {
public:
    AlsaDevice(std::string uid, std::string displayName, std::string driver, int cardIndex, int deviceIndex,
               bool listedCapture, bool listedPlayback, const AudioBackendAlsa::Options& backendOptions,
               std::shared_ptr<Configuration> backendConfiguration)
        : AudioDevice(std::move(uid)),
          name(std::move(displayName)),
          manufacturer(std::move(driver)),
          card(cardIndex),
          pcmDevice(deviceIndex),
          options(backendOptions),
          configuration(std::move(backendConfiguration))
    {
        probe(SND_PCM_STREAM_CAPTURE, listedCapture, capture);
        probe(SND_PCM_STREAM_PLAYBACK, listedPlayback, playback);
        // Playback decides the rates when the device has both directions. 48000 is preferred, and
        // also assumed when no rate was found; otherwise the first rate found is taken, which can
        // only be 44100.
        const auto& rates = playback.present ? playback.rates : capture.rates;
        nominalRate = std::any_of(rates.begin(), rates.end(), [](auto& r) { return r.minimum == 48000.0; })
                          || rates.empty()
                      ? 48000.0
                      : rates.front().minimum;
    }

    bool listed() const { return capture.present || playback.present; }

    void lost() noexcept { reportLost(); }

    void countXrun() noexcept { xruns.fetch_add(1, std::memory_order_relaxed); }
    uint64_t xrunCount() const override { return xruns.load(std::memory_order_relaxed); }

    // Called from the stream's destructor, matching the increment in openStream. The count is what
    // blocks a rate change while audio is open.
    void streamClosed()
    {
        std::lock_guard lock(mutex);
        --openStreams;
    }

    OSStatus getName(std::string& text) override
    {
        text = name;
        return AudioStatus::NoError;
    }

    OSStatus getManufacturer(std::string& text) override
    {
        text = manufacturer;
        return AudioStatus::NoError;
    }

    OSStatus getStreamChannels(AudioScope direction, std::vector<uint32_t>& channels) override
    {
        if (direction == AudioScope::Global) return AudioStatus::InvalidScope;
        const DirectionInfo& info = direction == AudioScope::Input ? capture : playback;
        channels.clear();
        // A missing direction is not an error: it gives an empty list and NoError. A present one
        // gives a single entry, as a PCM carries all its channels in one stream.
        if (info.present && info.channels > 0) channels.push_back(info.channels);
        return AudioStatus::NoError;
    }

    OSStatus getNominalSampleRate(double& rate) override
    {
        std::lock_guard lock(mutex);
        rate = nominalRate;
        return AudioStatus::NoError;
    }

    OSStatus setNominalSampleRate(double rate) override
    {
        std::vector<AudioValueRange> ranges;
        getAvailableNominalSampleRates(ranges);
        // An empty list of ranges refuses every rate.
        if (std::none_of(ranges.begin(), ranges.end(),
                         [rate](auto& r) { return r.minimum <= rate && rate <= r.maximum; }))
            return AudioStatus::UnsupportedFormat;
        std::lock_guard lock(mutex);
        // Setting the current rate again succeeds even with streams open, so callers need not
        // compare first.
        if (rate != nominalRate && openStreams > 0) return AudioStatus::IllegalOperation;
        nominalRate = rate;
        return AudioStatus::NoError;
    }

    OSStatus getAvailableNominalSampleRates(std::vector<AudioValueRange>& ranges) override
    {
        ranges = playback.present ? playback.rates : capture.rates;
        return AudioStatus::NoError;
    }

    OSStatus getHogModeOwner(pid_t& owner) override
    {
        std::lock_guard lock(mutex);
        // The flag comes first because the status file reports no owner while this process holds
        // the device without an open stream.
        if (hogHeld) {
            owner = getpid();
            return AudioStatus::NoError;
        }
        const auto fromStatus = statusOwner();
        if (!fromStatus) return AudioStatus::UnknownProperty;
        owner = *fromStatus;
        return AudioStatus::NoError;
    }

    OSStatus setHogModeOwner(pid_t owner) override
    {
        std::lock_guard lock(mutex);
        const pid_t self = getpid();
        // A process can take the device for itself or free it with -1, but cannot assign it to
        // another process.
        if (owner != -1 && owner != self) return AudioStatus::IllegalOperation;
        const auto current = statusOwner();
        if (!current) return AudioStatus::UnknownProperty;
        // Finding this process as owner is fine: its own open stream shows up in the status file.
        // The check applies to freeing as well, so neither call succeeds while another process has
        // the device open.
        if (*current != -1 && *current != self) return AudioStatus::Permissions;
        // The hardware device admits one opener at a time, so holding it needs
        // nothing more than opening it; the flag answers the owner question
        // until then.
        hogHeld = owner == self;
        return AudioStatus::NoError;
    }

    OSStatus getBufferFrameSize(uint32_t& frames) override
    {
        std::lock_guard lock(mutex);
        frames = frameSize;
        return AudioStatus::NoError;
    }

    OSStatus setBufferFrameSize(uint32_t frames) override
    {
        // Unlike the rate, the size may change while streams are open. Those keep the period
        // negotiated when they were opened, as openStream takes its block size from the request.
        if (frames == 0 || frames > kMaxAudioFrames) return AudioStatus::InvalidParameter;
        std::lock_guard lock(mutex);
        frameSize = frames;
        return AudioStatus::NoError;
    }

    // The hardware period of the stream opened last; the buffer frame size
    // (the period asked for) before any stream opened.
    OSStatus getPeriodFrames(uint32_t& frames) override
    {
        std::lock_guard lock(mutex);
        frames = streamPeriodFrames > 0 ? streamPeriodFrames : frameSize;
        return AudioStatus::NoError;
    }

    OSStatus openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream) override;

private:
    void probe(snd_pcm_stream_t direction, bool listedByCard, DirectionInfo& info)
    {
        // A negative card number marks a PCM that was configured by name and has no entry in a
        // card's listing.
        const bool extraPcm = card < 0;
        if (probeDirection(configuration.get(), uid(), direction, info)) return;
        // Busy or unopenable: a card's listed direction still counts, with
        // the usual limits; an extra PCM that cannot open is not offered.
        if (!extraPcm && listedByCard) {
            info.present = true;
            info.channels = kFallbackChannels;
            for (double rate : kRatesTried) info.rates.push_back({rate, rate});
        }
    }

    std::optional<pid_t> statusOwner() const
    {
        if (card < 0) return std::nullopt;
        // A device with both directions is judged by its playback side alone; the capture side is
        // read only when there is no playback. Card 1, device 0 with playback gives
        // "/card1/pcm0p/sub0/status" under the configured root.
        const char side = playback.present ? 'p' : 'c';
        std::ostringstream path;
        path << options.procRoot << "/card" << card << "/pcm" << pcmDevice << side << "/sub0/status";
        std::ifstream file(path.str());
        if (!file) return std::nullopt;
        std::stringstream text;
        text << file.rdbuf();
        return AudioBackendAlsa::ownerFromStatus(text.str());
    }

    const std::string name;
    const std::string manufacturer;
    const int card;
    const int pcmDevice;
    const AudioBackendAlsa::Options options;
    const std::shared_ptr<Configuration> configuration;
    DirectionInfo capture;
    DirectionInfo playback;
    std::mutex mutex;
    double nominalRate = 48000;
    uint32_t frameSize = 480;
    uint32_t streamPeriodFrames = 0;   // 0 until a stream opened
    bool hogHeld = false;
    int openStreams = 0;
    std::atomic<uint64_t> xruns{0};
};

// Narrows the PCM's parameter set step by step, then installs it and hands the PCM to a new
// stream. Format and rate must be met exactly, while channel count and period size may come out
// different and are adapted in software. The order matters, as each accepted setting restricts
// what the following ones can still choose.
OSStatus AlsaDevice::openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream)
{
    if (!isAlive()) return AudioStatus::BadDevice;
    if (!request.client || request.direction == AudioScope::Global || request.channelCount == 0)
        return AudioStatus::InvalidParameter;
    const snd_pcm_stream_t direction =
        request.direction == AudioScope::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    snd_pcm_t* pcm = nullptr;
    // Mode 0 opens the PCM in blocking mode. The I/O loop depends on it: the blocking reads and
    // writes are what paces the thread.
    if (const int error = openPcm(configuration.get(), &pcm, uid(), direction, 0); error < 0) return error;

    // Closes the PCM on every early return.
    std::unique_ptr<snd_pcm_t, int (*)(snd_pcm_t*)> guard(pcm, snd_pcm_close);
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    if (const int error = snd_pcm_hw_params_any(pcm, params); error < 0) return error;
    // Turns off ALSA's own rate conversion, so that a plugin PCM cannot accept a rate its hardware
    // does not run at.
    snd_pcm_hw_params_set_rate_resample(pcm, params, 0);
    if (const int error = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED); error < 0)
        return error;
    std::optional<AlsaSampleFormat> chosen;
    // The order of options.sampleFormats is the order of preference. The first format that is
    // accepted is also fixed in the parameter set.
    for (AlsaSampleFormat format : options.sampleFormats)
        if (snd_pcm_hw_params_set_format(pcm, params, alsaFormat(format)) == 0) {
            chosen = format;
            break;
        }
    if (!chosen) return AudioStatus::UnsupportedFormat;
    // The nearest count is accepted. The stream drops or silences the channels that do not match.
    unsigned int channels = request.channelCount;
    if (const int error = snd_pcm_hw_params_set_channels_near(pcm, params, &channels); error < 0) return error;
    if (snd_pcm_hw_params_set_rate(pcm, params, static_cast<unsigned int>(request.sampleRate), 0) < 0)
        return AudioStatus::UnsupportedFormat;
    snd_pcm_uframes_t periodFrames = request.blockFrames;
    int towards = 0;
    if (const int error = snd_pcm_hw_params_set_period_size_near(pcm, params, &periodFrames, &towards); error < 0)
        return error;
    // Three periods are asked for, not required: one can be played while the others are filled.
    // The result is not checked, since the buffer size is read back below.
    unsigned int periods = 3;
    snd_pcm_hw_params_set_periods_near(pcm, params, &periods, &towards);
    if (const int error = snd_pcm_hw_params(pcm, params); error < 0) return error;
    // The period is read back after installation, because only now is it final. The stream's
    // buffers and the re-blocker are sized from it.
    snd_pcm_hw_params_get_period_size(params, &periodFrames, &towards);
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_hw_params_get_buffer_size(params, &bufferFrames);
    if (periodFrames != request.blockFrames)
        logFormat("ALSA device %s runs %lu-frame periods; audio is re-blocked into %u-frame blocks", uid().c_str(),
                  static_cast<unsigned long>(periodFrames), request.blockFrames);

    // The start threshold is capped at the buffer size, because a threshold that the queue can
    // never reach would keep playback from starting. With 480-frame periods and a 1440-frame
    // buffer it is 960; with a 600-frame buffer it would be 600.
    snd_pcm_sw_params_t* software = nullptr;
    snd_pcm_sw_params_alloca(&software);
    snd_pcm_sw_params_current(pcm, software);
    snd_pcm_sw_params_set_avail_min(pcm, software, periodFrames);
    // Playback starts once two periods are queued, so the first callbacks
    // are not already late; capture starts with the first read.
    snd_pcm_sw_params_set_start_threshold(
        pcm, software, direction == SND_PCM_STREAM_PLAYBACK ? std::min<snd_pcm_uframes_t>(2 * periodFrames, bufferFrames) : 1);
    if (const int error = snd_pcm_sw_params(pcm, software); error < 0) return error;

    // From here on the stream closes the PCM; a guard still holding it would close it a second
    // time.
    guard.release();
    stream = std::make_unique<AlsaStream>(*this, pcm, request, *chosen, channels,
                                          static_cast<uint32_t>(periodFrames), options.realtimePriority);
    std::lock_guard lock(mutex);
    ++openStreams;
    streamPeriodFrames = static_cast<uint32_t>(periodFrames);
    return AudioStatus::NoError;
}

AlsaStream::~AlsaStream()
{
    // Order matters: the thread must have ended before the PCM it uses is closed, and the device
    // is told last, when the PCM is free again.
    stop();
    snd_pcm_close(pcm);
    device.streamClosed();
}

// Lines about overruns and underruns: at most one per direction per 10 s.
LogThrottle& xrunLog()
{
    static LogThrottle throttle;
    return throttle;
}

// An overrun or underrun (-EPIPE) is counted twice, in the device's total over all streams and in
// this stream's own number for the log. True means that the caller may go on with the next
// transfer; no audio has been moved by then.
bool AlsaStream::recover(long error)
{
    if (error == -EPIPE) {
        const bool capture = request.direction == AudioScope::Input;
        device.countXrun();
        xrunLog().logFormat(capture ? 1 : 2, LogThrottle::sourceOf(device.uid()), "ALSA device %s: %s (%llu so far)",
                            device.uid().c_str(), capture ? "capture overrun" : "playback underrun",
                            static_cast<unsigned long long>(++xruns));
    }
    // Handles interrupted calls, overruns, underruns and suspends, and returns any other error
    // unchanged, which is how an unplugged device shows up here. The last argument keeps the
    // library from printing messages of its own.
    if (snd_pcm_recover(pcm, static_cast<int>(error), 1) < 0) return false;
    // A recovered PCM is prepared but not running. Capture is started again by hand, while
    // playback starts by itself once enough frames are queued.
    if (request.direction == AudioScope::Input) snd_pcm_start(pcm);
    return true;
}

bool AlsaStream::captureOnePeriod()
{
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm, interleavedBytes.data(), period);
    // After a recovery nothing is delivered for this round; the loop in run simply reads again.
    if (got < 0) return recover(got);
    // A read can return fewer frames than a period, so everything below uses the count received.
    // The re-blocker collects them into whole client blocks.
    const auto frames = static_cast<uint32_t>(got);
    AudioBackendAlsa::toFloat(sampleFormat, interleavedBytes.data(), interleavedFloats.data(),
                              static_cast<size_t>(frames) * hardwareChannels);
    for (uint32_t c = 0; c < request.channelCount; ++c) {
        float* out = channelPointers[c];
        // The client asked for more channels than the device has: the extra ones are silent. In
        // the opposite case the loop never reaches the device's surplus channels.
        if (c >= hardwareChannels) {
            std::memset(out, 0, frames * sizeof(float));
            continue;
        }
        // Picks one channel out of the interleaved frames. With two hardware channels, frame 3 of
        // channel 1 is at 3 * 2 + 1 = 7.
        for (uint32_t i = 0; i < frames; ++i) out[i] = interleavedFloats[static_cast<size_t>(i) * hardwareChannels + c];
    }
    reblocker.pushCapture(channelPointers.data(), frames, *request.client);
    return true;
}

bool AlsaStream::playOnePeriod()
{
    reblocker.pullPlayback(channelPointers.data(), period, *request.client);
    // Runs over the hardware's channels, so that every slot of the frame is written. Device
    // channels the client does not supply get silence, and client channels beyond the hardware's
    // are left out.
    for (uint32_t c = 0; c < hardwareChannels; ++c)
        for (uint32_t i = 0; i < period; ++i)
            interleavedFloats[static_cast<size_t>(i) * hardwareChannels + c] =
                c < request.channelCount ? channelPointers[c][i] : 0.0f;
    AudioBackendAlsa::fromFloat(sampleFormat, interleavedFloats.data(), interleavedBytes.data(),
                                static_cast<size_t>(period) * hardwareChannels);
    const size_t frameBytes = hardwareChannels * AudioBackendAlsa::bytesPerSample(sampleFormat);
    // A write may take only part of the period. If 200 of 480 frames go in, the next pass writes
    // 280 from frame 200 on. After an underrun the remaining frames are tried again rather than
    // skipped. The stop flag is checked here as well, so a stop does not have to wait for the
    // whole period.
    uint32_t written = 0;
    while (written < period && !stopRequested.load(std::memory_order_relaxed)) {
        const snd_pcm_sframes_t put =
            snd_pcm_writei(pcm, interleavedBytes.data() + written * frameBytes, period - written);
        if (put < 0) {
            if (!recover(put)) return false;
            continue;
        }
        written += static_cast<uint32_t>(put);
    }
    return true;
}

// The body of the I/O thread. It ends either on a stop request or when a period fails for good,
// and in the second case the thread object still waits to be joined by stop.
void AlsaStream::run(std::promise<int>& promoted)
{
    const bool realtime = realtimePriority
        && promoteCurrentThreadToRealtime(request.direction == AudioScope::Input ? "sorvel-alsa-in" : "sorvel-alsa-out");
    // Has to be set on every path before any I/O, as start is blocked on it. Without real-time
    // scheduling, whether switched off or refused, the value is 0.
    promoted.set_value(realtime ? kAudioThreadPriority : 0);
    if (request.direction == AudioScope::Input) snd_pcm_start(pcm);
    while (!stopRequested.load(std::memory_order_acquire)) {
        const bool ok = request.direction == AudioScope::Input ? captureOnePeriod() : playOnePeriod();
        if (!ok) {
            // Unplugged or failed for good: the device is gone.
            device.lost();
            return;
        }
    }
}

} // namespace

// ---- Backend

struct AudioBackendAlsa::Found {
    std::string uid;
    std::string displayName;
    std::string driver;
    // Stays -1 for PCMs configured by name. AlsaDevice then reads no status file and offers the
    // PCM only if it can be opened.
    int card = -1;
    int device = -1;
    bool capture = false;
    bool playback = false;
};

AudioBackendAlsa::AudioBackendAlsa() : AudioBackendAlsa(Options{})
{
}

AudioBackendAlsa::AudioBackendAlsa(Options backendOptions) : options(std::move(backendOptions))
{
    // A file that cannot be loaded leaves the configuration null, and PCMs are then opened through
    // the system's own configuration.
    if (!options.configurationFile.empty()) configuration = Configuration::load(options.configurationFile);
}

AudioBackendAlsa::~AudioBackendAlsa() = default;

// Lists every PCM device of every card, followed by the PCMs named in the options. No PCM is
// opened here, only the cards' control interfaces, so devices that are busy are found too.
std::vector<AudioBackendAlsa::Found> AudioBackendAlsa::scan()
{
    std::vector<Found> found;
    int card = -1;
    // -1 asks for the first card, and the call sets the number back to -1 after the last one. The
    // device loop below works the same way.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* control = nullptr;
        const std::string controlName = "hw:" + std::to_string(card);
        if (snd_ctl_open(&control, controlName.c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* cardInfo = nullptr;
        snd_ctl_card_info_alloca(&cardInfo);
        if (snd_ctl_card_info(control, cardInfo) < 0) {
            snd_ctl_close(control);
            continue;
        }
        const std::string cardId = snd_ctl_card_info_get_id(cardInfo);
        const std::string cardName = snd_ctl_card_info_get_name(cardInfo);
        const std::string driver = snd_ctl_card_info_get_driver(cardInfo);
        int device = -1;
        while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
            Found entry;
            // Built from the card's id rather than its number, as numbers can change when cards
            // are plugged in another order. The number is kept separately for the path of the
            // status file.
            entry.uid = "hw:CARD=" + cardId + ",DEV=" + std::to_string(device);
            entry.driver = driver;
            entry.card = card;
            entry.device = device;
            std::string pcmName;
            for (snd_pcm_stream_t stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
                snd_pcm_info_t* pcmInfo = nullptr;
                snd_pcm_info_alloca(&pcmInfo);
                snd_pcm_info_set_device(pcmInfo, static_cast<unsigned int>(device));
                snd_pcm_info_set_subdevice(pcmInfo, 0);
                snd_pcm_info_set_stream(pcmInfo, stream);
                // An error here means that the device lacks this direction, so its flag stays
                // false.
                if (snd_ctl_pcm_info(control, pcmInfo) < 0) continue;
                (stream == SND_PCM_STREAM_CAPTURE ? entry.capture : entry.playback) = true;
                // When both directions exist the playback name is kept, as it is read last.
                pcmName = snd_pcm_info_get_name(pcmInfo);
            }
            entry.displayName = pcmName.empty() ? cardName : cardName + ": " + pcmName;
            if (entry.capture || entry.playback) found.push_back(std::move(entry));
        }
        snd_ctl_close(control);
    }
    // Neither direction is marked as present for these; the probe on construction finds out what
    // they support.
    for (const auto& pcmName : options.extraPcmNames) {
        Found entry;
        entry.uid = pcmName;
        entry.displayName = "ALSA " + pcmName;
        entry.driver = "ALSA";
        found.push_back(std::move(entry));
    }
    return found;
}

// Returns the same object for the same uid on each call, so that streams, settings and the hog
// flag survive a new scan. A lost device is replaced by a fresh one when its uid turns up again.
// Cached devices that the scan no longer finds are left out of the result.
std::vector<std::shared_ptr<AudioDevice>> AudioBackendAlsa::devices()
{
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<AudioDevice>> list;
    for (Found& entry : scan()) {
        auto& cached = cache[entry.uid];
        if (!cached || !cached->isAlive())
            cached = std::make_shared<AlsaDevice>(entry.uid, entry.displayName, entry.driver, entry.card, entry.device,
                                                  entry.capture, entry.playback, options, configuration);
        // The downcast holds because only AlsaDevice objects are put into the cache.
        if (static_cast<AlsaDevice*>(cached.get())->listed()) list.push_back(cached);
    }
    return list;
}

// Reads the text of a PCM status file. A line starting with "closed" gives -1, meaning no owner,
// and "owner_pid   : 1234" gives 1234, as std::stol skips the blanks after the colon. Anything
// else gives no value, which callers must keep apart from -1.
std::optional<pid_t> AudioBackendAlsa::ownerFromStatus(const std::string& statusText)
{
    std::istringstream lines(statusText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("closed", 0) == 0) return -1;
        if (line.rfind("owner_pid", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        try {
            size_t used = 0;
            const std::string value = line.substr(colon + 1);
            const long pid = std::stol(value, &used);
            // Zero and negative numbers are refused, since -1 would otherwise read as a free
            // device.
            if (pid <= 0) return std::nullopt;
            return static_cast<pid_t>(pid);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

size_t AudioBackendAlsa::bytesPerSample(AlsaSampleFormat format)
{
    switch (format) {
    case AlsaSampleFormat::Float32:
    case AlsaSampleFormat::Int32:
    // The 24-bit sample takes up a full four-byte word here, unlike the packed format below.
    case AlsaSampleFormat::Int24In32: return 4;
    case AlsaSampleFormat::Int16: return 2;
    case AlsaSampleFormat::Int24Packed: return 3;
    }
    return 4;
}

// Converts `count` single samples, not frames, by dividing by the format's full scale. For 16
// bits, 16384 gives 0.5 and -32768 gives -1.0, while the largest value, 32767, stays just below
// 1.0. Bytes are copied with memcpy because the buffer has no type or alignment of its own.
void AudioBackendAlsa::toFloat(AlsaSampleFormat format, const void* in, float* out, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(in);
    for (size_t i = 0; i < count; ++i) {
        switch (format) {
        case AlsaSampleFormat::Float32: {
            std::memcpy(&out[i], bytes + 4 * i, 4);
            break;
        }
        case AlsaSampleFormat::Int32: {
            int32_t value = 0;
            std::memcpy(&value, bytes + 4 * i, 4);
            // Divided in double, which holds every 32-bit integer exactly, so rounding happens
            // only once, on the way to float.
            out[i] = static_cast<float>(static_cast<double>(value) / 2147483648.0);
            break;
        }
        case AlsaSampleFormat::Int24In32: {
            uint32_t raw = 0;
            std::memcpy(&raw, bytes + 4 * i, 4);
            // Sign-extend the low 24 bits; the top byte is padding.
            const auto value = static_cast<int32_t>(raw << 8) >> 8;
            out[i] = static_cast<float>(value / 8388608.0);
            break;
        }
        case AlsaSampleFormat::Int16: {
            int16_t value = 0;
            std::memcpy(&value, bytes + 2 * i, 2);
            out[i] = static_cast<float>(value / 32768.0);
            break;
        }
        case AlsaSampleFormat::Int24Packed: {
            const uint8_t* p = bytes + 3 * i;
            const uint32_t raw = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
                | (static_cast<uint32_t>(p[2]) << 16);
            // The shift up puts the sample's sign bit at the top of the word, and the arithmetic
            // shift back spreads it. The bytes FF FF FF give 0x00FFFFFF, then 0xFFFFFF00, then -1.
            const auto value = static_cast<int32_t>(raw << 8) >> 8;
            out[i] = static_cast<float>(value / 8388608.0);
            break;
        }
        }
    }
}

// The inverse of toFloat, with out-of-range input clipped. In the integer formats 1.0 comes back
// slightly smaller, as the largest code lies one step below full scale.
void AudioBackendAlsa::fromFloat(AlsaSampleFormat format, const float* in, void* out, size_t count)
{
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i) {
        switch (format) {
        case AlsaSampleFormat::Float32: {
            // Float output gets the same treatment that toInteger gives the other formats: NaN
            // becomes silence and the rest is limited to -1.0 .. 1.0.
            const float value = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -1.0f, 1.0f);
            std::memcpy(bytes + 4 * i, &value, 4);
            break;
        }
        case AlsaSampleFormat::Int32: {
            const int32_t value = toInteger(in[i], 32);
            std::memcpy(bytes + 4 * i, &value, 4);
            break;
        }
        case AlsaSampleFormat::Int24In32: {
            // A negative value also fills the padding byte with its sign; the sample itself is in
            // the low 24 bits.
            const int32_t value = toInteger(in[i], 24);
            std::memcpy(bytes + 4 * i, &value, 4);
            break;
        }
        case AlsaSampleFormat::Int16: {
            const auto value = static_cast<int16_t>(toInteger(in[i], 16));
            std::memcpy(bytes + 2 * i, &value, 2);
            break;
        }
        case AlsaSampleFormat::Int24Packed: {
            // Unsigned, so that the shifts only move bits. -1.0 becomes -8388608, or 0xFF800000,
            // and is stored as the bytes 00 00 80, lowest first; the sign byte above them is
            // dropped.
            const auto value = static_cast<uint32_t>(toInteger(in[i], 24));
            uint8_t* p = bytes + 3 * i;
            p[0] = static_cast<uint8_t>(value);
            p[1] = static_cast<uint8_t>(value >> 8);
            p[2] = static_cast<uint8_t>(value >> 16);
            break;
        }
        }
    }
}

} // namespace sorvel::platform
