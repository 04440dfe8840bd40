#pragma once

// The mouth and ear of a station whose device is a JACK server: a JACK client
// of the station tool's own ("sorvel-station-signal-<pid>") whose outputs feed the
// engine's capture client's inputs with the signals a virtual device would
// generate (VirtualCaptureSource), and whose inputs take what the engine's
// playback client plays, for recording. The dummy driver's own ports carry
// silence, so the signals are all the engine hears.
//
// Its ports are connected to the engine's clients ("sorvel-capture-<pid>:capture_N",
// "sorvel-playback-<pid>:playback_N") whenever those register ports, so a unit the
// engine opens again is connected again.
//
// Frames are the server's frame counter. The time base maps them onto
// CLOCK_MONOTONIC as the virtual device's does: the cycle that starts at
// frame F hands over the block of frames [F, F + n) captured during the
// period before the cycle, and what it plays leaves during the period after,
// so a sample passed straight through takes one block in and one out. The
// generation changes when the cycle times jump against the frame count (a
// server that stalled), so one mapping covers a measure only if the
// generation is the same before and after it.
//
// Thread safety: control operations from the station's main thread; the
// process callback reads published pointers and atomics only, and the
// programs and recordings it may read are kept until the client is closed.

#include "platform/VirtualAudioDevice.h"

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test {

class JackSignalClient {
public:
    // Opens the client on `serverName` with one output and one input per
    // physical port of the server; nullptr when the server cannot be reached.
    static std::unique_ptr<JackSignalClient> open(const std::string& serverName);
    ~JackSignalClient();
    JackSignalClient(const JackSignalClient&) = delete;
    JackSignalClient& operator=(const JackSignalClient&) = delete;

    // Channel `channel` plays `source` from the returned frame on (a frame
    // the process callback has not reached yet).
    uint64_t setCaptureSource(uint32_t channel, platform::VirtualCaptureSource source);

    // Records the next `frames` frames the engine plays, from the start of
    // the next cycle, every channel.
    void startPlaybackRecording(size_t frames);
    size_t recordedFrames() const;
    uint64_t recordingStartPosition() const;
    std::vector<std::vector<float>> playbackRecording() const;

    uint64_t framePosition() const;
    platform::VirtualClockTimeBase clockTimeBase() const;
    // Cycles the server skipped or ran twice so far (the frame count moved
    // by other than one block): each one a stretch nothing was played in.
    uint64_t irregularCycles() const { return irregularCycleCount.load(); }
    // Xruns the server reported so far: cycles in which some client of the
    // server (this one, the engine's) did not finish in time.
    uint64_t xruns() const { return xrunCount.load(); }

private:
    struct Program {
        platform::VirtualCaptureSource source;
        uint64_t startFrame = 0;
        const Program* previous = nullptr;
    };
    struct Recording {
        std::vector<std::vector<float>> channels;
        std::atomic<size_t> written { 0 };
        std::atomic<uint64_t> startFrame { 0 };
        std::atomic<bool> started { false };
    };

    explicit JackSignalClient(jack_client_t* client);
    static int process(jack_nframes_t frames, void* argument) noexcept;
    static void portRegistered(jack_port_id_t, int registered, void* argument) noexcept;
    void render(const Program* program, float* out, uint64_t frame, uint32_t count) const noexcept;
    void connectLoop();
    void connectEngine();

    jack_client_t* const client;
    std::string engineCapture;    // the engine's client names on this server
    std::string enginePlayback;
    double rate = 48000;
    double monotonicOffsetSeconds = 0;   // CLOCK_MONOTONIC minus the server's clock
    std::vector<jack_port_t*> mouths;
    std::vector<jack_port_t*> ears;

    mutable std::mutex mutex;   // control operations
    std::vector<std::unique_ptr<Program>> programs;      // every one published
    std::vector<std::unique_ptr<Recording>> recordings;  // every one published
    std::unique_ptr<std::atomic<const Program*>[]> currentPrograms;
    std::atomic<Recording*> recording { nullptr };

    // The time base, written by the process callback alone and read under a
    // sequence count (odd while a write is under way).
    std::atomic<uint64_t> timeBaseSequence { 0 };
    std::atomic<uint64_t> timeBaseGeneration { 0 };
    std::atomic<uint64_t> timeBaseFrame { 0 };
    std::atomic<double> timeBaseSeconds { 0 };
    std::atomic<uint32_t> timeBaseBlockFrames { 0 };

    std::atomic<uint64_t> irregularCycleCount { 0 };
    std::atomic<uint64_t> xrunCount { 0 };
    std::atomic<bool> portsChanged { true };
    std::atomic<bool> stopping { false };
    std::thread connector;
};

} // namespace sorvel::test
