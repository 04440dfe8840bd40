#pragma once

// A built-in audio device clocked by its own timer, for machines without
// audio hardware and for every automated test.
//
// The clock delivers one I/O cycle of exactly `bufferFrameSize` frames every
// bufferFrameSize / (rate * (1 + skew)) seconds, where rate is the nominal
// rate and skew the clock skew in parts per million. Cycle deadlines are
// computed from the frame count since the clock's time base, never by adding
// periods, so they do not drift. In each cycle the running capture streams
// get the generated capture block first, then the running playback streams
// are called and their sum is recorded when a playback recording is on.
//
// Clock modes:
//  - RealTime: a timer thread (SCHED_FIFO where permitted) runs while any
//    stream of the device is running; it sleeps to absolute deadlines.
//  - Manual: no thread. The test moves simulated time with advanceClock() or
//    runs cycles with runCycles(); the callbacks run on the calling thread.
//    The same deadline arithmetic decides which cycles are due.
//
// Capture sources are set per channel and start at the first cycle after
// they are set (frame 0 of a source is that cycle's first frame): silence,
// sines, clicks (impulse trains) or sample buffers.
//
// Faults on demand: stall (time passes and the cycles fall due, but none runs
// and the frame position stands still, so no burst follows a resume), vanish (the device is lost for good: listed
// no more, its streams get no more cycles, device-is-alive listeners fire),
// failed capture blocks (render() returns the chosen status), and every
// control operation through AudioHardware::faults().
//
// Thread safety: control operations from any non-real-time thread (one
// mutex); the cycle reads published snapshots and atomics only. Recordings
// and capture sources are replaced by publishing a new object; old ones are
// kept until the device is destroyed, so the clock never frees memory.

#include "platform/AudioDevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::platform {

enum class VirtualClockMode { RealTime, Manual };

struct VirtualCaptureSource {
    enum class Kind { Silence, Sine, Clicks, Samples };
    Kind kind = Kind::Silence;
    // Sine: amplitude * sin(2 pi (frequencyHz * n / rate + phaseCycles)).
    double frequencyHz = 0;
    double phaseCycles = 0;
    float amplitude = 0;
    // Clicks: `amplitude` at frames offsetFrames + k * intervalFrames, else 0.
    uint32_t intervalFrames = 0;
    uint32_t offsetFrames = 0;
    // Samples: samples[n], then silence, or repeated when `loop`.
    std::shared_ptr<const std::vector<float>> samples;
    bool loop = false;

    static VirtualCaptureSource silence();
    static VirtualCaptureSource sine(double frequencyHz, float amplitude, double phaseCycles = 0);
    static VirtualCaptureSource clicks(uint32_t intervalFrames, float amplitude, uint32_t offsetFrames = 0);
    static VirtualCaptureSource sampleBuffer(std::vector<float> samples, bool loop = false);

    // Sample n (frames since the source started) at `rate`.
    float sampleAt(uint64_t n, double rate) const;
    // Samples first .. first + count - 1 into `out`, as sampleAt gives them;
    // stored samples are copied in runs rather than looked up one by one.
    void fill(float* out, uint64_t first, uint32_t count, double rate) const;
};

// Where the real-time clock's frames lie on CLOCK_MONOTONIC, which every
// process on the machine shares, so that measurements can compare the frames
// of devices in different processes.
//
// Capture frame p comes in at captureSeconds(p). The cycle of frames
// [s, s + n) (n = blockFrames) runs at captureSeconds(s + n), once its last
// frame has come in. Playback is double-buffered as on a real device: while a
// cycle runs, the block written by the cycle before is being played, so what
// the cycle writes is heard during the next block period, and playback frame
// p leaves at playbackSeconds(p) = captureSeconds(p + 2n). A sample passed
// straight from capture to playback thus takes two blocks: one in, one out.
//
// The mapping holds from the frame at which it was set until the time base
// restarts (a new clock thread, a skew change, a stalled cycle, or a clock so
// far behind that it starts again from now); `generation` changes at every
// restart, so a reader that takes the time base before and after a
// measurement knows whether one mapping covers it.
struct VirtualClockTimeBase {
    uint64_t generation = 0;       // 0: the real-time clock has not run
    uint64_t framePosition = 0;    // a frame boundary ...
    double monotonicSeconds = 0;   // ... and its time
    double framesPerSecond = 0;    // nominal rate with the skew applied
    uint32_t blockFrames = 0;

