#pragma once

// IncomingChannel: the receive path of one stream channel (0..63) of one
// incoming source. It takes the source's packets one at a time on its own
// serial decoding queue, detects duplicates, late packets and losses, decodes
// Opus or raw PCM, conceals short losses (Opus forward error correction and
// loss concealment; raw frames by repeating the previous frame, fading out
// over longer gaps), places packets that arrive out of order while the ring
// can wait for them (a packet after a gap is held until the missing ones come
// or the ring runs low), converts between 44100 and 48000 Hz in whole
// blocks, and writes the samples with the sender's sample time stamps into its
// jitter ring. It keeps the ring's fill between the lower mark (the target
// latency) and the upper mark: it pre-buffers up to the lower mark, drops
// packets after an overflow until the fill is back under the lower mark, and
// corrects slow clock drift by removing or repeating one waveform period at a
// time. Blocks too short to hold a whole period (2.5 and 5 ms frames) are
// gathered, while a correction is due and the ring holds plenty, until they
// do. A mark raised for large frames returns to the configured latency only
// after a second of small frames, so a peer alternating frame sizes does not
// replace and empty the ring with every packet. Outside the short codes the
// lower mark is never below what the reader takes ahead of the device plus
// one packet (the buffer floor): one playback block, or, where the device's
// period differs from the block and is re-blocked, up to ceil(period / block)
// blocks read back to back and a remainder carried to the next period
// (playbackReadAhead). A smaller mark empties the ring again and again, so it
// is raised to the floor, the stored code stays as set, and the raise is
// logged once. For the short codes (2, 5, 10) the mark follows what the ring
// shows instead (see "Jitter margin" below); longer codes keep the floor.
// The playback mix (or, in a synchronised source, the channel's resampling
// queue) reads the ring from the other end.
//
// Jitter margin: what a short code's mark adds to (or takes from) the device
// part. It starts at the cap (today's fixed floor, device part plus one
// packet, or the code's own mark, whichever is larger) and comes down only
// by what the ring never needed: the least it held just before a packet,
// over five 1-s windows, less 1 ms of safety, after 5 s without growth. It
// grows by up to 96 samples when a packet finds the ring nearly empty, and
// back to the cap when a read empties it; the mark it emptied at (halfway to
// the cap) stays barred for minutes. It never goes below one packet, and,
// unless both stations declare a common reference clock (`atomicClock`: their
// cycles then keep one phase), never below the device part plus the spread
// of the packets' arrivals against their stamps (the sender's own
// re-blocking shows in it too), since drifting clocks move the phase
// through every value. A new mark takes effect in place (the ring is made
// large enough for the cap): a pre-buffering ring fills to it, a playing
// ring's drift reference moves with it and the writer reaches it at once by
// a splice (spliceAndSend), the drift correction standing aside meanwhile.
//
// Calling order: construct (through std::make_shared: queued packets hold a
// reference), then packets through processAudioPacketAsync_readLength_withMagic
// from the receive side, playback reads (mergeTail_withLevel_numberOfSamples per
// routed output, then one removeTail) from the playback callback, and occasional
// setLatency / flushPreBuffer / setSystemSampleRate from the engine.
//
// Threads:
//  - decoding queue ("incoming.%d"): packet processing, the ring writers and the
//    latency changes that follow the frame size. The ring's only writer. Its
//    lines about what packets carried (a gap in the numbers, a length that
//    does not match, a frame that does not decode, more than the ring should
//    hold) pass the channel's log throttle: one of each kind per 10 s with the
//    count held back, however many packets a sender forges.
//  - reader: the playback callback (mergeTail, removeTail) or, in a synchronised
//    source, the resampling queue ("incomingResample.%d"; copyTail, removeTail).
//    One reader at a time: the normal mix leaves a channel alone while a
//    resampling job of it is outstanding. The read path never allocates, locks
//    or waits; its one log line ("Emptied %d") goes through the lock-free log
//    hand-off.
//  - synchronised sources: each playback callback mixes the oldest block the
//    resampling queue made ahead of it (getSyncedAudio), then takes it and
//    wakes the queue (removeAsyncTail), which reads the ring into a staging
//    area and resamples it, at the ratio the mix chose last, into blocks
//    until it is as far ahead as the device's periods need. See "Resampling
//    hand-off" below.
//  - control: the engine's background queue (setLatency, flushPreBuffer,
//    setSystemSampleRate, the plain properties), not synchronised with the
//    decoding queue.
//
// Thread safety: no lock between writer and reader. The ring's indices are
// published with release and loaded with acquire (IncomingRing). Replacing or
// emptying the ring never touches the ring a user is on: a new ring object is
// published by an atomic pointer swap and the old one freed once nobody holds
// it (IncomingRingHandover). Flags and counters that more than one thread reads
// or writes are RelaxedAtomic values: each read or write is whole, and a reset
// racing a packet in flight costs at most that packet (and perhaps one "empty
// buffer" line), never memory safety.
//
// Resampling hand-off: the resampling queue keeps resampled blocks ready
// ahead of the callbacks in a single-producer, single-consumer ring of
// blocks. Where the device's period differs from the block, the re-blocking
// calls the mix up to ceil(period / block) times back to back, with no time
// for the queue to run between the calls, so the queue keeps that many
// blocks ready (one where each period is one block). Each block carries the
// stamp of its first input sample and whether it took audio. The queue writes
// a block and then publishes the count of blocks made (release); the callback
// reads a block only below that count (acquire) and gives its slot back by
// publishing the count of blocks played, so neither side ever touches a slot
// the other is using. The callback hands the block length and the ratio over
// as plain values and wakes the queue through a RealtimeTrigger, so it never
// allocates or waits. A queue that falls behind costs the callbacks it misses
// a block of silence; nothing it made is thrown away, so the audio resumes
// where it stopped (a gap, never a skip).
//
// Ownership: the channel owns its rings, staging arrays, decoder, both rate
// converters, the variable-ratio resampler and both queues. A packet handed to
// processAudioPacketAsync belongs to its decoding job, which drops it after
// processing.
//
// Units: sample counts are samples of one channel at the playback rate unless
// named otherwise; time stamps are the sender's 32-bit sample counters and
// wrap at 2^32; times are monotonic seconds.

