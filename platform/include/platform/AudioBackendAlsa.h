#pragma once

// ALSA hardware PCM devices as audio devices.
//
// Every card's PCM devices are listed (snd_card_next, snd_ctl_pcm_next_device)
// under the UID "hw:CARD=<card id>,DEV=<device>", which is also the PCM name
// they are opened with: the direct hardware device, exclusive by nature. The
// name is the card's name and the PCM's name, the manufacturer the card's
// driver. Channel counts (at most kMaxAudioChannels) and which of 44100 and
// 48000 Hz the device takes are read by opening it briefly the first time it
// is listed; a device busy then is listed with 2 channels and both rates.
// The nominal rate is 48000 Hz (44100 when that is all it takes) until set.
//
// Exclusive ("hog") mode: the owner is the process that has the substream
// open (owner_pid in /proc/asound/card<N>/pcm<D><p|c>/sub0/status); taking it
// for this process succeeds when nobody else has it open. Where the status
// cannot be read, the property is unknown and the device counts as shared.
//
// Each stream runs one I/O thread (SCHED_FIFO at kAudioThreadPriority where
// permitted, reported with deviceCallbackStarted so that the audio workers
// stay below it) that reads or writes interleaved periods in the device's own
// sample format (float, 32-, 24- or 16-bit integer), converts them from or to
// float and re-blocks them into the frame size asked; the device's period
// (getPeriodFrames) is the hardware period its last stream was opened with,
// so a unit opened again after the period changed reads the new one.
// Overruns and underruns are recovered, counted (xrunCount) and logged at a
// bounded rate; an error that cannot be recovered (the device was unplugged)
// makes the device lost.
//
// Thread safety: every operation may be called from any non-real-time thread.

#include "platform/AudioDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::platform {

// Sample formats the ALSA streams can exchange with a device.
enum class AlsaSampleFormat {
    Float32,      // FLOAT_LE
    Int32,        // S32_LE
    Int24In32,    // S24_LE: 24 bits in the low three bytes of 32
    Int16,        // S16_LE
    Int24Packed,  // S24_3LE: three bytes per sample
};

class AudioBackendAlsa final : public AudioBackend {
public:
    struct Options {
        // Further PCMs to list, by ALSA PCM name (their UID is the name), such
        // as "null" or a file plugin PCM.
        std::vector<std::string> extraPcmNames;
        // An ALSA configuration file read on top of the system's own
        // configuration, defining PCMs that extraPcmNames can name (a plugin
        // PCM, say). Every PCM of this backend, cards included, is then opened
        // with the combined configuration. Empty: the system's configuration
        // alone. A file that cannot be read or parsed is logged and ignored.
        std::string configurationFile;
        // Sample formats to try, best first.
        std::vector<AlsaSampleFormat> sampleFormats = {AlsaSampleFormat::Float32, AlsaSampleFormat::Int32,
                                                       AlsaSampleFormat::Int24In32, AlsaSampleFormat::Int16,
                                                       AlsaSampleFormat::Int24Packed};
        bool realtimePriority = true;
        // Where the card status files are read from.
        std::string procRoot = "/proc/asound";
    };

    AudioBackendAlsa();
    explicit AudioBackendAlsa(Options options);
    ~AudioBackendAlsa() override;

    std::string name() const override { return "alsa"; }
    std::vector<std::shared_ptr<AudioDevice>> devices() override;

    // The owner process in a substream status text: -1 for "closed", the
    // owner_pid when open, nullopt when the text says neither.
    static std::optional<pid_t> ownerFromStatus(const std::string& statusText);

    // Sample conversion between float and a device format, `count` samples.
    // Floats outside +-1.0 are clipped; integers map 2^(bits-1) to 1.0.
    static void toFloat(AlsaSampleFormat format, const void* in, float* out, size_t count);
    static void fromFloat(AlsaSampleFormat format, const float* in, void* out, size_t count);
    static size_t bytesPerSample(AlsaSampleFormat format);

    // The combined configuration PCMs are opened with (see configurationFile).
    struct Configuration;

private:
    struct Found;
    std::vector<Found> scan();

    Options options;
    std::shared_ptr<Configuration> configuration;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<AudioDevice>> cache;
};

} // namespace sorvel::platform
