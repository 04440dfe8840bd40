// Feeds arbitrary datagrams to the link's packet readers and to the probe,
// answer, key-exchange and decryption paths of two Remote objects (one with
// encryption on, one off), each time in a buffer of exactly the datagram's
// length so that any read or write past it is caught by AddressSanitizer.

#include "link/DatagramSender.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using sorvel::LinkPacket;
using sorvel::Remote;

class DiscardingSender final : public sorvel::DatagramSender {
public:
    void sendData(const uint8_t* data, size_t length, const sockaddr_in&) override
    {
        // Touch every byte handed over: a send past the buffer shows up here.
        for (size_t i = 0; i < length; ++i)
            checksum += data[i];
    }
    unsigned checksum = 0;
};

std::shared_ptr<Remote> makeRemote(bool encryption)
{
    auto remote = std::make_shared<Remote>();
    remote->setRemoteStream("BRAVO");
    remote->setPassword("fuzz");
    remote->setEnableEncryption(encryption);
    remote->calcHash("ALPHA");
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(20102);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote->setGroupAddr4(peer);
    return remote;
}

unsigned sum(const uint8_t* data, size_t length)
{
    unsigned total = 0;
    for (size_t i = 0; i < length; ++i)
        total += data[i];
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::shared_ptr<Remote> remotes[] = { makeRemote(false), makeRemote(true) };
    static DiscardingSender sender;
    volatile unsigned sink = 0;

    std::vector<uint8_t> datagram(data, data + size);
    const uint8_t* bytes = datagram.data();

    // The stateless readers.
    sink = sink + static_cast<unsigned>(LinkPacket::classifyDatagram(bytes, size));
    if (const auto header = LinkPacket::readHeader(bytes, size))
        sink = sink + header->payloadLength;
    sink = sink + LinkPacket::isHandleable(bytes, size);
    if (const uint8_t* hash = LinkPacket::linkHashIn(bytes, size))
        sink = sink + sum(hash, LinkPacket::kHashLength);
    if (const auto piece = LinkPacket::labelSegmentPiece(bytes, size))
        sink = sink + sum(piece->data(), piece->size());
    if (const auto payload = LinkPacket::payload(datagram.data(), size))
        sink = sink + sum(payload->data(), payload->size());

    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(size));
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    for (const auto& remote : remotes) {
        sink = sink + remote->matchesHash(bytes, size);

        // A probe, as the datagram handler gives it: prepared as a reply when
        // handleable, then answered.
        std::vector<uint8_t> probe(data, data + size);
        if (LinkPacket::isHandleable(probe.data(), size)
            && probe[LinkPacket::kPacketTypeOffset] == static_cast<uint8_t>(sorvel::PacketType::poke)
            && remote->matchesHash(probe.data(), size)) {
            remote->followSenderAddress(from);
            LinkPacket::prepareReplyFromPoke(probe.data(), *remote->sendHash());
        }
        remote->sendPokeResponse_withBuffer_withBufferLength(&sender, probe.data(), size);

        // The same bytes straight into the Remote, without the handler's checks.
        std::vector<uint8_t> raw(data, data + size);
        remote->sendPokeResponse_withBuffer_withBufferLength(&sender, raw.data(), size);
        std::vector<uint8_t> answer(data, data + size);
        remote->processPokeResponse_withBufferLength_fromAddress(answer.data(), size, from);
        std::vector<uint8_t> keys(data, data + size);
        sink = sink + remote->processKeys_withBufferLength_fromResponse(keys.data(), size, size % 2 == 0);

        std::vector<uint8_t> sealed(data, data + size);
        sink = sink + remote->decryptPacketInPlace_withBufferLength(sealed.data(), size);
        std::vector<uint8_t> audio(data, data + size);
        sink = sink + remote->sendAudioPacket_withBuffer_withBufferLength_withChannel(
            &sender, audio.data(), size, static_cast<int32_t>(size % 70) - 3);
        remote->copyAccumulatorsAndZero();
    }
    (void)sink;
    return 0;
}