    double captureSeconds(uint64_t frame) const
    {
        return monotonicSeconds
            + (static_cast<double>(frame) - static_cast<double>(framePosition)) / framesPerSecond;
    }
    double playbackSeconds(uint64_t frame) const { return captureSeconds(frame + 2 * uint64_t { blockFrames }); }
};

struct VirtualDeviceConfig {
    std::string uid;
    std::string name = "Virtual Audio Device";
    std::string manufacturer = "Sorvel";
    uint32_t captureChannels = 2;    // 0 .. kMaxAudioChannels
    uint32_t playbackChannels = 2;   // 0 .. kMaxAudioChannels
    double nominalSampleRate = 48000;
    std::vector<AudioValueRange> availableSampleRates = {{44100, 44100}, {48000, 48000}};
    uint32_t bufferFrameSize = 480;  // 1 .. kMaxAudioFrames
    double clockSkewPpm = 0;
    VirtualClockMode clockMode = VirtualClockMode::RealTime;
};

class VirtualAudioDevice final : public AudioDevice {
public:
    explicit VirtualAudioDevice(VirtualDeviceConfig config);
    ~VirtualAudioDevice() override;

    // ---- AudioDevice
    OSStatus getName(std::string& name) override;
    OSStatus getManufacturer(std::string& manufacturer) override;
    OSStatus getStreamChannels(AudioScope direction, std::vector<uint32_t>& channels) override;
    OSStatus getNominalSampleRate(double& rate) override;
    // Rates outside the available ranges give UnsupportedFormat; a change
    // while a stream is open gives IllegalOperation.
    OSStatus setNominalSampleRate(double rate) override;
    OSStatus getAvailableNominalSampleRates(std::vector<AudioValueRange>& ranges) override;
    OSStatus getHogModeOwner(pid_t& owner) override;
    // Taking a device another process holds gives Permissions.
    OSStatus setHogModeOwner(pid_t owner) override;
    OSStatus getBufferFrameSize(uint32_t& frames) override;
    // 1 .. kMaxAudioFrames; a change while a stream is open gives IllegalOperation.
    OSStatus setBufferFrameSize(uint32_t frames) override;
    OSStatus openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream) override;

    // ---- Controls for tests and the embedded default
    // Channel counts; IllegalOperation while a stream is open.
    OSStatus setChannelCounts(uint32_t captureChannels, uint32_t playbackChannels);
    void setAvailableSampleRates(std::vector<AudioValueRange> ranges);
    // Takes effect at the next cycle; the time base restarts there.
    void setClockSkewPpm(double ppm);
    double clockSkewPpm() const { return skewPpm.load(); }
    // Simulates another process holding the device (-1 frees it).
    void setExclusiveOwner(pid_t owner);

    void setCaptureSource(uint32_t channel, VirtualCaptureSource source);
    void setCaptureSources(std::vector<VirtualCaptureSource> sourcesPerChannel);

    void setStalled(bool stalled);
    bool isStalled() const { return stalled.load(); }
    // Loses the device for good (see above).
    void vanish();
    // The next `count` capture blocks (-1: all) are delivered with `status`.
    void failCaptureBlocks(OSStatus status, int count);

    // Manual clock: moves simulated time on and runs every cycle due by then.
    // Returns the number of cycles run.
    uint64_t advanceClock(double seconds);
    // Manual clock: runs `count` cycles at once (simulated time follows).
    void runCycles(uint64_t count);
    double simulatedSeconds() const;

    // Playback recording: the next `capacityFrames` frames played, per
    // device playback channel, sample-accurate.
    void startPlaybackRecording(size_t capacityFrames);
    size_t recordedFrames() const;
    // The device frame position of the first recorded frame.
    uint64_t recordingStartPosition() const;
    // Frames played after the recording was full.
    uint64_t recordingOverflowFrames() const;
    // A copy of the recorded frames, one vector per playback channel.
    std::vector<std::vector<float>> playbackRecording() const;

    // Frames the clock has run since the device was made.
    uint64_t framePosition() const { return position.load(std::memory_order_acquire); }
    uint64_t cycleCount() const { return cycles.load(std::memory_order_acquire); }
    // Whether the timer thread runs with real-time priority (RealTime mode).
    bool clockThreadIsRealtime() const { return clockRealtime.load(); }
    // The real-time clock's current time base (generation 0 in Manual mode).
    // Safe from any thread, the real-time ones included.
    VirtualClockTimeBase clockTimeBase() const;
    VirtualClockMode clockMode() const { return mode; }

