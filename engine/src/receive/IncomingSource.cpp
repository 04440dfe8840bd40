#include "engine/IncomingSource.h"

#include "receive/IncomingChannel.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"

#include "common/PoisonedTail.h"

#include "platform/KeyedArchive.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sorvel {

namespace {

constexpr const char* kStreamNameKey = "streamname";
constexpr const char* kPasswordKey = "password";
constexpr const char* kEnabledKey = "enabled";
constexpr const char* kSyncKey = "sync";
constexpr const char* kBufferSizeKey = "buffersize";
constexpr const char* kSourceGuidKey = "sourceguid";
constexpr const char* kChannelMatrixKey = "channelmatrix";

constexpr int kMeterSampleRate = 48000;
constexpr uint8_t kModeMask = 0x7F;
constexpr uint8_t kModeRaw16 = 1;
constexpr uint8_t kModeRaw24 = 2;

// Group slides move every channel by the largest step.
constexpr double kGroupSlideDownRatio = 0.998;
constexpr double kGroupSlideUpRatio = 1.002;

// Signed distance from stamp `from` to stamp `to`, across the wrap at 2^32.
int64_t stampDistance(uint32_t to, uint32_t from)
{
    return static_cast<int32_t>(to - from);
}

int64_t floorDivide(int64_t numerator, int64_t denominator)
{
    const int64_t quotient = numerator / denominator;
    return (numerator % denominator != 0 && (numerator < 0) != (denominator < 0)) ? quotient - 1 : quotient;
}

// The ratio that slides a channel back towards the mean stamp. Behind the
// mean (negative distance) it consumes more input per block, ahead less, in
// steps of 0.05 %, 0.1 % and 0.2 % by how far off it is.
double slideRatio(int64_t distance)
{
    const int64_t magnitude = distance < 0 ? -distance : distance;
    const double step = magnitude == 1 ? 0.0005 : magnitude <= 10 ? 0.001 : 0.002;
    return distance < 0 ? 1.0 - step : 1.0 + step;
}

// A drift flag's vote: 1 (low) counts up, 2 (high) counts down.
int flagVote(int32_t flag)
{
    return flag == 1 ? 1 : flag == 2 ? -1 : 0;
}

bool isStreamChannel(int channel)
{
    return channel >= 0 && channel < IncomingSource::kChannelCount;
}

// Where the payload of a header packet starts: byte 12 + payloadOffset.
size_t payloadStart(const uint8_t* packet)
{
    return 12u + packet[LinkPacket::kPayloadOffsetOffset];
}

} // namespace

void IncomingSource::OpusDecoderDeleter::operator()(OpusDecoder* decoder) const
{
    opus_decoder_destroy(decoder);
}

IncomingSource::IncomingSource(const platform::Clock& clock)
    : clock(&clock), streamNameValue(std::string()), passwordValue(std::string()), privateGuidValue(UUIDString())
{
    for (auto& decoder : signalDecoder) {
        int error = OPUS_OK;
        decoder.reset(opus_decoder_create(kMeterSampleRate, 1, &error));
    }
    // Room for every stream channel, so that attaching one under the
    // engine's incoming lock never allocates.
    channelList.reserve(kChannelCount);
}

IncomingSource::~IncomingSource() = default;

std::string IncomingSource::UUIDString()
{
    return platform::uuidString();
}

// ---- Archive -------------------------------------------------------------------

std::shared_ptr<IncomingSource> IncomingSource::initWithCoder(const platform::KeyedUnarchiver& coder,
                                                              const platform::Clock& clock)
{
    auto source = std::make_shared<IncomingSource>(clock);
    source->setStreamName(coder.decodeStringForKey(kStreamNameKey));
    source->setPassword(coder.decodeStringForKey(kPasswordKey));
    source->enabled.store(coder.decodeBoolForKey(kEnabledKey));
    source->sync = coder.decodeBoolForKey(kSyncKey);
    source->bufferSizeValue = coder.decodeInt32ForKey(kBufferSizeKey);
    if (auto guid = coder.decodeStringForKey(kSourceGuidKey))
        source->setPrivateGuid(*guid);
    if (auto text = coder.decodeStringForKey(kChannelMatrixKey))
        source->matrix = ChannelMatrix::fromText(*text);
    return source;
}

