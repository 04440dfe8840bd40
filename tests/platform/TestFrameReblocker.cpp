/*
 * Drives FrameReblocker between device periods of one length and client blocks of another, in both
 * directions, and checks that no frame is lost, repeated or reordered. The ramp client numbers
 * frames continuously across callbacks, so a test can subtract its own count of device frames from
 * the client's position, or the reverse, to see how much is buffered. Further tests cover running
 * without allocation and periods longer than the size given at construction.
 */
#include "platform/FrameReblocker.h"
#include "support/AllocationTrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace sorvel::platform;

namespace {

// A client that records every block and checks the sample sequence: capture
// blocks must continue the ramp the device produced; playback blocks are
// filled with the ramp continued.
class RampClient final : public AudioStreamClient {
public:
    explicit RampClient(uint32_t channelCount) : channels(channelCount) {}

    void ioCycle(const AudioTimeStamp& timeStamp, uint32_t numFrames, float* const* data, uint32_t count,
                 OSStatus) noexcept override
    {
        blockSizes.push_back(numFrames);
        // The stamp must give the position of the block's first frame, so it is compared before
        // the loop advances next.
        if (timeStamp.sampleTime != static_cast<double>(next)) timeStampErrors++;
        for (uint32_t i = 0; i < numFrames; ++i, ++next)
            for (uint32_t c = 0; c < count; ++c) {
                if (fill)
                    data[c][i] = ramp(next, c);
                else if (data[c][i] != ramp(next, c))
                    sampleErrors++;
            }
    }

    // The wrap at 100000 and the quarter steps per channel keep each value exact in a float, so
    // the tests can compare with equality even after more than a million frames.
    static float ramp(uint64_t n, uint32_t c) { return static_cast<float>(n % 100000) + 0.25f * static_cast<float>(c); }