#include "receive/IncomingRingHandover.h"
#include "common/RelaxedAtomic.h"

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/LogThrottle.h"
#include "platform/RealtimeTrigger.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

struct OpusDecoder;
struct SpeexResamplerState_;
class VResampler;

namespace sorvel {

struct PacketHeader;

class IncomingChannel : public std::enable_shared_from_this<IncomingChannel> {
public:
    // Length of the fill history, in packets (the longest window).
    static constexpr int kFillHistoryLength = 1200;
    // Decode staging area: a conversion leftover (at most 159 samples) in front
    // of up to four concealed 20 ms frames and one decoded 20 ms frame.
    static constexpr int kLargestFrameSamples = 960;
    static constexpr int kLargestLeftoverSamples = 159;
    static constexpr int kOutputSamples = kLargestLeftoverSamples + 5 * kLargestFrameSamples;
    // Rate conversion output and drift correction output.
    static constexpr int kResampleSamples = 5760;
    // Staging and output blocks of the variable-ratio resampler.
    static constexpr int kVariableResamplerSamples = 960;
    // The resampling job stages its block plus this many samples of the ring.
    static constexpr int kResamplerHeadroomSamples = 6;
    // Longest block a synchronised channel can resample.
    static constexpr int kLongestSyncedBlock = kVariableResamplerSamples - kResamplerHeadroomSamples;
    // Resampled blocks the queue may keep ready ahead of the callbacks: a
    // 2048-frame period read in 120-frame blocks takes 18 back to back.
    static constexpr int kSyncedBlockSlots = 24;
    // A mark raised for large frames returns to the configured latency only
    // after this many samples of small frames in a row (one second at 48 kHz).
    static constexpr int64_t kSmallFramesBeforeLowering = 48000;
    // Packets that arrived after a gap and wait for the missing ones, and the
    // longest datagram such a packet may be (a header with payloadOffset 255
    // and the largest payload).
    static constexpr int kLongestConcealedFrames = 4;
    // The most one block's splice moves the fill, and its cross-fade.
    static constexpr int64_t kLargestSpliceSamples = 96;
    static constexpr int kSpliceFadeSamples = 24;
    static constexpr int kHeldPacketSlots = kLongestConcealedFrames;
    static constexpr size_t kHeldPacketBytes = 12 + 255 + 8192;
    // Longest target latency honoured for a millisecond code (10 s). Larger
    // codes from a damaged record would otherwise ask for gigabytes of ring.
    static constexpr int kLongestLatencyMilliseconds = 10000;

