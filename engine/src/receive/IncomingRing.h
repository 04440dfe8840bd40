#pragma once

// IncomingRing: one jitter ring of an incoming channel: samples at the playback
// rate, each with the sender's sample time stamp, between one writer (the
// channel's decoding queue) and one reader (the playback mix, or the channel's
// resampling queue in a synchronised source).
//
// Layout: `incomingAudioBufferSize` slots; `audioBuffer` and
// `audioBufferTimeStamps` are indexed together. `audioBufferHead` is the next
// slot to write, `audioBufferTail` the oldest unread sample; both stay below the
// capacity. One slot is always left free, so at most capacity - 1 samples are
// stored and head == tail means empty.
//
// Thread safety: the writer alone stores the head, the reader alone stores the
// tail, and each publishes its index (release) only after the slots it covers
// are finished with; each loads the other side's index with acquire. The
// capacity never changes: a channel that needs another size or an emptied ring
// gets a new ring object (IncomingRingHandover), so no third thread ever writes
// an index and no index can exceed the capacity of the ring it belongs to.
// Nothing here allocates, locks or logs after construction.
//
// Units: every count is in samples (one channel, float32).

#include <atomic>
#include <cstdint>
#include <memory>

namespace sorvel {

class IncomingRing {
public:
    // Allocates and zeroes both arrays. `capacity` must be at least 1.
    IncomingRing(int64_t capacity, uint64_t generation);
    IncomingRing(const IncomingRing&) = delete;
    IncomingRing& operator=(const IncomingRing&) = delete;

    int64_t capacity() const { return incomingAudioBufferSize; }
    // Tells rings apart across replacements even when an address is reused.
    uint64_t generationNumber() const { return generation; }

    // Fill as seen from either side (both indices loaded with acquire).
    int64_t fill() const;

    // Writer side. Each writes min(count, free space) samples at the head with
    // the stamps timeStamp, timeStamp + 1, ... and publishes the head. Returns
    // the number of samples written.
    int writeSilence(int count, uint32_t timeStamp);
    // Also rewrites the stamps of the newest written - originalCount samples,
    // walking back from the newest, so that the newest carries
    // timeStamp + originalCount - 1 (a block lengthened by a drift correction
    // ends on the stamp its nominal length gives). `blockMaximum` receives the
    // largest sample written (unchanged when nothing is written).
    int write(const float* samples, int count, int originalCount, uint32_t timeStamp,
              float& blockMaximum);

    // What a read from the tail found.
    struct TailRead {
        bool empty = true;            // nothing stored: nothing was read
        int64_t amount = 0;           // samples read: min(fill, count)
        uint32_t tailTimeStamp = 0;   // stamp of the sample at the tail
    };

    // Reader side. Each reads min(fill, count) samples from the tail without
    // moving it.
    TailRead mergeFromTail(float* output, float gain, int count) const;
    TailRead copyFromTail(float* destination, int count) const;
    // Copies samples and stamps from the tail without consuming (diagnostics).
    int64_t peekFromTail(float* samples, uint32_t* timeStamps, int count) const;
    // Moves the tail on by `count` when more than `count` samples are stored,
    // else empties the ring (tail = head). Returns true when it emptied it.
    bool consume(int64_t count);

private:
    const int64_t incomingAudioBufferSize;
    const uint64_t generation;
    std::unique_ptr<float[]> audioBuffer;
    std::unique_ptr<uint32_t[]> audioBufferTimeStamps;
    std::atomic<int64_t> audioBufferHead { 0 };
    std::atomic<int64_t> audioBufferTail { 0 };

    int64_t freeSpaceForWriter(int64_t head) const;
    int64_t fillForReader(int64_t tail) const;
    // Calls visit(slot, length, offset) for the one or two contiguous spans of
    // `count` slots from `start`; the wrap is handled here, once.
    template <class Visit>
    void forEachSpan(int64_t start, int64_t count, Visit&& visit) const;
    template <class Visit>
    TailRead readFromTail(int count, Visit&& visit) const;
};

} // namespace sorvel
