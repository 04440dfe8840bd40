#include "receive/IncomingChannel.h"

#include "engine/LinkPacket.h"

#include "platform/SystemLog.h"

#include <opus/opus.h>
#include <speex/speex_resampler.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>

namespace sorvel {

namespace {

constexpr int64_t kPayloadOffsetBase = 12;   // the payload starts at byte 12 + payloadOffset
constexpr int kRateFlag48000 = 1;
constexpr int kModeRaw16 = 1;
constexpr int kModeRaw24 = 2;
constexpr uint8_t kDecoderResetBit = 0x80;
constexpr uint16_t kStartPacketID = 50000;
constexpr int64_t kLatePacketGap = 64000;
constexpr int64_t kLongestConcealedGap = IncomingChannel::kLongestConcealedFrames;
constexpr int kOpusRate = 48000;
constexpr int kSpeexQuality = 5;
constexpr int kBlock48000 = 160;   // whole conversion blocks: 160 samples at 48 kHz ...
constexpr int kBlock44100 = 147;   // ... are 147 samples at 44.1 kHz
constexpr int64_t kRingMarginSamples = 1920;
// The jitter margin comes down in whole steps of this many samples (so that
// a fill that wavers by a sample does not move the mark), only after this
// long without growing, and then at most once a second.
constexpr int64_t kMarginStepSamples = 24;
constexpr double kCleanSecondsBeforeShrinking = 5.0;
constexpr double kShrinkIntervalSeconds = 1.0;
// What an emptying taught the margin is unlearnt a step per this long clean.
constexpr double kUnlearnSeconds = 180.0;
// The ring's least fill before a packet, kept per window of a second over
// the last few: the mark comes down only by what all of them had to spare
// beyond a safety of 1 ms, and grows at once (at most every quarter second)
// when a packet finds the ring under a quarter millisecond from empty.
constexpr double kHeadroomWindowSeconds = 1.0;
constexpr int64_t kHeadroomSafetySamples = 48;
constexpr int64_t kHeadroomLowSamples = 12;
constexpr double kGrowthIntervalSeconds = 0.25;
constexpr double kMinimumCorrectionIntervalSeconds = 0.5;
constexpr double kRaw24Scale = 2147483647.0;
constexpr double kRaw16Scale = 32767.0;
// Skew tolerance of a synchronised channel's reference, by playback rate:
// the usual one, and the one for stations on a common reference clock.
constexpr int64_t kSkewTolerance48000 = 1728;
constexpr int64_t kSkewTolerance44100 = 1590;
constexpr int64_t kAtomicClockSkewTolerance48000 = 4800;
constexpr int64_t kAtomicClockSkewTolerance44100 = 4410;
constexpr int kUnityLevel = 32;

// Worst cases of the staging arrays, so that no packet can overrun them: the
// decode area takes a leftover, four rebuilt frames and one decoded frame; a
// conversion of the whole area plus one repeated period fits the output arrays.
static_assert(IncomingChannel::kOutputSamples
              >= IncomingChannel::kLargestLeftoverSamples
                  + (kLongestConcealedGap + 1) * IncomingChannel::kLargestFrameSamples);
static_assert(IncomingChannel::kLargestLeftoverSamples == kBlock48000 - 1);
static_assert((IncomingChannel::kOutputSamples / kBlock44100) * kBlock48000 + 240
              <= IncomingChannel::kResampleSamples);

bool isLegalFrameSize(int frameSize)
{
    return frameSize == 120 || frameSize == 240 || frameSize == 480 || frameSize == 960;
}

// Latency code that makes a frame of this size fit twice under the lower mark.
int latencyCodeForFrameSize(int frameSize)
{
    switch (frameSize) {
    case 120: return 5;
    case 240: return 10;
    case 480: return 20;
    default: return 40;
    }
}

} // namespace

void IncomingChannel::OpusDecoderDeleter::operator()(OpusDecoder* decoder) const
{
    opus_decoder_destroy(decoder);
}

void IncomingChannel::SpeexResamplerDeleter::operator()(SpeexResamplerState_* resampler) const
{
    speex_resampler_destroy(resampler);
}

void IncomingChannel::VResamplerDeleter::operator()(VResampler* resampler) const
{
    delete resampler;
}

IncomingChannel::IncomingChannel(int latency, int channel, int sampleRate, bool sync, const platform::Clock& clock)
    : clock(clock)
    , originalLatency(latency)
    , ringHandover(1)
{
    // The variable-ratio resampler starts at ratio 1 and is run once over 960
    // samples of silence, so that its first real block already has history.
    vResampler.reset(new VResampler);
    vResampler->setup(1.0, 1, 32);
    vResampler->inp_count = kVariableResamplerSamples;
    vResampler->out_count = 2048;
    vResampler->inp_data = nullptr;   // zeros in
    vResampler->out_data = nullptr;   // output discarded
    vResampler->process();

    int error = OPUS_OK;
    decoder.reset(opus_decoder_create(kOpusRate, 1, &error));

    inputChannel = channel;
    systemSampleRate = sampleRate;
    externalSync = sync;
    actualLatency = latency;
    savedPacketID = kStartPacketID;
    thisTime = lastTime = clock.now();

    setLatency(latency);

    resamplerDown.reset(speex_resampler_init(1, 48000, 44100, kSpeexQuality, &error));
    resamplerUp.reset(speex_resampler_init(1, 44100, 48000, kSpeexQuality, &error));
    if (resamplerDown)
        speex_resampler_reset_mem(resamplerDown.get());
    if (resamplerUp)
        speex_resampler_reset_mem(resamplerUp.get());

    // Both queues are strands on the shared pool (a thread each for up to 64
    // channels per source would cost too much); they run at the pool
    // threads' priority, as a strand takes none of its own.
    char label[64];
    std::snprintf(label, sizeof label, "com.sorvel.incoming.%d", channel);
    dispatchQueue = platform::SerialQueue::create(label);
    std::snprintf(label, sizeof label, "com.sorvel.incomingResample.%d", channel);
    dispatchQueueBackgroundResample = platform::SerialQueue::create(label);
    resampleTrigger = std::make_unique<platform::RealtimeTrigger>(dispatchQueueBackgroundResample,
                                                                  [this] { runQueuedResampleJobs(); });
}

IncomingChannel::~IncomingChannel()
{
    // First of all: waits for a job in progress, and no queued job runs after.
    resampleTrigger.reset();
}

// ---------------------------------------------------------------------------
// Control

void IncomingChannel::setLatency(int latency)
{
    std::lock_guard<std::mutex> lock(controlLock);
    setLatencyLocked(latency);
}

int64_t IncomingChannel::markForCode(int latency) const
{
    switch (latency) {
    case 2: return 120;
    case 5: return 240;
    case 10: return 480;
    default: {
        // Milliseconds, used in whole steps of 20 ms (960 samples).
        const int32_t actual = externalSync && latency < 20 ? 20 : latency;
        return static_cast<int64_t>(std::clamp(actual, 0, kLongestLatencyMilliseconds) / 20) * 960;
    }
    }
}

bool IncomingChannel::followsJitter(int latency) const
{
    const auto isShort = [](int code) { return code == 2 || code == 5 || code == 10; };
    return isShort(originalLatency) && isShort(latency) && !externalSync;
}

int64_t IncomingChannel::largestLowerMarkFor(int latency) const
{
    return std::max(markForCode(latency), static_cast<int64_t>(bufferFloor));
}

int64_t IncomingChannel::lowerMarkFor(int latency) const
{
    // A mark below what playback reads ahead plus one packet empties the
    // ring again and again: the floor wins over the code. The short codes
    // instead follow what the ring shows (followJitter): from the fixed
    // floor or the code's mark, whichever is larger, down to one packet on
    // a common clock, or to what playback reads ahead plus the packets'
    // arrival spread without one.
    const int64_t largest = largestLowerMarkFor(latency);
    const int32_t ahead = playbackReadAheadFrames;
    if (!followsJitter(latency) || bufferFloor <= 0 || ahead <= 0)
        return largest;
    const int64_t floor = bufferFloorFor(playbackDevicePeriod, playbackBlockFrames, jitterMargin);
    return std::min(std::max<int64_t>(floor, floorFrameSize), largest);
}

int64_t IncomingChannel::upperMarkFor(int64_t lower) const
{
    // A short code's mark may sit below the fixed floor while the ring has
    // room to spare; the reads and packets still come in bursts up to the
    // floor, which must not look like a ring running over.
    return 2 * (followsJitter(latencyCode) ? std::max<int64_t>(lower, bufferFloor) : lower);
}

void IncomingChannel::setLatencyLocked(int latency)
{
    const int32_t actual = externalSync && latency < 20 ? 20 : latency;
    int32_t window = 150;
    switch (latency) {
    case 2: window = 1200; break;
    case 5: window = 600; break;
    case 10: window = 300; break;
    default: break;
    }
    latencyCode = latency;
    actualLatency = actual;
    const int64_t lower = lowerMarkFor(latency);
    lowerLatency = lower;
    upperLatency = upperMarkFor(lower);
    // The ring is made for the largest mark the jitter margin may move to.
    largestLower = std::max(lower, largestLowerMarkFor(latency));
    maxRunningIndex = window;
    resetFillHistory();
    flushPreBufferLocked();
}

void IncomingChannel::flushPreBuffer()
{
    std::lock_guard<std::mutex> lock(controlLock);
    flushPreBufferLocked();
}

void IncomingChannel::flushPreBufferLocked()
{
    // Pre-buffering first: a reader that still finds the old ring reads it
    // safely (it is pinned), one that finds the new ring finds it empty.
    preBufferActive.store(true, std::memory_order_release);
    adjustLatency = false;
    amountRemoved = 0;
    ringHandover.replace(2 * std::max<int64_t>(largestLower, lowerLatency) + kRingMarginSamples);
}

void IncomingChannel::moveLowerMark(int64_t lower)
{
    std::unique_lock<std::mutex> lock(controlLock);
    const int64_t old = lowerLatency;
    if (lower == old)
        return;
    if (2 * lower + kRingMarginSamples > ringHandover.currentCapacity()) {
        // The ring has no room for the new upper mark: a new ring.
        setLatencyLocked(latencyCode);
        return;
    }
    lowerLatency = lower;
    upperLatency = upperMarkFor(lower);
    // The fill's reference moves with the mark: the drift correction brings
    // the fill down to a lower mark (or up to a higher one) a period at a
    // time. A ring that pre-buffers fills to the new mark at once.
    if (countWrapped)
        skewReference.add(lower - old);
}

void IncomingChannel::setSystemSampleRate(int sampleRate)
{
    std::lock_guard<std::mutex> lock(controlLock);
    if (sampleRate == systemSampleRate)
        return;
    systemSampleRate = sampleRate;
    resampleBufferLeftover = 0;
    resampleBufferCopyIndex = 0;
    adjustingFlag = 0;
    flushPreBufferLocked();
}

// ---------------------------------------------------------------------------
// Ring writers and readers

int IncomingChannel::addSilenceToAudioBuffer_withTimeStamp(int count, uint32_t timeStamp)
{
    IncomingRingHandover::Pin ring(ringHandover);
    return ring->writeSilence(count, timeStamp);
}

int IncomingChannel::copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(const float* samples, int count,
                                                                                      int originalCount,
                                                                                      uint32_t timeStamp)
{
    IncomingRingHandover::Pin ring(ringHandover);
    float blockMaximum = 0.0f;
    const int written = ring->write(samples, count, originalCount, timeStamp, blockMaximum);
    if (written > 0)
        signalMaxValue.raiseTo(blockMaximum);
    return written;
}

int64_t IncomingChannel::getAudioLengthInBuffer() const
{
    IncomingRingHandover::Pin ring(ringHandover);
    return ring->fill();
}

int64_t IncomingChannel::bufferFloorFor(int devicePeriod, int block, int64_t margin)
{
    const int ahead = playbackReadAhead(devicePeriod, block);
    return ahead > 0 ? std::max<int64_t>(ahead + margin, 0) : 0;
}

int IncomingChannel::playbackReadAhead(int devicePeriod, int block)
{
    if (block <= 0)
        return 0;
    if (devicePeriod <= 0 || devicePeriod == block)
        return block;
    // The re-blocking asks for blocks until the period it is about to play
    // is covered, and keeps what it took beyond that for the next period:
    // the reads run ahead of the device by that period plus a remainder of
    // at most one block less the periods' and blocks' common step. With
    // 256-frame periods and 120-frame blocks: 3 blocks in one period, 368
    // frames ahead at most.
    return devicePeriod + block - std::gcd(devicePeriod, block);
}

void IncomingChannel::setPlaybackDevicePeriod(int frames)
{
    if (frames != playbackDevicePeriod)
        playbackDevicePeriod = frames;
}

void IncomingChannel::notePlaybackBlock(int numberOfSamples)
{
    if (numberOfSamples <= 0)
        return;
    if (numberOfSamples != playbackBlockFrames)
        playbackBlockFrames = numberOfSamples;
    const int ahead = playbackReadAhead(playbackDevicePeriod, numberOfSamples);
    if (ahead != playbackReadAheadFrames)
        playbackReadAheadFrames = ahead;
}

bool IncomingChannel::mergeTail_withLevel_numberOfSamples(float* output, int level, int numberOfSamples)
{
    notePlaybackBlock(numberOfSamples);
    if (preBufferActive.load(std::memory_order_acquire)) {
        amountRemoved = 0;
        return false;
    }
    IncomingRingHandover::Pin ring(ringHandover);
    const auto read = ring->mergeFromTail(output, static_cast<float>(level) / 32.0f, numberOfSamples);
    if (read.empty)
        return false;
    amountRemoved = read.amount;
    amountRemovedGeneration = ring->generationNumber();
    mergeTimeStamp = read.tailTimeStamp;
    return true;
}

bool IncomingChannel::copyTail_numberOfSamples(float* destination, int numberOfSamples)
{
    if (preBufferActive.load(std::memory_order_acquire)) {
        amountRemoved = 0;
        return false;
    }
    IncomingRingHandover::Pin ring(ringHandover);
    const auto read = ring->copyFromTail(destination, numberOfSamples);
    if (read.empty)
        return false;
    if (read.amount < numberOfSamples)
        std::fill(destination + read.amount, destination + numberOfSamples, 0.0f);
    amountRemoved = read.amount;
    amountRemovedGeneration = ring->generationNumber();
    currentCopyTimeStamp = read.tailTimeStamp;
    return true;
}

void IncomingChannel::removeTail()
{
    if (preBufferActive.load(std::memory_order_acquire))
        return;
    IncomingRingHandover::Pin ring(ringHandover);
    // What was read came from a ring that has since been replaced: the new
    // ring holds none of it, so there is nothing to consume.
    if (ring->generationNumber() == amountRemovedGeneration && ring->consume(amountRemoved))
        platform::logFormat("Emptied %d", static_cast<int>(inputChannel));
    amountRemoved = 0;
}

int64_t IncomingChannel::peekTail(float* samples, uint32_t* timeStamps, int numberOfSamples) const
{
    IncomingRingHandover::Pin ring(ringHandover);
    return ring->peekFromTail(samples, timeStamps, numberOfSamples);
}

// ---------------------------------------------------------------------------
// Synchronised sources: the resampling hand-off and job

int IncomingChannel::syncedLeadBlocksFor(int devicePeriod, int block)
{
    if (block <= 0 || devicePeriod <= block)
        return 1;
    // The re-blocking calls the mix until the period is covered: at most
    // ceil(period / block) times back to back.
    return std::min((devicePeriod + block - 1) / block, kSyncedBlockSlots - 1);
}

const IncomingChannel::SyncedBlock* IncomingChannel::frontSyncedBlock()
{
    if (frontBlockState == 0) {
        // The acquire pairs with the queue's release: the block is complete,
        // and the queue never writes a slot below the count played.
        const uint64_t played = syncedBlocksPlayed.load(std::memory_order_relaxed);
        frontBlockState = syncedBlocksMade.load(std::memory_order_acquire) > played ? 2 : 1;
    }
    if (frontBlockState != 2)
        return nullptr;
    return &syncedBlocks[syncedBlocksPlayed.load(std::memory_order_relaxed) % kSyncedBlockSlots];
}

bool IncomingChannel::hasResampledAudioForPlayback() const
{
    const uint64_t played = syncedBlocksPlayed.load(std::memory_order_acquire);
    if (syncedBlocksMade.load(std::memory_order_acquire) <= played)
        return false;
    return syncedBlocks[played % kSyncedBlockSlots].took;
}

void IncomingChannel::restampReadyBlock(uint32_t timeStamp)
{
    const uint64_t played = syncedBlocksPlayed.load(std::memory_order_acquire);
    if (syncedBlocksMade.load(std::memory_order_acquire) > played)
        syncedBlocks[played % kSyncedBlockSlots].timeStamp = timeStamp;
}

bool IncomingChannel::resamplingJobsOutstanding() const
{
    return resampleWakeupsServed.load(std::memory_order_acquire) != resampleWakeups.load(std::memory_order_acquire);
}

int IncomingChannel::getSyncedBlocksAhead() const
{
    const uint64_t played = syncedBlocksPlayed.load(std::memory_order_acquire);
    return static_cast<int>(syncedBlocksMade.load(std::memory_order_acquire) - played);
}

bool IncomingChannel::getSyncedAudio_withLevel_numberOfSamples(float* output, int level, int numberOfSamples)
{
    const SyncedBlock* block = frontSyncedBlock();
    if (!block || !block->took || block->count != numberOfSamples)
        return false;
    mergeTimeStamp = block->timeStamp;
    const int count = std::clamp(numberOfSamples, 0, kVariableResamplerSamples);
    const float* samples = block->samples.data();
    if (level == kUnityLevel) {
        for (int i = 0; i < count; ++i)
            output[i] += samples[i];
    } else {
        const float gain = static_cast<float>(level) / 32.0f;
        for (int i = 0; i < count; ++i)
            output[i] += gain * samples[i];
    }
    return true;
}

void IncomingChannel::removeAsyncTail_resamplerRatio_resetAveraging(int numberOfSamples, double ratio, bool reset)
{
    resyncAfterCorrection = reset;
    lastMergeTimeStamp = mergeTimeStamp.load();
    lastResamplerRatio = ratio;
    // The block this callback saw is used up, whether or not a routed output
    // played it; a callback that found none missed one.
    if (frontSyncedBlock())
        syncedBlocksPlayed.store(syncedBlocksPlayed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    else
        counters.syncedBlocksMissed.add(1);
    frontBlockState = 0;

    if (numberOfSamples != syncedBlockSamples)
        syncedBlockSamples = numberOfSamples;
    const int lead = syncedLeadBlocksFor(playbackDevicePeriod, numberOfSamples);
    if (lead != syncedLeadBlocks)
        syncedLeadBlocks = lead;
    resampleWakeups.fetch_add(1, std::memory_order_release);
    resampleTrigger->fire();
}

void IncomingChannel::dropSyncedBlocks()
{
    frontBlockState = 0;
    const uint64_t made = syncedBlocksMade.load(std::memory_order_acquire);
    if (made != syncedBlocksPlayed.load(std::memory_order_relaxed))
        syncedBlocksPlayed.store(made, std::memory_order_release);
}

void IncomingChannel::runQueuedResampleJobs()
{
    // Everything the callback wrote before the wake-ups counted here is seen
    // below (the trigger orders it, and so does this acquire).
    const uint64_t wakeups = resampleWakeups.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t made = syncedBlocksMade.load(std::memory_order_relaxed);
        const uint64_t ahead = made - syncedBlocksPlayed.load(std::memory_order_acquire);
        if (ahead >= static_cast<uint64_t>(std::clamp<int32_t>(syncedLeadBlocks, 1, kSyncedBlockSlots)))
            break;
        const int numberOfSamples = syncedBlockSamples;
        if (numberOfSamples <= 0 || numberOfSamples > kLongestSyncedBlock)
            break;
        asyncResampleAudio_withResamplerRatio(numberOfSamples, lastResamplerRatio);
    }
    resampleWakeupsServed.store(wakeups, std::memory_order_release);
}

bool IncomingChannel::asyncResampleAudio_withResamplerRatio(int numberOfSamples, double ratio)
{
    // A block longer than the staging area allows is not made (the engine's
    // blocks are at most 480 samples), and none is made without a free slot.
    if (numberOfSamples <= 0 || numberOfSamples > kLongestSyncedBlock)
        return false;
    const uint64_t made = syncedBlocksMade.load(std::memory_order_relaxed);
    if (made - syncedBlocksPlayed.load(std::memory_order_acquire) >= kSyncedBlockSlots)
        return false;
    SyncedBlock& block = syncedBlocks[made % kSyncedBlockSlots];
    notePlaybackBlock(numberOfSamples);
    const int need = numberOfSamples + kResamplerHeadroomSamples;
    float* stage = variableResamplerStage.data();
    const int staged = std::clamp<int32_t>(variableResamplerStagingBufferSize, 0, kVariableResamplerSamples);
    const int64_t reference = skewReference;
    bool took = false;

    if (staged < need) {
        if (copyTail_numberOfSamples(stage + staged, need - staged)) {
            // The stamp of the first staged sample: the leftover came straight
            // before the tail.
            block.timeStamp = currentCopyTimeStamp - static_cast<uint32_t>(staged);
            took = true;
            removeTail();
        } else {
            // Pre-buffering or empty: the resampler runs on over silence and
            // the block is not played.
            std::fill(stage + staged, stage + need, 0.0f);
        }
    }
    if (took && reference > 0)
        judgeSkew(reference);

    vResampler->set_rratio(ratio);
    vResampler->inp_count = static_cast<unsigned>(need);
    vResampler->out_count = static_cast<unsigned>(numberOfSamples);
    vResampler->inp_data = stage;
    vResampler->out_data = block.samples.data();
    vResampler->process();
    if (vResampler->out_count > 0) {
        // Input ran short (not at the ratios the mix uses): no stale samples.
        const int produced = numberOfSamples - static_cast<int>(vResampler->out_count);
        std::fill(block.samples.begin() + produced, block.samples.begin() + numberOfSamples, 0.0f);
    }

    // The unconsumed input, the newest of the stage, moves to the front. (A
    // stage holding more than the job needed, after a change of block
    // length, keeps its extra samples behind it.)
    const int total = std::max(staged, need);
    const int consumed = need - static_cast<int>(vResampler->inp_count);
    std::memmove(stage, stage + consumed, static_cast<size_t>(total - consumed) * sizeof(float));
    variableResamplerStagingBufferSize = total - consumed;

    block.count = numberOfSamples;
    block.took = took;
    syncedBlocksMade.store(made + 1, std::memory_order_release);
    return took;
}

void IncomingChannel::judgeSkew(int64_t reference)
{
    const int64_t lower = lowerLatency;
    const bool rate44100 = systemSampleRate == 44100;
    // Stations on a common clock drift less, so their references are given
    // more room, as on the receive path: 4800 (4410) samples, capped at half
    // the lower mark like every tolerance.
    const int64_t widest = atomicClock && actualLatency >= 40
        ? (rate44100 ? kAtomicClockSkewTolerance44100 : kAtomicClockSkewTolerance48000)
        : (rate44100 ? kSkewTolerance44100 : kSkewTolerance48000);
    const int64_t tolerance = std::max<int64_t>(std::min(widest, lower / 2), 1);
    if (reference <= lower - tolerance)
        skewAdjustingFlag = 1;
    else if (reference < lower + tolerance)
        skewAdjustingFlag = 0;
    else
        skewAdjustingFlag = 2;
}

void IncomingChannel::adjustSkewReference_howMuch(int direction, int amount)
{
    if (direction == 1)
        skewReference.add(amount);
    else if (direction == 2)
        skewReference.add(-static_cast<int64_t>(amount));
    skewAdjustingFlag = 0;
}

// ---------------------------------------------------------------------------
// Packets

void IncomingChannel::processAudioPacketAsync_readLength_withMagic(std::vector<uint8_t> bytes, int64_t readLength,
                                                                   bool magic)
{
    const int64_t length = std::clamp<int64_t>(readLength, 0, static_cast<int64_t>(bytes.size()));
    queuedPackets.fetch_add(1, std::memory_order_relaxed);
    dispatchQueue->async([self = shared_from_this(), packet = std::move(bytes), length, magic] {
        self->processAudioPacket_readLength_withMagic(packet.data(), length, magic);
        self->queuedPackets.fetch_sub(1, std::memory_order_release);
    });
}

bool IncomingChannel::processAudioPacketIfIdle_readLength_withMagic(const uint8_t* bytes, int64_t readLength,
                                                                   bool magic)
{
    // Only this thread queues packets, so once the count reads 0 no job can
    // start before this packet is handled; the acquire makes the last job's
    // work visible here.
    if (queuedPackets.load(std::memory_order_acquire) != 0)
        return false;
    processAudioPacket_readLength_withMagic(bytes, readLength, magic);
    return true;
}

bool IncomingChannel::takeSequenceNumber(uint16_t sequenceNumber, bool resetRequested, int64_t& lost)
{
    lost = 0;
    if (sequenceNumber == savedPacketID) {
        lastTime = thisTime;
        counters.duplicates.add(1);
        return false;
    }
    if (firstData || resetRequested) {
        if (decoder)
            opus_decoder_ctl(decoder.get(), OPUS_RESET_STATE);
        savedPacketID = sequenceNumber;
        firstData = false;
        return true;
    }
    const uint16_t expected = static_cast<uint16_t>(savedPacketID + 1);
    if (sequenceNumber != expected) {
        lost = static_cast<int64_t>(sequenceNumber) - expected;
        if (lost < 0)
            lost += 65536;
        logThrottle.logFormat(kLogLostPackets, 0,
                              "Lost chan %d, got %x, expected %x, last was %x, lost %ld, time %f",
                              static_cast<int>(inputChannel), static_cast<unsigned>(sequenceNumber),
                              static_cast<unsigned>(expected), static_cast<unsigned>(savedPacketID),
                              static_cast<long>(lost), thisTime - lastTime);
        if (lost > kLatePacketGap) {
            // Far behind rather than far ahead: a late packet. Its number
            // becomes the last one taken, so the next in-order packet counts a
            // gap again.
            lastTime = thisTime;
            savedPacketID = sequenceNumber;
            counters.latePackets.add(1);
            return false;
        }
        counters.lostPackets.add(static_cast<uint64_t>(lost));
    }
    savedPacketID = sequenceNumber;
    return true;
}

namespace {

std::optional<PacketHeader> readBoundedHeader(const uint8_t* bytes, int64_t readLength)
{
    auto read = bytes != nullptr && readLength > 0 ? LinkPacket::readHeader(bytes, static_cast<size_t>(readLength))
                                                    : std::nullopt;
    if (!read || kPayloadOffsetBase + read->payloadOffset > readLength)
        return std::nullopt;
    return read;
}

} // namespace

void IncomingChannel::processAudioPacket_readLength_withMagic(const uint8_t* bytes, int64_t readLength, bool)
{
    const auto read = readBoundedHeader(bytes, readLength);
    if (!read) {
        counters.malformedPackets.add(1);
        return;
    }
    thisTime = clock.now();
    noteArrival(read->timeStamp, read->rateFlag == kRateFlag48000 ? 48000 : 44100);
    if (holdForReordering(*read, bytes, readLength))
        return;
    if (heldPacketCount > 0 && read->sequenceNumber == static_cast<uint16_t>(savedPacketID + 1))
        counters.reorderedPackets.add(1);   // the packet the held ones waited for
    processInOrder(*read, bytes, readLength);
    // Held packets that now follow in order are placed; the rest wait on
    // only while the ring can spare the time.
    if (heldPacketCount > 0)
        releaseHeldPackets(!ringCanWait());
}

int64_t IncomingChannel::noteArrival(uint32_t timeStamp, int32_t packetRate)
{
    const auto restart = [&] {
        spreadStarted = true;
        spreadRate = packetRate;
        spreadStamp = 0;
        spreadBucket = 0;
        spreadBucketStart = thisTime;
        spreadUsed.fill(false);
    };
    if (!spreadStarted || packetRate != spreadRate) {
        restart();
    } else {
        // Stamps wrap at 2^32; a jump of more than two seconds either way is
        // a new stream, not jitter.
        const auto delta = static_cast<int32_t>(timeStamp - spreadLastStamp);
        if (delta > 2 * packetRate || delta < -2 * packetRate)
            restart();
        else
            spreadStamp += delta;
    }
    spreadLastStamp = timeStamp;
    const double window = kSpreadBuckets * kSpreadBucketSeconds;
    if (thisTime < spreadBucketStart || thisTime - spreadBucketStart >= window) {
        spreadUsed.fill(false);
        spreadBucketStart = thisTime;
    }
    while (thisTime - spreadBucketStart >= kSpreadBucketSeconds) {
        spreadBucketStart += kSpreadBucketSeconds;
        spreadBucket = (spreadBucket + 1) % kSpreadBuckets;
        spreadUsed[static_cast<size_t>(spreadBucket)] = false;
    }
    // How late the packet is against its stamp, give or take a constant
    // (the clocks' offset and the path's fixed delay).
    const double lateness = thisTime - static_cast<double>(spreadStamp) / packetRate;
    const auto bucket = static_cast<size_t>(spreadBucket);
    if (!spreadUsed[bucket]) {
        spreadUsed[bucket] = true;
        spreadEarliest[bucket] = spreadLatest[bucket] = lateness;
    } else {
        spreadEarliest[bucket] = std::min(spreadEarliest[bucket], lateness);
        spreadLatest[bucket] = std::max(spreadLatest[bucket], lateness);
    }
    double earliest = lateness;
    double latest = lateness;
    for (size_t i = 0; i < spreadUsed.size(); ++i) {
        if (spreadUsed[i]) {
            earliest = std::min(earliest, spreadEarliest[i]);
            latest = std::max(latest, spreadLatest[i]);
        }
    }
    const auto spread = static_cast<int64_t>(std::ceil((latest - earliest) * systemSampleRate));
    arrivalSpreadSamples = spread;
    return spread;
}

void IncomingChannel::restartHeadroom()
{
    headroomWindowsSeen = 0;
    headroomWindowStart = thisTime;
    headroomLeast.fill(std::numeric_limits<int64_t>::max());
}

void IncomingChannel::noteHeadroom(int64_t fill)
{
    if (thisTime < headroomWindowStart)
        headroomWindowStart = thisTime;
    while (thisTime - headroomWindowStart >= kHeadroomWindowSeconds) {
        headroomWindowStart += kHeadroomWindowSeconds;
        headroomWindowsSeen = std::min(headroomWindowsSeen + 1, kHeadroomWindows + 1);
        // The oldest window makes room for the new one.
        std::rotate(headroomLeast.begin(), headroomLeast.begin() + 1, headroomLeast.end());
        headroomLeast.back() = std::numeric_limits<int64_t>::max();
        if (thisTime - headroomWindowStart >= kHeadroomWindows * kHeadroomWindowSeconds) {
            // Silent for longer than the history: what it showed is stale.
            restartHeadroom();
            break;
        }
    }
    headroomLeast.back() = std::min(headroomLeast.back(), fill);
}

void IncomingChannel::followJitter(bool emptied)
{
    if (!followsJitter(latencyCode) || bufferFloor <= 0)
        return;
    // The margin is what the mark adds to (or, on a link whose packets come
    // in step with the reads, takes from) what playback reads ahead; the
    // mark stays between one packet and the cap.
    const int64_t ahead = playbackReadAheadFrames;
    const int64_t cap = largestLowerMarkFor(latencyCode);
    // Two stations on one reference clock keep their cycles in a fixed
    // phase, so what the ring showed holds: the mark may come down to one
    // packet. Otherwise the phase wanders through every value as the
    // clocks drift apart, and the ring must also take in the packets'
    // arrival spread (the sender's own bursts among them), which a
    // phase that held for a while does not show.
    const int64_t spread = (arrivalSpreadSamples + kMarginStepSamples - 1) / kMarginStepSamples * kMarginStepSamples;
    const int64_t onePacket = floorFrameSize - ahead;
    const int64_t lowest = std::min<int64_t>(atomicClock ? onePacket : std::max(onePacket, spread), cap - ahead);
    const int64_t highest = cap - ahead;
    int64_t margin = std::clamp<int64_t>(jitterMargin, lowest, highest);
    if (!marginStarted) {
        // The margin starts at the cap and comes down only once the ring has
        // shown, for a while, how much of it was never needed.
        marginStarted = true;
        lastMarginGrowth = thisTime;
        restartHeadroom();
    }
    // The margin never again comes down to where the ring emptied (or
    // nearly did); that lesson is unlearnt a step every 3 minutes while it
    // stays clean, so a link that got better is followed down again.
    int64_t learned = std::clamp<int64_t>(learnedMargin, lowest, highest);
    if (thisTime - lastTroubleTime >= kUnlearnSeconds && learned > lowest) {
        learned = std::max(lowest, learned - kMarginStepSamples);
        lastTroubleTime = thisTime;
    }
    const auto learnFrom = [&](int64_t troubledMargin) {
        // Halfway from where it went wrong to the cap: a ring that keeps
        // emptying gets to the cap in a few steps.
        const int64_t halfway = troubledMargin + (highest - troubledMargin + 1) / 2;
        learned = std::min(highest, std::max({ learned, troubledMargin + kMarginStepSamples, halfway }));
        lastTroubleTime = thisTime;
    };
    if (emptied) {
        // A read found the ring empty: back to the cap at once (the ring
        // fills to it again).
        learnFrom(margin);
        margin = highest;
        lastMarginGrowth = thisTime;
        restartHeadroom();
    } else if (!preBufferActive.load(std::memory_order_acquire)) {
        // Just before a packet is written the ring is at its least: what it
        // holds then is time the link and the reader did not need.
        const int64_t fill = getAudioLengthInBuffer();
        noteHeadroom(fill);
        if (fill < kHeadroomLowSamples && margin < highest
            && thisTime - lastMarginGrowth >= kGrowthIntervalSeconds) {
            // Nearly empty: grow before a read finds it so.
            learnFrom(margin);
            margin = std::min(highest, margin + kLargestSpliceSamples);
            lastMarginGrowth = thisTime;
            restartHeadroom();
        } else if (margin > learned && headroomWindowsSeen >= kHeadroomWindows
                   && thisTime - lastMarginGrowth >= kCleanSecondsBeforeShrinking
                   && thisTime - lastMarginShrink >= kShrinkIntervalSeconds) {
            // The whole history (the window in progress is not yet whole).
            const int64_t least = *std::min_element(headroomLeast.begin(), headroomLeast.end() - 1);
            const int64_t spare = least - kHeadroomSafetySamples;
            const int64_t step = std::min(spare / kMarginStepSamples * kMarginStepSamples, kLargestSpliceSamples);
            if (step > 0) {
                const int64_t taken = margin - std::max(learned, margin - step);
                margin -= taken;
                lastMarginShrink = thisTime;
                // The splice takes the step out of the fill: the history
                // says what the ring will have to spare after it.
                for (int64_t& entry : headroomLeast)
                    if (entry != std::numeric_limits<int64_t>::max())
                        entry -= taken;
            }
        }
    }
    learnedMargin = learned;
    if (margin != jitterMargin)
        jitterMargin = margin;
    const int64_t old = lowerLatency;
    const int64_t lower = lowerMarkFor(latencyCode);
    if (lower == old)
        return;
    // A ring in use is brought to the new mark by the writer, a splice at a
    // time; one that pre-buffers fills to it.
    if (!emptied && !preBufferActive.load(std::memory_order_acquire))
        pendingSplice += old - lower;
    moveLowerMark(lower);
}

bool IncomingChannel::ringCanWait() const
{
    // Until the next packet the reader takes up to what it reads ahead plus
    // one packet (the buffer floor): waiting is safe only while the ring
    // holds more.
    const int64_t floor = bufferFloor;
    return floor > 0 && !preBufferActive.load(std::memory_order_acquire) && !adjustLatency
        && getAudioLengthInBuffer() > floor;
}

bool IncomingChannel::holdForReordering(const PacketHeader& header, const uint8_t* bytes, int64_t readLength)
{
    const bool reset = firstData || (header.segmentCount & kDecoderResetBit) != 0;
    const auto ahead = static_cast<uint16_t>(header.sequenceNumber - static_cast<uint16_t>(savedPacketID + 1));
    const bool shortGap = ahead >= 1 && ahead <= kLongestConcealedGap;
    if (!reset && shortGap && readLength <= static_cast<int64_t>(kHeldPacketBytes) && ringCanWait()) {
        for (int i = 0; i < heldPacketCount; ++i) {
            if (heldPackets[heldOrder[i]].sequenceNumber == header.sequenceNumber) {
                counters.duplicates.add(1);
                return true;
            }
        }
        if (heldPacketCount < kHeldPacketSlots) {
            // A packet after a gap waits here for the missing ones; the
            // slots stay in sequence order.
            int slot = 0;
            while (slot < kHeldPacketSlots && heldPackets[slot].length > 0)
                ++slot;
            HeldPacket& held = heldPackets[slot];
            held.sequenceNumber = header.sequenceNumber;
            held.length = readLength;
            std::memcpy(held.bytes.data(), bytes, static_cast<size_t>(readLength));
            int position = heldPacketCount;
            const auto distance = [&](int index) {
                return static_cast<uint16_t>(heldPackets[heldOrder[index]].sequenceNumber - header.sequenceNumber);
            };
            // Distance from this packet to a held one: small when the held
            // one is newer.
            while (position > 0 && distance(position - 1) <= kLongestConcealedGap) {
                heldOrder[position] = heldOrder[position - 1];
                --position;
            }
            heldOrder[position] = slot;
            ++heldPacketCount;
            return true;
        }
    }
    // Not held and not the next in order (a reset, a longer gap, no room, or
    // no time left): the held packets, older than it, go first. A late or
    // repeated packet leaves them waiting.
    const bool behind = ahead > 0x8000;
    if (heldPacketCount > 0 && ahead != 0 && (!behind || !ringCanWait()))
        releaseHeldPackets(true);
    return false;
}

void IncomingChannel::releaseHeldPackets(bool all)
{
    while (heldPacketCount > 0) {
        HeldPacket& first = heldPackets[heldOrder[0]];
        if (!all && first.sequenceNumber != static_cast<uint16_t>(savedPacketID + 1))
            return;
        // Processed as if it arrived now, after whatever gap is left before
        // it: that gap is concealed like any loss.
        if (const auto header = readBoundedHeader(first.bytes.data(), first.length))
            processInOrder(*header, first.bytes.data(), first.length);
        first.length = 0;
        for (int i = 1; i < heldPacketCount; ++i)
            heldOrder[i - 1] = heldOrder[i];
        --heldPacketCount;
    }
}

void IncomingChannel::processInOrder(const PacketHeader& header, const uint8_t* bytes, int64_t readLength)
{
    const uint8_t* payload = bytes + kPayloadOffsetBase + header.payloadOffset;
    // P: the payload as the datagram bounds it. Every read below stays inside
    // these bytes, whatever payloadLength claims.
    const int64_t payloadBytes = readLength - kPayloadOffsetBase - header.payloadOffset;
    const auto opusPayloadBytes = static_cast<opus_int32>(
        std::min<int64_t>(payloadBytes, std::numeric_limits<opus_int32>::max()));
    const int mode = header.payloadMode;   // the encryption flag was settled by the source
    const int32_t packetRate = header.rateFlag == kRateFlag48000 ? 48000 : 44100;
    const int32_t playbackRate = systemSampleRate;

    int64_t lost = 0;
    if (!takeSequenceNumber(header.sequenceNumber, (header.segmentCount & kDecoderResetBit) != 0, lost))
        return;

    // The conversion leftover of the last packet goes to the front of the
    // staging area. Once moved it sits at index 0, and the index says so, so a
    // packet dropped below cannot make the next one move stale samples.
    int leftover = std::clamp<int>(resampleBufferLeftover, 0, kLargestLeftoverSamples);
    int copyIndex = std::clamp<int>(resampleBufferCopyIndex, 0, kOutputSamples - leftover);
    if (packetRate == playbackRate) {
        leftover = 0;
        copyIndex = 0;
    } else if (leftover > 0 && copyIndex > 0) {
        std::memmove(output.data(), output.data() + copyIndex, static_cast<size_t>(leftover) * sizeof(float));
        copyIndex = 0;
    }

    // Concealment of a short gap: silence (C) or samples the decoder rebuilds
    // from the arriving packet's redundancy (F). Longer gaps are not concealed.
    int silenceCount = 0;
    const float* concealment = nullptr;
    int rebuilt = 0;
    if (lost >= 1 && lost <= kLongestConcealedGap) {
        const int gap = static_cast<int>(lost);
        if (mode == kModeRaw16 || mode == kModeRaw24) {
            const int64_t carried = payloadBytes / (mode == kModeRaw16 ? 2 : 3);
            const int64_t concealed = gap * carried;
            silenceCount = static_cast<int>(std::min<int64_t>(concealed, std::numeric_limits<int>::max()));
            if (lastRawFrameCount > 0 && concealed <= static_cast<int64_t>(concealedSamples.size())) {
                // The lost frames are filled from the previous one, which
                // they most likely resemble; silence would be a hole. The
                // fill is capped at the lower mark like silence.
                repeatLastRawFrame(concealedSamples.data(), static_cast<int>(concealed));
                concealment = concealedSamples.data();
            }
        } else {
            const int frame = opus_packet_get_nb_samples(payload, opusPayloadBytes, kOpusRate);
            thisFrameSize = frame;
            if (frame < 0 || frame > kLargestFrameSamples || !decoder) {
                leftover = 0;
                copyIndex = 0;
                if (lastFrameSize > 0)
                    silenceCount = gap * lastFrameSize;
            } else {
                // The older lost frames are concealed, the newest is rebuilt
                // from the forward error correction data of this packet.
                const int result = opus_decode_float(decoder.get(), payload, opusPayloadBytes,
                                                     output.data() + leftover, frame * gap, 1);
                if (result < 0)
                    silenceCount = gap * frame;
                else
                    rebuilt = result;
            }
        }
    }
    resampleBufferLeftover = leftover;
    resampleBufferCopyIndex = copyIndex;

    // Decoding, after the leftover and the rebuilt samples, into the room left.
    float* decodeAt = output.data() + leftover + rebuilt;
    const int room = kOutputSamples - leftover - rebuilt;
    if (mode == kModeRaw24) {
        const int count = static_cast<int>(std::min<int64_t>(payloadBytes / 3, room));
        for (int i = 0; i < count; ++i) {
            const uint8_t* sample = payload + 3 * i;
            const auto value = static_cast<int32_t>(static_cast<uint32_t>(sample[0]) << 8
                                                    | static_cast<uint32_t>(sample[1]) << 16
                                                    | static_cast<uint32_t>(sample[2]) << 24);
            decodeAt[i] = static_cast<float>(value / kRaw24Scale);
        }
        thisFrameSize = count;
        keepRawFrame(decodeAt, count);
    } else if (mode == kModeRaw16) {
        const int count = static_cast<int>(std::min<int64_t>(payloadBytes / 2, room));
        for (int i = 0; i < count; ++i) {
            const auto value = static_cast<int16_t>(payload[2 * i] | payload[2 * i + 1] << 8);
            decodeAt[i] = static_cast<float>(value / kRaw16Scale);
        }
        thisFrameSize = count;
        keepRawFrame(decodeAt, count);
    } else {
        thisFrameSize = decoder ? opus_decode_float(decoder.get(), payload, opusPayloadBytes, decodeAt, room, 0)
                                : OPUS_INVALID_STATE;
    }

    // The rebuilt samples precede the packet's own.
    const uint32_t firstTimeStamp = header.timeStamp - static_cast<uint32_t>(rebuilt);

    if (header.payloadLength != payloadBytes) {
        logThrottle.logFormat(kLogLengthMismatch, 0, "Uh oh, wanted %ld, got %d", static_cast<long>(payloadBytes),
                              static_cast<int>(header.payloadLength));
        counters.undecodablePackets.add(1);
        return;
    }
    if (!isLegalFrameSize(thisFrameSize)) {
        logThrottle.logFormat(kLogIllegalFrameSize, 0, "Illegal frame size %d", thisFrameSize);
        counters.undecodablePackets.add(1);
        return;
    }
    lastFrameSize = thisFrameSize;

    // What one packet adds to the ring at the playback rate: the frame, or,
    // through a conversion, its converted length plus the conversion block
    // that may be held back until the next packet.
    const int packetSamples = packetRate == playbackRate
        ? thisFrameSize
        : static_cast<int>((static_cast<int64_t>(thisFrameSize) * playbackRate + packetRate - 1) / packetRate)
            + (packetRate == 48000 ? kBlock44100 : kBlock48000);
    followLatencyToFrameSize(thisFrameSize, packetSamples);

    // Rate conversion in whole blocks; the remainder waits for the next packet.
    Block block;
    block.timeStamp = firstTimeStamp;
    block.silenceCount = silenceCount;
    block.concealment = concealment;
    if (packetRate == playbackRate) {
        block.samples = output.data();
        block.count = thisFrameSize + rebuilt;
        resampleBufferLeftover = 0;
        resampleBufferCopyIndex = 0;
    } else {
        const bool down = packetRate == 48000;
        const int inputBlock = down ? kBlock48000 : kBlock44100;
        const int outputBlock = down ? kBlock44100 : kBlock48000;
        const int total = thisFrameSize + rebuilt + leftover;
        const int whole = total / inputBlock * inputBlock;
        resampleBufferCopyIndex = whole;
        resampleBufferLeftover = total - whole;
        if (whole == 0) {
            // Less than one block: the samples wait at the front of the area.
            lastTime = thisTime;
            resampleBufferCopyIndex = 0;
            counters.packetsTaken.add(1);
            return;
        }
        SpeexResamplerState_* converter = down ? resamplerDown.get() : resamplerUp.get();
        if (converter == nullptr) {
            counters.undecodablePackets.add(1);
            return;
        }
        spx_uint32_t inputCount = static_cast<spx_uint32_t>(whole);
        spx_uint32_t outputCount = static_cast<spx_uint32_t>(whole / inputBlock * outputBlock);
        speex_resampler_process_float(converter, 0, output.data(), &inputCount, resampleBuffer.data(), &outputCount);
        block.samples = resampleBuffer.data();
        block.count = static_cast<int>(outputCount);
    }
    counters.packetsTaken.add(1);

    const int64_t fill = getAudioLengthInBuffer();
    if (preBufferActive.load(std::memory_order_acquire) || fill == 0)
        writePreBuffering(block, fill);
    else
        writeSteady(block, fill, playbackRate);
}

void IncomingChannel::keepRawFrame(const float* samples, int count)
{
    // Only whole frames are worth repeating.
    if (!isLegalFrameSize(count)) {
        lastRawFrameCount = 0;
        return;
    }
    std::copy(samples, samples + count, lastRawFrame.begin());
    lastRawFrameCount = count;
}

void IncomingChannel::repeatLastRawFrame(float* destination, int count) const
{
    // The first lost frame repeats the previous one at full level; further
    // repeats fade out, so that a longer loss does not buzz at the frame rate.
    const int frame = lastRawFrameCount;
    const int fadeLength = count - frame;
    for (int i = 0; i < count; ++i) {
        float gain = 1.0f;
        if (i >= frame && fadeLength > 0)
            gain = 1.0f - static_cast<float>(i - frame + 1) / static_cast<float>(fadeLength + 1);
        destination[i] = gain * lastRawFrame[static_cast<size_t>(i % frame)];
    }
}

void IncomingChannel::followLatencyToFrameSize(int32_t frameSize, int packetSamples)
{
    // A new ring (an allocation, and an empty ring) only when the frame size
    // or the fixed floor asks for more than the ring was made for, never as
    // a matter of course per packet; the jitter margin moves the mark in
    // place.
    const int32_t ahead = playbackReadAheadFrames;
    const int64_t floor = ahead > 0 ? static_cast<int64_t>(ahead) + packetSamples : 0;
    bufferFloor = floor;
    floorFrameSize = frameSize;
    // A short code's mark may follow the ring below two frames; the frame
    // is judged against the mark the code itself gives.
    const int64_t lower = lowerLatency;
    if (frameSize > std::max(lower, largestLowerMarkFor(latencyCode)) / 2) {
        // A frame that does not fit twice under the mark: raise it at once,
        // or every packet would drain the ring.
        smallFrameSamples = 0;
        setLatency(latencyCodeForFrameSize(frameSize));
        return;
    }
    const bool jitterFollowed = followsJitter(latencyCode) && floor > 0;
    const int64_t target = lowerMarkFor(latencyCode);
    if (jitterFollowed ? largestLower < largestLowerMarkFor(latencyCode) : lower < floor) {
        // The reader takes a whole block at once, and on a device whose
        // period is re-blocked a burst of blocks ahead of the device, while
        // the ring refills one packet at a time: below this floor a read
        // finds the ring short. (A short code's mark may stay below it while
        // the link is clean; its ring is made for the floor all the same.)
        if (target > lower && target != loggedBufferFloor) {
            loggedBufferFloor = target;
            platform::logFormat("Buffer of channel %d raised from %ld to %ld samples: playback reads up to %d ahead "
                                "(blocks of %d, device period %d) plus a margin of %ld for one packet of %d",
                                static_cast<int>(inputChannel), static_cast<long>(lower), static_cast<long>(target),
                                static_cast<int>(ahead), static_cast<int>(playbackBlockFrames),
                                static_cast<int>(playbackDevicePeriod), static_cast<long>(target - ahead),
                                packetSamples);
        }
        smallFrameSamples = 0;
        setLatency(latencyCode);
        return;
    }
    if (jitterFollowed)
        followJitter(false);
    const bool raisedAboveOriginal = (originalLatency == 5 || originalLatency == 10 || originalLatency == 20)
        && lowerLatency > largestLowerMarkFor(originalLatency);
    if (frameSize >= lowerLatency / 2 || originalLatency >= 40 || !raisedAboveOriginal) {
        smallFrameSamples = 0;
        return;
    }
    // Back to the configured latency once the frames have stayed small for a
    // while. Lowering at the first small frame would let a peer that
    // alternates frame sizes raise and lower the mark, and so empty the ring,
    // with every packet.
    smallFrameSamples += frameSize;
    if (smallFrameSamples >= kSmallFramesBeforeLowering) {
        smallFrameSamples = 0;
        setLatency(originalLatency);
    }
}

int IncomingChannel::writeGapFill(const Block& block, int64_t count)
{
    // The gap ends where the block begins: its samples carry the stamps just
    // before the block's.
    const auto stamp = block.timeStamp - static_cast<uint32_t>(count);
    if (block.concealment)
        return copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(
            block.concealment, static_cast<int>(count), static_cast<int>(count), stamp);
    return addSilenceToAudioBuffer_withTimeStamp(static_cast<int>(count), stamp);
}

int64_t IncomingChannel::cappedSilence(int64_t fill, int silenceCount, int blockCount) const
{
    // Silence never pushes the fill past the lower mark.
    const int64_t lower = lowerLatency;
    if (silenceCount <= 0)
        return 0;
    if (fill + silenceCount + blockCount <= lower)
        return silenceCount;
    if (fill + blockCount <= lower)
        return lower - (fill + blockCount);
    return 0;
}

void IncomingChannel::writePreBuffering(const Block& block, int64_t fill)
{
    fill += releaseHeldSamples();
    pendingSplice = 0;   // the ring fills to the mark in force
    if (!preBufferActive.load(std::memory_order_acquire)) {
        // The reader drained the ring: start again from the lower mark.
        platform::logFormat("%d empty buffer, last time was %f", static_cast<int>(inputChannel), thisTime - lastTime);
        preBufferActive.store(true, std::memory_order_release);
        adjustLatency = false;
        // The margin was too small: it grows before the ring fills again.
        followJitter(true);
    }
    const int64_t silence = cappedSilence(fill, block.silenceCount, block.count);
    fill += writeGapFill(block, silence);

    const int64_t lower = lowerLatency;
    if (fill + block.count > lower) {
        // Only the newest samples that reach the lower mark are kept. Each
        // keeps its own stamp, so the first one written carries the block's
        // stamp plus the samples skipped.
        const int kept = static_cast<int>(std::clamp<int64_t>(lower - fill, 0, block.count));
        const int skipped = block.count - kept;
        fill += copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(
            block.samples + skipped, kept, kept, block.timeStamp + static_cast<uint32_t>(skipped));
    } else {
        fill += copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(block.samples, block.count,
                                                                                 block.count, block.timeStamp);
    }
    if (fill >= lower) {
        resetFillHistory();
        preBufferActive.store(false, std::memory_order_release);
    }
    lastTime = thisTime;
}

void IncomingChannel::writeSteady(const Block& block, int64_t fill, int32_t playbackRate)
{
    const int64_t lower = lowerLatency;
    if (adjustLatency || fill >= upperLatency)
        fill += releaseHeldSamples();
    if (adjustLatency) {
        // Dropping mode: wait until the reader has brought the fill under the
        // lower mark, then write again with a fresh history.
        if (fill < lower) {
            const int64_t silence = cappedSilence(fill, block.silenceCount, block.count);
            writeGapFill(block, silence);
            copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(block.samples, block.count, block.count,
                                                                             block.timeStamp);
            adjustLatency = false;
            resetFillHistory();
        } else {
            counters.droppedWhileAdjusting.add(1);
        }
        lastTime = thisTime;
        return;
    }
    if (fill >= upperLatency) {
        adjustLatency = true;
        logThrottle.logFormat(kLogAdjustingLatency, 0, "Adjusting latency from %ld to under %ld",
                              static_cast<long>(fill), static_cast<long>(lower));
        counters.droppedWhileAdjusting.add(1);
        lastTime = thisTime;
        return;
    }

    const int64_t silence = cappedSilence(fill, block.silenceCount, block.count);
    if (silence > 0)
        fill += releaseHeldSamples();   // the silence goes between the held samples and the block
    writeGapFill(block, silence);
    // Samples held back for a correction are the channel's too: they count
    // as fill, or holding them would read as a sudden drop.
    const int64_t projectedFill = fill + heldCount + silence + block.count;

    if (resyncAfterCorrection) {
        resyncAfterCorrection = false;
        resetFillHistory();
    } else {
        recordFill(projectedFill);
    }
    // While the fill follows a mark that moved, the drift correction stays
    // out of it: the fill history moves with each splice, so the drift is
    // judged again once the fill is where the mark asks.
    if (pendingSplice == 0)
        updateDriftState(playbackRate);

    int64_t corrected = 0;
    int32_t flag = adjustingFlag;
    if (pendingSplice != 0 && silence == 0 && heldCount == 0) {
        // The mark moved while the ring was in use: the fill follows it here.
        const int64_t spliced = spliceAndSend(block);
        pendingSplice -= spliced;
        corrected = std::abs(spliced);
        flag = spliced > 0 ? 2 : 1;
    } else if (thisTime - lastAdjustmentTime >= kMinimumCorrectionIntervalSeconds) {
        if (holdForCorrection(block, fill, silence, flag, playbackRate)) {
            // Not enough samples yet for a whole period: nothing is written.
            if (heldCount < correctableLength(playbackRate)) {
                lastTime = thisTime;
                return;
            }
            corrected = adjustAndSend(heldSamples.data(), static_cast<int>(heldCount), playbackRate,
                                      heldTimeStamp, flag);
            heldCount = 0;
        } else {
            releaseHeldSamples();
            corrected = adjustAndSend(block.samples, block.count, playbackRate, block.timeStamp, flag);
        }
    } else {
        releaseHeldSamples();
        copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(block.samples, block.count, block.count,
                                                                         block.timeStamp);
    }
    if (countWrapped && corrected != 0) {
        lastAdjustmentTime = thisTime;
        followCorrectionInHistory(corrected, flag);
    }
    lastTime = thisTime;
}

int IncomingChannel::correctableLength(int32_t playbackRate)
{
    // Two of the longest periods the correction takes (5 ms): room for a
    // crossing and for a whole period after it.
    return 2 * static_cast<int>(0.005 * playbackRate);
}

bool IncomingChannel::holdForCorrection(const Block& block, int64_t fill, int64_t silence, int32_t flag,
                                        int32_t playbackRate)
{
    // A block shorter than two of the longest periods (2.5 and 5 ms frames)
    // seldom or never holds a whole period between two crossings, so the
    // correction could never act on it. While a correction is due, such
    // blocks are gathered and corrected together. Only while the ring holds
    // plenty, so that the samples held back cannot make it run dry, and only
    // over a gapless run.
    const int length = correctableLength(playbackRate);
    if ((flag != 1 && flag != 2) || externalSync || silence > 0)
        return false;
    if (heldCount == 0 && (block.count >= length || fill < 2 * length))
        return false;
    if (heldCount + block.count > static_cast<int64_t>(heldSamples.size()))
        return false;
    if (heldCount == 0)
        heldTimeStamp = block.timeStamp;
    std::copy(block.samples, block.samples + block.count, heldSamples.begin() + heldCount);
    heldCount += block.count;
    return true;
}

int64_t IncomingChannel::releaseHeldSamples()
{
    if (heldCount == 0)
        return 0;
    const int written = copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(
        heldSamples.data(), static_cast<int>(heldCount), static_cast<int>(heldCount), heldTimeStamp);
    heldCount = 0;
    return written;
}

// ---------------------------------------------------------------------------
// Fill history and drift

void IncomingChannel::resetFillHistory()
{
    runningTotal = 0;
    runningIndex = 0;
    countWrapped = false;
    adjustingFlag = 0;
    skewAdjustingFlag = 0;
}

void IncomingChannel::recordFill(int64_t projectedFill)
{
    // A latency change on the control thread may shrink the window under a
    // packet in flight: keep the index inside the window and the array.
    const int32_t window = std::clamp<int32_t>(maxRunningIndex, 1, kFillHistoryLength);
    int32_t index = runningIndex;
    if (index < 0 || index >= window)
        index = 0;
    const bool wrappedBefore = countWrapped;
    int64_t total = runningTotal;
    if (wrappedBefore)
        total -= bufferLengthArray[static_cast<size_t>(index)];
    bufferLengthArray[static_cast<size_t>(index)] = projectedFill;
    total += projectedFill;
    ++index;
    bool justFilled = false;
    if (index >= window) {
        index = 0;
        justFilled = !wrappedBefore;
        countWrapped = true;
    }
    runningIndex = index;
    runningTotal = total;
    const int64_t divisor = countWrapped ? window : index;
    runningAverage = divisor > 0 ? total / divisor : 0;
    if (justFilled)
        skewReference = runningAverage.load();
}

int64_t IncomingChannel::driftTolerance(int32_t playbackRate) const
{
    const bool rate44100 = playbackRate == 44100;
    if (atomicClock && actualLatency >= 40)
        return rate44100 ? 4410 : 4800;
    if (externalSync)
        return rate44100 ? 530 : 576;
    return rate44100 ? 176 : 192;
}

void IncomingChannel::updateDriftState(int32_t playbackRate)
{
    if (!countWrapped)
        return;
    const int64_t tolerance = std::min<int64_t>(driftTolerance(playbackRate), lowerLatency / 2);
    const int64_t average = runningAverage;
    const int64_t reference = skewReference;
    const int32_t flag = adjustingFlag;
    // A correction starts at the tolerance and runs until the average crosses
    // the reference.
    if (average >= reference + tolerance || flag == 2)
        adjustingFlag = average < reference ? 0 : 2;
    else if (average <= reference - tolerance || flag == 1)
        adjustingFlag = average > reference ? 0 : 1;
    else
        adjustingFlag = 0;
}

void IncomingChannel::followCorrectionInHistory(int64_t correctedSamples, int32_t flag)
{
    const int32_t window = std::clamp<int32_t>(maxRunningIndex, 0, kFillHistoryLength);
    if (flag == 1) {
        for (int32_t i = 0; i < window; ++i)
            bufferLengthArray[static_cast<size_t>(i)] += correctedSamples;
        runningTotal = runningTotal + correctedSamples * window;
    } else if (flag == 2) {
        int64_t total = runningTotal;
        for (int32_t i = 0; i < window; ++i) {
            auto& entry = bufferLengthArray[static_cast<size_t>(i)];
            if (entry >= correctedSamples) {
                entry -= correctedSamples;
                total -= correctedSamples;
            }
        }
        runningTotal = total;
    }
}

int64_t IncomingChannel::spliceAndSend(const Block& block)
{
    // Up to kLargestSpliceSamples out (or in) where the block best matches
    // itself that far on, joined by a short cross-fade: a tone keeps its
    // phase, and the rest of the block follows on unchanged.
    const int count = block.count;
    const float* in = block.samples;
    const int most = static_cast<int>(std::min<int64_t>(std::abs(pendingSplice), count - kSpliceFadeSamples));
    if (most < 1 || count + most > kResampleSamples) {
        copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(in, count, count, block.timeStamp);
        return 0;
    }
    int length = most;
    double bestScore = -2.0;
    for (int candidate = std::max(1, most / 2); candidate <= most; ++candidate) {
        double dot = 0.0;
        double energyA = 0.0;
        double energyB = 0.0;
        for (int i = 0; i < kSpliceFadeSamples; ++i) {
            dot += static_cast<double>(in[i]) * in[candidate + i];
            energyA += static_cast<double>(in[i]) * in[i];
            energyB += static_cast<double>(in[candidate + i]) * in[candidate + i];
        }
        const double score = dot / std::sqrt(energyA * energyB + 1e-12);
        if (score > bestScore) {
            bestScore = score;
            length = candidate;
        }
    }
    float* out = adjustedFloats.data();
    const auto fade = [](int i) { return (static_cast<float>(i) + 0.5f) / static_cast<float>(kSpliceFadeSamples); };
    int newCount = 0;
    if (pendingSplice > 0) {
        // Out: from the block's start fade into the block `length` on.
        for (int i = 0; i < kSpliceFadeSamples; ++i)
            out[i] = (1.0f - fade(i)) * in[i] + fade(i) * in[length + i];
        std::copy(in + length + kSpliceFadeSamples, in + count, out + kSpliceFadeSamples);
        newCount = count - length;
    } else {
        // In: the block's first `length` samples, then from `length` on fade
        // back into the block's start and go on from there.
        std::copy(in, in + length, out);
        for (int i = 0; i < kSpliceFadeSamples; ++i)
            out[length + i] = (1.0f - fade(i)) * in[length + i] + fade(i) * in[i];
        std::copy(in + kSpliceFadeSamples, in + count, out + length + kSpliceFadeSamples);
        newCount = count + length;
    }
    copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(out, newCount, count, block.timeStamp);
    counters.splices.add(1);
    return pendingSplice > 0 ? length : -length;
}

int64_t IncomingChannel::adjustAndSendAudioStream_withLength_withSampleRate_withTimeStamp(const float* samples,
                                                                                        int count, int sampleRate,
                                                                                        uint32_t timeStamp)
{
    return adjustAndSend(samples, count, sampleRate, timeStamp, adjustingFlag);
}

int64_t IncomingChannel::adjustAndSend(const float* samples, int count, int sampleRate, uint32_t timeStamp,
                                       int32_t flag)
{
    if (count <= 0)
        return 0;
    const auto writeUnchanged = [&] {
        copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(samples, count, count, timeStamp);
        return int64_t { 0 };
    };
    // Synchronised sources correct drift by resampling instead.
    if (externalSync || (flag != 1 && flag != 2))
        return writeUnchanged();

    const int shortestPeriod = static_cast<int>(0.0025 * sampleRate);
    const int longestPeriod = static_cast<int>(0.005 * sampleRate);
    const auto isNegativeCrossing = [&](int i) { return samples[i - 1] >= 0.0f && samples[i] < 0.0f; };

    int previousCrossing = 1;
    while (previousCrossing < count && !isNegativeCrossing(previousCrossing))
        ++previousCrossing;
    if (previousCrossing >= count)
        return writeUnchanged();

    // The quietest whole period between two negative-going crossings: cutting
    // or doubling it joins samples of the same sign and slope.
    double energy = static_cast<double>(samples[previousCrossing]) * samples[previousCrossing];
    double bestMeanEnergy = 9223372036854775808.0;   // 2^63
    int chosenStart = -1;
    int chosenLength = 0;
    for (int j = previousCrossing + 1; j < count; ++j) {
        const double square = static_cast<double>(samples[j]) * samples[j];
        if (!isNegativeCrossing(j)) {
            energy += square;
            continue;
        }
        const int period = j - previousCrossing;
        if (period >= shortestPeriod && period < longestPeriod && energy / period < bestMeanEnergy) {
            bestMeanEnergy = energy / period;
            chosenStart = previousCrossing;
            chosenLength = period;
        }
        energy = square;
        previousCrossing = j;
    }
    if (chosenStart < 0)
        return writeUnchanged();

    const int newCount = flag == 2 ? count - chosenLength : count + chosenLength;
    if (newCount > kResampleSamples)
        return writeUnchanged();
    float* adjusted = adjustedFloats.data();
    const int chosenEnd = chosenStart + chosenLength;
    if (flag == 2) {
        std::copy(samples, samples + chosenStart, adjusted);
        std::copy(samples + chosenEnd, samples + count, adjusted + chosenStart);
    } else {
        std::copy(samples, samples + chosenEnd, adjusted);
        std::copy(samples + chosenStart, samples + count, adjusted + chosenEnd);
    }
    copyToAudioBuffer_withFrameCount_withOriginalCount_withTimeStamp(adjusted, newCount, count, timeStamp);
    counters.driftCorrections.add(1);
    return chosenLength;
}

} // namespace sorvel
