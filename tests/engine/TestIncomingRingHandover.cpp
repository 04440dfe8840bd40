// IncomingRingHandover: a replaced ring stays alive while a user holds it and
// is freed by the first replacement after it was let go.

#include "receive/IncomingRingHandover.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sorvel {
namespace {

TEST(IncomingRingHandoverTest, PinnedRingOutlivesItsReplacement)
{
    IncomingRingHandover handover(100);
    float maximum = 0.0f;
    const std::vector<float> samples(50, 0.5f);

    // The pin sits in a unique_ptr so that reset() can end its hold at a chosen point while the
    // handover lives on.
    auto pinned = std::make_unique<IncomingRingHandover::Pin>(handover);
    (*pinned)->write(samples.data(), 50, 50, 0, maximum);
    handover.replace(300);
    EXPECT_EQ(handover.currentCapacity(), 300);
    EXPECT_EQ(handover.retiredCount(), 1u) << "held: not freed";
    // Still usable (an address sanitizer build would catch a freed ring).
    EXPECT_EQ((*pinned)->fill(), 50);
    EXPECT_EQ((*pinned)->capacity(), 100);

    pinned.reset();
    // This call retires the 300 ring as well and finds neither that one nor the 100 ring held, so
    // the 0 below covers both of them.
    handover.replace(200);
    EXPECT_EQ(handover.retiredCount(), 0u) << "let go: freed with the next replacement";
    EXPECT_EQ(handover.currentCapacity(), 200);
}

TEST(IncomingRingHandoverTest, EachReplacementStartsEmptyWithANewGeneration)
{
    IncomingRingHandover handover(100);
    float maximum = 0.0f;
    const std::vector<float> samples(50, 0.5f);
    uint64_t generation = 0;
    {
        IncomingRingHandover::Pin ring(handover);
        ring->write(samples.data(), 50, 50, 0, maximum);
        generation = ring->generationNumber();
    }
    // The capacity stays 100, so it cannot tell the new ring from the old one; the fill and the
    // generation number have to.
    handover.replace(100);
    IncomingRingHandover::Pin ring(handover);
    EXPECT_EQ(ring->fill(), 0);
    EXPECT_NE(ring->generationNumber(), generation);
}

TEST(IncomingRingHandoverTest, SeveralUsersPinAtOnce)
{
    IncomingRingHandover handover(64);
    std::vector<std::unique_ptr<IncomingRingHandover::Pin>> pins;
    for (size_t i = 0; i < IncomingRingHandover::kHazardSlots; ++i)
        pins.push_back(std::make_unique<IncomingRingHandover::Pin>(handover));
    handover.replace(64);
    // The first replacement retires the pinned ring, the second the unheld ring that came between,
    // which goes at once. A count of 2 here would mean that unheld rings pile up behind a pinned
    // one.
    handover.replace(64);
    EXPECT_EQ(handover.retiredCount(), 1u) << "only the ring the pins hold survives";
    pins.clear();
    handover.replace(64);
    EXPECT_EQ(handover.retiredCount(), 0u);
}

} // namespace
} // namespace sorvel
