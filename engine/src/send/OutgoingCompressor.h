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
// may fall as far behind in time at every frame size. The capture side fills
// the head slot; the send side encodes from the tail slot. The capture side
// never looks at the tail: when the send side falls a whole ring behind, the
// head catches up with the tail, the queued frames are lost unencoded (the
// ring reads as empty), the send sequence skips them so the receiver sees a
// gap rather than a jump, `lostFrameCount` counts them, and filling continues.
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
// Thread safety: none of its own. bufferAudio_withSamples runs on the capture
// thread and the encode, send and consume calls on the send job; both hold the
// engine's outgoing lock for their whole pass, so the ring, the packet and its
// size need no atomics. Within one send job no compressor is used by two
// workers at once.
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
    // fit, so the send side may fall as far behind in time at 2.5-ms frames
    // as at 20-ms frames before frames are lost.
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
    // channel). Returns true when this call completed a frame. A block longer
    // than the frame, a negative count, or a list without this channel is
    // refused whole: nothing is appended and the result is false.
    // Called on: audio thread (capture callback), under the outgoing lock.
    // Real-time safe.
    bool bufferAudio_withSamples(std::span<const float* const> buffers, int32_t numFrames);

    // Samples in the slot being filled. Real-time safe.
    int32_t getAmountInCurrentBuffer() const;

    // Applies a changed bit rate (kbit/s, 0 automatic) to the encoder, then
    // encodes the oldest complete frame, if any, into the packet: sequence
    // number, time stamp `timeStampBase` x frame length, the rate flag from
    // `sampleRate` (Hz). One call encodes at most one frame; without a complete
    // frame only the bit rate is applied.
    // Called on: the send job's encode worker, under the outgoing lock.
    void compressData_withBitRate_withTimeStampBase(int32_t sampleRate, int32_t bitRate,
                                                    uint32_t timeStampBase);

    // Hands the held packet to `remote` with the remote's index pair written
    // into the header. Returns the bytes the remote sent, 0 when nothing was
    // sent (no packet held, no remote, the remote has no send address, or the
    // remote refused it).
    // Called on: the send job's send worker, under the outgoing lock.
    int32_t sendDataIfAvailable_withRemote(DatagramSender* socket, Remote* remote);

    // Marks the held packet consumed: later sends send nothing until the next
    // encode. Called on: the send job, under the outgoing lock.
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
    // The sequence number the next packet will carry.
    uint16_t sendSequence() const { return state.sendSequence; }
    // The held packet: header and payload (encodeSize() + 21 bytes).
    std::span<const uint8_t> packet() const
    {
        return {audioPacket.data(), kHeaderLength + static_cast<size_t>(state.encodeSize)};
    }
    // The encoder, for inspection with opus_encoder_ctl getters; never encode
    // with it. Null only when libopus refused to create it (then Opus frames
    // are dropped: nothing is sent for them).
    OpusEncoder* opusEncoder() const { return encoder; }
    // Frames lost because the send side fell a whole ring behind. Any thread.
    uint64_t lostFrames() const { return lostFrameCount.load(std::memory_order_relaxed); }

private:
    void applyBitRate(int32_t bitRate);
    void advanceHead();
    float* slotSamples(int32_t slot) { return outgoingBuffer.data() + slot * state.sampleLimit; }
    int32_t encodePayload(const float* samples);

    struct State {
        int32_t actualApplicationType = 0;
        int32_t encodeSize = 0;
        int32_t sampleLimit = 0;
        int32_t encoderBitRate = 0;
        uint16_t sendSequence = 0;
    };
    struct Properties {
        int32_t applicationType = 0;
        int32_t compressorLatency = 0;
        int32_t channel = 0;
        int32_t accessCount = 0;
    };

    OpusEncoder* encoder = nullptr;
    State state;
    // The frame ring: head is the slot being filled, tail the oldest complete
    // frame not yet encoded; head == tail means no complete frame is queued.
    int32_t outgoingBufferHead = 0;
    int32_t outgoingBufferTail = 0;
    int32_t slotCount = kSlotCount;   // kRingSamples / the frame size
    std::array<int32_t, kMaxSlots> outgoingBufferSize{};
    std::array<float, kRingSamples> outgoingBuffer{};
    std::array<uint8_t, kPacketBufferBytes> audioPacket{};
    Properties properties;
    std::atomic<uint64_t> lostFrameCount{0};
};

} // namespace sorvel
