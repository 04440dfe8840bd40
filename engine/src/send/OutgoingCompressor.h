#pragma once

// OutgoingCompressor: turns the samples of one local capture channel into link
// packets for one combination of encoder application and latency code.
//
// A compressor is shared: every outgoing destination that sends the same
// channel with the same application and latency holds the same one, and
// `accessCount` counts those holders (kept by OutgoingDestination). The capture
// callback appends each capture block with bufferAudio_withSamples(); the send
// job then, for each compressor, encodes at most one complete frame
// (compressData_withBitRate_withTimeStampBase), offers the one packet to the
// Remote of every destination holding the compressor
// (sendDataIfAvailable_withRemote) and finally marks it consumed (removeData).
//
// Frames: 120, 240, 480 or 960 samples for latency codes 2, 5, 10 and 20; any
// other latency code behaves as 20. Samples are encoded at the capture rate
// (48000 or 44100 Hz) as they arrive; the header's rate flag tells the receiver
// which it was. The Opus encoder is always set up for 48000 Hz, one channel.
//
// Frame ring: 80 ms of samples cut into frame-sized slots (4 slots of 960
// samples at 20-ms frames, up to 32 of 120 at 2.5-ms frames), so the send side
// may fall about as far behind in time at every frame size: all slots but the
// one being filled, 60 ms at 20-ms frames and 77.5 ms at 2.5-ms frames. The capture side fills
// the head slot; the send side encodes from the tail slot. Each completed
// frame takes the next number of the compressor's frame count, stored with
// its slot: that number is the packet's sequence number.
//
// When the send side falls behind so far that every other slot still holds a
// frame it has not encoded, the capture side drops the frame it has just
// completed (it refills the head slot), counts it in `lostFrameCount`, and its
// number is never sent: the receiver sees a gap, not a jump, and conceals it.
// Dropping the newest frame rather than the queued ones is what lets the two
// sides run at once without a lock: the capture side never writes a slot the
// send side may be reading (the queued slots are the send side's until it
// moves the tail past them), and each side writes only its own index.
//
// Packet: the 21-byte link header followed by the payload: one Opus packet
// (at most 1024 bytes), or raw PCM: 16-bit (2 bytes per sample, low byte
// first) or 24-bit (the upper three bytes of a 32-bit sample, least
// significant first).
//
// Ownership: the object owns its Opus encoder, its frame ring and its
// packet buffer; nothing is allocated after construction. Compressors are held
// through std::shared_ptr by the engine's shared list and by destinations.
//
// Thread safety: one capture side and one send side may run at the same time
// without any lock. The capture side (bufferAudio_withSamples) owns the head
// slot and the head index; the send side (compressData, sendDataIfAvailable,
// removeData, and the packet and sequence views) owns the queued slots, the
// tail index, the packet and its size. The head is published with a release
// store after its frame and frame number are written, and read with acquire;
// the tail likewise, so the capture side reuses a slot only after the send
// side has finished reading it. getAmountInCurrentBuffer and lostFrames may be
// read from any thread. Each side must be one thread at a time: the engine
// calls the capture side from the capture callback only and the send side
// from the send job only (within one send job no compressor is used by two
// workers at once). Construction and setInitialFill happen before the
// compressor reaches either side.
//
// Real-time rules: bufferAudio_withSamples and getAmountInCurrentBuffer are
// safe from the audio callback: they only copy samples (no allocation, lock,
// logging, system call or throw). The encode, send and consume calls allocate
// nothing either.

#include "engine/LinkPacket.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

struct OpusEncoder;

namespace sorvel {

class DatagramSender;
class Remote;

class OutgoingCompressor {
public:
    // Application codes: the two Opus applications, then the raw PCM modes.
    static constexpr int32_t kApplicationVoice = 2048;
    static constexpr int32_t kApplicationAudio = 2049;
    static constexpr int32_t kApplicationRaw16 = 9998;
    static constexpr int32_t kApplicationRaw24 = 9999;

