#pragma once

// LinkPacket: the bytes of the link protocol between stations, in one place.
//
// Every datagram a station sends to a peer is either a header packet (the
// 21-byte header of packetHeader, then a body that depends on packetType) or
// one of two short diagnostic datagrams without a header ("hello", "loss").
// The field-by-field layout is documented in engine/src/link/README.md.
//
// Writers fill caller-provided buffers and return the datagram length. Readers
// take the datagram's length and never read past it: a datagram too short for
// what is asked gives std::nullopt, nullptr or false, never a read beyond its end.
//
// Units: lengths and offsets in bytes; probe clock in units of 100 us; label
// clock in samples at 48000 Hz; sample rates in Hz.
//
// Thread safety: every function is a pure function of its arguments, safe from
// any thread. Nothing here allocates except linkHash (which upper-cases text);
// the writers and readers may run on the network thread's per-packet path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sorvel {

// A link hash: MD5 of a trimmed, upper-cased stream name followed by the
// trimmed, upper-cased link password.
using LinkHash = std::array<uint8_t, 16>;

// Byte 13 of a header packet.
enum class PacketType : uint8_t {
    audioOpus = 6,
    poke = 7,
    pokeResponse = 8,
    labelRequest = 9,
    labelSegment = 10,
    audioRaw = 11,
};

// What a received datagram is, by its first bytes and length alone.
enum class DatagramKind {
    Ignored,        // empty, longer than 4000 bytes, or nothing this protocol knows
    Hello,          // exactly the five bytes "hello"
    Loss,           // 4 to 160 bytes starting with "loss"
    HeaderPacket,   // starts with 0x80 0x69 (its type and length still need checking)
};

// The header fields of a received packet, as read from its first 21 bytes.
struct PacketHeader {
    uint16_t sequenceNumber = 0;
    uint32_t timeStamp = 0;
    uint8_t payloadMode = 0;        // bits 0-6 of byte 8: 0 Opus, 1 raw 16-bit, 2 raw 24-bit
    bool encrypted = false;         // bit 7 of byte 8
    uint8_t rateFlag = 0;           // 1: 48000 Hz; anything else: 44100 Hz
    uint8_t labelChangeIndicator = 0;
    uint8_t sourceIndex = 0;
    uint8_t payloadOffset = 0;      // the payload (or the link hash) starts at 12 + payloadOffset
    uint8_t packetType = 0;         // a PacketType value, or anything a peer sent
    uint8_t packetStatus = 0;
    uint8_t segmentNumber = 0;
    uint8_t segmentCount = 0;
    uint8_t destinationIndex = 0;
    uint8_t channel = 0;
    uint16_t payloadLength = 0;     // little-endian on the wire, unlike every other field
};

class LinkPacket {
public:
    LinkPacket() = delete;

    // Datagram limits.
    static constexpr size_t kMaxReceivedDatagramLength = 4000;
    static constexpr size_t kHeaderLength = 21;
    static constexpr uint8_t kHeaderMarker0 = 0x80;
    static constexpr uint8_t kHeaderMarker1 = 0x69;
    static constexpr uint8_t kPayloadOffset = 9;     // every sender writes 9: payload at byte 21

    // Header byte offsets.
    static constexpr size_t kSequenceNumberOffset = 2;
    static constexpr size_t kTimeStampOffset = 4;
    static constexpr size_t kPayloadModeOffset = 8;
    static constexpr size_t kRateFlagOffset = 9;
    static constexpr size_t kLabelChangeIndicatorOffset = 10;
    static constexpr size_t kSourceIndexOffset = 11;
    static constexpr size_t kPayloadOffsetOffset = 12;
    static constexpr size_t kPacketTypeOffset = 13;
    static constexpr size_t kPacketStatusOffset = 14;
    static constexpr size_t kSegmentNumberOffset = 15;
    static constexpr size_t kSegmentCountOffset = 16;
    static constexpr size_t kDestinationIndexOffset = 17;
    static constexpr size_t kChannelOffset = 18;
    static constexpr size_t kPayloadLengthOffset = 19;

    // Bit 7 of payloadMode: the payload is nonce | ciphertext | tag.
    static constexpr uint8_t kEncryptedFlag = 0x80;

    // Control packet bodies.
    static constexpr size_t kHashLength = 16;
    static constexpr size_t kSendHashOffset = 21;           // every control packet
    static constexpr size_t kReceiveHashOffset = 37;        // poke and pokeResponse
    static constexpr size_t kKeyOfferOffset = 53;           // 0x00, 0x20, then the key
    static constexpr size_t kKeyOfferKeyOffset = 55;
    static constexpr size_t kPublicKeyLength = 32;
    static constexpr uint8_t kKeyOfferMarker0 = 0x00;
    static constexpr uint8_t kKeyOfferMarker1 = 0x20;       // the key length
    static constexpr size_t kPokeLength = 53;
    static constexpr size_t kPokeWithKeyOfferLength = 87;
    static constexpr size_t kLabelRequestLength = 37;
    static constexpr size_t kLabelPieceOffset = 37;
    static constexpr size_t kMaxLabelPieceLength = 500;
    static constexpr size_t kMaxLabelSegmentCount = 255;    // segment bytes are single bytes
    static constexpr size_t kMaxLabelSegmentLength = kLabelPieceOffset + kMaxLabelPieceLength;

    // Diagnostic datagrams.
    static constexpr size_t kHelloLength = 5;
    static constexpr size_t kMinLossLength = 4;
    static constexpr size_t kMaxLossLength = 160;

    // ---- Reading ---------------------------------------------------------------

