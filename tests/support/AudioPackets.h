#pragma once

// Builders of audio datagrams as a sending station writes them: the 21-byte
// header (payloadOffset 9) and a payload, raw PCM or any bytes.

#include "engine/LinkPacket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sorvel::test {

enum class AudioMode : uint8_t { Opus = 0, Raw16 = 1, Raw24 = 2 };

struct AudioPacketFields {
    int channel = 0;
    uint16_t sequenceNumber = 1;
    uint32_t timeStamp = 0;
    AudioMode mode = AudioMode::Raw16;
    bool encryptedFlag = false;
    int sampleRate = 48000;
    int sourceIndex = 0;
    int destinationIndex = 0;
};

// A header packet carrying `payload`; payloadLength is the payload's length.
inline std::vector<uint8_t> audioPacket(const AudioPacketFields& fields, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> packet(LinkPacket::kHeaderLength + payload.size());
    const auto type = fields.mode == AudioMode::Opus ? PacketType::audioOpus : PacketType::audioRaw;
    LinkPacket::writeHeader(packet.data(), fields.sequenceNumber, fields.timeStamp, fields.sourceIndex,
                            fields.destinationIndex, static_cast<int32_t>(type), 0, fields.channel,
                            fields.sampleRate);
    packet[LinkPacket::kPayloadModeOffset] =
        static_cast<uint8_t>(static_cast<uint8_t>(fields.mode) | (fields.encryptedFlag ? LinkPacket::kEncryptedFlag : 0));
    LinkPacket::setPayloadLength(packet.data(), static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), packet.begin() + LinkPacket::kHeaderLength);
    return packet;
}

// Signed 16-bit samples, low byte first.
inline std::vector<uint8_t> raw16Payload(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> payload;
    for (const int16_t sample : samples) {
        payload.push_back(static_cast<uint8_t>(sample & 0xFF));
        payload.push_back(static_cast<uint8_t>((static_cast<uint16_t>(sample) >> 8) & 0xFF));
    }
    return payload;
}

// The upper three bytes of signed 32-bit samples, least significant first.
inline std::vector<uint8_t> raw24Payload(const std::vector<int32_t>& samples)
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

// `count` samples of a constant value, as raw 16-bit PCM.
inline std::vector<uint8_t> constantRaw16(int count, int16_t value)
{
    return raw16Payload(std::vector<int16_t>(static_cast<size_t>(count), value));
}

} // namespace sorvel::test