    // Faults counted on the decoding queue (and, for resampled blocks, by the
    // playback callback); any thread may read them.
    struct Counters {
        RelaxedAtomic<uint64_t> packetsTaken;        // reached the ring writers (or the conversion)
        RelaxedAtomic<uint64_t> duplicates;
        RelaxedAtomic<uint64_t> latePackets;
        RelaxedAtomic<uint64_t> lostPackets;         // sum of the sequence gaps
        RelaxedAtomic<uint64_t> malformedPackets;    // header or payload outside the datagram
        RelaxedAtomic<uint64_t> undecodablePackets;  // length mismatch or illegal frame size
        RelaxedAtomic<uint64_t> droppedWhileAdjusting;
        RelaxedAtomic<uint64_t> driftCorrections;
        RelaxedAtomic<uint64_t> splices;   // cuts and repeats that moved the fill to a new mark
        RelaxedAtomic<uint64_t> syncedBlocksMissed;   // callbacks that found no resampled block ready
        RelaxedAtomic<uint64_t> reorderedPackets;     // arrived after newer ones and still placed in order
    };

    // initWithLatency:withChannel:withSampleRate:withSync:. Called on: control
    // thread, outside the engine's incoming lock (it allocates and makes
    // queues; the destructor, which waits for a resampling run in progress,
    // is kept outside it too). `latency` is a latency code
    // (2, 5, 10 or milliseconds), `channel` the stream channel, `sampleRate` the
    // playback rate in Hz. `clock` must outlive the channel.
    IncomingChannel(int latency, int channel, int sampleRate, bool sync,
                    const platform::Clock& clock = platform::MonotonicClock::shared());
    ~IncomingChannel();
    IncomingChannel(const IncomingChannel&) = delete;
    IncomingChannel& operator=(const IncomingChannel&) = delete;

    // --- Control (called on: control thread, or the decoding queue) ---------

    // Sets the marks and the fill-history window from the code itself, replaces
    // the ring by an empty one of upperLatency + 1920 samples and restarts
    // pre-buffering. Allocates: never on a real-time thread.
    void setLatency(int latency);
    // Empties the ring (a fresh ring of the same capacity) and restarts
    // pre-buffering. Allocates: never on a real-time thread.
    void flushPreBuffer();
    // When the rate differs from the current one: stores it, clears the
    // conversion leftover and the drift flag, and flushes.
    void setSystemSampleRate(int sampleRate);

    // --- Receive side --------------------------------------------------------

    // Called on: network thread. Queues the packet on the decoding queue; the
    // job keeps the channel alive and drops the bytes after processing. Only
    // the first `readLength` bytes (at most bytes.size()) are the datagram.
    void processAudioPacketAsync_readLength_withMagic(std::vector<uint8_t> bytes, int64_t readLength,
                                                      bool magic);
    // Called on: network thread (the only thread that queues packets). Handles
    // the datagram at once on the calling thread when nothing of this channel
    // is queued or being decoded, so the channel's order holds; returns false,
    // touching nothing, when the packet must be queued instead. The hop to
    // the decoding queue (a thread woken per datagram) costs more than
    // decoding one frame.
    bool processAudioPacketIfIdle_readLength_withMagic(const uint8_t* bytes, int64_t readLength, bool magic);
    // Called on: decoding queue (or the network thread through the idle path
    // above; never both at once). Handles one datagram (header included,
    // decrypted). A packet whose header, payload offset or payload length lies
    // outside the `readLength` bytes is dropped and counted.
    void processAudioPacket_readLength_withMagic(const uint8_t* bytes, int64_t readLength, bool magic);
    // Called on: decoding queue. Writes the block with at most one waveform
    // period removed (drift flag 2) or repeated (flag 1); returns the number of
    // samples removed or added (0 if none).
    int64_t adjustAndSendAudioStream_withLength_withSampleRate_withTimeStamp(const float* samples, int count,
                                                                             int sampleRate, uint32_t timeStamp);

    // --- Ring writers (called on: decoding queue) ----------------------------

    // Writes min(count, free space) zero samples stamped timeStamp, +1, ...
    // Returns the number written.
    int addSilenceToAudioBuffer_withTimeStamp(int count, uint32_t timeStamp);
    // Writes min(count, free space) samples stamped timeStamp + i and raises
    // signalMaxValue; when more than `originalCount` were written the newest
    // carries timeStamp + originalCount - 1. Returns the number written.
    int copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(const float* samples, int count,
                                                                         int originalCount, uint32_t timeStamp);
    // Samples stored in the ring (any thread).
    int64_t getAudioLengthInBuffer() const;

