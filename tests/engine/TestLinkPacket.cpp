// The link protocol's bytes: header, probes, label packets, diagnostic
// datagrams, the bounded readers, the two clocks and the link hash.

#include "engine/LinkPacket.h"
#include "send/OutgoingCompressor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// Upper-case pairs with a space between them, the form of the expected texts below. The buffer of
// four holds a space, two digits and the terminating zero.
std::string hex(const uint8_t* data, size_t length)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

std::string hex(const Bytes& bytes)
{
    return hex(bytes.data(), bytes.size());
}

// Rising bytes make a shifted or truncated copy visible, and different start values keep two
// hashes in one packet apart: 0x10 gives 10..1F, 0x40 gives 40..4F.
LinkHash filledHash(uint8_t first)
{
    LinkHash hash;
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<uint8_t>(first + i);
    return hash;
}

// Lower case without spaces, the usual way to write an MD5 digest, so results compare directly
// with published test values.
std::string hashHex(const LinkHash& hash)
{
    std::string text;
    char byte[3];
    for (uint8_t b : hash) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// A datagram of `length` bytes that starts with a header of `type`.
Bytes headerPacket(uint8_t type, size_t length)
{
    // The header writer needs its full 21 bytes of room even when the test wants a shorter
    // datagram. For length 20 the whole header is written first and its last byte is then cut off.
    Bytes packet(std::max<size_t>(length, LinkPacket::kHeaderLength), 0);
    LinkPacket::writeHeader(packet.data(), 0, 0, 0, 0, type, 0, 0, 0);
    packet.resize(length);
    return packet;
}

// The expected texts fix the layout: marker 80 69, sequence number in bytes 2-3 and time stamp in
// 4-7, both high byte first, rate flag at 9, source index at 11, payload offset at 12, type at 13,
// status at 14, destination index at 17 and channel at 18. The rate flag is 1 for 48000 only.
TEST(LinkPacket, HeaderOperationWritesEveryFieldAsTable)
{
    struct Row {
        const char* what;
        uint32_t sequence;
        uint32_t timeStamp;
        int32_t sourceIndex, destinationIndex, packetType, packetStatus, channel, sampleRate;
        const char* expected;
    } rows[] = {
        { "raw audio at 48 kHz", 1, 0x01020304, 0, 0, 11, 0, 5, 48000,
          "80 69 00 01 01 02 03 04 00 01 00 00 09 0B 00 00 00 00 05 00 00" },
        { "Opus at 44.1 kHz", 0xBEEF, 0xFFFFFFFF, 0, 0, 6, 0, 63, 44100,
          "80 69 BE EF FF FF FF FF 00 00 00 00 09 06 00 00 00 00 3F 00 00" },
        { "sequence keeps its low 16 bits", 65536 + 5, 960, 0, 0, 6, 0, 0, 48000,
          "80 69 00 05 00 00 03 C0 00 01 00 00 09 06 00 00 00 00 00 00 00" },
        { "index pair and status as single bytes", 0, 0, 3, 7, 10, 2, 0, 0,
          "80 69 00 00 00 00 00 00 00 00 00 03 09 0A 02 00 00 07 00 00 00" },
        { "rate other than 48000 gives rate flag 0", 0, 0, 0, 0, 9, 0, 0, 96000,
          "80 69 00 00 00 00 00 00 00 00 00 00 09 09 00 00 00 00 00 00 00" },
    };
    for (const auto& row : rows) {
        // The filler shows any byte the operation fails to write: fields that should be zero would
        // read AA.
        Bytes buffer(LinkPacket::kHeaderLength, 0xAA);
        // The buffer comes second to last here, before the sample rate, whereas writeHeader takes
        // it first.
        OutgoingCompressor::
            buildRTPHeader_withTimeStamp_withSourceIndex_withDestinationIndex_withPacketType_withPacketStatus_withChannel_withBuffer_withSampleRate(
                row.sequence, row.timeStamp, row.sourceIndex, row.destinationIndex, row.packetType,
                row.packetStatus, row.channel, buffer.data(), row.sampleRate);
        EXPECT_EQ(hex(buffer), row.expected) << row.what;
    }
}

TEST(LinkPacket, ReadHeaderReturnsWhatWasWritten)
{
    Bytes packet(LinkPacket::kHeaderLength);
    LinkPacket::writeHeader(packet.data(), 0x1234, 0xA0B0C0D0, 1, 2, 11, 3, 40, 48000);
    // The top bit of this byte is the encryption flag and the rest is the mode, so 0x82 reads back
    // as mode 2, encrypted.
    packet[LinkPacket::kPayloadModeOffset] = 0x82;
    // writeHeader has no parameters for the indicator, the segment fields or the payload length,
    // so they are set after it.
    packet[LinkPacket::kLabelChangeIndicatorOffset] = 9;
    packet[LinkPacket::kSegmentNumberOffset] = 4;
    packet[LinkPacket::kSegmentCountOffset] = 0x85;
    LinkPacket::setPayloadLength(packet.data(), 2908);

    const auto header = LinkPacket::readHeader(packet.data(), packet.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sequenceNumber, 0x1234);
    EXPECT_EQ(header->timeStamp, 0xA0B0C0D0u);
    EXPECT_EQ(header->payloadMode, 2);
    EXPECT_TRUE(header->encrypted);
    EXPECT_EQ(header->rateFlag, 1);
    EXPECT_EQ(header->labelChangeIndicator, 9);
    EXPECT_EQ(header->sourceIndex, 1);
    // Offsets count from byte 12, so 9 places the payload at byte 21, right behind the header.
    EXPECT_EQ(header->payloadOffset, 9);
    EXPECT_EQ(header->packetType, 11);
    EXPECT_EQ(header->packetStatus, 3);
    EXPECT_EQ(header->segmentNumber, 4);
    // Unlike the payload mode, the segment count is handed back whole, top bit included.
    EXPECT_EQ(header->segmentCount, 0x85);
    EXPECT_EQ(header->destinationIndex, 2);
    EXPECT_EQ(header->channel, 40);
    EXPECT_EQ(header->payloadLength, 2908);
    // The payload length is stored low byte first, unlike the sequence number and time stamp: 2908
    // is 0x0B5C, so 5C comes before 0B.
    EXPECT_EQ(packet[19], 0x5C);
    EXPECT_EQ(packet[20], 0x0B);

    EXPECT_FALSE(LinkPacket::readHeader(packet.data(), 20)) << "one byte short";
    // The length is valid again here, so only the changed marker byte can cause the refusal.
    packet[1] = 0x68;
    EXPECT_FALSE(LinkPacket::readHeader(packet.data(), packet.size())) << "wrong marker";
}

TEST(LinkPacket, PokeBytesWithAndWithoutKeyOffer)
{
    const LinkHash send = filledHash(0x10);
    const LinkHash receive = filledHash(0x40);
    std::array<uint8_t, 32> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xE0 + i);

    Bytes plain(LinkPacket::kPokeWithKeyOfferLength, 0xAA);
    // A plain poke is the 21-byte header and two 16-byte hashes, send before receive: 21 + 32 =
    // 53. The buffer has room for the longer form, so the filler behind byte 52 is cut off before
    // comparing.
    ASSERT_EQ(LinkPacket::writePoke(plain.data(), 0x00ABCDEF, 7, send, receive, nullptr), 53u);
    plain.resize(53);
    EXPECT_EQ(hex(plain.data(), 21), "80 69 00 00 00 AB CD EF 00 00 07 00 09 07 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(plain.data() + 21, 16), hex(send.data(), 16));
    EXPECT_EQ(hex(plain.data() + 37, 16), hex(receive.data(), 16));

    Bytes offered(LinkPacket::kPokeWithKeyOfferLength, 0xAA);
    // The key offer adds a two-byte length and the 32-byte key: 53 + 2 + 32 = 87.
    ASSERT_EQ(LinkPacket::writePoke(offered.data(), 0x00ABCDEF, 7, send, receive, key.data()), 87u);
    // Offering a key only appends: the first 53 bytes are the same as in a poke without one.
    EXPECT_EQ(Bytes(offered.begin(), offered.begin() + 53), plain);
    // The key length is stored high byte first, 00 20 for 32, the opposite order to the header's
    // payload length.
    EXPECT_EQ(offered[53], 0x00);
    EXPECT_EQ(offered[54], 0x20);
    EXPECT_EQ(hex(offered.data() + 55, 32), hex(key.data(), 32));
}

TEST(LinkPacket, LabelRequestsInBothForms)
{
    const LinkHash requester = filledHash(0x70);

    // Repeated by the supervision: a fresh header.
    Bytes fresh(LinkPacket::kLabelRequestLength, 0xAA);
    // The time stamp argument 48000 is 0xBB80, seen in bytes 4-7. The requester's single hash
    // follows the header, which gives 21 + 16 = 37 bytes.
    ASSERT_EQ(LinkPacket::writeLabelRequest(fresh.data(), 48000, 1, 2, requester), 37u);
    EXPECT_EQ(hex(fresh.data(), 21), "80 69 00 00 00 00 BB 80 00 00 00 01 09 09 00 00 00 02 00 00 00");
    EXPECT_EQ(hex(fresh.data() + 21, 16), hex(requester.data(), 16));

    // Made from a poke: the poke's header (time stamp and indicator kept), the
    // index bytes swapped, type 9, then the requester's hash.
    Bytes poke(LinkPacket::kPokeLength);
    // The poke gets indicator 200, which must reappear as C8 in the request. writePoke takes no
    // index pair, so the two bytes are set by hand.
    LinkPacket::writePoke(poke.data(), 0x01020304, 200, filledHash(0), filledHash(0x30), nullptr);
    poke[LinkPacket::kSourceIndexOffset] = 5;   // a peer that did write an index pair
    poke[LinkPacket::kDestinationIndexOffset] = 6;
    // The poke is rewritten in place, so its buffer becomes the request. The pair 5, 6 comes out
    // as 6, 5, which addresses the answer to the poke's sender, and the requester's hash replaces
    // the poke's first hash.
    LinkPacket::prepareReplyFromPoke(poke.data(), requester);
    ASSERT_EQ(LinkPacket::makeLabelRequestFromReply(poke.data()), 37u);
    EXPECT_EQ(hex(poke.data(), 21), "80 69 00 00 01 02 03 04 00 00 C8 06 09 09 00 00 00 05 00 00 00");
    EXPECT_EQ(hex(poke.data() + 21, 16), hex(requester.data(), 16));
    // The second hash of the poke is still in the buffer, but the returned length of 37 ends
    // before it.
    EXPECT_EQ(hex(poke.data() + 37, 16), hex(filledHash(0x30).data(), 16)) << "bytes 37-52 untouched";
}

TEST(LinkPacket, LabelSegmentsSplitAtFiveHundredBytes)
{
    // A datagram is 37 bytes, header and responder's hash, plus up to 500 bytes of text. A text of
    // 501 bytes therefore gives 537 and 38, and an empty text gives no datagram at all.
    struct Row {
        size_t textLength;
        std::vector<size_t> datagramLengths;
    } rows[] = {
        { 0, {} },
        { 1, { 38 } },
        { 500, { 537 } },
        { 501, { 537, 38 } },
        { 1000, { 537, 537 } },
        { 1001, { 537, 537, 38 } },
    };
    const LinkHash responder = filledHash(0x90);
    for (const auto& row : rows) {
        std::string text(row.textLength, 'x');
        // Cycling letters reveal a piece taken from the wrong place: 500 % 26 is 6, so the second
        // piece starts with 'g', not 'a'.
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        const size_t count = LinkPacket::labelSegmentCount(text.size());
        // This must stop the test on a mismatch, because the count is used below to index the
        // expected lengths.
        ASSERT_EQ(count, row.datagramLengths.size()) << "length " << row.textLength;

        std::string reassembled;
        // Segment numbers start at 1: piece k begins at text byte 500 * (k - 1).
        for (size_t k = 1; k <= count; ++k) {
            Bytes buffer(LinkPacket::kMaxLabelSegmentLength, 0xAA);
            const size_t length = LinkPacket::writeLabelSegment(buffer.data(), 96000, 0, 0, responder, text, k);
            EXPECT_EQ(length, row.datagramLengths[k - 1]) << "length " << row.textLength << ", k = " << k;
            buffer.resize(length);
            // Only 19 bytes are compared here, since the payload length in the last two varies
            // with the piece. The time stamp 96000 is 0x00017700.
            EXPECT_EQ(hex(buffer.data(), 19), "80 69 00 00 00 01 77 00 00 00 00 00 09 0A 00 "
                                              + hex(Bytes { static_cast<uint8_t>(k), static_cast<uint8_t>(count) })
                                              + " 00 00")
                << "k = " << k;
            // The payload length covers the hash as well as the text: a full segment says 516, a
            // segment with one byte of text 17.
            EXPECT_EQ(LinkPacket::payloadLengthOf(buffer.data()), length - 37 + 16);
            EXPECT_EQ(hex(buffer.data() + 21, 16), hex(responder.data(), 16));
            const auto piece = LinkPacket::labelSegmentPiece(buffer.data(), buffer.size());
            ASSERT_TRUE(piece);
            // The piece points into the datagram's buffer, so its text is copied out before the
            // buffer goes out of scope.
            reassembled.append(piece->begin(), piece->end());
        }
        EXPECT_EQ(reassembled, text);
    }

    // The 500-byte text: payloadLength 516 is 0x04 0x02 on the wire.
    const std::string fiveHundred(500, '[');
    Bytes buffer(LinkPacket::kMaxLabelSegmentLength);
    ASSERT_EQ(LinkPacket::writeLabelSegment(buffer.data(), 0, 0, 0, responder, fiveHundred, 1), 537u);
    EXPECT_EQ(buffer[19], 0x04);
    EXPECT_EQ(buffer[20], 0x02);

    // Segment numbers are single bytes: 255 pieces is the most a text can take.
    EXPECT_EQ(LinkPacket::labelSegmentCount(127500), 255u);
    // One byte more would need a 256th segment. The count is then 0, as for an empty text, so 0
    // means that there is nothing to send in either case.
    EXPECT_EQ(LinkPacket::labelSegmentCount(127501), 0u);
    // A segment number outside 1..count writes nothing and returns 0. This text has one segment,
    // so both 0 and 2 are refused.
    EXPECT_EQ(LinkPacket::writeLabelSegment(buffer.data(), 0, 0, 0, responder, fiveHundred, 0), 0u);
    EXPECT_EQ(LinkPacket::writeLabelSegment(buffer.data(), 0, 0, 0, responder, fiveHundred, 2), 0u);
}

TEST(LinkPacket, RawTwentyFourBitFrameLengths)
{
    // 20 ms at 48 kHz: 960 samples of three bytes.
    const size_t payloadLength = 960 * 3;
    Bytes packet(LinkPacket::kHeaderLength + payloadLength);
    LinkPacket::writeHeader(packet.data(), 0, 0, 0, 0, static_cast<int32_t>(PacketType::audioRaw), 0, 0, 48000);
    packet[LinkPacket::kPayloadModeOffset] = 2;
    LinkPacket::setPayloadLength(packet.data(), payloadLength);
    EXPECT_EQ(packet.size(), 2901u);
    // 2880 is 0x0B40, low byte first.
    EXPECT_EQ(hex(packet.data() + 19, 2), "40 0B");
    const auto body = LinkPacket::payload(packet.data(), packet.size());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 2880u);
    // The payload is a view into the packet, not a copy, and is valid only as long as the packet's
    // bytes are.
    EXPECT_EQ(body->data(), packet.data() + 21);
}

