#pragma once

// IncomingSource: one incoming stream, as a stored record and as the engine's
// live receiver of that stream.
//
// As a record it holds what the user sets in the Incoming table and the
// routing-matrix editor: the peer stream's name and password, the enabled and
// sync switches, the buffer size (latency code), a private GUID and the 64 x 64
// routing matrix; records are archived as an array under "Sources".
//
// As a live receiver it is bound to one Remote (the link it receives from),
// owns one IncomingChannel per routed stream channel, takes every audio packet
// the receive dispatcher matches to its remote, keeps the remote's arrival
// statistics (packets, losses, jitter), marks which stream channels are
// active, checks the encryption flag, decrypts, hands each packet to its
// channel's decoding queue, meters the unrouted channels while the source is
// the one the Incoming table shows, and mixes its channels into the playback
// buffers through the matrix.
//
// Ownership: held by std::shared_ptr (the engine's source list, the table's
// records). It owns its channels and its 64 meter decoders (Opus, 48000 Hz,
// one channel, made at construction); it refers to its Remote without owning
// the link.
//
// Units: times in monotonic seconds (from the injected clock); lengths in
// bytes; levels in 1/32 of unity gain; sample rates in Hz; frames per channel.
//
// Thread safety: in the engine the playback mix (getAudio, playback thread)
// runs under the engine's incoming lock, and so does every change of what the
// mix reads (the matrix, the channel slots, the sync switch), each of them a
// bounded, allocation-free step. Nothing else that takes time runs under that
// lock. processAudio runs on the socket delegate queue without it: it takes
// the lock given by setChannelLock only to copy the pointer of the packet's
// channel, then decrypts and decodes (or queues) with the lock free. The
// channel's decoding writes its own ring, whose only writer it is; the ring
// between that writer and the playback mix is lock-free. Latency and rate
// changes (setNewLatencies, setNewSampleRate, setSystemSampleRate) replace the
// channels' rings through the channels' own hand-over and need no engine
// lock. The texts and the remote are read and replaced whole
// (platform::Guarded, so a record may be read from any thread); the enabled
// flag, the meters, the activity mask and the rate-mismatch flag are atomics;
// the remote's statistics are atomic adds (the jitter maximum a
// compare-and-replace). Reconciliation (the engine's background queue) is the
// only thread that changes the channel list, so it reads it without a lock.
//
// Real-time: getAudio allocates nothing, takes no lock of its own and never
// waits for a resampling queue; the synchronised mix's few diagnostic lines go
// through the system log's lock-free hand-off. processAudio allocates one
// private copy of a packet for a channel whose decoding queue is busy, and
// nothing else. The channel list has room for every stream channel from the
// start, so attaching a channel never allocates.

#include "engine/ChannelMatrix.h"

#include "platform/Clock.h"
#include "platform/Guarded.h"
#include "platform/PriorityInheritanceMutex.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OpusDecoder;

namespace sorvel {

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
} // namespace platform

class IncomingChannel;
class Remote;

class IncomingSource {
public:
    static constexpr const char* kArchiveClassName = "IncomingSource";
    // A stored or restored list holds at most this many (a few dozen in use;
    // every record costs table rows, link state and sends).
    static constexpr size_t kMaxArchivedRecords = 256;
    // Stream channels (matrix rows) and output channels (matrix columns).
    static constexpr int kChannelCount = ChannelMatrix::kSize;
    // The buffer size (latency code) of a new record.
    static constexpr int32_t kDefaultBufferSize = 120;
    // The largest audio payload a packet may declare.
    static constexpr size_t kMaxPayloadLength = 8192;
    // The longest datagram a valid packet can be: a header with payloadOffset
    // 255 and the largest payload.
    static constexpr size_t kMaxPacketLength = 12 + 255 + kMaxPayloadLength;
    // Room of the meter's decode area, in samples.
    static constexpr size_t kMeterDecodeSamples = 4800;
    // A gap in a channel's sequence numbers this large or larger is taken as a
    // resynchronisation, not as loss.
    static constexpr int kLossResyncGap = 1000;

