/*
 * Passes samples and their stamps through a circular buffer, filling slots first and publishing an
 * index last. Both writes clamp their request to the free space, go through forEachSpan and then
 * store the head. The merging, copying and peeking reads share readFromTail, which leaves the tail
 * alone, so one block can be read several times before consume releases its slots to the writer.
 * Each side loads its own index relaxed, since no other thread stores it.
 */
#include "receive/IncomingRing.h"

#include <algorithm>
#include <cstring>

namespace sorvel {

// A capacity below 1 becomes 1, which keeps the modulo valid; such a ring stores nothing, because
// its only slot must stay free.
IncomingRing::IncomingRing(int64_t capacity, uint64_t generation)
    : incomingAudioBufferSize(std::max<int64_t>(capacity, 1))
    , generation(generation)
    , audioBuffer(std::make_unique<float[]>(static_cast<size_t>(incomingAudioBufferSize)))
    , audioBufferTimeStamps(std::make_unique<uint32_t[]>(static_cast<size_t>(incomingAudioBufferSize)))
{
}

template <class Visit>
void IncomingRing::forEachSpan(int64_t start, int64_t count, Visit&& visit) const
{
    // With capacity 8, start 6 and count 5, the visits are (6, 2, 0) and (0, 3, 2); the last value
    // is the position in the caller's linear block. A zero count still makes one visit, of length
    // 0.
    const int64_t first = std::min(count, incomingAudioBufferSize - start);
    visit(start, first, int64_t { 0 });
    if (count > first)
        visit(int64_t { 0 }, count - first, first);
}

// The two loads are not one snapshot, so while either side is moving the result is an estimate,
// though it stays between 0 and capacity - 1.
int64_t IncomingRing::fill() const
{
    const int64_t tail = audioBufferTail.load(std::memory_order_acquire);
    const int64_t head = audioBufferHead.load(std::memory_order_acquire);
    return head >= tail ? head - tail : head - tail + incomingAudioBufferSize;
}

int64_t IncomingRing::freeSpaceForWriter(int64_t head) const
{
    const int64_t tail = audioBufferTail.load(std::memory_order_acquire);
    // Capacity 8, head 6 and tail 2 give 8 - 6 + 2 - 1 = 3 free slots beside the 4 stored. The
    // reader can only raise this number meanwhile, so a write sized by it never reaches unread
    // samples.
    return tail > head ? tail - head - 1 : incomingAudioBufferSize - head + tail - 1;
}

int64_t IncomingRing::fillForReader(int64_t tail) const
{
    const int64_t head = audioBufferHead.load(std::memory_order_acquire);
    return head >= tail ? head - tail : head - tail + incomingAudioBufferSize;
}

int IncomingRing::writeSilence(int count, uint32_t timeStamp)
{
    const int64_t head = audioBufferHead.load(std::memory_order_relaxed);
    const int64_t written = std::clamp<int64_t>(count, 0, freeSpaceForWriter(head));
    if (written == 0)
        return 0;
    forEachSpan(head, written, [&](int64_t slot, int64_t length, int64_t offset) {
        std::fill_n(&audioBuffer[slot], length, 0.0f);
        for (int64_t i = 0; i < length; ++i)
            audioBufferTimeStamps[slot + i] = timeStamp + static_cast<uint32_t>(offset + i);
    });
    audioBufferHead.store((head + written) % incomingAudioBufferSize, std::memory_order_release);
    return static_cast<int>(written);
}

int IncomingRing::write(const float* samples, int count, int originalCount, uint32_t timeStamp,
                        float& blockMaximum)
{
    const int64_t head = audioBufferHead.load(std::memory_order_relaxed);
    const int64_t written = std::clamp<int64_t>(count, 0, freeSpaceForWriter(head));
    if (written == 0)
        return 0;
    // Starting from the first sample rather than 0 lets an all-negative block report a negative
    // maximum; the comparison is signed, not by magnitude.
    float maximum = samples[0];
    forEachSpan(head, written, [&](int64_t slot, int64_t length, int64_t offset) {
        std::memcpy(&audioBuffer[slot], samples + offset, static_cast<size_t>(length) * sizeof(float));
        for (int64_t i = 0; i < length; ++i) {
            audioBufferTimeStamps[slot + i] = timeStamp + static_cast<uint32_t>(offset + i);
            maximum = std::max(maximum, samples[offset + i]);
        }
    });
    // A block lengthened by a repeated period still ends on the stamp of its
    // nominal last sample: walk back from the newest over the extra samples.
    const int64_t extra = std::clamp<int64_t>(written - originalCount, 0, written);
    // For 102 samples written and an original count of 100, the last four stamps become +98, +99,
    // +98, +99.
    for (int64_t back = 0; back < extra; ++back) {
        const int64_t slot = (head + written - 1 - back) % incomingAudioBufferSize;
        audioBufferTimeStamps[slot] = timeStamp + static_cast<uint32_t>(originalCount - 1 - back);
    }
    blockMaximum = maximum;
    audioBufferHead.store((head + written) % incomingAudioBufferSize, std::memory_order_release);
    return static_cast<int>(written);
}

template <class Visit>
IncomingRing::TailRead IncomingRing::readFromTail(int count, Visit&& visit) const
{
    TailRead read;
    const int64_t tail = audioBufferTail.load(std::memory_order_relaxed);
    const int64_t available = fillForReader(tail);
    if (available == 0)
        return read;
    // A count of 0 or less on a filled ring still reports the tail stamp and empty = false, with
    // amount 0.
    read.empty = false;
    read.amount = std::clamp<int64_t>(count, 0, available);
    read.tailTimeStamp = audioBufferTimeStamps[tail];
    forEachSpan(tail, read.amount, visit);
    return read;
}

IncomingRing::TailRead IncomingRing::mergeFromTail(float* output, float gain, int count) const
{
    return readFromTail(count, [&](int64_t slot, int64_t length, int64_t offset) {
        const float* source = &audioBuffer[slot];
        float* target = output + offset;
        for (int64_t i = 0; i < length; ++i)
            target[i] += gain * source[i];
    });
}

IncomingRing::TailRead IncomingRing::copyFromTail(float* destination, int count) const
{
    return readFromTail(count, [&](int64_t slot, int64_t length, int64_t offset) {
        std::memcpy(destination + offset, &audioBuffer[slot], static_cast<size_t>(length) * sizeof(float));
    });
}

int64_t IncomingRing::peekFromTail(float* samples, uint32_t* timeStamps, int count) const
{
    return readFromTail(count, [&](int64_t slot, int64_t length, int64_t offset) {
               std::memcpy(samples + offset, &audioBuffer[slot], static_cast<size_t>(length) * sizeof(float));
               std::memcpy(timeStamps + offset, &audioBufferTimeStamps[slot],
                           static_cast<size_t>(length) * sizeof(uint32_t));
           })
        .amount;
}

bool IncomingRing::consume(int64_t count)
{
    const int64_t tail = audioBufferTail.load(std::memory_order_relaxed);
    const int64_t head = audioBufferHead.load(std::memory_order_acquire);
    const int64_t stored = head >= tail ? head - tail : head - tail + incomingAudioBufferSize;
    if (stored == 0)
        return false;
    // With 5 stored, a count of 4 moves the tail by 4, while a count of 5 takes the path below and
    // returns true. A negative count moves nothing.
    if (stored > std::max<int64_t>(count, 0)) {
        audioBufferTail.store((tail + std::max<int64_t>(count, 0)) % incomingAudioBufferSize,
                              std::memory_order_release);
        return false;
    }
    // Uses the head loaded above, so samples published after that load stay unread.
    audioBufferTail.store(head, std::memory_order_release);
    return true;
}

} // namespace sorvel