void IncomingSource::encodeWithCoder(platform::KeyedArchiver& coder) const
{
    coder.encodeOptionalString(streamName(), kStreamNameKey);
    coder.encodeOptionalString(password(), kPasswordKey);
    coder.encodeBool(enabled.load(), kEnabledKey);
    coder.encodeBool(sync, kSyncKey);
    coder.encodeInt32(bufferSizeValue, kBufferSizeKey);
    coder.encodeString(privateGuid(), kSourceGuidKey);
    coder.encodeString(matrix.text(), kChannelMatrixKey);
}

// ---- Routing matrix ------------------------------------------------------------

int32_t IncomingSource::getMatrixValueFromRow_col(int row, int col) const
{
    return matrix.value(row, col);
}

void IncomingSource::setMatrixValueAtRow_col_value(int row, int col, int32_t value)
{
    matrix.setValue(row, col, value);
}

void IncomingSource::initChannelMatrix()
{
    matrix.clear();
}

bool IncomingSource::processesForChannel(int row) const
{
    return matrix.routesRow(row);
}

// ---- Channels ------------------------------------------------------------------

void IncomingSource::addChannel(std::shared_ptr<IncomingChannel> channel)
{
    if (!channel)
        return;
    systemSampleRateValue = channel->getSystemSampleRate();
    const int index = channel->inputChannel;
    if (!isStreamChannel(index))
        return;
    if (fixedMap[index])
        std::erase(channelList, fixedMap[index]);
    channelList.push_back(channel);
    fixedMap[index] = std::move(channel);
}

void IncomingSource::removeChannel(int index)
{
    if (!isStreamChannel(index) || !fixedMap[index])
        return;
    std::erase(channelList, fixedMap[index]);
    fixedMap[index].reset();
}

IncomingChannel* IncomingSource::channelAt(int index) const
{
    return isStreamChannel(index) ? fixedMap[index].get() : nullptr;
}

int64_t IncomingSource::bufferInEffect() const
{
    int64_t largest = 0;
    for (const auto& channel : channelList) {
        const int64_t lower = channel->getLowerLatency();
        if (lower != channel->getConfiguredLowerLatency())
            largest = std::max(largest, lower);
    }
    return largest;
}

std::shared_ptr<IncomingChannel> IncomingSource::channelForPacket(int index) const
{
    if (!channelLock)
        return fixedMap[index];
    std::lock_guard lock(*channelLock);
    return fixedMap[index];
}

void IncomingSource::setNewLatencies(int code)
{
    bufferSizeValue = code;
    for (const auto& channel : channelList) {
        channel->setLatency(code);
        channel->flushPreBuffer();
    }
}

void IncomingSource::setSyncEnabled(bool flag)
{
    sync = flag;
    for (const auto& channel : channelList)
        channel->externalSync = flag;
}

void IncomingSource::setNewSampleRate(int rateHz)
{
    systemSampleRateValue = rateHz;
    for (const auto& channel : channelList)
        channel->setSystemSampleRate(rateHz);
}

void IncomingSource::setSystemSampleRate(int rateHz)
{
    for (const auto& channel : fixedMap)
        if (channel)
            channel->setSystemSampleRate(rateHz);
}

// ---- Receiving -----------------------------------------------------------------

