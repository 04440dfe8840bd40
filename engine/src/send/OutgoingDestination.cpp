/*
 * Keeps the settings of one outgoing destination, converts them to and from a keyed archive, and
 * maintains the list of compressors the destination holds. The strings, the remote and the list
 * sit in `objects` under one mutex and are reached through two small templates that copy out or
 * swap in. The compressor list is copy-on-write: a change builds a new list and replaces the
 * pointer, so a reader keeps the list it fetched.
 */
#include "engine/OutgoingDestination.h"

#include "send/OutgoingCompressor.h"
#include "platform/Text.h"

#include <algorithm>
#include <utility>

namespace sorvel {

namespace {

// These strings are the stored format: renaming one makes existing records decode as if that value
// were absent.
const std::string kChannelsKey = "channels";
const std::string kRemoteStreamKey = "remotestream";
const std::string kEncoderLatencyKey = "encoderlatency";
const std::string kEnabledKey = "enabled";
const std::string kGuidKey = "outgoingguid";
const std::string kAudioModeKey = "audiomode";

const std::string kDefaultAudioMode = "Audio";

// Drops the first compressor of `channel` from `list`, releasing the hold on it.
void releaseChannel(OutgoingDestination::CompressorList& list, int32_t channel)
{
    const auto found = std::find_if(list.begin(), list.end(),
                                    [channel](const auto& compressor) { return compressor->channel() == channel; });
    if (found == list.end())
        return;
    // The count stops at zero, so releasing a compressor that was never counted cannot drive it
    // negative.
    if ((*found)->accessCount() > 0)
        (*found)->setAccessCount((*found)->accessCount() - 1);
    list.erase(found);
}

} // namespace

OutgoingDestination::OutgoingDestination()
{
    objects.privateGuid = UUIDString();
    objects.audioMode = kDefaultAudioMode;
    // The list pointer is never null, only the list may be empty; addCompressor and
    // removeCompressorForChannel dereference it unchecked.
    objects.compressors = std::make_shared<const CompressorList>();
}

std::shared_ptr<OutgoingDestination> OutgoingDestination::initWithCoder(const platform::KeyedUnarchiver& coder)
{
    auto record = std::make_shared<OutgoingDestination>();
    record->setChannels(static_cast<uint64_t>(coder.decodeInt64ForKey(kChannelsKey)));
    record->setRemoteStream(coder.decodeStringForKey(kRemoteStreamKey).value_or(std::string()));
    // A record stored without a latency keeps 0; it is sent in 20-ms frames.
    record->setEncoderLatency(coder.decodeInt32ForKey(kEncoderLatencyKey));
    record->setIsEnabled(coder.decodeBoolForKey(kEnabledKey));
    // Without a stored identity the record gets a new one at every decoding,
    // so it counts as a new destination at every reload until saved again.
    if (auto guid = coder.decodeStringForKey(kGuidKey))
        record->setPrivateGuid(std::move(*guid));
    record->setAudioMode(coder.decodeStringForKey(kAudioModeKey).value_or(kDefaultAudioMode));
    // The application code is not archived but derived from the mode, so a stored "Raw 16" yields
    // 9998. setAudioMode alone does not update it.
    record->setOpusApplication(opusApplicationForAudioMode(record->audioMode()));
    return record;
}

void OutgoingDestination::encodeWithCoder(platform::KeyedArchiver& coder) const
{
    // The cast keeps all 64 bits, and decoding casts back, so a set top bit survives the round
    // trip.
    coder.encodeInt64(static_cast<int64_t>(channels()), kChannelsKey);
    coder.encodeString(remoteStream(), kRemoteStreamKey);
    coder.encodeInt32(encoderLatency(), kEncoderLatencyKey);
    coder.encodeBool(isEnabled(), kEnabledKey);
    coder.encodeString(privateGuid(), kGuidKey);
    coder.encodeString(audioMode(), kAudioModeKey);
}

bool OutgoingDestination::isValid() const
{
    std::lock_guard lock(objectsMutex);
    return !objects.remoteStream.empty();
}

std::string OutgoingDestination::UUIDString()
{
    return platform::uuidString();
}

// Matching is exact and case-sensitive: "Voice" gives 2048, while "voice", an empty string or an
// unknown mode falls through to audio, 2049.
int32_t OutgoingDestination::opusApplicationForAudioMode(const std::string& audioMode)
{
    if (audioMode == "Voice")
        return OutgoingCompressor::kApplicationVoice;
    if (audioMode == "Raw 16")
        return OutgoingCompressor::kApplicationRaw16;
    if (audioMode == "Raw 24")
        return OutgoingCompressor::kApplicationRaw24;
    return OutgoingCompressor::kApplicationAudio;
}

void OutgoingDestination::addCompressor(const std::shared_ptr<OutgoingCompressor>& compressor)
{
    if (!compressor)
        return;
    std::lock_guard lock(objectsMutex);
    const CompressorList& held = *objects.compressors;
    // Adding the same compressor twice must not raise its access count twice, since one removal
    // lowers it only once.
    if (std::find(held.begin(), held.end(), compressor) != held.end())
        return;
    CompressorList list = held;
    // A different compressor on the same channel is released first, so adding replaces it rather
    // than sending the channel twice.
    releaseChannel(list, compressor->channel());
    compressor->setAccessCount(compressor->accessCount() + 1);
    list.push_back(compressor);
    objects.compressors = std::make_shared<const CompressorList>(std::move(list));
}

void OutgoingDestination::removeCompressorForChannel(int32_t channel)
{
    std::lock_guard lock(objectsMutex);
    CompressorList list = *objects.compressors;
    const size_t before = list.size();
    releaseChannel(list, channel);
    // When nothing matched, the current list stays in place and its pointer does not change.
    if (list.size() != before)
        objects.compressors = std::make_shared<const CompressorList>(std::move(list));
}

// Returns a copy made under the lock, so the caller's value is unaffected by later setters; for
// the shared pointers only the pointer is copied, not the object behind it.
template <class T>
T OutgoingDestination::read(T Objects::*field) const
{
    std::lock_guard lock(objectsMutex);
    return objects.*field;
}

template <class T>
void OutgoingDestination::replace(T Objects::*field, T value)
{
    // The old value leaves with `value`, destroyed after the lock is released.
    std::lock_guard lock(objectsMutex);
    std::swap(objects.*field, value);
}

std::shared_ptr<Remote> OutgoingDestination::remote() const { return read(&Objects::remote); }
void OutgoingDestination::setRemote(std::shared_ptr<Remote> value) { replace(&Objects::remote, std::move(value)); }
std::string OutgoingDestination::remoteStream() const { return read(&Objects::remoteStream); }
void OutgoingDestination::setRemoteStream(std::string value) { replace(&Objects::remoteStream, std::move(value)); }
std::string OutgoingDestination::privateGuid() const { return read(&Objects::privateGuid); }
void OutgoingDestination::setPrivateGuid(std::string value) { replace(&Objects::privateGuid, std::move(value)); }
std::string OutgoingDestination::audioMode() const { return read(&Objects::audioMode); }
void OutgoingDestination::setAudioMode(std::string value) { replace(&Objects::audioMode, std::move(value)); }

std::shared_ptr<const OutgoingDestination::CompressorList> OutgoingDestination::compressors() const
{
    return read(&Objects::compressors);
}

// Replaces the list wholesale without adjusting any access count, unlike addCompressor and
// removeCompressorForChannel.
void OutgoingDestination::setCompressors(CompressorList value)
{
    replace(&Objects::compressors, std::make_shared<const CompressorList>(std::move(value)));
}

} // namespace sorvel