// "hello" must match exactly, while "loss" is a prefix of a datagram of 4 to 160 bytes. The header
// marker alone is enough for HeaderPacket, so that result doesn't promise a complete header:
// isHandleable decides that.
TEST(LinkPacket, ClassifiesDiagnosticDatagramsByLengthAndLetters)
{
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    Bytes loss160 = text("loss");
    loss160.resize(160, 'z');
    Bytes loss161 = loss160;
    loss161.push_back('z');
    // This starts as a complete poke, so only its size can cause the refusal.
    Bytes tooLong = headerPacket(7, 53);
    tooLong.resize(4001);

    struct Row {
        const char* what;
        Bytes datagram;
        DatagramKind expected;
    } rows[] = {
        { "empty", {}, DatagramKind::Ignored },
        { "hello", text("hello"), DatagramKind::Hello },
        { "hello plus one byte", text("hello!"), DatagramKind::Ignored },
        { "hell", text("hell"), DatagramKind::Ignored },
        { "Hello in other case", text("Hello"), DatagramKind::Ignored },
        { "loss alone", text("loss"), DatagramKind::Loss },
        { "five bytes starting with loss", text("lossy"), DatagramKind::Loss },
        { "loss of 160 bytes", loss160, DatagramKind::Loss },
        { "loss of 161 bytes", loss161, DatagramKind::Ignored },
        { "los", text("los"), DatagramKind::Ignored },
        { "header marker alone", { 0x80, 0x69 }, DatagramKind::HeaderPacket },
        { "header packet", headerPacket(7, 53), DatagramKind::HeaderPacket },
        { "over 4000 bytes", tooLong, DatagramKind::Ignored },
        { "other bytes", { 0x80, 0x68, 0, 0, 0 }, DatagramKind::Ignored },
    };
    // An empty vector may return a null data pointer, so the length has to be looked at before the
    // bytes.
    for (const auto& row : rows)
        EXPECT_EQ(LinkPacket::classifyDatagram(row.datagram.data(), row.datagram.size()), row.expected) << row.what;
}