    // The frame ring holds kSlotCount frames of the longest size (80 ms at
    // 48 kHz) whatever the frame size: shorter frames get as many slots as
    // fit, so the send side may fall about as far behind in time at 2.5-ms
    // frames (77.5 ms) as at 20-ms frames (60 ms) before frames are lost.
    static constexpr int kSlotCount = 4;
    static constexpr int32_t kMaxFrameSamples = 960;
    static constexpr int32_t kMinFrameSamples = 120;
    static constexpr int32_t kRingSamples = kSlotCount * kMaxFrameSamples;
    static constexpr int kMaxSlots = kRingSamples / kMinFrameSamples;
    static constexpr size_t kHeaderLength = LinkPacket::kHeaderLength;
    static constexpr size_t kMaxPayloadBytes = 8192;
    static constexpr size_t kPacketBufferBytes = kHeaderLength + kMaxPayloadBytes;
    static constexpr int32_t kMaxOpusPacketBytes = 1024;

    // The header's payloadMode (bits 0-6) for each kind of payload.
    static constexpr uint8_t kPayloadModeOpus = 0;
    static constexpr uint8_t kPayloadModeRaw16 = 1;
    static constexpr uint8_t kPayloadModeRaw24 = 2;

    // initWithType:withLatency:withChannel:withBitRate:withInitialBufferSize:
    // `applicationType`: 2048 voice, 2049 audio, 9998 raw 16, 9999 raw 24.
    // `latency`: latency code. `channel`: capture channel 0..63. `bitRate`:
    // kbit/s, 0 for the encoder's automatic rate. `initialBufferSize`: samples
    // already "in" slot 0 (silence), so that a compressor created next to
    // others of its latency completes its frames in the same capture blocks;
    // a value above the frame length (or below 0) leaves slot 0 empty.
    // Called on: the engine's reconciliation (allocates).
    OutgoingCompressor(int32_t applicationType, int32_t latency, int32_t channel, int32_t bitRate,
                       int32_t initialBufferSize);
    ~OutgoingCompressor();
    OutgoingCompressor(const OutgoingCompressor&) = delete;
    OutgoingCompressor& operator=(const OutgoingCompressor&) = delete;

    // Frame length in samples for a latency code: 2 -> 120, 5 -> 240,
    // 10 -> 480, anything else -> 960.
    static int32_t sampleLimitForLatency(int32_t latency);

    // Appends `numFrames` samples of this compressor's channel, taken from
    // `buffers[channel]` (one non-interleaved float32 buffer per device
    // channel). Returns true when this call completed a frame (kept, or
    // dropped because the send side is a whole ring behind). A block longer
    // than the frame, a negative count, or a list without this channel is
    // refused whole: nothing is appended and the result is false.
    // Called on: audio thread (capture callback). Real-time safe.
    bool bufferAudio_withSamples(std::span<const float* const> buffers, int32_t numFrames);

    // Samples in the slot being filled. Any thread; exact when the capture
    // side is not running at the same time. Real-time safe.
    int32_t getAmountInCurrentBuffer() const;

    // Restarts the slot being filled with `initialBufferSize` silent samples,
    // as the constructor does (a value above the frame length or below 0
    // leaves it empty). Only for a compressor that no capture side fills yet:
    // the engine uses it to put a new compressor in step with the others of
    // its latency at the moment it hands it to the capture callback.
    void setInitialFill(int32_t initialBufferSize);

    // Applies a changed bit rate (kbit/s, 0 automatic) to the encoder, then
    // encodes the oldest complete frame, if any, into the packet: sequence
    // number, time stamp `timeStampBase` x frame length, the rate flag from
    // `sampleRate` (Hz). One call encodes at most one frame; without a complete
    // frame only the bit rate is applied.
    // Called on: the send job's encode worker.
    void compressData_withBitRate_withTimeStampBase(int32_t sampleRate, int32_t bitRate,
                                                    uint32_t timeStampBase);

    // Hands the held packet to `remote` with the remote's index pair written
    // into the header. Returns the bytes the remote sent, 0 when nothing was
    // sent (no packet held, no remote, the remote has no send address, or the
    // remote refused it).
    // Called on: the send job's send worker.
    int32_t sendDataIfAvailable_withRemote(DatagramSender* socket, Remote* remote);

    // Marks the held packet consumed: later sends send nothing until the next
    // encode. Called on: the send job.
    void removeData();

