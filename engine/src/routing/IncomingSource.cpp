/*
 * Receives the audio packets of one remote's stream, meters them and mixes them into the outputs.
 * processAudio counts a packet for loss and jitter, then hands a copy to the playback channel of
 * its stream index; without such a channel it decodes the packet for the level meter alone, and
 * only when the source is selected. getAudio later pulls the decoded blocks from the channels and
 * adds them to the outputs the matrix routes them to. fixedMap finds a channel by index and
 * channelList holds the same channels for iteration, so both must change together. The strings and
 * the remote pointer are read and replaced under propertyLock.
 */
#include "engine/IncomingSource.h"

#include "engine/IncomingChannel.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"

#include "common/PoisonedTail.h"

#include "platform/KeyedArchive.h"
#include "platform/Text.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvel {

namespace {

// initWithCoder and encodeWithCoder share these keys; changing one makes the value saved under the
// old key unreadable.
constexpr const char* kStreamNameKey = "streamname";
constexpr const char* kPasswordKey = "password";
constexpr const char* kEnabledKey = "enabled";
constexpr const char* kSyncKey = "sync";
constexpr const char* kBufferSizeKey = "buffersize";
constexpr const char* kSourceGuidKey = "sourceguid";
constexpr const char* kChannelMatrixKey = "channelmatrix";

// The meter decoders run at this rate whatever the system sample rate is, since their output is
// searched for peaks and not played.
constexpr int kMeterSampleRate = 48000;
// Clears the top bit of the payload mode byte, leaving the low seven bits to compare with the
// modes below.
constexpr uint8_t kModeMask = 0x7F;
constexpr uint8_t kModeRaw16 = 1;
constexpr uint8_t kModeRaw24 = 2;

bool isStreamChannel(int channel)
{
    // Channel numbers come from a packet byte (0 to 255), so this check must precede their use as
    // an array index or shift count.
    return channel >= 0 && channel < IncomingSource::kChannelCount;
}

// Where the payload of a header packet starts: byte 12 + payloadOffset.
size_t payloadStart(const uint8_t* packet)
{
    // An offset byte of 20 puts the payload at byte 32; the largest possible start is 12 + 255 =
    // 267.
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
    // One mono decoder per channel, because an Opus decoder carries state from packet to packet
    // and streams must not mix in it. A failed creation leaves a null entry, which meterPayload
    // skips.
    for (auto& decoder : signalDecoder) {
        int error = OPUS_OK;
        decoder.reset(opus_decoder_create(kMeterSampleRate, 1, &error));
    }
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
    source->enabled = coder.decodeBoolForKey(kEnabledKey);
    source->sync = coder.decodeBoolForKey(kSyncKey);
    // Stored directly and not through setNewLatencies: a new source has no channels to pass it to.
    source->bufferSizeValue = coder.decodeInt32ForKey(kBufferSizeKey);
    // Without an archived GUID the source keeps the one its constructor generated.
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
    coder.encodeBool(enabled, kEnabledKey);
    coder.encodeBool(sync, kSyncKey);
    coder.encodeInt32(bufferSizeValue, kBufferSizeKey);
    coder.encodeString(privateGuid(), kSourceGuidKey);
    coder.encodeString(matrix.text(), kChannelMatrixKey);
}

// ---- Routing matrix ------------------------------------------------------------

int32_t IncomingSource::getMatrixValueFromRow_col(int row, int col) const
{
    // A row is a stream channel and a column an output buffer, as getAudio reads them; a value of
    // zero or less mixes nothing.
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
    // A channel already at this index is replaced, and leaves the list first so that the list and
    // the map hold the same channels.
    if (fixedMap[index])
        std::erase(channelList, fixedMap[index]);
    channelList.push_back(channel);
    fixedMap[index] = std::move(channel);
}

void IncomingSource::removeChannel(int index)
{
    if (!isStreamChannel(index) || !fixedMap[index])
        return;
    // The map entry supplies the pointer to search for, so the list is cleaned before the entry is
    // reset.
    std::erase(channelList, fixedMap[index]);
    fixedMap[index].reset();
}

// The returned pointer does not own the channel; null means an index out of range or an empty
// slot.
IncomingChannel* IncomingSource::channelAt(int index) const
{
    return isStreamChannel(index) ? fixedMap[index].get() : nullptr;
}

void IncomingSource::setNewLatencies(int code)
{
    // Kept for the archive as well as passed on to the channels, whose buffered audio is flushed
    // once the new latency is set.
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

// Unlike setNewSampleRate, passes the rate to the channels without recording it in
// systemSampleRateValue.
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
    // A previous time of 0.0 means no packet has arrived on this channel yet. Jitter is the change
    // between successive intervals: after an interval of 10 ms, one of 15 ms reports 5 ms.
    if (link && previousPacketTime[channel] != 0.0) {
        const double interval = std::fabs(now - previousPacketTime[channel]);
        link->raiseIncomingJitterMax(std::fabs(interval - previousPacketDiff[channel]));
        previousPacketDiff[channel] = interval;
    }
    previousPacketTime[channel] = now;

    if (sequenceNumber == savedPacketIDs[channel])
        return;   // a repeated number counts nothing
    // The cast makes 0 the number expected after 65535.
    const auto expected = static_cast<uint16_t>(savedPacketIDs[channel] + 1);
    if (sequenceNumber != expected) {
        // Sequence numbers wrap at 65536, so the gap is taken modulo 65536.
        const int gap = static_cast<uint16_t>(sequenceNumber - expected);
        // With 65534 saved and 1 received, 65535 is expected and the gap is 2: packets 65535 and 0
        // are lost. A step backwards gives a huge gap (9 after 10: 65534). Gaps of kLossResyncGap
        // or more count as a new start, not as loss.
        if (gap < kLossResyncGap && link) {
            link->addToIncomingPacketCountAccumulator(gap);
            link->addToIncomingLostPacketAccumulator(gap);
        }
    }
    // The packet itself counts too, so a gap of 2 adds 3 to the packet count and 2 to the losses,
    // and their ratio is the loss rate.
    if (link)
        link->addToIncomingPacketCountAccumulator(1);
    savedPacketIDs[channel] = sequenceNumber;
}

// Returns false when the packet is malformed, its encryption does not match the remote's setting
// or metering cannot read it. True means it was this source's packet, even if it was then dropped
// or not decoded.
bool IncomingSource::processAudio_withLength_withMagic_withSelected(const uint8_t* bytes, int64_t length,
                                                                    bool magic, bool selected)
{
    // Every field read below lies in the header; a shorter datagram is not audio.
    if (!bytes || length < static_cast<int64_t>(LinkPacket::kHeaderLength))
        return false;
    const int channel = bytes[LinkPacket::kChannelOffset];
    const auto sequenceNumber = static_cast<uint16_t>((bytes[LinkPacket::kSequenceNumberOffset] << 8)
                                                      | bytes[LinkPacket::kSequenceNumberOffset + 1]);
    // This copy keeps the remote alive to the end of the call, even if setRemote replaces it
    // meanwhile.
    const std::shared_ptr<Remote> link = remote();

    // Counting comes before the enabled check, so a disabled source still reports its link's
    // statistics and active channels. Channel 5 sets bit 5 (0x20) of the mask.
    if (isStreamChannel(channel)) {
        updateStatistics(link.get(), channel, sequenceNumber);
        incomingChannelsValue.fetch_or(uint64_t { 1 } << channel);
    } else if (link) {
        link->addToIncomingPacketCountAccumulator(1);
    }

    if (!enabled || !link || !link->isEnabled() || !isStreamChannel(channel))
        return true;

    const size_t payloadLength = LinkPacket::payloadLengthOf(bytes);
    // The declared end must equal the datagram length exactly: offset byte 20 and payload 480
    // require 512 bytes. Later code relies on this when it subtracts the payload start from the
    // length.
    const auto declaredLength = static_cast<int64_t>(payloadStart(bytes) + payloadLength);
    if (declaredLength != length || payloadLength > kMaxPayloadLength)
        return false;

    const bool encryptedFlag = (bytes[LinkPacket::kPayloadModeOffset] & LinkPacket::kEncryptedFlag) != 0;
    const bool encryption = link->enableEncryption();
    const auto packetLength = static_cast<size_t>(length);

    if (IncomingChannel* target = fixedMap[channel].get()) {
        // The flag must agree in both directions: a plain packet is refused when the remote has
        // encryption enabled, just as an encrypted one is when it has not.
        if (encryptedFlag != encryption) {
            signalMaxValues[channel] = 0.0f;
            return false;
        }
        // The channel decodes on its own queue, after the datagram's buffer is
        // gone: it gets a private copy, which it frees after decoding.
        std::vector<uint8_t> copy(bytes, bytes + packetLength);
        size_t copyLength = packetLength;
        if (encryption) {
            copyLength = link->decryptPacketInPlace_withBufferLength(copy.data(), packetLength);
            if (copyLength == 0)
                return true;   // dropped, but the packet was this source's
        }
        // The vector keeps its full size after decryption, so the plain length travels separately.
        target->processAudioPacketAsync_readLength_withMagic(std::move(copy), static_cast<int64_t>(copyLength),
                                                             magic);
        return true;
    }

    // With no channel to play it, decoding would serve only the meter, so it is skipped unless the
    // source is selected. Zeroing drops the last peak, which would otherwise linger.
    if (!selected) {
        signalMaxValues[channel] = 0.0f;
        return true;
    }
    return meterPacket(link.get(), channel, bytes, packetLength);
}

// The caller must have checked that the declared length equals `length`; only then is the payload
// start within the datagram and `length - start` cannot wrap.
bool IncomingSource::meterPacket(Remote* link, int channel, const uint8_t* bytes, size_t length)
{
    const bool encryptedFlag = (bytes[LinkPacket::kPayloadModeOffset] & LinkPacket::kEncryptedFlag) != 0;
    if (encryptedFlag != link->enableEncryption()) {
        signalMaxValues[channel] = 0.0f;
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
    if (length > meterScratch.size())
        return false;
    std::memcpy(meterScratch.data(), bytes, length);
    const PoisonedTail unusedTail(meterScratch.data(), length, meterScratch.size());
    const size_t plainLength = link->decryptPacketInPlace_withBufferLength(meterScratch.data(), length);
    // Also catches a decryption result of 0, and keeps the unsigned subtraction below from
    // wrapping.
    if (plainLength < start) {
        signalMaxValues[channel] = 0.0f;
        return false;
    }
    meterPayload(channel, mode, meterScratch.data() + start, plainLength - start);
    return true;
}

void IncomingSource::meterPayload(int channel, uint8_t mode, const uint8_t* payload, size_t payloadLength)
{
    if (mode == kModeRaw16) {
        int32_t largest = 0;
        // Samples are little-endian: bytes 00 40 give 16384, a level of about 0.5. The bound
        // leaves out an odd last byte and copes with an empty payload.
        for (size_t i = 0; i + 2 <= payloadLength; i += 2) {
            const auto sample = static_cast<int16_t>(payload[i] | (payload[i + 1] << 8));
            largest = std::max<int32_t>(largest, sample);
        }
        signalMaxValues[channel] = static_cast<float>(largest / 32767.0);
    } else if (mode == kModeRaw24) {
        int64_t largest = 0;
        // Bytes 00 00 40 become 0x40000000, which divided by the 32-bit maximum is about 0.5. One
        // or two leftover bytes are ignored.
        for (size_t i = 0; i + 3 <= payloadLength; i += 3) {
            // The three bytes are the upper bytes of a signed 32-bit value.
            const auto sample = static_cast<int32_t>((uint32_t { payload[i] } << 8)
                                                     | (uint32_t { payload[i + 1] } << 16)
                                                     | (uint32_t { payload[i + 2] } << 24));
            largest = std::max<int64_t>(largest, sample);
        }
        signalMaxValues[channel] = static_cast<float>(static_cast<double>(largest) / 2147483647.0);
    } else {
        OpusDecoder* decoder = signalDecoder[channel].get();
        if (!decoder || payloadLength > static_cast<size_t>(INT32_MAX))
            return;
        // The decoder is mono, so the result is the number of floats written. An error is
        // negative: the loop then does not run and the meter keeps its value.
        const int decoded = opus_decode_float(decoder, payload, static_cast<opus_int32>(payloadLength),
                                              output.data(), static_cast<int>(output.size()), 0);
        for (int i = 0; i < decoded; ++i)
            signalMaxValues[channel] = std::max(signalMaxValues[channel], output[i]);
    }
}

// ---- Playback ------------------------------------------------------------------

void IncomingSource::getAudio_withFrames_withAtomicClock(std::span<float* const> buffers, uint32_t frames,
                                                         bool atomicClockFlag)
{
    // The flag is passed on only when it changes, which spares the channels a write on every
    // playback cycle.
    if (atomicClockFlag != atomicClock) {
        for (const auto& channel : fixedMap)
            if (channel)
                channel->atomicClock = atomicClockFlag;
        atomicClock = atomicClockFlag;
    }

    // TODO(#9): synchronised sources take the normal mix until the
    // synchronised mix exists.
    const size_t outputs = std::min<size_t>(buffers.size(), kChannelCount);
    for (int row = 0; row < kChannelCount; ++row) {
        IncomingChannel* channel = fixedMap[row].get();
        if (!channel)
            continue;
        // Stays false when no output took samples, and the channel's block is then left in place.
        bool mixed = false;
        for (size_t col = 0; col < outputs; ++col) {
            const int32_t level = matrix.value(row, static_cast<int>(col));
            // `|=` always evaluates its right side, so each routed output is mixed even after an
            // earlier one succeeded; `||` would stop at the first.
            if (level > 0 && buffers[col])
                mixed |= channel->mergeTail_withLevel_numberOfSamples(buffers[col], level, static_cast<int>(frames));
        }
        // The block is consumed once, however many outputs it fed.
        if (mixed)
            channel->removeTail();
    }
}

// ---- Meters --------------------------------------------------------------------

void IncomingSource::getMaxSignalsAndReset(float out[kChannelCount])
{
    for (int i = 0; i < kChannelCount; ++i) {
        if (IncomingChannel* channel = fixedMap[i].get()) {
            // Reading and clearing in one atomic step keeps a peak stored by another thread in
            // between from being lost.
            out[i] = channel->signalMaxValue.exchange(0.0f);
        } else {
            out[i] = signalMaxValues[i];
        }
        // Cleared even where a channel supplied the level, so that an old value does not appear
        // once that channel is removed.
        signalMaxValues[i] = 0.0f;
    }
}

// ---- Fields --------------------------------------------------------------------

std::optional<std::string> IncomingSource::streamName() const
{
    // The getters return copies, so the caller holds no reference into a field another thread may
    // replace.
    std::lock_guard lock(propertyLock);
    return streamNameValue;
}

void IncomingSource::setStreamName(const std::optional<std::string>& value)
{
    std::lock_guard lock(propertyLock);
    streamNameValue = value;
}

std::optional<std::string> IncomingSource::password() const
{
    std::lock_guard lock(propertyLock);
    return passwordValue;
}

void IncomingSource::setPassword(const std::optional<std::string>& value)
{
    std::lock_guard lock(propertyLock);
    passwordValue = value;
}

std::string IncomingSource::privateGuid() const
{
    std::lock_guard lock(propertyLock);
    return privateGuidValue;
}

void IncomingSource::setPrivateGuid(const std::string& value)
{
    std::lock_guard lock(propertyLock);
    privateGuidValue = value;
}

// Compares under the lock without copying the string, as privateGuid would.
bool IncomingSource::hasPrivateGuid(std::string_view guid) const
{
    std::lock_guard lock(propertyLock);
    return privateGuidValue == guid;
}

std::shared_ptr<Remote> IncomingSource::remote() const
{
    std::lock_guard lock(propertyLock);
    return remoteValue;
}

void IncomingSource::setRemote(std::shared_ptr<Remote> value)
{
    std::lock_guard lock(propertyLock);
    remoteValue = std::move(value);
}

} // namespace sorvel