    // --- Reading side (called on: audio thread, or the resampling queue) ----
    // Real-time safe: no allocation, no lock, no wait.

    // Adds min(fill, n) samples from the tail into `output` at gain level / 32
    // without moving the tail. False while pre-buffering or when empty.
    bool mergeTail_withLevel_numberOfSamples(float* output, int level, int numberOfSamples);
    // Copies min(fill, n) samples from the tail, zero-fills the rest up to n and
    // records the tail's stamp in currentCopyTimeStamp. Same results.
    bool copyTail_numberOfSamples(float* destination, int numberOfSamples);
    // Consumes what the last merge or copy read, once however many merges
    // there were; empties the ring ("Emptied %d") when no more than that was
    // stored. Nothing while pre-buffering, or when the ring read from has since
    // been replaced.
    void removeTail();

    // --- Synchronised sources ------------------------------------------------

    // Called on: audio thread. Adds the oldest block the resampling queue made
    // ahead into `output` (plain addition at level 32, else gain level / 32)
    // when it took audio from the ring and was made for `numberOfSamples`,
    // and makes its stamp mergeTimeStamp. Returns whether it did; never waits
    // for the queue. Every call until the next removeAsyncTail sees the same
    // block.
    bool getSyncedAudio_withLevel_numberOfSamples(float* output, int level, int numberOfSamples);
    // Called on: audio thread, once per callback. resyncAfterCorrection =
    // reset, lastMergeTimeStamp = mergeTimeStamp; the block this callback saw
    // is taken (played or not), and the queue is woken to make blocks of
    // `numberOfSamples` at `ratio` until it is far enough ahead again. Never
    // allocates or waits.
    void removeAsyncTail_resamplerRatio_resetAveraging(int numberOfSamples, double ratio, bool reset);
    // Called on: resampling queue (a test may call it while the queue is
    // idle). Makes one block, when there is a free slot: tops the staging area
    // up from the ring, judges the skew state when it took audio, resamples
    // `numberOfSamples` samples at `ratio` into the block and keeps the
    // unconsumed input. Returns whether it took audio from the ring.
    bool asyncResampleAudio_withResamplerRatio(int numberOfSamples, double ratio);
    // Called on: audio thread. Direction 1 raises skewReference by `amount`,
    // 2 lowers it; skewAdjustingFlag becomes 0 whatever the direction.
    void adjustSkewReference_howMuch(int direction, int amount);
    // Called on: audio thread, while the queue is idle (the normal mix, after
    // sync went off). Forgets the blocks made ahead, so that a later switch
    // back to sync does not play audio from before it.
    void dropSyncedBlocks();

    // The block the next callback plays is ready and took audio (audio
    // thread, or any thread while the queue is idle).
    bool hasResampledAudioForPlayback() const;
    // Tests: gives that block another stamp (same threads).
    void restampReadyBlock(uint32_t timeStamp);
    // The resampling queue has been woken and has not finished (any thread).
    bool resamplingJobsOutstanding() const;
    // Resampled blocks made and not yet taken by a callback.
    int getSyncedBlocksAhead() const;
    // How many blocks the queue keeps ready: the most callbacks one device
    // period makes back to back (1 when the device reads once per block).
    int getSyncedLeadBlocks() const { return syncedLeadBlocks; }
    static int syncedLeadBlocksFor(int devicePeriod, int block);
    // The ratio given by the last callback.
    double getLastResamplerRatio() const { return lastResamplerRatio; }
    bool isResyncAfterCorrection() const { return resyncAfterCorrection; }
    // Resampling-queue state; read it while no job is outstanding.
    int32_t getVariableResamplerStagingBufferSize() const { return variableResamplerStagingBufferSize; }

    // --- Plain properties: read and written as they stand, from any thread ---
    // Changing atomicClock or externalSync takes effect with the next packet or
    // the next setLatency.