    // `init`: a new record (defaults, a new GUID, 64 meter decoders, matrix of
    // zeros). `clock` gives arrival times and must outlive the source.
    explicit IncomingSource(const platform::Clock& clock = platform::MonotonicClock::shared());
    ~IncomingSource();
    IncomingSource(const IncomingSource&) = delete;
    IncomingSource& operator=(const IncomingSource&) = delete;

    // ---- Archive ---------------------------------------------------------------

    // A new source with the stored fields: "streamname", "password" (text or
    // none), "enabled", "sync" (bools, false when absent), "buffersize" (0 when
    // absent), "sourceguid" (a new GUID when absent), "channelmatrix" (the
    // channel-matrix text; zeros when absent). Throws platform::ArchiveError
    // when a value has the wrong type.
    static std::shared_ptr<IncomingSource> initWithCoder(
        const platform::KeyedUnarchiver& coder,
        const platform::Clock& clock = platform::MonotonicClock::shared());
    // Writes the seven stored fields in that order.
    void encodeWithCoder(platform::KeyedArchiver& coder) const;

    // A new UUID text: 36 characters, upper-case hexadecimal, 8-4-4-4-12.
    static std::string UUIDString();
    // Always true.
    bool isValid() const { return true; }

    // ---- Routing matrix --------------------------------------------------------

    // The cell, or 0 when row or col lies outside 0..63.
    int32_t getMatrixValueFromRow_col(int row, int col) const;
    // Sets the cell (levels clamped to -32..32); ignored outside 0..63.
    void setMatrixValueAtRow_col_value(int row, int col, int32_t value);
    // All cells 0.
    void initChannelMatrix();
    // Whether `row` lies within 0..63 and has a cell above 0.
    bool processesForChannel(int row) const;
    const ChannelMatrix& channelMatrix() const { return matrix; }
    void setChannelMatrix(const ChannelMatrix& value) { matrix = value; }

    // ---- Channels ---------------------------------------------------------------

    // The lock that guards the channel slots while processAudio looks one up:
    // the engine's incoming lock, under which it also adds and removes
    // channels. None (the default): processAudio and the channel changes run
    // on one thread. Set before the source is live.
    void setChannelLock(platform::PriorityInheritanceMutex* lock) { channelLock = lock; }

    // (Engine: under the incoming lock; neither allocates.) Takes the
    // channel's sample rate as the source's; when its input channel lies
    // within 0..63 the channel joins `channels` and fills that slot.
    void addChannel(std::shared_ptr<IncomingChannel> channel);
    // Drops the channel of stream channel `index`, if there is one. The
    // caller keeps its own reference when the channel must not be freed here.
    void removeChannel(int index);
    // The channel object of stream channel `index`, or null.
    IncomingChannel* channelAt(int index) const;
    // (Engine: background queue, without the incoming lock: each channel
    // replaces its ring by its own hand-over.) bufferSize = code; every
    // channel takes the latency and restarts pre-buffering.
    void setNewLatencies(int code);
    // (Engine: under the incoming lock.) syncEnabled = flag; every channel
    // follows (its externalSync).
    void setSyncEnabled(bool flag);
    // (Background queue, no engine lock.) systemSampleRate = rate; every
    // channel in `channels` takes it.
    void setNewSampleRate(int rateHz);
    // (Background queue, no engine lock.) Every channel object takes the rate
    // (after an audio configuration change).
    void setSystemSampleRate(int rateHz);

    // ---- Receiving (socket delegate queue, without the incoming lock) ----------

    // Takes one audio datagram of `length` bytes whose remote matched this
    // source. Returns whether the source took it (false lets the dispatcher
    // report unhandled audio): false for a datagram shorter than its 21-byte
    // header, a payloadLength that does not match the datagram or exceeds 8192,
    // an encrypted flag that disagrees with the remote's encryption setting, or
    // a failed decryption on the meter path. `magic` is passed on to the
    // channel; `selected` is true when the Incoming table shows this source.
    bool processAudio_withLength_withMagic_withSelected(const uint8_t* bytes, int64_t length, bool magic,
                                                        bool selected);