    uint32_t channels;
    // False checks incoming capture data against the ramp; true writes the ramp for playback.
    bool fill = false;
    uint64_t next = 0;
    int sampleErrors = 0;
    int timeStampErrors = 0;
    std::vector<uint32_t> blockSizes;
};

struct ReblockCase {
    uint32_t period;
    uint32_t block;
};

class FrameReblockerTest : public ::testing::TestWithParam<ReblockCase> {};

TEST_P(FrameReblockerTest, CaptureDeliversWholeBlocksInOrder)
{
    const auto [period, block] = GetParam();
    const uint32_t channels = 3;
    // The constructor takes the block before the period, the reverse of the order in ReblockCase.
    FrameReblocker reblocker(channels, block, period);
    RampClient client(channels);
    std::vector<std::vector<float>> storage(channels, std::vector<float>(period));
    std::vector<const float*> pointers;
    for (auto& channel : storage) pointers.push_back(channel.data());

    uint64_t produced = 0;
    for (int p = 0; p < 200; ++p) {
        for (uint32_t i = 0; i < period; ++i, ++produced)
            for (uint32_t c = 0; c < channels; ++c) storage[c][i] = RampClient::ramp(produced, c);
        // With period 256 and block 480, the first push only buffers 256 frames; the second makes
        // 512, which delivers one block and leaves 32.
        ASSERT_TRUE(reblocker.pushCapture(pointers.data(), period, client));
        // Everything but less than one block has been handed on.
        ASSERT_LT(produced - client.next, block) << "period " << p;
        ASSERT_EQ(reblocker.bufferedFrames(), produced - client.next);
    }
    EXPECT_EQ(client.sampleErrors, 0);
    EXPECT_EQ(client.timeStampErrors, 0);
    for (uint32_t size : client.blockSizes) ASSERT_EQ(size, block);
}

TEST_P(FrameReblockerTest, PlaybackFillsWholePeriodsInOrder)
{
    const auto [period, block] = GetParam();
    const uint32_t channels = 2;
    FrameReblocker reblocker(channels, block, period);
    RampClient client(channels);
    client.fill = true;
    std::vector<std::vector<float>> storage(channels, std::vector<float>(period));
    std::vector<float*> pointers;
    for (auto& channel : storage) pointers.push_back(channel.data());

    uint64_t played = 0;
    for (int p = 0; p < 200; ++p) {
        // With period 256 and block 480, the first pull fetches one block and keeps 224 frames;
        // the second needs 32 more, so it fetches another block and keeps 448.
        ASSERT_TRUE(reblocker.pullPlayback(pointers.data(), period, client));
        for (uint32_t i = 0; i < period; ++i, ++played)
            for (uint32_t c = 0; c < channels; ++c)
                ASSERT_EQ(storage[c][i], RampClient::ramp(played, c)) << "frame " << played << ", channel " << c;
        // The client is never asked for more than one block ahead.
        ASSERT_LT(client.next - played, block);
    }
    for (uint32_t size : client.blockSizes) ASSERT_EQ(size, block);
}

// The rows cover equal sizes, periods shorter and longer than a block, and remainders that drift.
// At 241 over 240 the remainder grows by one frame per period, until the 240th push finds 480
// frames and delivers two blocks.
INSTANTIATE_TEST_SUITE_P(Rows, FrameReblockerTest,
                         ::testing::Values(ReblockCase{480, 480}, ReblockCase{256, 480}, ReblockCase{1024, 120},
                                           ReblockCase{100, 480}, ReblockCase{241, 240}, ReblockCase{1, 7},
                                           ReblockCase{8192, 960}));

// RampClient would not do under the allocation trap, because its blockSizes vector grows as blocks
// arrive.
class CountingClient final : public AudioStreamClient {
public:
    void ioCycle(const AudioTimeStamp&, uint32_t, float* const*, uint32_t, OSStatus) noexcept override { ++blocks; }
    int blocks = 0;
};

TEST(FrameReblocker, PushAndPullAllocateNothing)
{
    FrameReblocker capture(4, 480, 256);
    FrameReblocker playback(4, 480, 256);
    CountingClient client;
    std::vector<float> samples(4 * 256);
    const float* in[] = {&samples[0], &samples[256], &samples[512], &samples[768]};
    float* out[] = {&samples[0], &samples[256], &samples[512], &samples[768]};

    // The reblockers, client and sample buffer are built before the trap, so only the push and
    // pull calls are measured.
    sorvel::test::AllocationTrap trap;
    for (int p = 0; p < 30; ++p) {
        capture.pushCapture(in, 256, client);
        playback.pullPlayback(out, 256, client);
    }
    EXPECT_EQ(trap.allocations(), 0u);
    // 30 periods of 256 frames are 7680 frames, exactly 16 blocks of 480 in each direction.
    EXPECT_EQ(client.blocks, 16 + 16);
    // The trap is live: it sees an allocation. The call goes through a
    // volatile pointer, so no compiler can elide the new/delete pair.
    void* (*volatile allocate)(std::size_t) = ::operator new;
    void* probe = allocate(16);
    if (sorvel::test::AllocationTrap::counts) {
        EXPECT_EQ(trap.allocations(), 1u);
    }
    ::operator delete(probe);
}

// A period of 129 is one frame over the 128 given at construction. Both directions return false
// without calling the client.
TEST(FrameReblocker, PeriodsLongerThanSizedForAreRefused)
{
    FrameReblocker reblocker(1, 64, 128);
    RampClient client(1);
    std::vector<float> samples(256, 0.5f);
    const float* in[] = {samples.data()};
    EXPECT_FALSE(reblocker.pushCapture(in, 129, client));
    EXPECT_TRUE(client.blockSizes.empty());
    float* out[] = {samples.data()};
    EXPECT_FALSE(reblocker.pullPlayback(out, 129, client));
    EXPECT_TRUE(client.blockSizes.empty());
    // The buffer started at 0.5, so zeros show that the refused pull wrote silence over the whole
    // requested period.
    for (size_t i = 0; i < 129; ++i) ASSERT_EQ(samples[i], 0.0f) << "i = " << i;
}

} // namespace
