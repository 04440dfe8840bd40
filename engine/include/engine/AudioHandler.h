#pragma once

// AudioHandler: the audio engine of one station. It owns the capture and
// playback devices and their real-time callbacks, the one UDP socket, the
// receive dispatcher, the send pipeline, the two-second supervision, and the
// live objects built from the stored configuration (remotes, destinations with
// their shared compressors, sources with their channels), which it reconciles
// with the user defaults whenever the shell says a key changed.
//
// Configuration comes only from the user defaults store it is given: the
// settings record "Preferences" and the lists "Remotes", "Destinations",
// "Sources" and "ChannelDescriptions". Reports go to the delegate
// (AudioDelegateProtocol) on the main thread, except audioWorkingFine (sent
// from the background queue) and the constructor's first log line (sent on the
// constructing thread).
//
// One engine per process is the design (the application makes one and keeps
// it); tests may make several one after another. The destructor stops audio,
// the supervision and the socket, and waits for the engine's queues.
//
// Threads and queues:
//  - the constructing thread (the main thread): construction and the first
//    full load, host-name look-ups included;
//  - "bgqueue" (own thread, blocks: look-ups, 0.5-s pauses): start-up work,
//    reconciliation, supervision, restarts, socket (re)opening, device loss;
//  - "socketdelegatequeue" (strand): every received datagram, the closed callback;
//  - "socketqueue" (strand): the socket layer's own I/O;
//  - "sendaudioqueue" (own thread): the send jobs the capture callback hands over;
//  - "encodeQueue_%d" (concurrent, workers of its own): the send job's workers;
//  - the devices' real-time threads: the capture and playback callbacks;
//  - the main thread: the operations marked "at once".
//
// Locks: criticalLockIncoming (sources and their channels), criticalLockOutgoing
// (the published outgoing plan: destinations and compressors),
// criticalLockRemotes (the remote list); never two held at once. All three
// inherit priority, because the audio callbacks take them. Every other holder
// of a lock a callback takes does only bounded work under it that allocates
// nothing: the send job only copies the outgoing plan's pointer under the
// outgoing lock and encodes and sends with it free; reconciliation builds new
// lists outside the locks and swaps them in.
//
// Real-time: the callbacks allocate nothing, log only through the lock-free
// system log, never release the last reference to anything, and hand finished
// frames to the send queue through a fixed ring and a semaphore (no
// allocation, no mutex). The send queue and its workers run at real-time
// priority where permitted, below the device callbacks running at the time
// (the rule is in platform/Dispatch.h): sending is deadline work, and a frame the send
// side has not taken once its compressor's ring is full (60 ms later at
// 20-ms frames, 77.5 ms at 2.5-ms frames) is dropped.
//
// Design notes: engine/src/handler/README.md.

#include "engine/LabelMessage.h"

#include "platform/AudioTypes.h"
#include "platform/Clock.h"
#include "platform/LogThrottle.h"
#include "platform/PriorityInheritanceMutex.h"
#include "platform/UdpSocket.h"

#include <semaphore.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

namespace platform {
class AudioHardware;
class AudioIOUnit;
class ConcurrentQueue;
class SerialQueue;
class UserDefaults;
} // namespace platform

class AudioDelegateProtocol;
class DatagramSender;
class DatagramBatch;
class IncomingSource;
class OutgoingCompressor;
class OutgoingDestination;
class Preferences;
class ReceiveDispatcher;
class Remote;

// What the engine runs on. Every field has the production default; tests
// and the end-to-end harness put their own store, clock and devices here.
struct AudioHandlerEnvironment {
    platform::UserDefaults* defaults = nullptr;        // nullptr: UserDefaults::standard()
    const platform::Clock* clock = nullptr;            // nullptr: the monotonic clock
    platform::AudioHardware* audioHardware = nullptr;  // nullptr: AudioHardware::shared()
    // Period of the supervision (from the end of one pass to the next).
    // Tests that drive passes themselves with monitorTimer() set it long.
    double supervisionIntervalSeconds = 2.0;
    // Delay of every socket reopen after a close or a failure.
    double socketRetrySeconds = 1.0;
    // Makes the UDP socket; empty: platform::UdpSocket::create. Tests wrap
    // the real socket to make it fail on demand.
    std::function<std::unique_ptr<platform::UdpSocket>(platform::UdpSocketDelegate&,
                                                       std::shared_ptr<platform::SerialQueue> delegateQueue,
                                                       std::shared_ptr<platform::SerialQueue> socketQueue)>
        socketFactory;
};

