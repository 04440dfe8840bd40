/*
 * Builds and reads the link's datagrams as raw bytes at fixed offsets, with no packet struct laid
 * over the buffer. Incoming data is first sorted by classifyDatagram and checked by isHandleable;
 * after that the accessors find the hash, the payload or a label piece, each testing its own
 * bounds again. Outgoing packets start with writeHeader, and the poke and label writers then fill
 * in their own fields and return the length to send. The functions keep no state, so the caller
 * owns each buffer and must make it large enough for the packet written.
 */
#include "engine/LinkPacket.h"

#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace sorvel {

namespace {

void writeBigEndian16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void writeBigEndian32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint16_t readBigEndian16(const uint8_t* at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// Each byte is widened to uint32_t before it is shifted. A plain uint8_t would be promoted to int,
// and a first byte of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t readBigEndian32(const uint8_t* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16)
        | (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

bool hasHeaderMarker(const uint8_t* datagram, size_t length)
{
    // The length test comes first so that an empty or one-byte datagram is never indexed.
    return length >= 2 && datagram[0] == LinkPacket::kHeaderMarker0
        && datagram[1] == LinkPacket::kHeaderMarker1;
}

bool isControlPacket(uint8_t packetType)
{
    // The switch has no default label, so compilers that check enum switches can point out a type
    // added later. Byte values that match no enumerator fall through to the final return and count
    // as not control.
    switch (static_cast<PacketType>(packetType)) {
    case PacketType::poke:
    case PacketType::pokeResponse:
    case PacketType::labelRequest:
    case PacketType::labelSegment:
        return true;
    case PacketType::audioOpus:
    case PacketType::audioRaw:
        return false;
    }
    return false;
}

} // namespace

// Sorts by form alone: a HeaderPacket result means that the two marker bytes match, not that the
// header is complete. isHandleable does the stricter check.
DatagramKind LinkPacket::classifyDatagram(const uint8_t* datagram, size_t length)
{
    if (length == 0 || length > kMaxReceivedDatagramLength)
        return DatagramKind::Ignored;
    if (hasHeaderMarker(datagram, length))
        return DatagramKind::HeaderPacket;
    if (length == kHelloLength && std::memcmp(datagram, "hello", kHelloLength) == 0)
        return DatagramKind::Hello;
    // The length range is tested before the compare, which reads four bytes, so kMinLossLength
    // must not drop below 4.
    if (length >= kMinLossLength && length <= kMaxLossLength && std::memcmp(datagram, "loss", 4) == 0)
        return DatagramKind::Loss;
    return DatagramKind::Ignored;
}

std::optional<PacketHeader> LinkPacket::readHeader(const uint8_t* datagram, size_t length)
{
    // A datagram can carry the marker and still be shorter than a header; this test covers the
    // fixed-offset reads below.
    if (length < kHeaderLength || !hasHeaderMarker(datagram, length))
        return std::nullopt;
    PacketHeader header;
    header.sequenceNumber = readBigEndian16(datagram + kSequenceNumberOffset);
    header.timeStamp = readBigEndian32(datagram + kTimeStampOffset);
    // One byte carries both the mode and the encrypted flag. The flag is masked out here and
    // reported separately, so payloadMode compares equal whether or not the packet is encrypted.
    header.payloadMode = datagram[kPayloadModeOffset] & static_cast<uint8_t>(~kEncryptedFlag);
    header.encrypted = (datagram[kPayloadModeOffset] & kEncryptedFlag) != 0;
    header.rateFlag = datagram[kRateFlagOffset];
    header.labelChangeIndicator = datagram[kLabelChangeIndicatorOffset];
    header.sourceIndex = datagram[kSourceIndexOffset];
    header.payloadOffset = datagram[kPayloadOffsetOffset];
    header.packetType = datagram[kPacketTypeOffset];
    header.packetStatus = datagram[kPacketStatusOffset];
    header.segmentNumber = datagram[kSegmentNumberOffset];
    header.segmentCount = datagram[kSegmentCountOffset];
    header.destinationIndex = datagram[kDestinationIndexOffset];
    header.channel = datagram[kChannelOffset];
    // The length is copied as the sender declared it and is not compared with the datagram here;
    // payload() makes that comparison.
    header.payloadLength = payloadLengthOf(datagram);
    return header;
}

size_t LinkPacket::minimumLength(uint8_t packetType)
{
    switch (static_cast<PacketType>(packetType)) {
    case PacketType::poke:
    case PacketType::pokeResponse:
        return kPokeLength;
    case PacketType::labelRequest:
    case PacketType::labelSegment:
        return kLabelRequestLength;
    case PacketType::audioOpus:
    case PacketType::audioRaw:
        return kHeaderLength;
    }
    return kHeaderLength;
}

// The checks run from cheap to specific, and each one makes the next read possible: the header
// length covers the type byte, and the type selects the minimum length.
bool LinkPacket::isHandleable(const uint8_t* datagram, size_t length)
{
    if (length > kMaxReceivedDatagramLength || length < kHeaderLength || !hasHeaderMarker(datagram, length))
        return false;
    const uint8_t type = datagram[kPacketTypeOffset];
    // The test treats audioOpus and audioRaw as the lowest and highest accepted values, so a new
    // type must be numbered between them or this line must change.
    if (type < static_cast<uint8_t>(PacketType::audioOpus) || type > static_cast<uint8_t>(PacketType::audioRaw))
        return false;
    if (length < minimumLength(type))
        return false;
    // The offset byte counts from byte 12, not from the start of the packet: a value of 16 puts
    // the payload at byte 28. It comes from the sender and can reach 12 + 255 = 267, hence the
    // comparison with length.
    const size_t payloadStart = 12 + static_cast<size_t>(datagram[kPayloadOffsetOffset]);
    // A control packet must have room for a whole hash at its payload start, because linkHashIn
    // reads it there. Audio may have an empty payload, so reaching the end exactly is enough.
    if (isControlPacket(type))
        return payloadStart + kHashLength <= length;
    return payloadStart <= length;
}

// Returns a pointer into the datagram, not a copy, and guarantees kHashLength readable bytes
// behind it. Null means the packet has no room for a hash.
const uint8_t* LinkPacket::linkHashIn(const uint8_t* datagram, size_t length)
{
    if (length < kHeaderLength)
        return nullptr;
    const size_t start = 12 + static_cast<size_t>(datagram[kPayloadOffsetOffset]);
    if (start + kHashLength > length)
        return nullptr;
    return datagram + start;
}

std::optional<std::span<const uint8_t>> LinkPacket::labelSegmentPiece(const uint8_t* datagram,
                                                                      size_t length)
{
    if (length < kLabelPieceOffset)
        return std::nullopt;
    const size_t declared = payloadLengthOf(datagram);
    // The declared length covers the hash as well as the text, so anything smaller than a hash is
    // malformed and would make the subtraction below wrap around.
    if (declared < kHashLength)
        return std::nullopt;
    const size_t pieceLength = declared - kHashLength;
    // Compared as a subtraction, which cannot wrap because length was tested against
    // kLabelPieceOffset above. A piece of length 0 is accepted and gives an empty span.
    if (pieceLength > length - kLabelPieceOffset)
        return std::nullopt;
    return std::span<const uint8_t>(datagram + kLabelPieceOffset, pieceLength);
}

std::optional<std::span<uint8_t>> LinkPacket::payload(uint8_t* datagram, size_t length)
{
    if (length < kHeaderLength)
        return std::nullopt;
    const size_t start = 12 + static_cast<size_t>(datagram[kPayloadOffsetOffset]);
    const size_t declared = payloadLengthOf(datagram);
    // The first half of the test protects the second: with start beyond length, length - start
    // would wrap to a huge value and let almost any declared length pass.
    if (start > length || declared > length - start)
        return std::nullopt;
    return std::span<uint8_t>(datagram + start, declared);
}

// The payload length is stored low byte first, unlike the sequence number and time stamp, so the
// big-endian helpers must not be used for it. A length of 300 (0x012C) is stored as 0x2C, 0x01.
uint16_t LinkPacket::payloadLengthOf(const uint8_t* header)
{
    return static_cast<uint16_t>(header[kPayloadLengthOffset] | (header[kPayloadLengthOffset + 1] << 8));
}

void LinkPacket::setPayloadLength(uint8_t* header, uint16_t payloadLength)
{
    header[kPayloadLengthOffset] = static_cast<uint8_t>(payloadLength);
    header[kPayloadLengthOffset + 1] = static_cast<uint8_t>(payloadLength >> 8);
}

uint32_t LinkPacket::timeStampOf(const uint8_t* header)
{
    return readBigEndian32(header + kTimeStampOffset);
}

void LinkPacket::writeHeader(uint8_t* buffer, uint32_t sequenceNumber, uint32_t timeStamp,
                             int32_t sourceIndex, int32_t destinationIndex, int32_t packetType,
                             int32_t packetStatus, int32_t channel, int32_t sampleRate)
{
    buffer[0] = kHeaderMarker0;
    buffer[1] = kHeaderMarker1;
    // Only the low 16 bits go on the wire, so a caller's counter of 65541 is sent as 5.
    writeBigEndian16(buffer + kSequenceNumberOffset, static_cast<uint16_t>(sequenceNumber));
    writeBigEndian32(buffer + kTimeStampOffset, timeStamp);
    buffer[kPayloadModeOffset] = 0;
    // The flag tells 48000 apart from all other rates; the control writers pass 0 and get 0.
    buffer[kRateFlagOffset] = sampleRate == 48000 ? 1 : 0;
    buffer[kLabelChangeIndicatorOffset] = 0;
    buffer[kSourceIndexOffset] = static_cast<uint8_t>(sourceIndex);
    buffer[kPayloadOffsetOffset] = kPayloadOffset;
    buffer[kPacketTypeOffset] = static_cast<uint8_t>(packetType);
    buffer[kPacketStatusOffset] = static_cast<uint8_t>(packetStatus);
    buffer[kSegmentNumberOffset] = 0;
    buffer[kSegmentCountOffset] = 0;
    buffer[kDestinationIndexOffset] = static_cast<uint8_t>(destinationIndex);
    buffer[kChannelOffset] = static_cast<uint8_t>(channel);
    // Starts at zero; a writer whose packet declares a payload has to call setPayloadLength after
    // writeHeader, as writeLabelSegment does.
    setPayloadLength(buffer, 0);
}

// The buffer must hold kPokeWithKeyOfferLength bytes when keyOffer is given and kPokeLength
// otherwise. The returned length matters to the receiver, since Remote recognises a key offer by
// it.
size_t LinkPacket::writePoke(uint8_t* buffer, uint32_t probeClock, uint8_t labelChangeIndicator,
                             const LinkHash& sendHash, const LinkHash& receiveHash,
                             const uint8_t* keyOffer)
{
    // The probe clock travels in the time stamp field. The reply sends it back unchanged, which
    // lets the sender match the reply to its poke and measure the delay.
    writeHeader(buffer, 0, probeClock, 0, 0, static_cast<int32_t>(PacketType::poke), 0, 0, 0);
    buffer[kLabelChangeIndicatorOffset] = labelChangeIndicator;
    std::memcpy(buffer + kSendHashOffset, sendHash.data(), kHashLength);
    std::memcpy(buffer + kReceiveHashOffset, receiveHash.data(), kHashLength);
    if (keyOffer == nullptr)
        return kPokeLength;
    buffer[kKeyOfferOffset] = kKeyOfferMarker0;
    buffer[kKeyOfferOffset + 1] = kKeyOfferMarker1;
    std::memcpy(buffer + kKeyOfferKeyOffset, keyOffer, kPublicKeyLength);
    return kPokeWithKeyOfferLength;
}

// Turns a received poke around in place. The time stamp must stay untouched for the sender to
// recognise it, and the type byte is left for the caller to set.
void LinkPacket::prepareReplyFromPoke(uint8_t* poke, const LinkHash& sendHash)
{
    std::swap(poke[kSourceIndexOffset], poke[kDestinationIndexOffset]);
    std::memcpy(poke + kSendHashOffset, sendHash.data(), kHashLength);
}

// Reuses a prepared reply, whose indices and send hash already fit, by changing the type. The
// caller sends only the returned length of the buffer.
size_t LinkPacket::makeLabelRequestFromReply(uint8_t* reply)
{
    reply[kPacketTypeOffset] = static_cast<uint8_t>(PacketType::labelRequest);
    return kLabelRequestLength;
}

size_t LinkPacket::writeLabelRequest(uint8_t* buffer, uint32_t labelClock, int32_t sourceIndex,
                                     int32_t destinationIndex, const LinkHash& sendHash)
{
    writeHeader(buffer, 0, labelClock, sourceIndex, destinationIndex,
                static_cast<int32_t>(PacketType::labelRequest), 0, 0, 0);
    std::memcpy(buffer + kSendHashOffset, sendHash.data(), kHashLength);
    return kLabelRequestLength;
}

size_t LinkPacket::labelSegmentCount(size_t textLength)
{
    // Rounds up, so a text one byte longer than a full piece needs two segments. Empty text gives
    // 0, as does text needing more than kMaxLabelSegmentCount, and writeLabelSegment then writes
    // nothing.
    const size_t count = (textLength + kMaxLabelPieceLength - 1) / kMaxLabelPieceLength;
    return count > kMaxLabelSegmentCount ? 0 : count;
}

size_t LinkPacket::writeLabelSegment(uint8_t* buffer, uint32_t labelClock, int32_t sourceIndex,
                                     int32_t destinationIndex, const LinkHash& sendHash,
                                     std::string_view text, size_t segmentNumber)
{
    const size_t count = labelSegmentCount(text.size());
    // Segment numbers start at 1. A count of 0 fails here for each number, so the subtraction
    // below cannot wrap.
    if (segmentNumber < 1 || segmentNumber > count)
        return 0;
    const size_t start = (segmentNumber - 1) * kMaxLabelPieceLength;
    const size_t pieceLength = std::min(kMaxLabelPieceLength, text.size() - start);
    writeHeader(buffer, 0, labelClock, sourceIndex, destinationIndex,
                static_cast<int32_t>(PacketType::labelSegment), 0, 0, 0);
    buffer[kSegmentNumberOffset] = static_cast<uint8_t>(segmentNumber);
    buffer[kSegmentCountOffset] = static_cast<uint8_t>(count);
    // The declared length includes the hash, matching what labelSegmentPiece subtracts: a 100-byte
    // piece declares 100 + kHashLength.
    setPayloadLength(buffer, static_cast<uint16_t>(pieceLength + kHashLength));
    std::memcpy(buffer + kSendHashOffset, sendHash.data(), kHashLength);
    std::memcpy(buffer + kLabelPieceOffset, text.data() + start, pieceLength);
    return kLabelPieceOffset + pieceLength;
}

// Counts in steps of 0.1 ms, so 1.5 s becomes 15000. The 32-bit value wraps after about 429497 s,
// or nearly five days.
uint32_t LinkPacket::probeClock(double monotonicSeconds)
{
    // std::llround rounds halves away from zero; the cast keeps the low 32 bits.
    return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(monotonicSeconds * 10000.0)));
}

// Counts 48000 steps per second since the reference: half a second gives 24000. Unlike probeClock
// it stops at the largest value instead of wrapping.
uint32_t LinkPacket::labelClock(double monotonicSeconds, double referenceSeconds)
{
    const double samples = std::round((monotonicSeconds - referenceSeconds) * 48000.0);
    // Written as a negated comparison so that NaN also ends up at 0, along with times at or before
    // the reference.
    if (!(samples > 0.0))
        return 0;
    if (samples >= 4294967295.0)
        return 4294967295u;
    return static_cast<uint32_t>(samples);
}

// Both stations must arrive at the same bytes, so trimming and uppercasing come before hashing: "
// studio " and "STUDIO" give the same hash. Changing either step would stop this station from
// matching its peers.
LinkHash LinkPacket::linkHash(std::string_view name, std::string_view password)
{
    std::string joined = platform::uppercaseFull(platform::trimWhitespaceAndNewlines(name));
    joined += platform::uppercaseFull(platform::trimWhitespaceAndNewlines(password));
    const std::vector<uint8_t> digest = platform::md5(joined);
    LinkHash hash {};
    std::copy_n(digest.begin(), std::min(digest.size(), hash.size()), hash.begin());
    return hash;
}

} // namespace sorvel