    // ---- Playback (audio thread, under the incoming lock) ----------------------

    // Adds this source's audio into `buffers` (one non-interleaved float buffer
    // per output channel, each `frames` long) through the matrix at level / 32.
    // Each channel's block is consumed once, however many outputs it feeds.
    // With sync on, every channel plays the oldest block its resampling
    // queue made ahead and sets the ratio of the blocks the queue makes next,
    // one that keeps the channels' time stamps in line with each other and
    // their fills near their references (see the synchronised mix in the
    // .cpp).
    // `devicePeriodFrames` is the playback device's own period: where it
    // differs from `frames`, the callbacks of one period come back to back,
    // ahead of the device, and every channel's buffer floor covers that (0:
    // one callback per period).
    void getAudio_withFrames_withAtomicClock(std::span<float* const> buffers, uint32_t frames, bool atomicClock,
                                             uint32_t devicePeriodFrames = 0);

    // ---- Meters (main thread, under the incoming lock: the channel slots) ------

    // out[i] = the peak of stream channel i since the last read (the channel
    // object's when there is one), never below 0; the peaks are reset.
    void getMaxSignalsAndReset(float out[kChannelCount]);

    // ---- Fields ----------------------------------------------------------------

    std::optional<std::string> streamName() const { return streamNameValue.get(); }
    void setStreamName(const std::optional<std::string>& value) { streamNameValue.set(value); }
    std::optional<std::string> password() const { return passwordValue.get(); }
    void setPassword(const std::optional<std::string>& value) { passwordValue.set(value); }
    std::string privateGuid() const { return privateGuidValue.get(); }
    void setPrivateGuid(const std::string& value) { privateGuidValue.set(value); }
    // Compares with the GUID without copying it (used per packet).
    bool hasPrivateGuid(std::string_view guid) const
    {
        return privateGuidValue.with([&](const std::string& own) { return own == guid; });
    }
    std::shared_ptr<Remote> remote() const { return remoteValue.get(); }
    void setRemote(std::shared_ptr<Remote> value) { remoteValue.set(std::move(value)); }

    bool isEnabled() const { return enabled.load(); }
    void setIsEnabled(bool value) { enabled.store(value); }
    bool syncEnabled() const { return sync; }
    int32_t bufferSize() const { return bufferSizeValue; }
    void setBufferSize(int32_t value) { bufferSizeValue = value; }
    int32_t systemSampleRate() const { return systemSampleRateValue; }

    bool needsRemoval() const { return needsRemovalValue; }
    void setNeedsRemoval(bool value) { needsRemovalValue = value; }
    bool needsAdding() const { return needsAddingValue; }
    void setNeedsAdding(bool value) { needsAddingValue = value; }

    bool sampleRateMismatch() const { return sampleRateMismatchValue.load(); }
    void setSampleRateMismatch(bool value) { sampleRateMismatchValue.store(value); }
    bool oldSampleRateMismatch() const { return oldSampleRateMismatchValue.load(); }
    void setOldSampleRateMismatch(bool value) { oldSampleRateMismatchValue.store(value); }
    // Bit n: a packet of stream channel n arrived since the mask was cleared.
    uint64_t incomingChannels() const { return incomingChannelsValue.load(); }
    void setIncomingChannels(uint64_t value) { incomingChannelsValue.store(value); }
    uint64_t oldIncomingChannels() const { return oldIncomingChannelsValue.load(); }
    void setOldIncomingChannels(uint64_t value) { oldIncomingChannelsValue.store(value); }

    // The largest lower mark in force among the channels whose mark differs
    // from what the buffer size gives (raised by the frame size or the
    // buffer floor, or for a short buffer moved by the jitter margin), in
    // samples at the playback rate; 0 when none does. And the value last
    // reported.
    // Called on: the background queue (the channel list's writer).
    int64_t bufferInEffect() const;
    int64_t oldBufferInEffect() const { return oldBufferInEffectValue.load(); }
    void setOldBufferInEffect(int64_t value) { oldBufferInEffectValue.store(value); }

