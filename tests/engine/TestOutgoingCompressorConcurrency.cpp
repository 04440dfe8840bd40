// sorvel-test-labels: tsan
//
// OutgoingCompressor with real threads: a writer appends capture blocks as
// the capture callback does while a reader encodes as the send job does, with
// no lock between them.
//
// Every sample carries its position in the capture stream in its value (raw
// 16-bit PCM, exact), so the reader can check each packet: a packet is one
// whole frame whose samples are the frame its sequence number names, in order;
// sequence numbers only go up; and the numbers skipped add up to the frames
// the compressor counts as lost. A writer that overwrote a slot being encoded,
// or a reader that saw a head before its frame, breaks one of these. The
// reader pauses now and then until the writer has completed more frames than
// the ring holds, so frames are dropped in every run.

#include "send/OutgoingCompressor.h"

#include "engine/LinkPacket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

constexpr int32_t kRaw16 = OutgoingCompressor::kApplicationRaw16;
// Sample values cycle through 1..kValueCycle (k / 32767 encodes as k).
constexpr int64_t kValueCycle = 30000;

float valueAt(int64_t position)
{
    return static_cast<float>(position % kValueCycle + 1) / 32767.0f;
}

struct Outcome {
    int64_t framesReceived = 0;
    int64_t framesSkipped = 0;   // sequence numbers jumped over
    std::string failure;         // the first broken rule, empty when none
};

// Checks the packet held by `compressor` against the frame its sequence
// number names; `lastSequence` is the previous packet's (-1 before the first).
std::string checkPacket(const OutgoingCompressor& compressor, int64_t lastSequence, int64_t& sequence)
{
    const auto packet = compressor.packet();
    const auto header = LinkPacket::readHeader(packet.data(), packet.size());
    if (!header)
        return "unreadable header";
    sequence = header->sequenceNumber;
    if (sequence <= lastSequence)
        return "sequence " + std::to_string(sequence) + " after " + std::to_string(lastSequence);
    const int32_t frame = compressor.sampleLimit();
    if (compressor.encodeSize() != 2 * frame)
        return "payload of " + std::to_string(compressor.encodeSize()) + " bytes";
    const uint8_t* payload = packet.data() + OutgoingCompressor::kHeaderLength;
    for (int32_t i = 0; i < frame; ++i) {
        const int64_t expected = (sequence * frame + i) % kValueCycle + 1;
        const int64_t actual = static_cast<int16_t>(payload[2 * i] | payload[2 * i + 1] << 8);
        if (actual != expected)
            return "frame " + std::to_string(sequence) + " sample " + std::to_string(i) + " is "
                + std::to_string(actual) + ", not " + std::to_string(expected);
    }
    return {};
}

TEST(OutgoingCompressorConcurrency, FramesArriveWholeAndInOrderOrAreCountedLost)
{
    struct Row {
        int32_t latency;
        int32_t longestBlock;   // capture blocks of 1..longestBlock samples
        int64_t frames;         // frames the writer completes (below 65536: no wrap)
    };
    const Row rows[] = {
        { 2, 120, 30000 },
        { 5, 100, 20000 },
        { 20, 960, 4000 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("latency " + std::to_string(row.latency));
        OutgoingCompressor compressor(kRaw16, row.latency, 0, 0, 0);
        const int32_t frame = compressor.sampleLimit();
        const int64_t slots = OutgoingCompressor::kRingSamples / frame;
        std::atomic<int64_t> completed { 0 };
        std::atomic<bool> writerDone { false };

        std::thread writer([&] {
            std::mt19937 random(static_cast<uint32_t>(row.latency));
            std::uniform_int_distribution<int32_t> blockLength(1, row.longestBlock);
            std::vector<float> block(static_cast<size_t>(row.longestBlock));
            int64_t position = 0;
            while (position < row.frames * frame) {
                const int32_t length = blockLength(random);
                for (int32_t i = 0; i < length; ++i)
                    block[static_cast<size_t>(i)] = valueAt(position + i);
                const float* pointer = block.data();
                if (compressor.bufferAudio_withSamples(std::span<const float* const>(&pointer, 1), length))
                    completed.fetch_add(1, std::memory_order_relaxed);
                position += length;
                if (position % 7 == 0)
                    std::this_thread::yield();
            }
            writerDone.store(true);
        });

        Outcome outcome;
        int64_t lastSequence = -1;
        int64_t pausedAt = 0;
        for (;;) {
            const bool finished = writerDone.load();
            compressor.compressData_withBitRate_withTimeStampBase(48000, 0, 0);
            if (compressor.encodeSize() == 0) {
                if (finished)
                    break;
                std::this_thread::yield();
                continue;
            }
            int64_t sequence = 0;
            const std::string failure = checkPacket(compressor, lastSequence, sequence);
            compressor.removeData();
            if (!failure.empty()) {
                outcome.failure = failure;
                break;
            }
            outcome.framesSkipped += sequence - lastSequence - 1;
            lastSequence = sequence;
            ++outcome.framesReceived;
            // Now and then the reader stalls until the writer has completed
            // more frames than the ring holds: some are dropped.
            if (outcome.framesReceived - pausedAt >= 500) {
                pausedAt = outcome.framesReceived;
                const int64_t target = completed.load() + slots + 2;
                while (completed.load() < target && !writerDone.load())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        writer.join();

        ASSERT_EQ(outcome.failure, "");
        // Frames still filling at the end were never completed; every one
        // completed was either received or counted lost, the lost ones
        // before the last frame received showing as sequence gaps.
        EXPECT_EQ(outcome.framesReceived + static_cast<int64_t>(compressor.lostFrames()), completed.load());
        EXPECT_EQ(outcome.framesSkipped + (completed.load() - 1 - lastSequence),
                  static_cast<int64_t>(compressor.lostFrames()));
        EXPECT_GT(outcome.framesReceived, 0);
        EXPECT_GT(compressor.lostFrames(), 0u);
    }
}

} // namespace
} // namespace sorvel
