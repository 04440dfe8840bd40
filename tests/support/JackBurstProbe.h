#pragma once

// A measuring client on one JACK server, outside any station: the probe a
// listener would hold to a station's ports. It has one output port ("mouth")
// that, once started, writes a short burst (kBurstFrames at kBurstAmplitude,
// silence between) every given number of frames, and one input port ("ear")
// that finds the onsets of bursts in what it hears: the first sample above
// kOnsetThreshold after at least kQuietFrames below it.
//
// Times are the server's own: each burst and each onset is stamped with
// jack_frames_to_time of its frame, the server's estimate of when that frame
// passes the ports (jackd2 keeps these times in CLOCK_MONOTONIC_RAW
// microseconds on Linux, one clock for every server on the machine, so the
// times of two servers can be subtracted). A delay measured so runs from port
// to port: the server's own port latencies are not in it.
//
// libjack serves one server per process (a second server's clients see the
// first one's graph), so probes on two servers run in two processes
// (sorvel_burst_probe). The client is named "sorvel-burst-<pid>-<n>":
// libjack names a client's sockets after its name whatever the server.
// Close the probe before its server ends.
//
// Thread safety: control operations from one thread; the process callback
// writes only its own state and the fixed event tables, whose counts it
// publishes with release stores.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sorvel::test {

class JackBurstProbe {
public:
    static constexpr uint32_t kBurstFrames = 48;            // 1 ms at 48 kHz
    static constexpr float kBurstAmplitude = 0.8f;
    static constexpr float kOnsetThreshold = 0.4f;
    static constexpr uint32_t kQuietFrames = 480;           // 10 ms of silence before an onset
    static constexpr size_t kEventCapacity = 8192;

    // A burst sent or an onset heard: its frame (the server's count, extended
    // past its 32-bit wrap), the frame of the cycle it fell in, both frames'
    // server times, and how long after its cycle's start time the callback
    // that stamped it ran (jack_get_time then less cycleMicroseconds).
    struct Event {
        uint64_t frame = 0;
        uint64_t cycleFrame = 0;
        int64_t microseconds = 0;
        int64_t cycleMicroseconds = 0;
        int64_t lagMicroseconds = 0;
    };

    // Opens and activates the probe on `serverName`; nullptr (and `failure`
    // set) when the server cannot be reached or the ports not registered.
    static std::unique_ptr<JackBurstProbe> open(const std::string& serverName, std::string& failure);
    ~JackBurstProbe();
    JackBurstProbe(const JackBurstProbe&) = delete;
    JackBurstProbe& operator=(const JackBurstProbe&) = delete;

    // Full port names, for connections.
    std::string mouth() const;
    std::string ear() const;
    // Connects or disconnects any two ports of this probe's server; true
    // when the server made the change (or had the connection already).
    bool connect(const std::string& from, const std::string& to);
    bool disconnect(const std::string& from, const std::string& to);

    // Bursts from the next cycle on, `intervalFrames` apart (more than a
    // burst and a cycle), until stopBursts.
    void startBursts(uint32_t intervalFrames);
    void stopBursts();

    // The events so far, from the `from`-th on (take the count before a
    // measure to see only its events).
    size_t burstCount() const { return burstsWritten.load(std::memory_order_acquire); }
    size_t onsetCount() const { return onsetsWritten.load(std::memory_order_acquire); }
    std::vector<Event> bursts(size_t from = 0) const;
    std::vector<Event> onsets(size_t from = 0) const;
    // Events that found the table full.
    uint64_t eventsDropped() const { return dropped.load(std::memory_order_relaxed); }

    uint32_t periodFrames() const { return jack_get_buffer_size(client); }
    double sampleRate() const { return rate; }
private:
    explicit JackBurstProbe(jack_client_t* client);
    static int process(jack_nframes_t frames, void* argument) noexcept;
    // The cycle being processed: its frame, start time and callback lag.
    struct Cycle {
        uint64_t frame = 0;
        int64_t microseconds = 0;
        int64_t lagMicroseconds = 0;
    };
    void speak(float* out, const Cycle& cycle, jack_nframes_t frames) noexcept;
    void listen(const float* in, const Cycle& cycle, jack_nframes_t frames) noexcept;
    Event stamp(uint64_t frame, const Cycle& cycle) const noexcept;
    static std::vector<Event> copy(const std::vector<Event>& table, size_t count, size_t from);

    jack_client_t* const client;
    jack_port_t* mouthPort = nullptr;
    jack_port_t* earPort = nullptr;
    double rate = 48000;

    std::atomic<uint32_t> interval { 0 };           // 0: no bursts
    std::atomic<bool> restart { false };            // set by startBursts
    // The process callback's own state.
    bool started = false;
    uint64_t lastCycleFrame = 0;
    uint64_t nextBurst = 0;
    uint64_t quietFrames = 0;

    std::vector<Event> burstTable;
    std::vector<Event> onsetTable;
    std::atomic<size_t> burstsWritten { 0 };
    std::atomic<size_t> onsetsWritten { 0 };
    std::atomic<uint64_t> dropped { 0 };
};

// Bursts sent on one probe matched to onsets heard on another (or the same):
// each onset belongs to the latest burst sent before it, and only a burst's
// first onset counts.
struct BurstDelays {
    std::vector<double> seconds;            // each heard burst: onset time less burst time
    std::vector<int64_t> sentMicroseconds;  // each heard burst's own time
    std::vector<double> cycleSeconds;       // the same between the two cycles' starts
    size_t echoes = 0;                      // onsets of a burst already heard
    size_t strays = 0;                      // onsets before any burst
    // Over the events of the delays, the least and most callback lag
    // (Event::lagMicroseconds). A lag below zero is a cycle whose server
    // time lies after the moment its callback ran: the server's estimate of
    // its cycle times is off by at least that much.
    int64_t leastLagMicroseconds = INT64_MAX;
    int64_t mostLagMicroseconds = INT64_MIN;
};

BurstDelays matchBursts(const std::vector<JackBurstProbe::Event>& sent,
                        const std::vector<JackBurstProbe::Event>& heard);

// The delays of `first` and `second` whose bursts were sent within
// `toleranceMicroseconds` of each other (the same burst heard on two ears, or
// two probes' bursts sent together), as pairs.
std::vector<std::pair<double, double>> pairDelays(const BurstDelays& first, const BurstDelays& second,
                                                  int64_t toleranceMicroseconds);

} // namespace sorvel::test