    RelaxedAtomic<int32_t> adjustingFlag { 0 };       // drift: 0 none, 1 fill low (repeat), 2 fill high (remove)
    RelaxedAtomic<int32_t> skewAdjustingFlag { 0 };   // same codes, for a synchronised source's reference
    RelaxedAtomic<bool> atomicClock { false };        // both stations share a reference clock
    RelaxedAtomic<bool> externalSync { false };       // member of a synchronised source
    RelaxedAtomic<float> signalMaxValue { 0.0f };     // highest (signed) sample written since the last reset
    RelaxedAtomic<int32_t> inputChannel { 0 };        // stream channel 0..63
    RelaxedAtomic<int64_t> runningAverage { 0 };      // samples: average of the fill history
    RelaxedAtomic<int64_t> skewReference { 0 };       // samples: the average when the window first filled
    RelaxedAtomic<uint32_t> mergeTimeStamp { 0 };     // stamp at the tail at the last merge
    RelaxedAtomic<uint32_t> lastMergeTimeStamp { 0 };

    // --- Observers (any thread) ---------------------------------------------

    int32_t getSystemSampleRate() const { return systemSampleRate; }
    int32_t getOriginalLatency() const { return originalLatency; }
    int32_t getActualLatency() const { return actualLatency; }
    // The lower mark in force: the code's (or the frame size's) mark, raised
    // to the buffer floor when that is larger.
    int64_t getLowerLatency() const { return lowerLatency; }
    // Samples the reader takes per cycle, as last seen (0 before any read).
    int32_t getPlaybackBlockFrames() const { return playbackBlockFrames; }
    // Samples the reader takes ahead of the device, as last seen
    // (playbackReadAhead of the device period and the block; 0 before any
    // read).
    int32_t getPlaybackReadAheadFrames() const { return playbackReadAheadFrames; }
    // Called on: the playback callback (through IncomingSource), or any
    // thread. The playback device's own period in frames (0: one read per
    // period); the next read takes it into the floor.
    void setPlaybackDevicePeriod(int frames);
    // The most samples reads of `block` take ahead of a device whose period
    // is `devicePeriod` frames: the block when the device reads once per
    // block (period 0 or the block), else period + block - gcd(period,
    // block), since the re-blocking reads up to ceil(period / block) blocks
    // back to back to cover the period it plays next and carries the excess
    // into the periods after.
    static int playbackReadAhead(int devicePeriod, int block);
    // The receive floor, in samples, for a playback device whose period is
    // `devicePeriod` frames (0: one read per block) read in blocks of
    // `block`, with `margin` samples for the link's jitter: the device part
    // (playbackReadAhead) plus the margin. The one place the floor is
    // computed: a change of the device period goes through
    // setPlaybackDevicePeriod and reaches the floor with the next packet.
    static int64_t bufferFloorFor(int devicePeriod, int block, int64_t margin);
    // The lower mark the configured code gives (before the frame size or the
    // buffer floor raise it).
    int64_t getConfiguredLowerLatency() const { return markForCode(originalLatency); }
    // The fixed floor: what playback reads ahead plus one packet, in
    // samples at the playback rate (0 until a read and a packet were seen).
    // A short code's mark never exceeds it (or the code's own mark).
    int64_t getBufferFloor() const { return bufferFloor; }
    // The jitter margin in force, in samples at the playback rate.
    int64_t getJitterMargin() const { return jitterMargin; }
    // The spread of the packets' arrivals measured last, in samples at the
    // playback rate.
    int64_t getArrivalSpread() const { return arrivalSpreadSamples; }
    int64_t getUpperLatency() const { return upperLatency; }
    int32_t getMaxRunningIndex() const { return maxRunningIndex; }
    int32_t getRunningIndex() const { return runningIndex; }
    int64_t getRunningTotal() const { return runningTotal; }
    bool isCountWrapped() const { return countWrapped; }
    int64_t getIncomingAudioBufferSize() const { return ringHandover.currentCapacity(); }
    bool isPreBufferActive() const { return preBufferActive.load(std::memory_order_acquire); }
    bool isAdjustingLatency() const { return adjustLatency; }
    int64_t getAmountRemoved() const { return amountRemoved; }
    uint32_t getCurrentCopyTimeStamp() const { return currentCopyTimeStamp; }
    int32_t getResampleBufferLeftover() const { return resampleBufferLeftover; }
    int32_t getResampleBufferCopyIndex() const { return resampleBufferCopyIndex; }
    double getLastAdjustmentTime() const { return lastAdjustmentTime; }
    // Decoding-queue state; read it on the decoding queue (or when idle).
    int32_t getLastFrameSize() const { return lastFrameSize; }
    uint16_t getSavedPacketID() const { return savedPacketID; }
    const Counters& getCounters() const { return counters; }
    // Copies up to n samples and their stamps from the tail without consuming
    // them (diagnostics and tests; reader side). Returns the number copied.
    int64_t peekTail(float* samples, uint32_t* timeStamps, int numberOfSamples) const;
    platform::SerialQueue& getDispatchQueue() const { return *dispatchQueue; }
    platform::SerialQueue& getDispatchQueueBackgroundResample() const { return *dispatchQueueBackgroundResample; }

private:
    struct OpusDecoderDeleter {
        void operator()(OpusDecoder* decoder) const;
    };
    struct SpeexResamplerDeleter {
        void operator()(SpeexResamplerState_* resampler) const;
    };
    struct VResamplerDeleter {
        void operator()(VResampler* resampler) const;
    };

