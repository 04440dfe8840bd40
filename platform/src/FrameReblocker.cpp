/*
 * Turns audio periods of varying length into client cycles of one fixed block size, for capture or
 * for playback. Frames that do not yet fill a block, or that were rendered beyond the period, wait
 * in a preallocated buffer with one row per channel until the next call. Both directions use the
 * same fill level and frame counter, so one object can serve one direction only.
 */
#include "platform/FrameReblocker.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace sorvel::platform {

FrameReblocker::FrameReblocker(uint32_t channelCount, uint32_t blockFrames, uint32_t maxPeriodFrames)
    : channels(channelCount),
      block(std::max(blockFrames, 1u)),
      maxPeriod(maxPeriodFrames),
      capacity(maxPeriodFrames + std::max(blockFrames, 1u)),
      storage(static_cast<size_t>(channelCount) * capacity),
      pointers(channelCount)
{
    for (uint32_t c = 0; c < channels; ++c) starts.push_back(storage.data() + static_cast<size_t>(c) * capacity);
}

// Read before delivered is advanced: with blocks of 480 the sample times run 0, 480, 960. The host
// time is the monotonic clock in nanoseconds at the call.
AudioTimeStamp FrameReblocker::timeStamp() const noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    AudioTimeStamp stamp;
    stamp.sampleTime = static_cast<double>(delivered);
    stamp.hostTime = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
    return stamp;
}

void FrameReblocker::shiftDown(uint32_t from) noexcept
{
    const uint32_t left = fill - from;
    // memmove, because the kept frames can overlap their new place.
    if (from > 0 && left > 0)
        for (uint32_t c = 0; c < channels; ++c) std::memmove(starts[c], starts[c] + from, left * sizeof(float));
    fill = left;
}

bool FrameReblocker::pushCapture(const float* const* period, uint32_t periodFrames, AudioStreamClient& client,
                                 OSStatus blockStatus) noexcept
{
    if (periodFrames > maxPeriod) return false;
    // fill < block here, so fill + periodFrames fits in capacity.
    for (uint32_t c = 0; c < channels; ++c)
        std::memcpy(starts[c] + fill, period[c], periodFrames * sizeof(float));
    fill += periodFrames;
    uint32_t offset = 0;
    // With blocks of 480 and periods of 256, the first call only stores; the second reaches 512,
    // delivers one block and keeps 32.
    while (fill - offset >= block) {
        for (uint32_t c = 0; c < channels; ++c) pointers[c] = starts[c] + offset;
        client.ioCycle(timeStamp(), block, pointers.data(), channels, blockStatus);
        offset += block;
        delivered += block;
    }
    shiftDown(offset);
    return true;
}

bool FrameReblocker::pullPlayback(float* const* period, uint32_t periodFrames, AudioStreamClient& client) noexcept
{
    if (periodFrames > maxPeriod) {
        for (uint32_t c = 0; c < channels; ++c) std::memset(period[c], 0, periodFrames * sizeof(float));
        return false;
    }
    // fill < block on entry, and the loop stops once fill >= periodFrames, so
    // fill never passes periodFrames + block - 1 < capacity.
    while (fill < periodFrames) {
        // The client works directly in the free part of the rows. With blocks of 480 and a period
        // of 512, two cycles give 960 frames and 448 stay for the next call.
        for (uint32_t c = 0; c < channels; ++c) pointers[c] = starts[c] + fill;
        client.ioCycle(timeStamp(), block, pointers.data(), channels, AudioStatus::NoError);
        fill += block;
        delivered += block;
    }
    for (uint32_t c = 0; c < channels; ++c) std::memcpy(period[c], starts[c], periodFrames * sizeof(float));
    shiftDown(periodFrames);
    return true;
}

} // namespace sorvel::platform