TEST(LinkPacket, ShortOrMisleadingHeaderPacketsAreNotHandleable)
{
    // The packet is taken by value, so each row changes its own copy.
    auto withOffset = [](Bytes packet, uint8_t offset) {
        packet[LinkPacket::kPayloadOffsetOffset] = offset;
        return packet;
    };
    // Audio needs its payload to start no later than the end: with 30 bytes, offset 18 gives 12 +
    // 18 = 30 and passes, 19 does not. A poke needs 53 bytes and a whole hash at its offset: 12 +
    // 25 + 16 = 53 just fits, 26 is one too many. Types 5, 12 and 255 are refused although their
    // lengths would do.
    struct Row {
        const char* what;
        Bytes packet;
        bool handleable;
    } rows[] = {
        { "audio header alone", headerPacket(6, 21), true },
        { "audio one byte short of a header", headerPacket(11, 20), false },
        { "audio whose payload offset points past the end", withOffset(headerPacket(6, 30), 19), false },
        { "audio whose payload offset points at the end", withOffset(headerPacket(6, 30), 18), true },
        { "poke of 53", headerPacket(7, 53), true },
        { "poke of 52", headerPacket(7, 52), false },
        { "poke of 87", headerPacket(7, 87), true },
        { "pokeResponse of 52", headerPacket(8, 52), false },
        { "poke whose hash offset lies outside", withOffset(headerPacket(7, 53), 26), false },
        { "poke whose hash offset just fits", withOffset(headerPacket(7, 53), 25), true },
        { "labelRequest of 37", headerPacket(9, 37), true },
        { "labelRequest of 36", headerPacket(9, 36), false },
        { "labelRequest with payload offset 10", withOffset(headerPacket(9, 37), 10), false },
        { "labelSegment of 37", headerPacket(10, 37), true },
        { "labelSegment of 21", headerPacket(10, 21), false },
        { "type 12 header", headerPacket(12, 21), false },
        { "type 5 header", headerPacket(5, 53), false },
        { "type 255 header", headerPacket(255, 87), false },
        { "payload offset 255 on a poke", withOffset(headerPacket(7, 87), 255), false },
        { "over 4000 bytes", headerPacket(6, 4001), false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(LinkPacket::isHandleable(row.packet.data(), row.packet.size()), row.handleable) << row.what;
}

TEST(LinkPacket, BoundedReadersStayInsideTheDatagram)
{
    // Link hash at 12 + payloadOffset.
    Bytes request = headerPacket(9, 37);
    // The result points into the datagram itself. The hash takes bytes 21-36, so a length of 36
    // cuts off its last byte, and 20 is not even a header.
    EXPECT_EQ(LinkPacket::linkHashIn(request.data(), request.size()), request.data() + 21);
    EXPECT_EQ(LinkPacket::linkHashIn(request.data(), 36), nullptr);
    EXPECT_EQ(LinkPacket::linkHashIn(request.data(), 20), nullptr);
    // The offset comes from the sender and can be any byte value: 12 + 255 = 267 lies far behind
    // the 37 bytes received.
    request[LinkPacket::kPayloadOffsetOffset] = 255;
    EXPECT_EQ(LinkPacket::linkHashIn(request.data(), request.size()), nullptr);

    // Label pieces: payloadLength - 16 bytes from byte 37.
    struct PieceRow {
        const char* what;
        size_t datagramLength;
        // The field includes the 16 hash bytes, so 19 means three bytes of text, ending exactly at
        // byte 40, and 20 would need a 41st. Values below 16 must be refused before subtracting,
        // since an unsigned result would wrap to a huge length.
        uint16_t payloadLength;
        std::optional<size_t> pieceLength;
    } pieces[] = {
        { "empty piece", 37, 16, 0 },
        { "piece filling the datagram", 40, 19, 3 },
        { "piece shorter than the datagram", 40, 17, 1 },
        { "piece reaching one byte past", 40, 20, std::nullopt },
        { "payloadLength below the hash", 40, 15, std::nullopt },
        { "payloadLength 0", 40, 0, std::nullopt },
        { "largest payloadLength", 537, 0xFFFF, std::nullopt },
        { "datagram shorter than the hash", 36, 16, std::nullopt },
    };
    for (const auto& row : pieces) {
        Bytes segment = headerPacket(10, std::max<size_t>(row.datagramLength, 21));
        LinkPacket::setPayloadLength(segment.data(), row.payloadLength);
        const auto piece = LinkPacket::labelSegmentPiece(segment.data(), row.datagramLength);
        // Once both sides agree on whether there is a piece, the expected length can be
        // dereferenced below.
        ASSERT_EQ(piece.has_value(), row.pieceLength.has_value()) << row.what;
        if (piece) {
            EXPECT_EQ(piece->size(), *row.pieceLength) << row.what;
            EXPECT_EQ(piece->data(), segment.data() + 37) << row.what;
        }
    }

    // Audio payload: payloadLength bytes from 12 + payloadOffset.
    Bytes audio = headerPacket(6, 30);
    // The payload starts at byte 21, so 9 bytes end exactly at 30 and 10 reach one past the
    // datagram.
    LinkPacket::setPayloadLength(audio.data(), 9);
    EXPECT_TRUE(LinkPacket::payload(audio.data(), audio.size()));
    LinkPacket::setPayloadLength(audio.data(), 10);
    EXPECT_FALSE(LinkPacket::payload(audio.data(), audio.size()));
    // Even an empty payload is refused when its start, 12 + 19 = 31, lies behind the end, so
    // checking the length field alone would not be enough.
    LinkPacket::setPayloadLength(audio.data(), 0);
    audio[LinkPacket::kPayloadOffsetOffset] = 19;
    EXPECT_FALSE(LinkPacket::payload(audio.data(), audio.size()));
    EXPECT_FALSE(LinkPacket::payload(audio.data(), 20));
}

TEST(LinkPacket, ProbeClockCountsHundredMicrosecondsAndWraps)
{
    // The clock rounds to the nearest tick: 0.00004 s is 0.4 ticks and gives 0, 0.00006 s gives 1.
    // It wraps after about five days, and the reduction has to come before the conversion to 32
    // bits, because converting a double that is out of range is undefined in C++.
    struct Row {
        double seconds;
        uint32_t expected;
    } rows[] = {
        { 0.0, 0 },
        { 0.00004, 0 },
        { 0.00006, 1 },
        { 1.0, 10000 },
        { 1.23456, 12346 },
        { 429496.7295, 4294967295u },
        { 429496.7296, 0 },              // 2^32: wraps
        { 429496.7297, 1 },
        { 500000.0, 705032704u },        // 5e9 mod 2^32
    };
    for (const auto& row : rows)
        EXPECT_EQ(LinkPacket::probeClock(row.seconds), row.expected) << "seconds = " << row.seconds;
}

TEST(LinkPacket, LabelClockCountsSamplesAndClamps)
{
    // The clock counts 48000 per second from this start, not from zero: 0.03125 s after it gives
    // 1500. It reaches the top after nearly 25 hours and stays there, where the probe clock would
    // wrap.
    const double start = 100.0;
    struct Row {
        double seconds;
        uint32_t expected;
    } rows[] = {
        { 99.0, 0 },                        // before the start: clamped
        { 100.0, 0 },
        { 100.03125, 1500 },
        { 101.0, 48000 },
        { 100.0 + 89478.485, 4294967280u },
        { 100.0 + 89478.4853125, 4294967295u },
        { 100.0 + 200000.0, 4294967295u },   // stays at the top once reached
    };
    for (const auto& row : rows)
        EXPECT_EQ(LinkPacket::labelClock(row.seconds, start), row.expected) << "seconds = " << row.seconds;
}

TEST(LinkPacket, LinkHashIsMd5OfTrimmedUpperCasedNameAndPassword)
{
    // RFC 1321 test suite: the empty text and the eighty digits (digits have no case).
    EXPECT_EQ(hashHex(LinkPacket::linkHash("", "")), "d41d8cd98f00b204e9800998ecf8427e");
    // The eighty digits are split between name and password, so the match shows that the two are
    // joined directly, without a separator or terminating zero.
    EXPECT_EQ(hashHex(LinkPacket::linkHash("1234567890123456789012345678901234567890",
                                           "1234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
    // MD5("ABC"): the letters are upper-cased before hashing.
    EXPECT_EQ(hashHex(LinkPacket::linkHash("a", "bc")), "902fbdd2b1df0c4f70b4a5d23525e932");
}

TEST(LinkPacket, LinkHashIgnoresCaseAndSurroundingWhiteSpace)
{
    // Trimming and upper-casing must work on Unicode characters, not bytes: the no-break space is
    // two bytes, the line separator three, and sharp s grows into two letters. The literal with
    // the sharp s is split in two because the hex escape would otherwise take in the following
    // 'e'.
    struct Row {
        const char* what;
        std::string nameA, passwordA, nameB, passwordB;
        // The rows expected to differ matter as much as the equal ones: they catch a normalisation
        // that removes too much, such as inner blanks.
        bool equal;
    } rows[] = {
        { "same texts", "Studio A", "secret", "Studio A", "secret", true },
        { "letter case", "studio a", "SeCrEt", "STUDIO A", "secret", true },
        { "surrounding blanks and line ends", " \tStudio A\r\n", "\nsecret ", "Studio A", "secret", true },
        { "no-break space and line separator", "\xC2\xA0Studio A\xE2\x80\xA8", "secret", "Studio A", "secret", true },
        { "sharp s upper-cases to SS", "stra\xC3\x9F" "e", "x", "STRASSE", "X", true },
        { "dotless rule of no locale: i becomes I", "istanbul", "", "ISTANBUL", "", true },
        { "accented letters", "\xC3\xA9t\xC3\xA9", "", "\xC3\x89T\xC3\x89", "", true },
        { "inner blanks count", "Studio A", "secret", "StudioA", "secret", false },
        { "other password", "Studio A", "secret", "Studio A", "secret2", false },
        { "other name", "Studio A", "secret", "Studio B", "secret", false },
    };
    for (const auto& row : rows) {
        const bool equal = LinkPacket::linkHash(row.nameA, row.passwordA) == LinkPacket::linkHash(row.nameB, row.passwordB);
        EXPECT_EQ(equal, row.equal) << row.what;
    }
}

} // namespace
} // namespace sorvel
