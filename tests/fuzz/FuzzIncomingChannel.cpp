// Feeds each input as one decrypted audio datagram to a long-lived incoming
// channel playing at 44.1 kHz (so 48 kHz streams go through the converter),
// and reads after every packet like the playback side. Any header, offset,
// length, mode, rate, sequence or payload must be handled without reading or
// writing outside the datagram and the channel's own arrays.

#include "receive/IncomingChannel.h"

#include "platform/SystemLog.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::shared_ptr<sorvel::IncomingChannel> channel = [] {
        sorvel::platform::setLogToStandardError(false);
        return std::make_shared<sorvel::IncomingChannel>(5, 0, 44100, false);
    }();
    static std::vector<float> output(512);

    // A private copy, sized exactly, so a read past the datagram is a read
    // past an allocation.
    const std::vector<uint8_t> datagram(data, data + size);
    channel->processAudioPacket_readLength_withMagic(datagram.data(), static_cast<int64_t>(datagram.size()), false);
    const int wanted = size > 0 ? 1 + data[size - 1] * 2 : 256;
    if (channel->mergeTail_withLevel_numberOfSamples(output.data(), 32, wanted))
        channel->removeTail();
    return 0;
}