void IncomingSource::updateStatistics(Remote* link, int channel, uint16_t sequenceNumber)
{
    const double now = clock->now();
    if (link && previousPacketTime[channel] != 0.0) {
        const double interval = std::fabs(now - previousPacketTime[channel]);
        link->raiseIncomingJitterMax(std::fabs(interval - previousPacketDiff[channel]));
        previousPacketDiff[channel] = interval;
    }
    previousPacketTime[channel] = now;

    if (sequenceNumber == savedPacketIDs[channel])
        return;   // a repeated number counts nothing
    const auto expected = static_cast<uint16_t>(savedPacketIDs[channel] + 1);
    if (sequenceNumber != expected) {
        // Sequence numbers wrap at 65536, so the gap is taken modulo 65536.
        const int gap = static_cast<uint16_t>(sequenceNumber - expected);
        if (gap < kLossResyncGap && link) {
            link->addToIncomingPacketCountAccumulator(gap);
            link->addToIncomingLostPacketAccumulator(gap);
        }
    }
    if (link)
        link->addToIncomingPacketCountAccumulator(1);
    savedPacketIDs[channel] = sequenceNumber;
}

bool IncomingSource::processAudio_withLength_withMagic_withSelected(const uint8_t* bytes, int64_t length,
                                                                    bool magic, bool selected)
{
    // Every field read below lies in the header; a shorter datagram is not audio.
    if (!bytes || length < static_cast<int64_t>(LinkPacket::kHeaderLength))
        return false;
    const int channel = bytes[LinkPacket::kChannelOffset];
    const auto sequenceNumber = static_cast<uint16_t>((bytes[LinkPacket::kSequenceNumberOffset] << 8)
                                                      | bytes[LinkPacket::kSequenceNumberOffset + 1]);
    const std::shared_ptr<Remote> link = remote();

    if (isStreamChannel(channel)) {
        updateStatistics(link.get(), channel, sequenceNumber);
        incomingChannelsValue.fetch_or(uint64_t { 1 } << channel);
    } else if (link) {
        link->addToIncomingPacketCountAccumulator(1);
    }

    if (!enabled.load() || !link || !link->isEnabled() || !isStreamChannel(channel))
        return true;

    const size_t payloadLength = LinkPacket::payloadLengthOf(bytes);
    const auto declaredLength = static_cast<int64_t>(payloadStart(bytes) + payloadLength);
    if (declaredLength != length || payloadLength > kMaxPayloadLength)
        return false;

    const bool encryptedFlag = (bytes[LinkPacket::kPayloadModeOffset] & LinkPacket::kEncryptedFlag) != 0;
    const bool encryption = link->enableEncryption();
    const auto packetLength = static_cast<size_t>(length);

    if (const std::shared_ptr<IncomingChannel> target = channelForPacket(channel)) {
        // Decryption and decoding run with no engine lock held: the playback
        // callback never waits for them. The reference keeps the channel
        // alive should reconciliation drop it meanwhile.
        if (encryptedFlag != encryption) {
            signalMaxValues[channel].store(0.0f);
            return false;
        }
        // An encrypted packet is opened in a scratch copy (the datagram's
        // bytes belong to the socket).
        const uint8_t* plain = bytes;
        size_t plainLength = packetLength;
        if (encryption) {
            if (packetLength > decryptScratch.size())
                return false;   // longer than any packet the header can describe
            std::copy(bytes, bytes + packetLength, decryptScratch.begin());
            plainLength = link->decryptPacketInPlace_withBufferLength(decryptScratch.data(), packetLength);
            if (plainLength == 0)
                return true;   // dropped, but the packet was this source's
            plain = decryptScratch.data();
        }
        // A frame costs less to decode than a hop to the channel's queue (a
        // thread woken per datagram, 400 a second per channel at 2.5-ms
        // frames): it is decoded here whenever the channel has nothing queued,
        // so the order of its packets is kept. Otherwise the channel decodes
        // on its own queue from a private copy, which it frees after decoding.
        if (!target->processAudioPacketIfIdle_readLength_withMagic(plain, static_cast<int64_t>(plainLength), magic))
            target->processAudioPacketAsync_readLength_withMagic(std::vector<uint8_t>(plain, plain + plainLength),
                                                                 static_cast<int64_t>(plainLength), magic);
        return true;
    }

    if (!selected) {
        signalMaxValues[channel].store(0.0f);
        return true;
    }
    return meterPacket(link.get(), channel, bytes, packetLength);
}

