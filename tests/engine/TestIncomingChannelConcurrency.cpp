// sorvel-test-labels: tsan
//
// IncomingChannel with real threads: the decoding queue writes the ring while
// a reader takes blocks like the playback callback does, and, in the second
// test, a control thread replaces and flushes the ring under both.
//
// Every sample carries its own time stamp in its value (stamp mod 1920, plus
// one, over 4096: exact in 24-bit PCM and never zero), so the reader can check
// each block it reads: the first sample matches the stamp at the tail, every
// sample is one that was written, and samples follow each other in stamp order
// except where a new packet starts. A reader that saw an index before the
// samples it covers, or read a ring being freed, breaks one of these.

#include "receive/IncomingChannel.h"

#include "platform/SystemLog.h"
#include "support/AudioPackets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

constexpr int kFrame = 480;
constexpr int kStampCycle = 1920;
constexpr int kReadBlock = 240;

float valueForStamp(uint32_t stamp)
{
    return static_cast<float>((stamp % kStampCycle) + 1) / 4096.0f;
}

// The stamp residue a sample encodes, or -1 when it is no written sample.
int residueOf(float value)
{
    const double scaled = value * 4096.0;
    const double nearest = std::round(scaled);
    if (std::abs(scaled - nearest) > 1e-3 || nearest < 1 || nearest > kStampCycle)
        return -1;
    return static_cast<int>(nearest) - 1;
}

std::vector<uint8_t> packetFor(uint16_t sequenceNumber)
{
    test::AudioPacketFields fields;
    fields.sequenceNumber = sequenceNumber;
    fields.timeStamp = static_cast<uint32_t>(sequenceNumber) * kFrame;
    std::vector<float> samples(kFrame);
    for (int i = 0; i < kFrame; ++i)
        samples[static_cast<size_t>(i)] = valueForStamp(fields.timeStamp + static_cast<uint32_t>(i));
    return test::makeAudioPacket(fields, test::rawPayload24(samples.data(), kFrame));
}

// The playback side: reads a block whenever the writer is ahead of it, checks
// it and consumes it. Alternates between mixing and copying.
class Reader {
public:
    Reader(IncomingChannel& channel, const std::atomic<uint64_t>& packetsDone, const std::atomic<bool>& finished)
        : channel(channel)
        , packetsDone(packetsDone)
        , finished(finished)
    {
    }

    void run(std::latch& start)
    {
        std::vector<float> block(kReadBlock);
        uint64_t samplesTaken = 0;
        start.arrive_and_wait();
        for (uint64_t round = 0; !finished.load(std::memory_order_acquire); ++round) {
            // Keep pace with the writer, as a clocked callback would.
            if (samplesTaken + 2 * kReadBlock > packetsDone.load(std::memory_order_acquire) * kFrame) {
                std::this_thread::yield();
                continue;
            }
            samplesTaken += kReadBlock;
            taken.store(samplesTaken, std::memory_order_release);
            std::fill(block.begin(), block.end(), 0.0f);
            const bool mixing = round % 2 == 0;
            const bool read = mixing ? channel.mergeTail_withLevel_numberOfSamples(block.data(), 32, kReadBlock)
                                     : channel.copyTail_numberOfSamples(block.data(), kReadBlock);
            if (!read)
                continue;
            const uint32_t tailStamp = mixing ? channel.mergeTimeStamp.load() : channel.getCurrentCopyTimeStamp();
            check(block, channel.getAmountRemoved(), tailStamp);
            channel.removeTail();
        }
    }

    // Written by the reader only; others may watch them.
    std::atomic<uint64_t> taken { 0 };
    std::atomic<uint64_t> blocksChecked { 0 };
    uint64_t violations = 0;
    std::string firstViolation;

private:
    IncomingChannel& channel;
    const std::atomic<uint64_t>& packetsDone;
    const std::atomic<bool>& finished;

    void fail(const std::string& what)
    {
        if (violations++ == 0)
            firstViolation = what;
    }

    void check(const std::vector<float>& block, int64_t amount, uint32_t tailStamp)
    {
        // A flush on the control thread may zero the amount between the read
        // and this check; the block itself came from a ring still held.
        if (amount == 0)
            return;
        blocksChecked.fetch_add(1, std::memory_order_release);
        if (amount < 0 || amount > kReadBlock)
            return fail("amount read " + std::to_string(amount));
        if (residueOf(block[0]) != static_cast<int>(tailStamp % kStampCycle))
            return fail("first sample " + std::to_string(block[0]) + " against tail stamp "
                        + std::to_string(tailStamp));
        for (int64_t i = 1; i < amount; ++i) {
            const int previous = residueOf(block[static_cast<size_t>(i - 1)]);
            const int residue = residueOf(block[static_cast<size_t>(i)]);
            if (residue < 0)
                return fail("unwritten sample " + std::to_string(block[static_cast<size_t>(i)]) + " at "
                            + std::to_string(i));
            if (residue != (previous + 1) % kStampCycle && residue % kFrame != 0)
                return fail("stamp order broken at " + std::to_string(i) + ": " + std::to_string(previous)
                            + " then " + std::to_string(residue));
        }
        for (size_t i = static_cast<size_t>(amount); i < block.size(); ++i)
            if (block[i] != 0.0f)
                return fail("sample past the amount read at " + std::to_string(i));
    }
};

class IncomingChannelConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setLogToStandardError(false); }
    void TearDown() override
    {
        platform::flushLog();
        platform::setLogToStandardError(true);
    }

    // The network side: posts packets to the decoding queue, never more than
    // a few ahead of it nor more than a few blocks ahead of what the reader
    // has taken (as a clocked sender would), and marks each one done from
    // the queue itself. The pacing keeps a starved reader in the race even
    // on a loaded machine.
    void sendPackets(IncomingChannel& channel, int count, const Reader& reader)
    {
        for (int n = 1; n <= count; ++n) {
            while (posted - packetsDone.load(std::memory_order_acquire) > 4
                   || posted * kFrame > reader.taken.load(std::memory_order_acquire) + 16 * kFrame)
                std::this_thread::yield();
            auto packet = packetFor(static_cast<uint16_t>(n));
            const auto length = static_cast<int64_t>(packet.size());
            channel.processAudioPacketAsync_readLength_withMagic(std::move(packet), length, false);
            channel.getDispatchQueue().async([this] { packetsDone.fetch_add(1, std::memory_order_release); });
            ++posted;
        }
        channel.getDispatchQueue().async([this] { finished.store(true, std::memory_order_release); });
    }

    uint64_t posted = 0;
    std::atomic<uint64_t> packetsDone { 0 };
    std::atomic<bool> finished { false };
};

TEST_F(IncomingChannelConcurrencyTest, ReaderSeesOnlyFinishedSamplesWhileTheDecodingQueueWrites)
{
    auto channel = std::make_shared<IncomingChannel>(20, 0, 48000, false);
    Reader reader(*channel, packetsDone, finished);
    std::latch start(2);
    std::thread playback([&] { reader.run(start); });
    start.arrive_and_wait();
    sendPackets(*channel, 3000, reader);
    playback.join();

    EXPECT_EQ(reader.violations, 0u) << reader.firstViolation;
    // How many blocks the reader gets to check depends on how a loaded
    // machine schedules the two threads; that it checked some is what counts.
    EXPECT_GT(reader.blocksChecked.load(), 0u);
    EXPECT_EQ(channel->getCounters().packetsTaken.load(), 3000u);
}

TEST_F(IncomingChannelConcurrencyTest, RingReplacedWhileWriterAndReaderRun)
{
    auto channel = std::make_shared<IncomingChannel>(20, 0, 48000, false);
    Reader reader(*channel, packetsDone, finished);
    std::latch start(3);
    uint64_t replacements = 0;
    // The engine's background queue: latency changes and flushes, each a few
    // packets after the last and after the reader has played a block from
    // the ring the last one left.
    std::thread control([&] {
        const int latencies[] = { 20, 40, 60, 20 };
        uint64_t lastAt = 0;
        uint64_t checkedAt = 0;
        start.arrive_and_wait();
        while (!finished.load(std::memory_order_acquire)) {
            const uint64_t done = packetsDone.load(std::memory_order_acquire);
            const uint64_t checked = reader.blocksChecked.load(std::memory_order_acquire);
            if (done < lastAt + 3 || (replacements > 0 && checked == checkedAt)) {
                std::this_thread::yield();
                continue;
            }
            lastAt = done;
            checkedAt = checked;
            if (replacements % 3 == 2)
                channel->flushPreBuffer();
            else
                channel->setLatency(latencies[replacements % 4]);
            ++replacements;
        }
    });
    std::thread playback([&] { reader.run(start); });
    start.arrive_and_wait();
    sendPackets(*channel, 3000, reader);
    playback.join();
    control.join();

    EXPECT_EQ(reader.violations, 0u) << reader.firstViolation;
    EXPECT_GT(replacements, 0u);
    EXPECT_GT(reader.blocksChecked.load(), 0u);
    // The channel still works: it pre-buffers and plays from whatever ring it
    // was left with.
    const int64_t capacity = channel->getIncomingAudioBufferSize();
    EXPECT_EQ(capacity, channel->getUpperLatency() + 1920);
}

} // namespace
} // namespace sorvel

namespace sorvel {
namespace {

// The network thread decodes a packet itself only while nothing of the
// channel is queued: with a packet waiting behind a busy decoding queue the
// next one must be queued too, or it would overtake it.
TEST(IncomingChannelIdleDecoding, NeverOvertakesAQueuedPacket)
{
    auto channel = std::make_shared<IncomingChannel>(20, 0, 48000, false);
    std::latch release(1);
    channel->getDispatchQueue().async([&] { release.wait(); });   // the queue is busy

    const auto first = packetFor(1);
    channel->processAudioPacketAsync_readLength_withMagic(first, static_cast<int64_t>(first.size()), false);
    const auto second = packetFor(2);
    EXPECT_FALSE(channel->processAudioPacketIfIdle_readLength_withMagic(second.data(),
                                                                       static_cast<int64_t>(second.size()), false));
    channel->processAudioPacketAsync_readLength_withMagic(second, static_cast<int64_t>(second.size()), false);
    release.count_down();
    channel->getDispatchQueue().sync([] {});

    // Idle again: the next packets are handled at once, on this thread.
    for (uint16_t sequence = 3; sequence <= 4; ++sequence) {
        const auto packet = packetFor(sequence);
        EXPECT_TRUE(channel->processAudioPacketIfIdle_readLength_withMagic(packet.data(),
                                                                          static_cast<int64_t>(packet.size()), false));
    }
    const int64_t fill = channel->getAudioLengthInBuffer();
    ASSERT_EQ(fill, 4 * kFrame);
    std::vector<float> samples(static_cast<size_t>(fill));
    std::vector<uint32_t> stamps(static_cast<size_t>(fill));
    channel->peekTail(samples.data(), stamps.data(), static_cast<int>(fill));
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(residueOf(samples[i]), static_cast<int>((kFrame + i) % kStampCycle)) << "sample " << i;
    EXPECT_EQ(channel->getCounters().lostPackets.load(), 0u);
    EXPECT_EQ(channel->getCounters().latePackets.load(), 0u);
}

} // namespace
} // namespace sorvel
