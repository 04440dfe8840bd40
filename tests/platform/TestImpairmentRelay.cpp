// The relay is the tool the end-to-end tests impair links with: check that it
// carries both directions, and that its loss, duplication and reordering are
// what it was asked for.

#include "support/ImpairmentRelay.h"
#include "support/LoopbackUdp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <vector>

using namespace sorvel::test;

namespace {

// A peer of the relay that sends and receives numbered datagrams.
struct Endpoint : LoopbackUdpPeer {
    Endpoint() { enlargeReceiveBuffer(8 << 20); }
    void sendTo(uint16_t toPort, uint32_t value) const { LoopbackUdpPeer::sendTo(toPort, &value, sizeof value); }
    // Everything that arrives until `quietMs` pass without a datagram, once
    // the first has come (a starved relay may take a while to forward it).
    std::vector<uint32_t> receiveAll(int quietMs = 300) const
    {
        std::vector<uint32_t> values;
        uint32_t value = 0;
        const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(&value), sizeof value);
        auto wait = std::chrono::milliseconds(10'000);
        while (const auto length = receive(bytes, wait)) {
            if (*length == sizeof value)
                values.push_back(value);
            wait = std::chrono::milliseconds(quietMs);
        }
        return values;
    }
};

} // namespace

TEST(ImpairmentRelay, CarriesBothDirectionsUnchangedWhenClean)
{
    Endpoint a, b;
    ImpairmentRelay relay(a.port, b.port, 1);
    for (uint32_t i = 0; i < 50; ++i) {
        a.sendTo(relay.portA(), i);
        b.sendTo(relay.portB(), 1000 + i);
    }
    std::vector<uint32_t> expectedAtB, expectedAtA;
    for (uint32_t i = 0; i < 50; ++i) {
        expectedAtB.push_back(i);
        expectedAtA.push_back(1000 + i);
    }
    EXPECT_EQ(b.receiveAll(), expectedAtB);
    EXPECT_EQ(a.receiveAll(), expectedAtA);
}

TEST(ImpairmentRelay, DropsDuplicatesAndReordersAsAsked)
{
    Endpoint a, b;
    ImpairmentRelay relay(a.port, b.port, 7);
    relay.setAtoB({ .lossProbability = 0.2, .delaySeconds = 0.004, .jitterSeconds = 0.003,
                    .duplicateProbability = 0.05 });
    constexpr uint32_t kSent = 2000;
    for (uint32_t i = 0; i < kSent; ++i) {
        a.sendTo(relay.portA(), i);
        if (i % 20 == 0)
            usleep(1000);   // pace the sender so the loopback buffer never overflows
    }
    // Wait until the relay has taken in and passed on everything, however
    // slowly a loaded machine schedules it, before reading what arrived.
    RelayCounters counters;
    for (int waited = 0; waited < 3000; ++waited) {
        counters = relay.countersAtoB();
        if (counters.received == kSent
            && counters.forwarded == counters.received - counters.dropped + counters.duplicated)
            break;
        usleep(10000);
    }
    const auto received = b.receiveAll();
    EXPECT_EQ(counters.received, kSent);
    EXPECT_NEAR(static_cast<double>(counters.dropped) / kSent, 0.2, 0.04);
    EXPECT_NEAR(static_cast<double>(counters.duplicated) / kSent, 0.05 * 0.8, 0.02);
    EXPECT_EQ(received.size(), kSent - counters.dropped + counters.duplicated);
    size_t outOfOrder = 0;
    for (size_t i = 1; i < received.size(); ++i)
        if (received[i] < received[i - 1])
            ++outOfOrder;
    EXPECT_GT(outOfOrder, 0u) << "jitter larger than the send interval must reorder";
}