bool IncomingSource::meterPacket(Remote* link, int channel, const uint8_t* bytes, size_t length)
{
    const bool encryptedFlag = (bytes[LinkPacket::kPayloadModeOffset] & LinkPacket::kEncryptedFlag) != 0;
    if (encryptedFlag != link->enableEncryption()) {
        signalMaxValues[channel].store(0.0f);
        return false;
    }
    const uint8_t mode = bytes[LinkPacket::kPayloadModeOffset] & kModeMask;
    const size_t start = payloadStart(bytes);
    if (!encryptedFlag) {
        meterPayload(channel, mode, bytes + start, length - start);
        return true;
    }
    // Decrypt a private copy in the source's own scratch area (no allocation):
    // the datagram itself is shared by every source of this remote.
    if (length > decryptScratch.size())
        return false;
    std::memcpy(decryptScratch.data(), bytes, length);
    const PoisonedTail unusedTail(decryptScratch.data(), length, decryptScratch.size());
    const size_t plainLength = link->decryptPacketInPlace_withBufferLength(decryptScratch.data(), length);
    if (plainLength < start) {
        signalMaxValues[channel].store(0.0f);
        return false;
    }
    meterPayload(channel, mode, decryptScratch.data() + start, plainLength - start);
    return true;
}

void IncomingSource::meterPayload(int channel, uint8_t mode, const uint8_t* payload, size_t payloadLength)
{
    if (mode == kModeRaw16) {
        int32_t largest = 0;
        for (size_t i = 0; i + 2 <= payloadLength; i += 2) {
            const auto sample = static_cast<int16_t>(payload[i] | (payload[i + 1] << 8));
            largest = std::max<int32_t>(largest, sample);
        }
        signalMaxValues[channel].store(static_cast<float>(largest / 32767.0));
    } else if (mode == kModeRaw24) {
        int64_t largest = 0;
        for (size_t i = 0; i + 3 <= payloadLength; i += 3) {
            // The three bytes are the upper bytes of a signed 32-bit value.
            const auto sample = static_cast<int32_t>((uint32_t { payload[i] } << 8)
                                                     | (uint32_t { payload[i + 1] } << 16)
                                                     | (uint32_t { payload[i + 2] } << 24));
            largest = std::max<int64_t>(largest, sample);
        }
        signalMaxValues[channel].store(static_cast<float>(static_cast<double>(largest) / 2147483647.0));
    } else {
        OpusDecoder* decoder = signalDecoder[channel].get();
        if (!decoder || payloadLength > static_cast<size_t>(INT32_MAX))
            return;
        const int decoded = opus_decode_float(decoder, payload, static_cast<opus_int32>(payloadLength),
                                              output.data(), static_cast<int>(output.size()), 0);
        float peak = signalMaxValues[channel].load();
        for (int i = 0; i < decoded; ++i)
            peak = std::max(peak, output[i]);
        signalMaxValues[channel].store(peak);
    }
}

// ---- Playback ------------------------------------------------------------------

void IncomingSource::getAudio_withFrames_withAtomicClock(std::span<float* const> buffers, uint32_t frames,
                                                         bool atomicClockFlag, uint32_t devicePeriodFrames)
{
    if (atomicClockFlag != atomicClock) {
        for (const auto& channel : fixedMap)
            if (channel)
                channel->atomicClock = atomicClockFlag;
        atomicClock = atomicClockFlag;
    }
    // Every channel, a newly attached one included, reads before its next
    // packet how the device's periods group the reads.
    const int period = static_cast<int>(std::min<uint32_t>(devicePeriodFrames, static_cast<uint32_t>(INT32_MAX)));
    for (const auto& channel : fixedMap)
        if (channel)
            channel->setPlaybackDevicePeriod(period);
    const int count = static_cast<int>(std::min<uint32_t>(frames, static_cast<uint32_t>(INT32_MAX)));
    if (sync)
        mixSynchronised(buffers, count);
    else
        mixNormal(buffers, count);
}

