#pragma once

// Brings two Remote objects (the two ends of one encrypted link) through the
// key exchange of their probes without any socket: afterwards `sender` may
// seal audio and `receiver` opens it.

#include "engine/LinkPacket.h"
#include "engine/Remote.h"
#include "support/LoopbackUdp.h"
#include "support/RecordingDatagramSender.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel::test {

inline void pairEncryptedRemotes(Remote& sender, Remote& receiver)
{
    for (Remote* remote : { &sender, &receiver }) {
        remote->setEnableEncryption(true);
        remote->setRemoteStream("peer");
        remote->setPassword(std::string("secret"));
        remote->calcHash("peer");
        if (!remote->groupAddr4())
            remote->setGroupAddr4(loopbackAddress(20102));
    }
    RecordingDatagramSender wire;
    sender.sendPokePacket_withLabelChangeIndicator(&wire, 1);
    std::vector<uint8_t> poke = wire.last().bytes;
    ASSERT_EQ(poke.size(), LinkPacket::kPokeWithKeyOfferLength);
    ASSERT_TRUE(receiver.processKeys_withBufferLength_fromResponse(poke.data(), poke.size(), false));
    ASSERT_TRUE(sender.processKeys_withBufferLength_fromResponse(poke.data(), poke.size(), true));
    ASSERT_TRUE(sender.keyExchangeComplete());
}

// `plain` sealed by `sender` as it would go on the wire.
inline std::vector<uint8_t> sealedPacket(Remote& sender, const std::vector<uint8_t>& plain, int channel)
{
    RecordingDatagramSender wire;
    EXPECT_GT(sender.sendAudioPacket_withBuffer_withBufferLength_withChannel(&wire, plain.data(), plain.size(), channel),
              0u);
    return wire.last().bytes;
}

} // namespace sorvel::test