class AudioHandler final : private platform::UdpSocketDelegate {
public:
    static constexpr size_t kChannelCount = 64;
    // Frame counters wrap after this value: 4,473,923 x 960 still fits 32 bits.
    static constexpr uint32_t kTimeStampBaseLimit = 0x444443;

    using Environment = AudioHandlerEnvironment;

    // initWithDelegate: makes the locks and queues, loads all stored
    // configuration on this thread, logs "Audio thread initialized and
    // running" and posts the start-up work (audio, socket, supervision) to the
    // background queue. `delegate` may be null (no reports).
    // Called on: the main thread.
    explicit AudioHandler(std::shared_ptr<AudioDelegateProtocol> delegate, Environment environment = {});
    ~AudioHandler() override;
    AudioHandler(const AudioHandler&) = delete;
    AudioHandler& operator=(const AudioHandler&) = delete;

    // ---- Operations for the shell (called on: the main thread) --------------
    // "Queued" operations append their work to the background queue and return.

    // Queued: stop audio, reload labels and settings, close the socket (it
    // reopens 1 s later), reload remotes, destinations and sources, wait 0.5 s,
    // start audio.
    void mainConfigWasRestored();
    // At once: the settings record's encoderBitRate (kbit/s, 0 automatic).
    void encoderBitRateHasChanged(int32_t bitRate);
    // At once: the settings record's atomicClock, read by every playback callback.
    void atomicClockHasChanged(bool enabled);
    // Queued: reload the settings, then close an open socket (reopened 1 s
    // later) or open a closed one at once; with `reloadStreams` also reload
    // remotes, destinations and sources.
    void mainConfigHasChanged(bool reloadStreams);
    // Queued: stop audio, reload the settings, give every source's channels
    // the playback rate, wait 0.5 s, start audio.
    void audioConfigHasChanged();
    // At once, under the incoming lock: the channel peaks of the live source
    // with the record's privateGuid into `values`, reset; untouched when none.
    void getMaxSignalsForSource_withFloatArray(const IncomingSource& record, float values[kChannelCount]);
    // At once, no lock: each capture peak since the last read, reset.
    void getMaxSignalsForCapture(float values[kChannelCount]);
    // At once, under the incoming lock: the live source with the record's
    // privateGuid takes all cells of the record's matrix. When that changes
    // which rows are routed (a level set to 0), the sources are reloaded as
    // by incomingConfigHasChanged, so that the channels follow.
    void sourceMatrixChanged(const IncomingSource& record);
    // Queued: loadRemotes, loadOutgoing, loadIncoming.
    void remotesHaveChanged();
    // Queued: loadLabels.
    void labelsHaveChanged();
    // Queued: loadIncoming.
    void incomingConfigHasChanged();
    // Queued: loadOutgoing (the record is not used).
    void destinationMaskChanged(const OutgoingDestination* record);
    // Queued: loadOutgoing.
    void outgoingConfigHasChanged();
    // At once: the concealment flag passed with every audio packet.
    void enableMagic(bool enabled);
    // At once: the source whose unrouted channels are metered too (none: none).
    void setIncomingGuidSelected(std::optional<std::string> guid);
    std::optional<std::string> incomingGuidSelected() const;
    // At once: stopAudio, then 50 ms on the calling thread.
    void shutdownAudioHandler();

    // ---- Lifecycle and socket (called on: the background queue) -------------

    // The start-up work: startAudio, openSocket, setMonitorTimer, initComplete.
    void workQueue();
    // Creates (first time), binds and starts receiving; retries 1 s after a
    // bind failure; logs once per failure episode.
    void openSocket();
    // Pauses and closes the socket when one exists; the closed callback reopens it.
    void closeSocket();
    // The socket's closed callback: log, then reopen 1 s later.
    // Called on: the socket delegate queue.
    void datagramSocketClosedWithError(const std::optional<std::string>& error);

    // ---- Send pipeline (called on: the send queue) --------------------------

    // One send job: counters, parallel encode, per-destination parallel sends,
    // consume; the outgoing lock is held only to copy the published plan. One
    // send job at a time (the send queue, or a test while no capture runs).
    // The first flag (unlabelled in the
    // name, like the first argument of every labelled operation) says a
    // 2.5-ms frame is ready; the labelled ones the 5-, 10- and 20-ms frames.
    void sendOutAudio_send5_send10_send20(bool send2, bool send5, bool send10, bool send20);

    // ---- Reconciliation (called on: the background queue, or the constructor)