    // One packet's decoded block, ready for the ring.
    struct Block {
        const float* samples = nullptr;
        int count = 0;               // N
        uint32_t timeStamp = 0;      // S: stamp of the first sample
        int silenceCount = 0;        // C: samples missing before the block (silence unless concealment)
        const float* concealment = nullptr;   // C samples standing in for the lost ones, or none
    };

    const platform::Clock& clock;
    Counters counters;
    // The kinds of line a packet can cause.
    enum LogKind : uint32_t {
        kLogLostPackets = 1,
        kLogLengthMismatch = 2,
        kLogIllegalFrameSize = 3,
        kLogAdjustingLatency = 4,
    };
    platform::LogThrottle logThrottle { clock };

    // Decoding queue only.
    bool firstData = true;
    double thisTime = 0.0;
    double lastTime = 0.0;
    int32_t thisFrameSize = 0;
    int32_t lastFrameSize = 0;
    uint16_t savedPacketID = 50000;
    int64_t smallFrameSamples = 0;   // small frames in a row while the mark is raised
    int64_t loggedBufferFloor = 0;   // the floor whose raise was last logged
    // The last raw frame decoded, repeated to conceal a short loss.
    std::array<float, kLargestFrameSamples> lastRawFrame {};
    int lastRawFrameCount = 0;
    std::array<float, kLongestConcealedFrames * kLargestFrameSamples> concealedSamples {};
    // Reordering: a packet that arrives after a gap is held (decrypted) while
    // the ring can spare the time, so that the missing ones, arriving late
    // but in time, are placed before it instead of being dropped as late.
    struct HeldPacket {
        uint16_t sequenceNumber = 0;
        int64_t length = 0;   // 0: the slot is free
        std::array<uint8_t, kHeldPacketBytes> bytes {};
    };
    std::array<HeldPacket, kHeldPacketSlots> heldPackets {};
    std::array<int, kHeldPacketSlots> heldOrder {};   // slots in sequence order
    int heldPacketCount = 0;
    // Short blocks gathered for a drift correction, not yet in the ring.
    std::array<float, kResampleSamples> heldSamples {};
    int64_t heldCount = 0;
    uint32_t heldTimeStamp = 0;
    // Arrival spread: per bucket of kSpreadBucketSeconds, the earliest and
    // latest arrival of a packet against its time stamp (seconds; only
    // differences count), over the last kSpreadBuckets buckets.
    static constexpr int kSpreadBuckets = 4;
    static constexpr double kSpreadBucketSeconds = 1.0;
    bool spreadStarted = false;
    int32_t spreadRate = 0;
    uint32_t spreadLastStamp = 0;
    int64_t spreadStamp = 0;         // the stamps, unwrapped
    double spreadBucketStart = 0.0;
    int spreadBucket = 0;
    std::array<double, kSpreadBuckets> spreadEarliest {};
    std::array<double, kSpreadBuckets> spreadLatest {};
    std::array<bool, kSpreadBuckets> spreadUsed {};
    // Headroom: the least the ring held just before a packet was written, in
    // windows of kHeadroomWindowSeconds; the last entry is the window in
    // progress.
    static constexpr int kHeadroomWindows = 5;
    std::array<int64_t, kHeadroomWindows + 1> headroomLeast {};
    int headroomWindowsSeen = 0;
    double headroomWindowStart = 0.0;
    // The least margin the ring has not yet emptied (or nearly) at, and when
    // it last did or the lesson was last eased.
    int64_t learnedMargin = std::numeric_limits<int64_t>::min();
    double lastTroubleTime = 0.0;
    // Samples the writer still has to take out of the stream (positive) or
    // put in (negative) to bring the fill to a mark that moved.
    int64_t pendingSplice = 0;
    bool marginStarted = false;
    double lastMarginGrowth = 0.0;   // when the margin last grew (or started)
    double lastMarginShrink = 0.0;
    std::array<int64_t, kFillHistoryLength> bufferLengthArray {};
    std::array<float, kOutputSamples> output {};
    std::array<float, kResampleSamples> resampleBuffer {};
    std::array<float, kResampleSamples> adjustedFloats {};
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder;
    std::unique_ptr<SpeexResamplerState_, SpeexResamplerDeleter> resamplerDown;
    std::unique_ptr<SpeexResamplerState_, SpeexResamplerDeleter> resamplerUp;

