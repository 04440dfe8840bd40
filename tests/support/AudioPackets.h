#pragma once

// Builds audio datagrams as a sending station writes them: the 21-byte header
// (big-endian fields, little-endian payloadLength) followed by a raw PCM or Opus
// payload. For receive-path tests.

#include "engine/LinkPacket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sorvel::test {

enum class PayloadMode : uint8_t { Opus = 0, Raw16 = 1, Raw24 = 2 };

struct AudioPacketFields {
    uint16_t sequenceNumber = 0;
    uint32_t timeStamp = 0;
    PayloadMode mode = PayloadMode::Raw24;
    bool rate48000 = true;
    uint8_t payloadOffset = 9;
    uint8_t segmentCount = 0;
    uint8_t channel = 0;
    int payloadLengthAdjustment = 0;   // added to the true payload length
    bool encrypted = false;            // bit 7 of payloadMode
    uint8_t sourceIndex = 0;           // byte 11: the sender's sourceIndex of the link
    uint8_t destinationIndex = 0;      // byte 17: the sender's destinationIndex of the link
};

// A raw 16-bit packet of stream channel 0 with sequence number 1.
inline AudioPacketFields raw16Fields()
{
    AudioPacketFields fields;
    fields.mode = PayloadMode::Raw16;
    fields.sequenceNumber = 1;
    return fields;
}

inline std::vector<uint8_t> makeAudioPacket(const AudioPacketFields& fields, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> packet(LinkPacket::kHeaderLength + payload.size());
    const auto type = fields.mode == PayloadMode::Opus ? PacketType::audioOpus : PacketType::audioRaw;
    LinkPacket::writeHeader(packet.data(), fields.sequenceNumber, fields.timeStamp, fields.sourceIndex,
                            fields.destinationIndex, static_cast<int32_t>(type), 0, fields.channel,
                            fields.rate48000 ? 48000 : 44100);
    packet[LinkPacket::kPayloadModeOffset] =
        static_cast<uint8_t>(static_cast<uint8_t>(fields.mode) | (fields.encrypted ? LinkPacket::kEncryptedFlag : 0));
    packet[LinkPacket::kPayloadOffsetOffset] = fields.payloadOffset;
    packet[LinkPacket::kSegmentCountOffset] = fields.segmentCount;
    LinkPacket::setPayloadLength(packet.data(),
                                 static_cast<uint16_t>(static_cast<int>(payload.size()) + fields.payloadLengthAdjustment));
    std::copy(payload.begin(), payload.end(), packet.begin() + LinkPacket::kHeaderLength);
    return packet;
}

inline std::vector<uint8_t> rawPayload16(const float* samples, int count)
{
    std::vector<uint8_t> payload;
    payload.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        const auto value = static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0));
        payload.push_back(static_cast<uint8_t>(value));
        payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    }
    return payload;
}

// The upper three bytes of the 32-bit sample, least significant first.
inline std::vector<uint8_t> rawPayload24(const float* samples, int count)
{
    std::vector<uint8_t> payload;
    payload.reserve(static_cast<size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
        const double scaled = std::clamp(static_cast<double>(samples[i]), -1.0, 1.0) * 2147483647.0;
        const auto value = static_cast<uint32_t>(static_cast<int32_t>(std::llround(scaled)) & ~0xff);
        payload.push_back(static_cast<uint8_t>(value >> 8));
        payload.push_back(static_cast<uint8_t>(value >> 16));
        payload.push_back(static_cast<uint8_t>(value >> 24));
    }
    return payload;
}

// Raw 16-bit PCM of exact sample values, low byte first.
inline std::vector<uint8_t> raw16Samples(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> payload;
    for (const int16_t sample : samples) {
        payload.push_back(static_cast<uint8_t>(sample));
        payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
    }
    return payload;
}

// Raw 24-bit PCM of exact 32-bit values (their upper three bytes).
inline std::vector<uint8_t> raw24Samples(const std::vector<int32_t>& samples)
{
    std::vector<uint8_t> payload;
    for (const int32_t sample : samples) {
        const auto bits = static_cast<uint32_t>(sample);
        payload.push_back(static_cast<uint8_t>(bits >> 8));
        payload.push_back(static_cast<uint8_t>(bits >> 16));
        payload.push_back(static_cast<uint8_t>(bits >> 24));
    }
    return payload;
}

// `count` samples of one value, as raw 16-bit PCM.
inline std::vector<uint8_t> constantRaw16(int count, int16_t value)
{
    return raw16Samples(std::vector<int16_t>(static_cast<size_t>(count), value));
}

} // namespace sorvel::test
