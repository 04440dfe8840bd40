#include "send/OutgoingCompressor.h"

#include "engine/Remote.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sorvel {

namespace {

constexpr int32_t kOpusSampleRate = 48000;
constexpr int32_t kBitsPerKilobit = 1000;

bool isRaw(int32_t application)
{
    return application == OutgoingCompressor::kApplicationRaw16
        || application == OutgoingCompressor::kApplicationRaw24;
}

// A sample as a signed integer of full scale `fullScale`: the ends of -1..1
// (and anything beyond) give +-fullScale, so -1.0 never reaches the most
// negative value; in between, the product is formed in double, rounded to
// float, then rounded to the nearest integer with halves away from zero.
// Receivers convert back with the same scale, so these exact steps matter.
// NaN carries no level and encodes as silence.
int32_t scaledSample(float sample, double fullScale)
{
    if (sample >= 1.0f)
        return static_cast<int32_t>(fullScale);
    if (sample <= -1.0f)
        return -static_cast<int32_t>(fullScale);
    if (std::isnan(sample))
        return 0;
    const float product = static_cast<float>(static_cast<double>(sample) * fullScale);
    // Exact in double for every float below 2^31, so the truncation rounds
    // halves away from zero without depending on the rounding mode.
    const double rounded = static_cast<double>(product) + std::copysign(0.5, static_cast<double>(product));
    return static_cast<int32_t>(rounded);
}

// Kilobits per second to the encoder's bits per second, saturated rather than
// overflowing for absurd settings (the encoder clamps what it gets anyway).
int32_t bitsPerSecond(int32_t kilobitsPerSecond)
{
    const int64_t bits = static_cast<int64_t>(kilobitsPerSecond) * kBitsPerKilobit;
    return static_cast<int32_t>(std::clamp<int64_t>(bits, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

OutgoingCompressor::OutgoingCompressor(int32_t applicationType, int32_t latency, int32_t channel,
                                       int32_t bitRate, int32_t initialBufferSize)
{
    state.encoderBitRate = bitRate;
    state.encodeSize = 0;
    properties.channel = channel;
    properties.accessCount = 0;

    state.sampleLimit = sampleLimitForLatency(latency);
    slotCount = kRingSamples / state.sampleLimit;

    setInitialFill(initialBufferSize);

    properties.applicationType = applicationType;
    // The voice application needs longer frames than the short latencies give.
    state.actualApplicationType =
        applicationType == kApplicationVoice && latency < 20 ? kApplicationAudio : applicationType;
    properties.compressorLatency = latency;

    const int opusApplication = isRaw(state.actualApplicationType) ? kApplicationAudio
                                                                   : state.actualApplicationType;
    int error = OPUS_OK;
    encoder = opus_encoder_create(kOpusSampleRate, 1, opusApplication, &error);
    // A refused application leaves no encoder; Opus frames are then dropped
    // (see compressData) rather than encoded with a null state.
    if (encoder == nullptr)
        return;

    opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    if (state.actualApplicationType == kApplicationVoice && latency > 10) {
        opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(1));
    }
    if (bitRate != 0)
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitsPerSecond(bitRate)));
}

OutgoingCompressor::~OutgoingCompressor()
{
    if (encoder != nullptr)
        opus_encoder_destroy(encoder);
}

int32_t OutgoingCompressor::sampleLimitForLatency(int32_t latency)
{
    switch (latency) {
    case 2:
        return 120;
    case 5:
        return 240;
    case 10:
        return 480;
    default:
        return 960;
    }
}

void OutgoingCompressor::setInitialFill(int32_t initialBufferSize)
{
    // A new compressor starts part-way into its first frame when others of its
    // latency are already filling, so that all complete frames in step.
    const bool fits = initialBufferSize >= 0 && initialBufferSize <= state.sampleLimit;
    headFill.store(fits ? initialBufferSize : 0, std::memory_order_relaxed);
}

bool OutgoingCompressor::bufferAudio_withSamples(std::span<const float* const> buffers, int32_t numFrames)
{
    const int32_t limit = state.sampleLimit;
    const int32_t channelIndex = properties.channel;
    if (numFrames < 0 || numFrames > limit || channelIndex < 0
        || static_cast<size_t>(channelIndex) >= buffers.size() || buffers[channelIndex] == nullptr)
        return false;

    // The head and the fill are this side's own: relaxed loads see its last stores.
    const float* source = buffers[channelIndex];
    int32_t head = outgoingBufferHead.load(std::memory_order_relaxed);
    const int32_t fill = headFill.load(std::memory_order_relaxed);

    if (fill + numFrames < limit) {
        std::memcpy(slotSamples(head) + fill, source, sizeof(float) * static_cast<size_t>(numFrames));
        headFill.store(fill + numFrames, std::memory_order_relaxed);
        return false;
    }

    // The block completes this slot; what is left of it starts the next one.
    const int32_t first = limit - fill;
    std::memcpy(slotSamples(head) + fill, source, sizeof(float) * static_cast<size_t>(first));
    completeFrame(head);
    const int32_t remainder = numFrames - first;
    std::memcpy(slotSamples(head), source + first, sizeof(float) * static_cast<size_t>(remainder));
    headFill.store(remainder, std::memory_order_relaxed);
    return true;
}

void OutgoingCompressor::completeFrame(int32_t& head)
{
    const uint16_t sequence = nextFrameSequence.load(std::memory_order_relaxed);
    nextFrameSequence.store(static_cast<uint16_t>(sequence + 1), std::memory_order_relaxed);

    // The acquire pairs with the send side's release of the tail: once the
    // tail has moved past a slot, that side's reads of it are over.
    const int32_t next = (head + 1) % slotCount;
    if (next == outgoingBufferTail.load(std::memory_order_acquire)) {
        // Every other slot is still queued and the tail slot may be being
        // encoded right now: this frame is dropped and its slot refilled.
        // Its number goes unused, so the receiver sees the gap and conceals
        // it instead of joining the audio on either side.
        lostFrameCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    slotSequence[static_cast<size_t>(head)] = sequence;
    // The release publishes the frame's samples and number with the head.
    outgoingBufferHead.store(next, std::memory_order_release);
    head = next;
}

int32_t OutgoingCompressor::getAmountInCurrentBuffer() const
{
    return headFill.load(std::memory_order_relaxed);
}

uint16_t OutgoingCompressor::sendSequence() const
{
    const int32_t tail = outgoingBufferTail.load(std::memory_order_relaxed);
    if (tail != outgoingBufferHead.load(std::memory_order_acquire))
        return slotSequence[static_cast<size_t>(tail)];
    return nextFrameSequence.load(std::memory_order_relaxed);
}

void OutgoingCompressor::applyBitRate(int32_t bitRate)
{
    state.encoderBitRate = bitRate;
    if (encoder == nullptr)
        return;
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitRate == 0 ? OPUS_AUTO : bitsPerSecond(bitRate)));
}

