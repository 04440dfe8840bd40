// AudioHandler: the send pipeline. The capture callback hands each set of
// "frame ready" flags to the send queue through a fixed ring and a POSIX
// semaphore (sem_post neither allocates nor takes a lock), and the send
// queue's thread runs one send job per set.

#include "engine/AudioHandler.h"

#include "HandlerInternals.h"

#include "send/DatagramBatch.h"
#include "send/OutgoingCompressor.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/Dispatch.h"

#include <cerrno>
#include <utility>

namespace sorvel {

namespace {

// Every datagram counts with its IPv4 and UDP headers.
constexpr int32_t kIpAndUdpHeaderLength = 28;

// The counter index of a compressor's latency: 2, 5, 10, anything else 20.
size_t baseIndexForLatency(int32_t latency)
{
    switch (latency) {
    case 2: return 0;
    case 5: return 1;
    case 10: return 2;
    default: return 3;
    }
}

} // namespace

void AudioHandler::sendOutAudio_send5_send10_send20(bool send2, bool send5, bool send10, bool send20)
{
    sendFrames({ send2, send5, send10, send20 }, {});
}

void AudioHandler::sendFrames(const std::array<bool, 4>& flags, const std::array<uint32_t, 4>& skippedFrames)
{
    // 1. One frame count per latency whose flag is set; it wraps after
    //    kTimeStampBaseLimit so that count x 960 stays within 32 bits.
    //    Frames whose jobs were never handed over are counted first, as if
    //    their jobs had run, so a frame's time stamp stays in step with its
    //    sequence number after the send thread stalled.
    std::array<uint32_t, 4> base {};
    for (size_t i = 0; i < flags.size(); ++i) {
        if (skippedFrames[i] > 0)
            timeStampBase[i] = static_cast<uint32_t>(
                (uint64_t { timeStampBase[i] } + skippedFrames[i]) % (uint64_t { kTimeStampBaseLimit } + 1));
        if (!flags[i])
            continue;
        if (timeStampBase[i] > kTimeStampBaseLimit)
            timeStampBase[i] = 0;
        base[i] = timeStampBase[i]++;
    }

    const auto settings = userPreference();
    const int32_t sampleRate = settings->captureSampleRateInt();
    const int32_t bitRate = settings->encoderBitRate();

    // 2. The outgoing lock, which the capture callback takes every cycle, is
    //    held only to copy the plan's pointer: encoding and sending run with
    //    it free. The compressors' rings let the capture callback append
    //    while this job encodes from them.
    //    A plan replaced meanwhile is freed here when the job lets it go,
    //    on this thread, never on the capture thread.
    std::shared_ptr<const OutgoingPlan> plan = currentOutgoingPlan();
    const auto& compressors = plan->compressors;

    // 3. Encode every compressor that holds a complete frame, in parallel.
    parallelQueue->apply(compressors.size(), [&](size_t i) {
        OutgoingCompressor& compressor = *compressors[i];
        compressor.compressData_withBitRate_withTimeStampBase(
            sampleRate, bitRate, base[baseIndexForLatency(compressor.compressorLatency())]);
    });

    // 4. Send: destinations one after another, each one's compressors in
    //    parallel; a destination's datagrams reach the socket in one call.
    DatagramBatch& batch = *sendBatch;
    for (const auto& target : plan->targets) {
        Remote& remote = *target.remote;
        if (!remote.isEnabled())
            continue;
        const auto& held = *target.compressors;
        parallelQueue->apply(held.size(), [&](size_t j) {
            if (!remote.groupAddr4() || remote.connectionStatus() == 0)
                return;
            const int32_t sent = held[j]->sendDataIfAvailable_withRemote(&batch, &remote);
            if (sent > 0)
                remote.addToTransmitBytesAccumulator(sent + kIpAndUdpHeaderLength);
        });
        batch.flush();
    }

    // 5. Consume: every frame is encoded once and sent to each holder once.
    for (const auto& compressor : compressors)
        compressor->removeData();
    sendJobsDone.fetch_add(1, std::memory_order_relaxed);
}

void AudioHandler::handOffSendJob(uint8_t flags) noexcept
{
    const uint32_t write = handoffWrite.load(std::memory_order_relaxed);
    const uint32_t backlog = write - handoffRead.load(std::memory_order_acquire);
    if (backlog >= sendBacklogPeakValue.load(std::memory_order_relaxed))
        sendBacklogPeakValue.store(backlog + 1, std::memory_order_relaxed);
    if (backlog >= kHandoffSlots) {
        // The send queue is far behind; the frames stay in the compressors'
        // rings (or were dropped there) and the jobs that run later encode
        // them. The next set handed over carries these frames' count.
        droppedSendJobCount.fetch_add(1, std::memory_order_relaxed);
        for (size_t i = 0; i < handoffSkippedFrames.size(); ++i)
            if (flags & (1u << i))
                ++handoffSkippedFrames[i];
        return;
    }
    HandoffSet& set = handoffSets[write % kHandoffSlots];
    set.flags = flags;
    set.skippedFrames = std::exchange(handoffSkippedFrames, {});
    handoffWrite.store(write + 1, std::memory_order_release);
    sem_post(&handoffSignal);
}

void AudioHandler::sendLoop()
{
    for (;;) {
        while (sem_wait(&handoffSignal) != 0 && errno == EINTR) {
        }
        if (sendLoopStop.load())
            return;
        const uint32_t read = handoffRead.load(std::memory_order_relaxed);
        if (read == handoffWrite.load(std::memory_order_acquire))
            continue;
        const HandoffSet set = handoffSets[read % kHandoffSlots];
        handoffRead.store(read + 1, std::memory_order_release);
        sendFrames({ (set.flags & handoff::kSend2) != 0, (set.flags & handoff::kSend5) != 0,
                     (set.flags & handoff::kSend10) != 0, (set.flags & handoff::kSend20) != 0 },
                   set.skippedFrames);
    }
}

} // namespace sorvel