void IncomingSource::mixNormal(std::span<float* const> buffers, int frames)
{
    const size_t outputs = std::min<size_t>(buffers.size(), kChannelCount);
    for (int row = 0; row < kChannelCount; ++row) {
        IncomingChannel* channel = fixedMap[row].get();
        if (!channel)
            continue;
        // Sync was just switched off and the channel's last resampling job,
        // still reading its ring, stays the only reader until it finishes.
        if (channel->resamplingJobsOutstanding())
            continue;
        channel->dropSyncedBlocks();
        bool mixed = false;
        for (size_t col = 0; col < outputs; ++col) {
            const int32_t level = matrix.value(row, static_cast<int>(col));
            if (level > 0 && buffers[col])
                mixed |= channel->mergeTail_withLevel_numberOfSamples(buffers[col], level, frames);
        }
        // The block is consumed once, however many outputs it fed.
        if (mixed)
            channel->removeTail();
    }
}

// The synchronised mix. Every channel's block comes from its resampling
// queue, made ahead of the callback, and the stamp of that block's input tells where
// the channel stands: channels behind the mean of the others are resampled
// slightly faster (they consume more input), channels ahead slightly slower,
// until all stamps agree. While they agree, the channels are slid together
// when their fills drift from their reference fills, and the references
// themselves are walked towards the target latency.
void IncomingSource::mixSynchronised(std::span<float* const> buffers, int frames)
{
    const size_t outputs = std::min<size_t>(buffers.size(), kChannelCount);

    // 1. Playing and measuring.
    SyncMeasurements measured {};
    int freshCount = 0;
    uint32_t firstFreshStamp = 0;
    int64_t offsetSum = 0;   // of the fresh stamps from the first one, wrap-safe
    for (int row = 0; row < kChannelCount; ++row) {
        IncomingChannel* channel = fixedMap[row].get();
        if (!channel)
            continue;
        bool played = false;
        for (size_t col = 0; col < outputs; ++col) {
            const int32_t level = matrix.value(row, static_cast<int>(col));
            if (level <= 0 || !buffers[col])
                continue;
            if (!channel->getSyncedAudio_withLevel_numberOfSamples(buffers[col], level, frames) || played)
                continue;
            played = true;
            SyncMeasurement& measure = measured[static_cast<size_t>(row)];
            measure.timeStamp = channel->mergeTimeStamp;
            measure.runningAverage = channel->runningAverage;
            measure.skewReference = channel->skewReference;
            // Stamps wrap at 2^32: "newer" is a positive signed distance.
            if (stampDistance(measure.timeStamp, channel->lastMergeTimeStamp) > 0) {
                measure.fresh = true;
                if (freshCount == 0)
                    firstFreshStamp = measure.timeStamp;
                offsetSum += stampDistance(measure.timeStamp, firstFreshStamp);
                ++freshCount;
            }
        }
    }

    // 2. No channel took new audio: nothing to judge.
    if (freshCount == 0) {
        for (const auto& channel : fixedMap)
            if (channel)
                channel->removeAsyncTail_resamplerRatio_resetAveraging(frames, 1.0, false);
        return;
    }

    // 3. Per-channel ratios from the distance to the rounded mean stamp.
    const uint32_t mean = firstFreshStamp
        + static_cast<uint32_t>(floorDivide(offsetSum + freshCount / 2, freshCount));
    std::array<double, kChannelCount> ratios;
    ratios.fill(1.0);
    bool sliding = false;
    for (int row = 0; row < kChannelCount; ++row) {
        const SyncMeasurement& measure = measured[static_cast<size_t>(row)];
        if (!measure.fresh)
            continue;
        const int64_t distance = stampDistance(measure.timeStamp, mean);
        if (distance != 0) {
            ratios[static_cast<size_t>(row)] = slideRatio(distance);
            sliding = true;
        }
    }

    // 4.
    if (!adjustingAllStreams && sliding != lastSyncingStreams) {
        platform::logLine(sliding ? "We are synchronizing streams" : "No longer synchronizing streams");
        lastSyncingStreams = sliding;
    }

    // 5. The group step replaces the per-channel ratios.
    if (adjustingAllStreams || !sliding)
        ratios.fill(groupStep(measured, frames));

    // 6. While channels are slid one by one, each one's next packet restarts
    // its fill history: drift is judged only over windows without such slides.
    const bool reset = !adjustingAllStreams && sliding;
    for (int row = 0; row < kChannelCount; ++row)
        if (IncomingChannel* channel = fixedMap[row].get())
            channel->removeAsyncTail_resamplerRatio_resetAveraging(frames, ratios[static_cast<size_t>(row)], reset);
}