    void loadAllConfiguration();
    // Rebuilds the outgoing label message from "ChannelDescriptions".
    void loadLabels();
    void loadMainConfiguration();
    void loadRemotes();
    void loadOutgoing();
    void loadIncoming();
    // The shared compressor for (application, latency, channel), made when
    // there is none and added to the working list (not yet published).
    // Caller: loadOutgoing, without the outgoing lock (it may make an encoder).
    std::shared_ptr<OutgoingCompressor> getNewOrExistingCompressor_withLatency_withChannel(int32_t application,
                                                                                           int32_t latency,
                                                                                           int32_t channel);

    // ---- Supervision (called on: the background queue) ----------------------

    // Schedules one monitorTimer a supervision interval from now.
    void setMonitorTimer();
    // One supervision pass; schedules the next at its end.
    void monitorTimer();

    // ---- Devices (called on: the background queue) --------------------------

    void startAudio();
    void stopAudio();
    bool configureAndInitializeAudioOutput();
    bool configureAndInitializeAudioInput();
    platform::AudioObjectID getAudioDeviceForUID(const std::string& uid);
    static std::string processNameForPID(pid_t pid);
    // True (and logged and reported once per episode) when `status` is an error.
    bool CheckError_withMsg(platform::OSStatus status, const std::string& message);
    // Reports a device error to the delegate once per error episode.
    void reportAudioError(const std::string& text);

    // ---- Observers (any thread; for the shell's displays and tests) ---------

    std::shared_ptr<AudioDelegateProtocol> delegate() const { return delegateValue; }
    std::shared_ptr<Preferences> userPreference() const;
    std::vector<std::shared_ptr<Remote>> remotesSnapshot();
    std::vector<std::shared_ptr<OutgoingDestination>> outgoingDestinationsSnapshot();
    std::vector<std::shared_ptr<OutgoingCompressor>> outgoingCompressorsSnapshot();
    std::vector<std::shared_ptr<IncomingSource>> incomingSources();
    const std::string& softwareVersion() const { return softwareVersionText; }
    const LabelMessage& labelMessage() const { return labels; }
    double referenceTime() const { return referenceTimeValue; }
    bool initComplete() const { return initCompleteValue.load(); }
    bool audioError() const { return audioErrorValue.load(); }
    bool networkError() const { return networkErrorValue.load(); }
    bool magic() const { return magicValue.load(); }
    int32_t captureRequiredFrames() const { return captureRequiredFramesValue.load(); }
    int32_t playbackRequiredFrames() const { return playbackRequiredFramesValue.load(); }
    int32_t requiredFrames() const { return requiredFramesValue.load(); }
    bool inputAudioInitialized() const { return inputInitialized.load(); }
    bool outputAudioInitialized() const { return outputInitialized.load(); }
    // The bound UDP port, 0 when the socket is not bound.
    uint16_t socketPort() const;
    bool socketIsListening() const;
    // Send jobs the capture callback could not hand over (the ring was full).
    // Their frames still count: the next set handed over carries them, so the
    // frame counters stay in step with the frames' sequence numbers.
    uint64_t droppedSendJobs() const { return droppedSendJobCount.load(); }
    // Completed send jobs.
    uint64_t sendJobCount() const { return sendJobsDone.load(); }
    // The most send jobs that ever waited at once. A compressor's ring holds
    // four 20-ms frames' worth of slots (see OutgoingCompressor.h), so a
    // backlog longer than that means frames were dropped before they could
    // be encoded (each compressor counts them).
    uint32_t sendBacklogPeak() const { return sendBacklogPeakValue.load(); }
    // The four frame counters (2, 5, 10, 20 ms), for tests of their wrap.
    // Call only while no send job can run (no capture running).
    std::array<uint32_t, 4> timeStampBases() const;
    void setTimeStampBases(const std::array<uint32_t, 4>& bases);

    platform::SerialQueue& backgroundQueue() const { return *bgQueue; }
    platform::SerialQueue& socketDelegateQueue() const { return *socketDelegateQueueValue; }

private:
    class SocketSender;
    struct DeviceState;

    // Capture-to-send hand-off: a single-producer ring of frame-flag sets.
    static constexpr uint32_t kHandoffSlots = 64;

    // platform::UdpSocketDelegate
    void udpSocketDidReceiveData(const uint8_t* bytes, size_t length, const sockaddr_in& from) override;
    void udpSocketDidClose(const std::optional<std::string>& error) override;

