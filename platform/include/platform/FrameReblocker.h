#pragma once

// Re-blocks a device's periods into client blocks of a fixed frame count, so
// that every callback gets exactly the frame size asked even where the
// device's period differs (a JACK server's buffer size, an ALSA period that
// could not be set exactly).
//
// Capture: each period is appended to a FIFO and every whole block in it is
// handed to the client at once; the remainder (less than one block) waits for
// the next period. Playback: the client is asked for blocks until the FIFO
// holds a whole period, which is then played; the remainder (less than one
// block) is played first next time, so a period asks for up to
// ceil(period / block) blocks at once. Neither direction adds more delay than
// one block less one frame.
//
// Thread safety: one real-time thread uses an object; everything is sized by
// the constructor, so push/pull never allocate.

#include "platform/AudioDevice.h"

#include <cstdint>
#include <vector>

namespace sorvel::platform {

class FrameReblocker {
public:
    FrameReblocker(uint32_t channelCount, uint32_t blockFrames, uint32_t maxPeriodFrames);

    // Capture: takes `periodFrames` frames of `channelCount` channels. False
    // (nothing done) when the period is longer than maxPeriodFrames.
    bool pushCapture(const float* const* period, uint32_t periodFrames, AudioStreamClient& client,
                     OSStatus blockStatus = AudioStatus::NoError) noexcept;
    // Playback: fills `periodFrames` frames of every channel. False (the
    // period is zeroed) when it is longer than maxPeriodFrames.
    bool pullPlayback(float* const* period, uint32_t periodFrames, AudioStreamClient& client) noexcept;

    // Frames handed to or taken from the client so far.
    uint64_t clientFrames() const { return delivered; }
    // Frames waiting in the FIFO.
    uint32_t bufferedFrames() const { return fill; }
    uint32_t blockFrames() const { return block; }
    // Empties the FIFO (after an overrun or a restart).
    void reset() { fill = 0; }

private:
    void shiftDown(uint32_t from) noexcept;
    AudioTimeStamp timeStamp() const noexcept;

    const uint32_t channels;
    const uint32_t block;
    const uint32_t maxPeriod;
    const uint32_t capacity;
    std::vector<float> storage;
    std::vector<float*> starts;
    std::vector<float*> pointers;
    uint32_t fill = 0;
    uint64_t delivered = 0;
};

} // namespace sorvel::platform