    // Writes the 21-byte link header into `buffer`: the marker, the low 16
    // bits of `sequenceNumber`, the time stamp, index pair, packet type, packet
    // status and channel, payload offset 9, rate flag 1 exactly when
    // `sampleRate` is 48000, and 0 in payload mode, label-change indicator,
    // segment number and count and payload length. Any thread.
    static void buildRTPHeader_withTimeStamp_withSourceIndex_withDestinationIndex_withPacketType_withPacketStatus_withChannel_withBuffer_withSampleRate(
        uint32_t sequenceNumber, uint32_t timeStamp, int32_t sourceIndex, int32_t destinationIndex,
        int32_t packetType, int32_t packetStatus, int32_t channel, uint8_t* buffer, int32_t sampleRate);

    // Properties. `applicationType` is the requested code (compressors are
    // shared by it); `accessCount` is changed only by OutgoingDestination's
    // addCompressor / removeCompressorForChannel.
    int32_t applicationType() const { return properties.applicationType; }
    void setApplicationType(int32_t value) { properties.applicationType = value; }
    int32_t compressorLatency() const { return properties.compressorLatency; }
    void setCompressorLatency(int32_t value) { properties.compressorLatency = value; }
    int32_t channel() const { return properties.channel; }
    void setChannel(int32_t value) { properties.channel = value; }
    int32_t accessCount() const { return properties.accessCount; }
    void setAccessCount(int32_t value) { properties.accessCount = value; }

    // Read-only views for the send pipeline, diagnostics and tests.
    // The application really used: voice below latency 20 encodes as audio.
    int32_t actualApplicationType() const { return state.actualApplicationType; }
    int32_t sampleLimit() const { return state.sampleLimit; }
    // Payload bytes of the held packet; 0 when there is nothing to send.
    int32_t encodeSize() const { return state.encodeSize; }
    // The bit rate last applied, kbit/s; 0 automatic.
    int32_t encoderBitRate() const { return state.encoderBitRate; }
    // The sequence number the next packet will carry: the oldest queued
    // frame's, or with none queued the next frame's. Send side.
    uint16_t sendSequence() const;
    // The held packet: header and payload (encodeSize() + 21 bytes).
    std::span<const uint8_t> packet() const
    {
        return {audioPacket.data(), kHeaderLength + static_cast<size_t>(state.encodeSize)};
    }
    // The encoder, for inspection with opus_encoder_ctl getters; never encode
    // with it. Null only when libopus refused to create it (then Opus frames
    // are dropped: nothing is sent for them).
    OpusEncoder* opusEncoder() const { return encoder; }
    // Frames dropped because the send side was a whole ring behind. Any thread.
    uint64_t lostFrames() const { return lostFrameCount.load(std::memory_order_relaxed); }

private:
    void applyBitRate(int32_t bitRate);
    void completeFrame(int32_t& head);
    float* slotSamples(int32_t slot) { return outgoingBuffer.data() + slot * state.sampleLimit; }
    int32_t encodePayload(const float* samples);

    struct State {
        int32_t actualApplicationType = 0;
        int32_t encodeSize = 0;
        int32_t sampleLimit = 0;
        int32_t encoderBitRate = 0;
    };
    struct Properties {
        int32_t applicationType = 0;
        int32_t compressorLatency = 0;
        int32_t channel = 0;
        int32_t accessCount = 0;
    };

    OpusEncoder* encoder = nullptr;
    State state;
    // The frame ring: head is the slot being filled (written by the capture
    // side only), tail the oldest complete frame not yet encoded (written by
    // the send side only); head == tail means no complete frame is queued,
    // head + 1 == tail that every other slot is queued.
    std::atomic<int32_t> outgoingBufferHead{0};
    std::atomic<int32_t> outgoingBufferTail{0};
    int32_t slotCount = kSlotCount;   // kRingSamples / the frame size
    // Samples in the head slot (capture side writes; any thread reads).
    std::atomic<int32_t> headFill{0};
    // The number the frame being filled will carry (capture side writes).
    std::atomic<uint16_t> nextFrameSequence{0};
    // Each queued slot's frame number, written before the head moves past it.
    std::array<uint16_t, kMaxSlots> slotSequence{};
    std::array<float, kRingSamples> outgoingBuffer{};
    std::array<uint8_t, kPacketBufferBytes> audioPacket{};
    Properties properties;
    std::atomic<uint64_t> lostFrameCount{0};
};

} // namespace sorvel