    // Runs `task` on the background queue unless the engine is shutting down.
    void onBackground(void (AudioHandler::*member)());
    void afterOnBackground(double delaySeconds, void (AudioHandler::*member)());
    // The log line to the system log and, through the main-thread hop, the delegate.
    void logToDelegate(const std::string& line);
    void postToDelegate(std::function<void(AudioDelegateProtocol&)> call);
    // A failed open of the socket: the first failure of an episode, or one
    // that differs from the last, is logged, shown in the log pane and
    // reported with the port; repeats are only counted, with a count line
    // after 10, 100, 1000... of them.
    void socketOpenFailed(int32_t port, const std::string& message);
    // Restart check shared by loadOutgoing and loadIncoming.
    void restartIfFrameSizeChanged(bool logFirst);
    // Binds the first enabled live remote whose stream name matches.
    std::shared_ptr<Remote> liveRemoteForStream(const std::string& streamName);
    void setUserPreference(std::shared_ptr<Preferences> record);
    void pauseSeconds(double seconds);

    void sendLoop();
    void handOffSendJob(uint8_t flags) noexcept;
    // The send job for one set: `skippedFrames` per latency (2, 5, 10, 20)
    // completed before it whose sets were dropped.
    void sendFrames(const std::array<bool, 4>& flags, const std::array<uint32_t, 4>& skippedFrames);

    static platform::OSStatus inputAudioCallback(void* refCon, platform::AudioUnitRenderActionFlags* ioActionFlags,
                                                 const platform::AudioTimeStamp* timeStamp, uint32_t busNumber,
                                                 uint32_t numberFrames, platform::AudioBufferList* ioData);
    static platform::OSStatus outputAudioCallback(void* refCon, platform::AudioUnitRenderActionFlags* ioActionFlags,
                                                  const platform::AudioTimeStamp* timeStamp, uint32_t busNumber,
                                                  uint32_t numberFrames, platform::AudioBufferList* ioData);
    static void playbackDevicePeriodChanged(void* refCon, uint32_t periodFrames);
    static void captureDevicePeriodChanged(void* refCon, uint32_t periodFrames);
    static platform::OSStatus inputDeviceIsAliveCallback(platform::AudioObjectID device, void* clientData);
    static platform::OSStatus outputDeviceIsAliveCallback(platform::AudioObjectID device, void* clientData);
    void deviceRemoved(bool capture);
    platform::OSStatus captureCallback(uint32_t busNumber, platform::AudioUnitRenderActionFlags* ioActionFlags,
                                       const platform::AudioTimeStamp* timeStamp, uint32_t numberFrames) noexcept;
    platform::OSStatus playbackCallback(uint32_t busNumber, uint32_t numberFrames,
                                        platform::AudioBufferList* ioData) noexcept;

    // ---- Environment
    const std::shared_ptr<AudioDelegateProtocol> delegateValue;
    platform::UserDefaults& defaults;
    const platform::Clock& clock;
    platform::AudioHardware& audioHardware;
    const double supervisionIntervalSeconds;
    const double socketRetrySeconds;
    const decltype(AudioHandlerEnvironment::socketFactory) socketFactory;
    // Lines the supervision repeats on its own (look-ups of links that stay
    // down): at most one a minute per remote.
    platform::LogThrottle resolutionLogThrottle { clock, 60.0 };

    // ---- Locks (made first, destroyed last)
    platform::PriorityInheritanceMutex criticalLockIncoming;
    platform::PriorityInheritanceMutex criticalLockOutgoing;
    platform::PriorityInheritanceMutex criticalLockRemotes;

    // ---- Live objects
    std::vector<std::shared_ptr<Remote>> remotes;                         // criticalLockRemotes
    // The outgoing working lists: reconciliation's own (background queue and
    // constructor only; no lock). The live destinations and the compressors'
    // user counts are changed there too.
    std::vector<std::shared_ptr<OutgoingDestination>> outgoingDestinations;
    std::vector<std::shared_ptr<OutgoingCompressor>> outgoingCompressors;
    // What the capture callback and the send job use of the outgoing side,
    // published whole after each reconciliation (see OutgoingPlan). A new
    // plan replaces the pointer under criticalLockOutgoing (pointer work and
    // the new compressors' fill, nothing allocated) and the old one is
    // released after the lock. The capture callback walks it under the lock
    // without taking a reference, so it never frees anything; the send job
    // and the observers copy the pointer under the lock and use the plan
    // without it. The background queue, the only writer, reads it freely.
    struct OutgoingPlan;
    std::shared_ptr<const OutgoingPlan> outgoingPlan;
    // Publishes the working lists as the new plan (background queue).
    void publishOutgoing();
    // The published plan, copied under the lock (any thread).
    std::shared_ptr<const OutgoingPlan> currentOutgoingPlan();
    // The live sources, published whole: a new list replaces the pointer under
    // criticalLockIncoming (pointer work only) and the old one is released
    // after the lock. The playback callback walks it under the lock; the
    // network thread and the readers copy the pointer under it and walk the
    // list without it. The background queue, the only writer, reads it freely.
    using IncomingSourceList = std::vector<std::shared_ptr<IncomingSource>>;
    std::shared_ptr<const IncomingSourceList> incomingSourceList = std::make_shared<const IncomingSourceList>();
    // Replaces the published list (background queue).
    void publishIncomingSources(IncomingSourceList sources);
    // The published list, copied under the lock (any thread).
    std::shared_ptr<const IncomingSourceList> currentIncomingSources();
    std::atomic<std::shared_ptr<Preferences>> userPreferenceRecord;
    // Mirror of the record's atomicClock for the playback callback, which
    // must not touch a shared reference.
    std::atomic<bool> atomicClockSetting{false};
    // The playback device's own period in frames, read when the playback
    // unit is initialised (0 before) and stored again when the device's
    // period changes under it (a JACK server's buffer size): the playback
    // callback hands it to the mix, whose channels size their buffer floor
    // by how far the blocks of a re-blocked period are read ahead of the
    // device, from their next packet on.
    std::atomic<uint32_t> playbackDevicePeriodFrames{0};
    LabelMessage labels;