    // Sorts a received datagram by its length and first bytes.
    static DatagramKind classifyDatagram(const uint8_t* datagram, size_t length);

    // The header fields, or nullopt when the datagram is shorter than 21 bytes
    // or does not start with the header marker.
    static std::optional<PacketHeader> readHeader(const uint8_t* datagram, size_t length);

    // The fewest bytes a packet of this type must have for its handling:
    // 53 for poke and pokeResponse (both hashes), 37 for labelRequest and
    // labelSegment (the hash), 21 for everything else (the header).
    static size_t minimumLength(uint8_t packetType);

    // Whether a header packet may be handled at all: it has the marker, its
    // type is one of 6 to 11, its length is within 4000 and at least
    // minimumLength() of its type, and 12 + payloadOffset lies within it (for
    // control packets the whole link hash there). Packets failing this are
    // dropped without a reply.
    static bool isHandleable(const uint8_t* datagram, size_t length);

    // The 16 link-hash bytes of a control packet (at 12 + payloadOffset), or
    // nullptr when they do not lie wholly inside the datagram.
    static const uint8_t* linkHashIn(const uint8_t* datagram, size_t length);

    // The label text piece of a labelSegment: payloadLength - 16 bytes from
    // byte 37. nullopt when the datagram is shorter than 37 bytes, payloadLength
    // is below 16, or the piece would reach past the datagram.
    static std::optional<std::span<const uint8_t>> labelSegmentPiece(const uint8_t* datagram,
                                                                     size_t length);

    // The payload of an audio packet: payloadLength bytes from 12 + payloadOffset,
    // or nullopt when they do not lie wholly inside the datagram.
    static std::optional<std::span<uint8_t>> payload(uint8_t* datagram, size_t length);

    // Raw field access on a buffer known to hold a whole header.
    static uint16_t payloadLengthOf(const uint8_t* header);
    static void setPayloadLength(uint8_t* header, uint16_t payloadLength);
    static uint32_t timeStampOf(const uint8_t* header);

    // ---- Writing ---------------------------------------------------------------

    // Writes the 21-byte header: marker, the low 16 bits of `sequenceNumber`,
    // `timeStamp`, the low bytes of the index pair, type, status and channel,
    // payloadOffset 9, rateFlag 1 exactly when `sampleRate` is 48000, and 0 in
    // payloadMode, labelChangeIndicator, segmentNumber, segmentCount and
    // payloadLength. `buffer` must hold 21 bytes.
    static void writeHeader(uint8_t* buffer, uint32_t sequenceNumber, uint32_t timeStamp,
                            int32_t sourceIndex, int32_t destinationIndex, int32_t packetType,
                            int32_t packetStatus, int32_t channel, int32_t sampleRate);

    // Writes a poke and returns its length: 53 bytes, or 87 with a key offer
    // when `keyOffer` (32 bytes) is given. `buffer` must hold 87 bytes.
    static size_t writePoke(uint8_t* buffer, uint32_t probeClock, uint8_t labelChangeIndicator,
                            const LinkHash& sendHash, const LinkHash& receiveHash,
                            const uint8_t* keyOffer);

    // Turns a received poke (at least 37 bytes) into the start of a reply:
    // swaps bytes 11 and 17 and puts the replier's `sendHash` in bytes 21-36.
    // Both the label request made from a poke and the pokeResponse start so.
    static void prepareReplyFromPoke(uint8_t* poke, const LinkHash& sendHash);

    // After prepareReplyFromPoke: makes bytes 0-36 a labelRequest (byte 13 = 9)
    // and returns its length, 37.
    static size_t makeLabelRequestFromReply(uint8_t* reply);

    // Writes the labelRequest that the supervision repeats: a fresh header with
    // the label clock and the requester's index pair, then its `sendHash`.
    // `buffer` must hold 37 bytes. Returns 37.
    static size_t writeLabelRequest(uint8_t* buffer, uint32_t labelClock, int32_t sourceIndex,
                                    int32_t destinationIndex, const LinkHash& sendHash);

    // How many labelSegments carry a label text of `textLength` bytes: one per
    // started 500 bytes; 0 for an empty text and for one longer than 255 pieces
    // (127,500 bytes), which the single-byte segment fields cannot number.
    static size_t labelSegmentCount(size_t textLength);

    // Writes labelSegment `segmentNumber` (1 .. labelSegmentCount) of `text` and
    // returns its length (37 + the piece). `buffer` must hold 537 bytes.
    // Returns 0 and writes nothing for a number outside that range.
    static size_t writeLabelSegment(uint8_t* buffer, uint32_t labelClock, int32_t sourceIndex,
                                    int32_t destinationIndex, const LinkHash& sendHash,
                                    std::string_view text, size_t segmentNumber);

    // ---- Clocks ----------------------------------------------------------------

    // The probe clock: the low 32 bits of round(seconds x 10000) (100 us units,
    // wrapping about every 4.97 days). Halves round away from zero.
    static uint32_t probeClock(double monotonicSeconds);

    // The label clock: round((seconds - referenceSeconds) x 48000), clamped to
    // 0 .. 4294967295.
    static uint32_t labelClock(double monotonicSeconds, double referenceSeconds);

    // ---- Link hash -------------------------------------------------------------

    // MD5 of UTF-8(upper(trim(name))) followed by UTF-8(upper(trim(password))).
    // Trimming removes white space and line ends; upper-casing is the full
    // Unicode mapping without locale ("straße" becomes "STRASSE"), so stations
    // in any locale agree. Allocates: not for real-time threads.
    static LinkHash linkHash(std::string_view name, std::string_view password);
};

} // namespace sorvel
