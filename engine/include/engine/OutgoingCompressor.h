#pragma once

// OutgoingCompressor: turns the samples of one capture channel into link
// packets for one encoder application and latency code, shared by every
// destination that sends that channel so.
//
// Thread safety: the class operation below is a pure function, safe from any
// thread, the real-time and per-packet paths included (it allocates nothing).

#include <cstdint>

namespace sorvel {

class OutgoingCompressor {
public:
    // ---- Packet header (class operation) ----------------------------------------
    // Used by the encoder for audio packets, and by the engine's label packets and
    // the remote link's probes.

    // Writes the 21-byte link packet header into `buffer` (which must hold 21
    // bytes): marker 0x80 0x69, the low 16 bits of `sequenceNumber`, `timeStamp`,
    // the index pair, type, status and channel as given (low byte of each),
    // payloadOffset 9, rateFlag 1 exactly when `sampleRate` (Hz) is 48000, and 0
    // in payloadMode, labelChangeIndicator, segmentNumber, segmentCount and
    // payloadLength.
    // Called on: any thread.
    static void buildRTPHeader_withTimeStamp_withSourceIndex_withDestinationIndex_withPacketType_withPacketStatus_withChannel_withBuffer_withSampleRate(
        uint32_t sequenceNumber, uint32_t timeStamp, int32_t sourceIndex, int32_t destinationIndex,
        int32_t packetType, int32_t packetStatus, int32_t channel, uint8_t* buffer, int32_t sampleRate);
};

} // namespace sorvel