    // ---- Process-wide state of the design
    std::array<uint32_t, 4> timeStampBase{};                    // send queue only
    std::atomic<bool> audioErrorValue{false};
    std::atomic<bool> networkErrorValue{false};
    // The current socket failure and how often it repeated: the background
    // queue's (openSocket runs there, after the first open in workQueue).
    std::string socketProblem;
    int64_t socketProblemRepeats = 0;
    std::array<std::atomic<float>, kChannelCount> signalMaxValues{};
    std::atomic<bool> magicValue{false};
    std::atomic<bool> initCompleteValue{false};
    std::atomic<int32_t> captureRequiredFramesValue{480};
    std::atomic<int32_t> playbackRequiredFramesValue{480};
    std::atomic<int32_t> requiredFramesValue{480};
    std::atomic<bool> inputInitialized{false};
    std::atomic<bool> outputInitialized{false};
    bool audioHasBeenInitializedAtLeastOnce = false;            // background queue
    std::atomic<double> lastInputAudioCallback{0.0};
    std::atomic<double> lastOutputAudioCallback{0.0};

    std::string softwareVersionText;
    std::string bundleVersionNum;
    std::string programVersionNum;
    double referenceTimeValue = 0.0;

    // ---- Socket
    std::unique_ptr<platform::UdpSocket> udpSocket;   // made by the first openSocket, never replaced
    std::atomic<platform::UdpSocket*> socketForSending{nullptr};
    std::unique_ptr<SocketSender> socketSender;
    // The send job's datagrams of one destination, handed to the socket in
    // one call (touched by the send job alone).
    std::unique_ptr<DatagramBatch> sendBatch;
    // Set when openSocket closes a socket that bound but could not receive:
    // its closed callback then reopens it without a log line.
    std::atomic<bool> closingAfterReceiveFailure{false};

    // ---- Devices
    std::unique_ptr<DeviceState> devices;

    // ---- Send hand-off
    // One set: the flags, and per latency the frames completed since the
    // set before it whose own sets found the ring full. Written by the
    // capture callback before it publishes handoffWrite, read by the send
    // thread after it loads it.
    struct HandoffSet {
        uint8_t flags = 0;
        std::array<uint32_t, 4> skippedFrames{};
    };
    std::array<HandoffSet, kHandoffSlots> handoffSets{};
    std::array<uint32_t, 4> handoffSkippedFrames{};   // capture callback only
    std::atomic<uint32_t> handoffWrite{0};
    std::atomic<uint32_t> handoffRead{0};
    sem_t handoffSignal;
    std::atomic<bool> sendLoopStop{false};
    std::atomic<uint64_t> droppedSendJobCount{0};
    std::atomic<uint64_t> sendJobsDone{0};
    std::atomic<uint32_t> sendBacklogPeakValue{0};

    // ---- Shutdown
    std::atomic<bool> shuttingDown{false};

    // ---- Queues and the dispatcher (declared last: made after, destroyed
    // before everything their work touches)
    std::shared_ptr<platform::SerialQueue> bgQueue;
    std::shared_ptr<platform::SerialQueue> socketDelegateQueueValue;
    std::shared_ptr<platform::SerialQueue> socketQueue;
    std::shared_ptr<platform::SerialQueue> sendQueueValue;
    std::shared_ptr<platform::ConcurrentQueue> parallelQueue;
    std::unique_ptr<ReceiveDispatcher> dispatcher;
};

} // namespace sorvel