double IncomingSource::groupStep(const SyncMeasurements& measured, int frames)
{
    int fillSum = 0;
    int skewSum = 0;
    int64_t largestDiff = std::numeric_limits<int64_t>::min();
    int64_t smallestDiff = std::numeric_limits<int64_t>::max();
    for (int row = 0; row < kChannelCount; ++row) {
        const SyncMeasurement& measure = measured[static_cast<size_t>(row)];
        IncomingChannel* channel = fixedMap[row].get();
        if (!measure.fresh || !channel)
            continue;
        const int64_t diff = measure.runningAverage - measure.skewReference;
        largestDiff = std::max(largestDiff, diff);
        smallestDiff = std::min(smallestDiff, diff);
        fillSum += flagVote(channel->adjustingFlag);
        skewSum += flagVote(channel->skewAdjustingFlag);
    }

    if (skewSum != 0) {
        // The references lie off the target: walk them, not the fills.
        const int direction = skewSum > 0 ? 1 : 2;
        for (int row = 0; row < kChannelCount; ++row)
            if (measured[static_cast<size_t>(row)].fresh && fixedMap[row])
                fixedMap[row]->adjustSkewReference_howMuch(direction, frames);
        ++skewCorrections;
        platform::logFormat("Corrected skew %d times, direction %s", skewCorrections, direction == 1 ? "UP" : "DOWN");
        return 1.0;
    }
    if (fillSum < 0) {
        // Fills above their references: drain all channels a little faster.
        if (testLastDirection != -1) {
            testLastDirection = -1;
            adjustingAllStreams = true;
            platform::logLine("Sliding all down");
        }
        return kGroupSlideDownRatio;
    }
    if (fillSum > 0) {
        if (testLastDirection != 1) {
            testLastDirection = 1;
            adjustingAllStreams = true;
            platform::logLine("Sliding all up");
        }
        return kGroupSlideUpRatio;
    }
    if (testLastDirection != 0) {
        testLastDirection = 0;
        adjustingAllStreams = false;
        platform::logFormat("Not sliding any, max diff is %ld", static_cast<long>(largestDiff - smallestDiff));
    }
    return 1.0;
}

// ---- Meters --------------------------------------------------------------------

void IncomingSource::getMaxSignalsAndReset(float out[kChannelCount])
{
    for (int i = 0; i < kChannelCount; ++i) {
        const float unrouted = signalMaxValues[i].exchange(0.0f);
        if (IncomingChannel* channel = fixedMap[i].get())
            out[i] = channel->signalMaxValue.exchange(0.0f);
        else
            out[i] = unrouted;
    }
}

} // namespace sorvel
