/*
 * Writes a packet header by handing the fields to LinkPacket::writeHeader, with buffer moved from
 * eighth argument to first. No length goes with the buffer, so the caller must provide room for
 * the whole header.
 */
#include "engine/OutgoingCompressor.h"

#include "engine/LinkPacket.h"

namespace sorvel {

// ---- Packet header (class operation) ------------------------------------------------

void OutgoingCompressor::
    buildRTPHeader_withTimeStamp_withSourceIndex_withDestinationIndex_withPacketType_withPacketStatus_withChannel_withBuffer_withSampleRate(
        uint32_t sequenceNumber, uint32_t timeStamp, int32_t sourceIndex, int32_t destinationIndex,
        int32_t packetType, int32_t packetStatus, int32_t channel, uint8_t* buffer, int32_t sampleRate)
{
    LinkPacket::writeHeader(buffer, sequenceNumber, timeStamp, sourceIndex, destinationIndex,
                            packetType, packetStatus, channel, sampleRate);
}

} // namespace sorvel