int32_t OutgoingCompressor::encodePayload(const float* samples)
{
    uint8_t* payload = audioPacket.data() + kHeaderLength;
    const int32_t count = state.sampleLimit;

    switch (state.actualApplicationType) {
    case kApplicationRaw16:
        for (int32_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint32_t>(scaledSample(samples[i], 32767.0));
            payload[2 * i] = static_cast<uint8_t>(value);
            payload[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
        return 2 * count;
    case kApplicationRaw24:
        for (int32_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint32_t>(scaledSample(samples[i], 2147483647.0));
            payload[3 * i] = static_cast<uint8_t>(value >> 8);
            payload[3 * i + 1] = static_cast<uint8_t>(value >> 16);
            payload[3 * i + 2] = static_cast<uint8_t>(value >> 24);
        }
        return 3 * count;
    default: {
        if (encoder == nullptr)
            return 0;
        const opus_int32 bytes = opus_encode_float(encoder, samples, count, payload, kMaxOpusPacketBytes);
        // An encoder error sends nothing for this frame.
        return bytes > 0 ? bytes : 0;
    }
    }
}

void OutgoingCompressor::compressData_withBitRate_withTimeStampBase(int32_t sampleRate, int32_t bitRate,
                                                                    uint32_t timeStampBase)
{
    // A changed setting reaches the encoder at its next call, frame or not.
    if (bitRate != state.encoderBitRate)
        applyBitRate(bitRate);

    // The tail is this side's own; the acquire on the head makes the queued
    // frames' samples and numbers visible.
    const int32_t tail = outgoingBufferTail.load(std::memory_order_relaxed);
    if (tail == outgoingBufferHead.load(std::memory_order_acquire))
        return;

    const uint16_t sequence = slotSequence[static_cast<size_t>(tail)];
    const uint32_t timeStamp = timeStampBase * static_cast<uint32_t>(state.sampleLimit);
    const bool raw = isRaw(state.actualApplicationType);

    buildRTPHeader_withTimeStamp_withSourceIndex_withDestinationIndex_withPacketType_withPacketStatus_withChannel_withBuffer_withSampleRate(
        sequence, timeStamp, 0, 0, static_cast<int32_t>(raw ? PacketType::audioRaw : PacketType::audioOpus), 0,
        properties.channel, audioPacket.data(), sampleRate);
    if (state.actualApplicationType == kApplicationRaw16)
        audioPacket[LinkPacket::kPayloadModeOffset] = kPayloadModeRaw16;
    else if (state.actualApplicationType == kApplicationRaw24)
        audioPacket[LinkPacket::kPayloadModeOffset] = kPayloadModeRaw24;

    state.encodeSize = encodePayload(slotSamples(tail));
    LinkPacket::setPayloadLength(audioPacket.data(), static_cast<uint16_t>(state.encodeSize));

    // The release hands the slot back to the capture side, reads done.
    outgoingBufferTail.store((tail + 1) % slotCount, std::memory_order_release);
}

int32_t OutgoingCompressor::sendDataIfAvailable_withRemote(DatagramSender* socket, Remote* remote)
{
    if (state.encodeSize == 0 || remote == nullptr || !remote->groupAddr4())
        return 0;
    // Only the index pair differs between the destinations this packet goes to.
    audioPacket[LinkPacket::kSourceIndexOffset] = static_cast<uint8_t>(remote->sourceIndex());
    audioPacket[LinkPacket::kDestinationIndexOffset] = static_cast<uint8_t>(remote->destinationIndex());
    const uint32_t sent = remote->sendAudioPacket_withBuffer_withBufferLength_withChannel(
        socket, audioPacket.data(), kHeaderLength + static_cast<size_t>(state.encodeSize), properties.channel);
    return static_cast<int32_t>(sent);
}

void OutgoingCompressor::removeData()
{
    state.encodeSize = 0;
}

void OutgoingCompressor::
    buildRTPHeader_withTimeStamp_withSourceIndex_withDestinationIndex_withPacketType_withPacketStatus_withChannel_withBuffer_withSampleRate(
        uint32_t sequenceNumber, uint32_t timeStamp, int32_t sourceIndex, int32_t destinationIndex,
        int32_t packetType, int32_t packetStatus, int32_t channel, uint8_t* buffer, int32_t sampleRate)
{
    LinkPacket::writeHeader(buffer, sequenceNumber, timeStamp, sourceIndex, destinationIndex, packetType,
                            packetStatus, channel, sampleRate);
}

} // namespace sorvel