private:
    class Stream;
    struct CaptureProgram;
    struct Recording;
    friend class Stream;

    OSStatus startStream(Stream* stream);
    void stopStream(Stream* stream);
    void closeStream(Stream* stream);
    void runCycle(uint32_t frames, double rate) noexcept;
    void clockThreadMain();
    void publishTimeBase(uint64_t frame, double seconds, double framesPerSecond, uint32_t blockFrames) noexcept;
    void publishCaptureProgram(std::vector<VirtualCaptureSource> sources);
    bool streamsOpenLocked() const { return openStreams > 0; }

    const VirtualClockMode mode;
    mutable std::mutex mutex;   // control operations only; never taken by the cycle
    std::string name;
    std::string manufacturer;
    std::vector<AudioValueRange> availableRates;
    pid_t hogOwner = -1;
    uint32_t captureChannels;
    uint32_t playbackChannels;
    double nominalRate;
    uint32_t frameSize;
    int openStreams = 0;
    std::atomic<double> skewPpm;
    std::atomic<bool> stalled{false};
    std::atomic<int32_t> failedBlockStatus{0};
    std::atomic<int> failedBlocksLeft{0};

    // Running streams, read by the cycle without a lock. A stop clears the
    // slot and then waits until no cycle that might have seen it is running.
    static constexpr size_t kMaxStreams = 8;
    std::atomic<Stream*> captureStreams[kMaxStreams] = {};
    std::atomic<Stream*> playbackStreams[kMaxStreams] = {};
    std::atomic<uint64_t> cycleEpoch{0};   // odd while a cycle runs
    std::atomic<std::thread::id> cycleThread{};
    int runningStreams = 0;

    // Buffers of one cycle, sized for the greatest channel and frame counts.
    std::vector<float> captureStorage;
    std::vector<float> playbackStorage;
    std::vector<float*> capturePointers;
    std::vector<float*> playbackPointers;

    std::atomic<CaptureProgram*> captureProgram{nullptr};
    std::atomic<Recording*> recording{nullptr};
    std::vector<std::unique_ptr<CaptureProgram>> capturePrograms;   // every one published
    std::vector<std::unique_ptr<Recording>> recordings;            // every one published

    std::atomic<uint64_t> position{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<bool> timeBaseChanged{false};

    // Manual clock.
    double manualSeconds = 0;
    double manualBaseSeconds = 0;
    uint64_t manualBaseFrames = 0;
    double manualSkewPpm = 0;
    double manualRate = 0;

    // RealTime clock.
    std::thread clockThread;
    std::atomic<bool> clockStop{false};
    std::atomic<bool> clockRealtime{false};

    // The published time base: written by the clock thread alone, read under
    // a sequence count (odd while a write is under way).
    std::atomic<uint64_t> timeBaseSequence{0};
    std::atomic<uint64_t> timeBaseFrame{0};
    std::atomic<double> timeBaseSeconds{0};
    std::atomic<double> timeBaseRate{0};
    std::atomic<uint32_t> timeBaseBlockFrames{0};
};

} // namespace sorvel::platform