    // The live channel objects, in the order they were added.
    const std::vector<std::shared_ptr<IncomingChannel>>& channels() const { return channelList; }

    // Sync state, kept for the synchronised mix (playback thread).
    bool lastSyncingStreams = false;    // channels were slid one by one at the last callback
    bool adjustingAllStreams = false;   // a group slide is running
    bool atomicClock = false;
    int32_t testLastDirection = 500;    // last group decision: -1 down, 0 none, 1 up; 500 none yet
    int32_t skewCorrections = 0;        // reference corrections made; only grows

private:
    struct OpusDecoderDeleter {
        void operator()(OpusDecoder* decoder) const;
    };

    // What the synchronised mix read from a channel that played a block.
    struct SyncMeasurement {
        bool fresh = false;          // its block took newer audio than the block played before
        uint32_t timeStamp = 0;      // stamp of the first input sample of that block
        int64_t runningAverage = 0;
        int64_t skewReference = 0;
    };
    using SyncMeasurements = std::array<SyncMeasurement, kChannelCount>;

    void mixNormal(std::span<float* const> buffers, int frames);
    void mixSynchronised(std::span<float* const> buffers, int frames);
    // The group decision over the fresh channels; returns the group ratio.
    double groupStep(const SyncMeasurements& measured, int frames);

    void updateStatistics(Remote* link, int channel, uint16_t sequenceNumber);
    // The channel of stream channel `index` (null when none), copied under
    // the channel lock; only the pointer work happens under it.
    std::shared_ptr<IncomingChannel> channelForPacket(int index) const;
    // Meters an unrouted channel of the selected source; false when rejected.
    bool meterPacket(Remote* link, int channel, const uint8_t* bytes, size_t length);
    void meterPayload(int channel, uint8_t mode, const uint8_t* payload, size_t payloadLength);

    const platform::Clock* clock;

    platform::Guarded<std::optional<std::string>> streamNameValue;
    platform::Guarded<std::optional<std::string>> passwordValue;
    platform::Guarded<std::string> privateGuidValue;
    platform::Guarded<std::shared_ptr<Remote>> remoteValue;

    std::atomic<bool> enabled { false };
    bool sync = false;
    platform::PriorityInheritanceMutex* channelLock = nullptr;
    int32_t bufferSizeValue = kDefaultBufferSize;
    int32_t systemSampleRateValue = 48000;
    bool needsRemovalValue = false;
    bool needsAddingValue = true;
    std::atomic<bool> sampleRateMismatchValue { false };
    std::atomic<bool> oldSampleRateMismatchValue { false };
    std::atomic<uint64_t> incomingChannelsValue { 0 };
    std::atomic<uint64_t> oldIncomingChannelsValue { 0 };
    std::atomic<int64_t> oldBufferInEffectValue { 0 };

    ChannelMatrix matrix;

    std::vector<std::shared_ptr<IncomingChannel>> channelList;
    std::array<std::shared_ptr<IncomingChannel>, kChannelCount> fixedMap;

    std::array<double, kChannelCount> previousPacketTime {};
    std::array<double, kChannelCount> previousPacketDiff {};
    std::array<uint16_t, kChannelCount> savedPacketIDs {};
    // Written by the socket delegate queue, read and reset by the meter reader.
    std::array<std::atomic<float>, kChannelCount> signalMaxValues {};
    std::array<std::unique_ptr<OpusDecoder, OpusDecoderDeleter>, kChannelCount> signalDecoder;
    std::array<float, kMeterDecodeSamples> output {};
    // Where the network thread decrypts its private copy of an encrypted
    // packet: for the meter, or for a raw frame decoded on that thread.
    std::array<uint8_t, kMaxPacketLength> decryptScratch {};
};

} // namespace sorvel