    // Resampling queue only (synchronised sources).
    int32_t variableResamplerStagingBufferSize = 0;
    std::array<float, kVariableResamplerSamples> variableResamplerStage {};
    std::unique_ptr<VResampler, VResamplerDeleter> vResampler;

    // Resampling hand-off (see the class comment). Blocks: written by the
    // queue below syncedBlocksMade, read by the playback callback below it
    // and given back through syncedBlocksPlayed.
    struct SyncedBlock {
        std::array<float, kVariableResamplerSamples> samples {};
        int32_t count = 0;         // samples made
        uint32_t timeStamp = 0;    // stamp of the first staged input sample
        bool took = false;         // the job took audio from the ring
    };
    std::array<SyncedBlock, kSyncedBlockSlots> syncedBlocks {};
    std::atomic<uint64_t> syncedBlocksMade { 0 };
    std::atomic<uint64_t> syncedBlocksPlayed { 0 };
    // Playback callback only: whether this callback has looked at the oldest
    // block yet (0), found none (1) or holds it (2).
    int frontBlockState = 0;
    // Written by the callback, read by the queue.
    RelaxedAtomic<int32_t> syncedBlockSamples { 0 };
    RelaxedAtomic<int32_t> syncedLeadBlocks { 1 };
    RelaxedAtomic<double> lastResamplerRatio { 1.0 };
    // Wake-ups: counted by the callback before each fire; the queue publishes
    // the count it served when it finishes.
    std::atomic<uint64_t> resampleWakeups { 0 };
    std::atomic<uint64_t> resampleWakeupsServed { 0 };

    // Shared between the decoding queue, the control thread and the readers.
    RelaxedAtomic<bool> adjustLatency { false };
    std::atomic<bool> preBufferActive { true };
    RelaxedAtomic<bool> countWrapped { false };
    RelaxedAtomic<bool> resyncAfterCorrection { false };
    RelaxedAtomic<double> lastAdjustmentTime { 0.0 };
    RelaxedAtomic<int32_t> runningIndex { 0 };
    RelaxedAtomic<int32_t> maxRunningIndex { 0 };
    RelaxedAtomic<int32_t> resampleBufferLeftover { 0 };
    RelaxedAtomic<int32_t> resampleBufferCopyIndex { 0 };
    const int32_t originalLatency;
    RelaxedAtomic<int32_t> actualLatency { 0 };
    RelaxedAtomic<int64_t> runningTotal { 0 };
    RelaxedAtomic<int64_t> lowerLatency { 0 };
    // Written by the reader at every read; read by the decoding queue.
    RelaxedAtomic<int32_t> playbackBlockFrames { 0 };
    RelaxedAtomic<int32_t> playbackReadAheadFrames { 0 };
    RelaxedAtomic<int32_t> playbackDevicePeriod { 0 };
    // Written by the decoding queue; applied by setLatency.
    RelaxedAtomic<int64_t> bufferFloor { 0 };
    // Starts above any cap: a new channel begins at the fixed floor.
    RelaxedAtomic<int64_t> jitterMargin { std::numeric_limits<int32_t>::max() };
    RelaxedAtomic<int64_t> arrivalSpreadSamples { 0 };
    RelaxedAtomic<int32_t> floorFrameSize { 0 };      // the frame the floor was last made with
    RelaxedAtomic<int64_t> largestLower { 0 };        // the most the mark may move to in place
    // The latency code in force (the one last given to setLatency).
    RelaxedAtomic<int32_t> latencyCode { 0 };
    RelaxedAtomic<int64_t> upperLatency { 0 };
    RelaxedAtomic<int32_t> systemSampleRate { 48000 };
    RelaxedAtomic<uint32_t> currentCopyTimeStamp { 0 };

