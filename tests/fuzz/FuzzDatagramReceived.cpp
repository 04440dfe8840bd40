// Feeds arbitrary datagrams to the receive dispatcher of a station that has
// remotes (plain, encrypting, disabled) with bound sources, a watched source
// whose unrouted channels are metered, and a label message to answer with.
//
// Input: byte 0 chooses the sender (bit 0: the remotes' port or another one),
// the clock step (bits 1-3, in seconds, so the log throttles open and close)
// and whether the datagram is first sealed by the encrypting remote's peer
// (bit 4, so the decrypted path is reached with this run's keys); the rest is
// the datagram. After each datagram the channels finish decoding and every
// source is mixed once, as a playback callback would.
//
// Seeds in corpus/DatagramReceived/ are valid datagrams of every kind for
// this station: its remotes are "A" (plain), "E" (encrypting) and "D"
// (disabled), password "PW", own name "B", all at 127.0.0.1:40000. Each
// source plays stream channel 0 through a channel object; channel 1 is muted
// and every other channel is unrouted (metered for the watched source A).

#include "link/DatagramSender.h"
#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"
#include "engine/LabelMessage.h"
#include "receive/ReceiveDispatcher.h"
#include "engine/Remote.h"

#include "platform/Clock.h"
#include "platform/SystemLog.h"

// Header-only test support (fuzz targets do not link the support library).
#include "../support/DispatcherLists.h"
#include "../support/LoopbackUdp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace sorvel;

class SteppingClock final : public platform::Clock {
public:
    double now() const override { return seconds; }
    double seconds = 1000.0;
};

class DiscardingSender final : public DatagramSender {
public:
    void sendData(const uint8_t* data, size_t length, const sockaddr_in&) override
    {
        // Touch every byte handed over, so a read past a buffer shows.
        for (size_t i = 0; i < length; ++i)
            checksum += data[i];
        last.assign(data, data + length);
    }
    uint64_t checksum = 0;
    std::vector<uint8_t> last;
};

struct Station : test::DispatcherLists {
    SteppingClock clock;
    DiscardingSender socket;
    std::unique_ptr<ReceiveDispatcher> dispatcher;
    // The far end of remote E's link, holding the matching session keys.
    std::shared_ptr<Remote> sealer = std::make_shared<Remote>(clock);
    std::vector<std::shared_ptr<IncomingChannel>> channels;
    std::vector<float> outputs[2];

    Station()
    {
        platform::setLogToStandardError(false);
        std::vector<std::string> names;
        for (int i = 0; i < 8; ++i)
            names.push_back("Input \"" + std::to_string(i + 1) + "\" / left");
        labels.rebuild(names, 8);

        struct Link {
            const char* name;
            bool enabled;
            bool encryption;
        };
        for (const Link& link : { Link { "A", true, false }, Link { "E", true, true }, Link { "D", false, false } }) {
            auto remote = std::make_shared<Remote>(clock);
            remote->setRemoteStream(link.name);
            remote->setPassword(std::string("PW"));
            remote->setIsEnabled(link.enabled);
            remote->setEnableEncryption(link.encryption);
            remote->calcHash("B");
            remote->setGroupAddr4(test::loopbackAddress(40000));
            remotes.push_back(remote);

            auto source = std::make_shared<IncomingSource>(clock);
            source->setStreamName(std::string(link.name));
            source->setRemote(remote);
            source->setIsEnabled(true);
            source->setMatrixValueAtRow_col_value(0, 0, 32);
            source->setMatrixValueAtRow_col_value(1, 1, -32);
            auto channel = std::make_shared<IncomingChannel>(2, 0, 48000, false, clock);
            source->addChannel(channel);
            channels.push_back(channel);
            sources.push_back(source);
        }
        pairWithSealer(*remotes[1]);
        for (auto& output : outputs)
            output.resize(960);
        dispatcher = std::make_unique<ReceiveDispatcher>(engineState([] { return int32_t { 48000 }; }, socket), nullptr,
                                                         "Sorvel Version 1.0 (1)", clock.now(), clock);
        dispatcher->setIncomingGuidSelected(sources[0]->privateGuid());
    }

    // The key exchange of one probe and its answer, without a socket.
    void pairWithSealer(Remote& receiver)
    {
        sealer->setRemoteStream("B");
        sealer->setPassword(std::string("PW"));
        sealer->setEnableEncryption(true);
        sealer->calcHash("E");
        sealer->setGroupAddr4(test::loopbackAddress(40000));
        DiscardingSender wire;
        sealer->sendPokePacket_withLabelChangeIndicator(&wire, 1);
        std::vector<uint8_t> poke = wire.last;
        receiver.processKeys_withBufferLength_fromResponse(poke.data(), poke.size(), false);
        sealer->processKeys_withBufferLength_fromResponse(poke.data(), poke.size(), true);
    }

    // The datagram as the sealer would send it, or unchanged when it cannot be sealed.
    std::vector<uint8_t> sealed(const std::vector<uint8_t>& datagram)
    {
        DiscardingSender wire;
        if (datagram.size() < 21
            || sealer->sendAudioPacket_withBuffer_withBufferLength_withChannel(&wire, datagram.data(), datagram.size(),
                                                                              datagram[18])
                   == 0)
            return datagram;
        return wire.last;
    }

    void finishDecodingAndMix()
    {
        for (const auto& channel : channels)
            channel->getDispatchQueue().sync([] {});
        float* buffers[2] = { outputs[0].data(), outputs[1].data() };
        std::lock_guard lock(incomingLock);
        for (const auto& source : sources)
            source->getAudio_withFrames_withAtomicClock(buffers, 120, false);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Station station;
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    station.clock.seconds += (control >> 1) & 0x07;
    const sockaddr_in from = test::loopbackAddress((control & 1) ? 40001 : 40000);
    // The datagram gets a buffer of exactly its length, so that any read past
    // it is caught by the address sanitizer.
    std::vector<uint8_t> datagram(data + 1, data + size);
    if (control & 0x10)
        datagram = station.sealed(datagram);
    station.dispatcher->datagramReceived_fromAddress(datagram.data(), datagram.size(), from);
    station.finishDecodingAndMix();
    return 0;
}
