// Feeds arbitrary datagrams to the receive dispatcher of a station that has
// remotes (plain, encrypting, disabled) with bound sources, a watched source
// whose unrouted channels are metered, and a label message to answer with.
//
// Input: byte 0 chooses the sender (bit 0: the remotes' port or another one)
// and the clock step (bits 1-3, in seconds, so the log throttles open and
// close); the rest is the datagram.
//
// Seeds in corpus/DatagramReceived/ are valid datagrams of every kind for
// this station: its remotes are "A" (plain), "E" (encrypting) and "D"
// (disabled), password "PW", own name "B", all at 127.0.0.1:40000.

#include "engine/DatagramSender.h"
#include "engine/IncomingSource.h"
#include "engine/LabelMessage.h"
#include "engine/ReceiveDispatcher.h"
#include "engine/Remote.h"

#include "platform/Clock.h"
#include "platform/SystemLog.h"

#include <arpa/inet.h>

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
    }
    uint64_t checksum = 0;
};

sockaddr_in address(uint16_t port)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return result;
}

struct Station {
    SteppingClock clock;
    platform::PriorityInheritanceMutex incomingLock;
    platform::PriorityInheritanceMutex remotesLock;
    std::vector<std::shared_ptr<IncomingSource>> sources;
    std::vector<std::shared_ptr<Remote>> remotes;
    LabelMessage labels;
    std::atomic<bool> magic { false };
    DiscardingSender socket;
    std::unique_ptr<ReceiveDispatcher> dispatcher;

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
            remote->setGroupAddr4(address(40000));
            remotes.push_back(remote);

            auto source = std::make_shared<IncomingSource>(clock);
            source->setStreamName(std::string(link.name));
            source->setRemote(remote);
            source->setIsEnabled(true);
            source->setMatrixValueAtRow_col_value(0, 0, 32);
            source->setMatrixValueAtRow_col_value(1, 1, -32);
            sources.push_back(source);
        }
        dispatcher = std::make_unique<ReceiveDispatcher>(
            ReceiveDispatcher::EngineState { incomingLock, sources, remotesLock, remotes, labels, magic,
                                             [] { return int32_t { 48000 }; }, socket },
            nullptr, "Sorvel Version 1.0 (1)", clock.now(), clock);
        dispatcher->setIncomingGuidSelected(sources[0]->privateGuid());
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
    const sockaddr_in from = address((control & 1) ? 40001 : 40000);
    // The datagram gets a buffer of exactly its length, so that any read past
    // it is caught by the address sanitizer.
    std::vector<uint8_t> datagram(data + 1, data + size);
    station.dispatcher->datagramReceived_fromAddress(datagram.data(), datagram.size(), from);
    return 0;
}