    // Reader only (reset to 0 by a flush).
    RelaxedAtomic<int64_t> amountRemoved { 0 };
    RelaxedAtomic<uint64_t> amountRemovedGeneration { 0 };   // ring the amount was read from

    // Serialises setLatency, flushPreBuffer and setSystemSampleRate, which the
    // control thread and the decoding queue may call at the same time. Never
    // taken on the read path or on a packet's steady path.
    std::mutex controlLock;
    IncomingRingHandover ringHandover;

    std::shared_ptr<platform::SerialQueue> dispatchQueue;
    // Packets queued on dispatchQueue and not yet fully handled; raised by the
    // network thread before queuing, lowered (release) when a job is done.
    std::atomic<uint32_t> queuedPackets { 0 };
    std::shared_ptr<platform::SerialQueue> dispatchQueueBackgroundResample;
    // Wakes the resampling queue from the playback callback. Destroyed first,
    // so that no job runs while the rest of the channel is torn down.
    std::unique_ptr<platform::RealtimeTrigger> resampleTrigger;

    // Packet steps.
    bool ringCanWait() const;
    // Holds a packet that follows a short gap while the ring can wait (true:
    // held, or dropped as a repeat of a held one); otherwise releases the
    // held packets when this one cannot follow them.
    bool holdForReordering(const PacketHeader& header, const uint8_t* bytes, int64_t readLength);
    // Processes the held packets that follow in order (all of them, gaps
    // concealed, when `all`).
    void releaseHeldPackets(bool all);
    void processInOrder(const PacketHeader& header, const uint8_t* bytes, int64_t readLength);
    void keepRawFrame(const float* samples, int count);
    void repeatLastRawFrame(float* destination, int count) const;
    bool takeSequenceNumber(uint16_t sequenceNumber, bool resetRequested, int64_t& lost);
    void resetFillHistory();
    void recordFill(int64_t projectedFill);
    int64_t driftTolerance(int32_t playbackRate) const;
    void updateDriftState(int32_t playbackRate);
    // Writes the first `count` samples standing in for a gap (silence, or the
    // block's concealment) just before the block; returns the number written.
    int writeGapFill(const Block& block, int64_t count);
    int64_t cappedSilence(int64_t fill, int silenceCount, int blockCount) const;
    void writePreBuffering(const Block& block, int64_t fill);
    void writeSteady(const Block& block, int64_t fill, int32_t playbackRate);
    void followLatencyToFrameSize(int32_t frameSize, int packetSamples);
    // Lower mark of a latency code, before the buffer floor.
    int64_t markForCode(int latency) const;
    // Whether the code's mark follows the jitter margin (the short codes).
    bool followsJitter(int latency) const;
    // The lower mark for a latency code with the floor and margin in force,
    // and the most it may become (what the ring is made for).
    int64_t lowerMarkFor(int latency) const;
    int64_t largestLowerMarkFor(int latency) const;
    // Follows what the ring shows (its headroom before each packet, and an
    // emptied ring) with the margin, and moves the lower mark in place when
    // the margin asks for another one.
    void followJitter(bool emptied);
    // Notes a packet's arrival against its stamp; returns the spread in
    // samples at the playback rate.
    int64_t noteArrival(uint32_t timeStamp, int32_t packetRate);
    void restartHeadroom();
    void noteHeadroom(int64_t fill);
    // The upper mark that goes with a lower one.
    int64_t upperMarkFor(int64_t lower) const;
    // Writes a block with pendingSplice samples (or as many as it can take)
    // taken out or put in; returns how many (negative: put in).
    int64_t spliceAndSend(const Block& block);
    void moveLowerMark(int64_t lower);
    // The reader's side of the floor: remembers the block it reads and how
    // far such reads run ahead of the device.
    void notePlaybackBlock(int numberOfSamples);
    void followCorrectionInHistory(int64_t correctedSamples, int32_t flag);
    static int correctableLength(int32_t playbackRate);
    bool holdForCorrection(const Block& block, int64_t fill, int64_t silence, int32_t flag, int32_t playbackRate);
    int64_t releaseHeldSamples();
    int64_t adjustAndSend(const float* samples, int count, int sampleRate, uint32_t timeStamp, int32_t flag);
    void setLatencyLocked(int latency);
    void flushPreBufferLocked();

    // Resampling queue.
    void runQueuedResampleJobs();
    // The oldest block made and not yet given back, or null (callback).
    const SyncedBlock* frontSyncedBlock();
    void judgeSkew(int64_t reference);
};

} // namespace sorvel
