// AudioHandler: the five loads. Each reads its key from the user defaults,
// decodes fresh records and reconciles them with the live objects: a live
// object whose record is the same (identity rules below) keeps its run-time
// state and takes the changed fields; a new record becomes live; a live
// object whose record is gone is dropped. Audio keeps running unless the I/O
// frame size the live streams need changes.
//
// Identity: a Remote by stream name, password and host (each without regard
// to case, missing = empty), port and enabled flag; destinations and sources
// by privateGuid. Destinations and sources bind to the first enabled live
// remote whose stream name matches without regard to case.

#include "engine/AudioHandler.h"

#include "HandlerInternals.h"
#include "platform/MessageFormat.h"

#include "engine/AudioDelegateProtocol.h"
#include "receive/IncomingChannel.h"
#include "engine/IncomingSource.h"
#include "send/OutgoingCompressor.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/HostResolution.h"
#include "platform/KeyedArchive.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace sorvel {

namespace {

constexpr const char* kPreferencesKey = "Preferences";
constexpr const char* kRemotesKey = "Remotes";
constexpr const char* kDestinationsKey = "Destinations";
constexpr const char* kSourcesKey = "Sources";

// Sentinel of the minimum searches: no enabled stream met.
constexpr int32_t kNoLatency = 20;

// The records stored under `key`, or none (logged) when they cannot be decoded.
template <class Record, class Decode>
std::vector<std::shared_ptr<Record>> decodeList(platform::UserDefaults& defaults, const char* key,
                                                const char* failureFormat, Decode decode)
{
    std::vector<std::shared_ptr<Record>> records;
    try {
        const auto archive = defaults.dataForKey(key);
        if (!archive)
            return records;
        for (const auto& coder : platform::unarchiveRecordArray(*archive, Record::kArchiveClassName))
            records.push_back(decode(coder));
    } catch (const std::exception& error) {
        platform::logLine(platform::formatMessage(failureFormat, { error.what() }));
        records.clear();
    }
    return records;
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return platform::equalsIgnoringCase(a.value_or(std::string()), b.value_or(std::string()));
}

bool sameRemote(const Remote& live, const Remote& record)
{
    return platform::equalsIgnoringCase(live.remoteStream(), record.remoteStream())
        && sameText(live.password(), record.password()) && sameText(live.hostName(), record.hostName())
        && live.portNumber() == record.portNumber() && live.isEnabled() == record.isEnabled();
}

// The capture side of the frame-size rule: frames per I/O cycle for the
// shortest frame any enabled destination sends.
int32_t captureFramesForLatency(int32_t latency)
{
    switch (latency) {
    case 2: return 120;
    case 5: return 240;
    default: return 480;
    }
}

// The playback side: frames per I/O cycle for the smallest buffer of any
// enabled source. A buffer of 2 asks for 120 frames like a buffer of 5: with
// 480-frame reads a 2.5-ms buffer (lower mark 120, at most 240 after
// following the frame size, upper mark 480) would be emptied by every read
// and pre-buffer again and again.
int32_t playbackFramesForBuffer(int32_t bufferSize)
{
    switch (bufferSize) {
    case 2:
    case 5: return 120;
    case 10: return 240;
    default: return 480;
    }
}

} // namespace

void AudioHandler::loadAllConfiguration()
{
    loadLabels();
    loadMainConfiguration();
    loadRemotes();
    loadOutgoing();
    loadIncoming();
}

void AudioHandler::loadLabels()
{
    std::optional<int> captureChannels;
    if (inputInitialized.load())
        captureChannels = static_cast<int>(devices->inputStreamFormat.channelsPerFrame);
    labels.loadLabels(defaults, captureChannels);
}

void AudioHandler::loadMainConfiguration()
{
    std::shared_ptr<Preferences> record;
    try {
        if (const auto archive = defaults.dataForKey(kPreferencesKey))
            record = platform::unarchiveRecord<Preferences>(*archive);
    } catch (const std::exception& error) {
        platform::logLine(platform::formatMessage("Can't load preference defaults, exception %@", { error.what() }));
    }
    if (record)
        setUserPreference(std::move(record));
    else if (!userPreference())
        setUserPreference(std::make_shared<Preferences>());

    const std::string ourName = userPreference()->ourName();
    std::lock_guard lock(criticalLockRemotes);
    for (const auto& remote : remotes)
        remote->calcHash(ourName);
}

void AudioHandler::loadRemotes()
{
    auto records = decodeList<Remote>(defaults, kRemotesKey, "Can't load remote defaults, exception %@",
                                      [this](const platform::KeyedUnarchiver& coder) {
                                          return Remote::initWithCoder(coder, clock);
                                      });
    const std::string ourName = userPreference()->ourName();

    // Prepare every record outside the lock: look-ups may take long.
    for (const auto& record : records) {
        record->setLastResolutionAttempt(clock.now());
        record->calcHash(ourName);
        const std::string host = record->hostName().value_or(std::string());
        if (host.empty())
            continue;   // passive until the peer's probes give it an address
        std::string resolved;
        if (isValidIPAddress(host)) {
            resolved = host;
        } else if (const auto address = platform::resolveIPv4(host)) {
            resolved = address->numericText;
            platform::logLine(platform::formatMessage("Hostname %@ resolved to %@", { host, resolved }));
        } else {
            // The remote still joins the live list, without an address, like a
            // kept remote whose host stopped resolving: its link status stays
            // 0, so the supervision resolves it again every 10 s and it comes
            // alive as soon as its host resolves.
            const std::string content = platform::formatMessage("Can't resolve address %@ for remote stream name %@",
                                                      { host, record->remoteStream() });
            platform::logLine(content);
            postToDelegate([content](AudioDelegateProtocol& target) {
                target.genericErrorMessage_withContent("DNS Failure", content);
            });
        }
        record->setHostIPResolved(resolved);
        const int32_t port = record->portNumber();
        const bool portFits = platform::isValidPortNumber(port);
        if (!portFits)
            platform::logLine(platform::formatMessage("Remote %@ has port %d, outside 1..65535: it is not sent to",
                                            { record->remoteStream(), platform::numberText(port) }));
        const auto address4 = portFits ? platform::ipv4SocketAddress(resolved, static_cast<uint16_t>(port))
                                       : std::nullopt;
        const auto address6 = portFits ? platform::ipv6SocketAddress(resolved, static_cast<uint16_t>(port))
                                       : std::nullopt;
        record->setGroupAddr4Resolved(address4);
        record->setGroupAddr4(address4);
        record->setGroupAddr6Resolved(address6);
        record->setResolutionComplete(true);
    }

    std::lock_guard lock(criticalLockRemotes);
    for (size_t i = 0; i < remotes.size();) {
        Remote& live = *remotes[i];
        live.setNeedsRemoval(true);
        const auto match = std::find_if(records.begin(), records.end(), [&](const auto& record) {
            return record->needsAdding() && sameRemote(live, *record);
        });
        if (match != records.end()) {
            const Remote& record = **match;
            live.setNeedsRemoval(false);
            (*match)->setNeedsAdding(false);
            live.setHostName(record.hostName());
            live.setPassword(record.password());
            live.setPortNumber(record.portNumber());
            live.setIsEnabled(record.isEnabled());
            live.setEnableEncryption(record.enableEncryption());
            live.setHostIPResolved(record.hostIPResolved());
            live.setGroupAddr4Resolved(record.groupAddr4Resolved());
            live.setGroupAddr6Resolved(record.groupAddr6Resolved());
            live.setGroupAddr4(record.groupAddr4());
            live.setResolutionComplete(record.resolutionComplete());
            live.setLastResolutionAttempt(record.lastResolutionAttempt());
            live.calcHash(ourName);
        }
        if (live.needsRemoval())
            remotes.erase(remotes.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
    for (const auto& record : records) {
        if (!record->needsAdding())
            continue;
        record->calcHash(ourName);
        remotes.push_back(record);
    }
}

std::shared_ptr<Remote> AudioHandler::liveRemoteForStream(const std::string& streamName)
{
    std::lock_guard lock(criticalLockRemotes);
    for (const auto& remote : remotes)
        if (remote->isEnabled() && platform::equalsIgnoringCase(remote->remoteStream(), streamName))
            return remote;
    return nullptr;
}

std::shared_ptr<OutgoingCompressor>
AudioHandler::getNewOrExistingCompressor_withLatency_withChannel(int32_t application, int32_t latency, int32_t channel)
{
    int32_t fill = 0;
    for (const auto& compressor : outgoingCompressors) {
        if (compressor->compressorLatency() != latency)
            continue;
        fill = compressor->getAmountInCurrentBuffer();
        if (compressor->applicationType() == application && compressor->channel() == channel)
            return compressor;
    }
    // Started at the fill of the others of its latency, it completes its
    // frames in the same capture callbacks as they do.
    auto compressor = std::make_shared<OutgoingCompressor>(application, latency, channel,
                                                           userPreference()->encoderBitRate(), fill);
    platform::logFormat("Creating compressor for application %d latency %d and channel %d with initial size %d",
                        application, latency, channel, fill);
    outgoingCompressors.push_back(compressor);
    return compressor;
}

void AudioHandler::loadOutgoing()
{
    auto records = decodeList<OutgoingDestination>(defaults, kDestinationsKey,
                                                   "Can't load destination defaults, exception %@",
                                                   [](const platform::KeyedUnarchiver& coder) {
                                                       return OutgoingDestination::initWithCoder(coder);
                                                   });
    int32_t minLatency = kNoLatency;

    // This queue is the only writer of the working lists, of the live
    // destinations and of the compressors' user counts, so it changes them
    // without the lock: the capture callback and the send job see only the
    // published plan, which publishOutgoing replaces at the end. Encoders are
    // made here and freed after the plan swap, never under the lock.

    // Gives `destination` the compressors of its channels (none when it is
    // disabled).
    const auto attachCompressors = [&](OutgoingDestination& destination) {
        for (int32_t channel = 0; channel < static_cast<int32_t>(kChannelCount); ++channel) {
            const bool sends = destination.isEnabled() && (destination.channels() >> channel & 1u);
            if (!sends) {
                destination.removeCompressorForChannel(channel);
                continue;
            }
            minLatency = std::min(minLatency, destination.encoderLatency());
            destination.addCompressor(getNewOrExistingCompressor_withLatency_withChannel(
                destination.opusApplication(), destination.encoderLatency(), channel));
        }
    };

    for (size_t i = 0; i < outgoingDestinations.size();) {
        const auto live = outgoingDestinations[i];
        live->setNeedsRemoval(true);
        for (const auto& record : records) {
            if (record->privateGuid() != live->privateGuid())
                continue;
            live->setNeedsRemoval(false);
            record->setNeedsAdding(false);
            auto remote = liveRemoteForStream(record->remoteStream());
            live->setChannels(record->channels());
            live->setEncoderLatency(record->encoderLatency());
            live->setIsEnabled(record->isEnabled());
            live->setAudioMode(record->audioMode());
            live->setOpusApplication(record->opusApplication());
            live->setRemoteStream(record->remoteStream());
            live->setRemote(remote);
            if (!remote)
                live->setNeedsRemoval(true);
            attachCompressors(*live);
        }
        if (live->needsRemoval()) {
            platform::logLine(platform::formatMessage("Deleting outgoing destination %@", { live->remoteStream() }));
            for (int32_t channel = 0; channel < static_cast<int32_t>(kChannelCount); ++channel)
                live->removeCompressorForChannel(channel);
            outgoingDestinations.erase(outgoingDestinations.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }

    for (const auto& record : records) {
        if (!record->needsAdding())
            continue;
        auto remote = liveRemoteForStream(record->remoteStream());
        if (!remote)
            continue;
        record->setRemote(remote);
        attachCompressors(*record);
        platform::logLine(platform::formatMessage("Adding outgoing destination %@", { record->remoteStream() }));
        outgoingDestinations.push_back(record);
    }

    {
        // Held until the new plan is published: the old plan (and a send job
        // that has it) may still use them.
        std::vector<std::shared_ptr<OutgoingCompressor>> released;
        for (size_t i = 0; i < outgoingCompressors.size();) {
            const auto& compressor = outgoingCompressors[i];
            if (compressor->accessCount() == 0) {
                platform::logFormat("Deleting compressor for application %d latency %d and channel %d",
                                    compressor->applicationType(), compressor->compressorLatency(),
                                    compressor->channel());
                released.push_back(compressor);
                outgoingCompressors.erase(outgoingCompressors.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        publishOutgoing();
    }

    captureRequiredFramesValue.store(captureFramesForLatency(minLatency));
    restartIfFrameSizeChanged(false);
}

void AudioHandler::publishOutgoing()
{
    auto plan = std::make_shared<OutgoingPlan>();
    plan->destinations = outgoingDestinations;
    plan->compressors = outgoingCompressors;
    for (const auto& destination : outgoingDestinations) {
        auto remote = destination->remote();
        if (destination->isEnabled() && remote)
            plan->targets.push_back({ std::move(remote), destination->compressors() });
    }

    // A compressor new to the plan must complete its frames in the same
    // capture callbacks as those of its latency the callback already fills.
    // Their fill is taken under the lock, where no callback can move it.
    std::vector<std::pair<OutgoingCompressor*, const OutgoingCompressor*>> inStep;
    const auto& filling = outgoingPlan->compressors;
    for (const auto& compressor : plan->compressors) {
        if (std::find(filling.begin(), filling.end(), compressor) != filling.end())
            continue;
        const auto sibling = std::find_if(filling.begin(), filling.end(), [&](const auto& other) {
            return other->compressorLatency() == compressor->compressorLatency();
        });
        if (sibling != filling.end())
            inStep.emplace_back(compressor.get(), sibling->get());
    }

    // Declared before the guard: the old plan (and any compressor only it
    // held) is released after the lock is given back.
    std::shared_ptr<const OutgoingPlan> previous;
    std::lock_guard lock(criticalLockOutgoing);
    for (const auto& [fresh, sibling] : inStep)
        fresh->setInitialFill(sibling->getAmountInCurrentBuffer());
    previous = std::exchange(outgoingPlan, std::move(plan));
}

void AudioHandler::loadIncoming()
{
    auto records = decodeList<IncomingSource>(defaults, kSourcesKey, "Can't load source defaults, exception %@",
                                              [this](const platform::KeyedUnarchiver& coder) {
                                                  return IncomingSource::initWithCoder(coder, clock);
                                              });
    const int32_t playbackRate = userPreference()->playbackSampleRateInt();
    int32_t minBuffer = kNoLatency;

    // This queue is the only writer of the source list, of the sources'
    // settings and of their channel lists, so it reads them without the lock.
    // The incoming lock, which the playback callback takes every cycle, is
    // held only for what the mix reads (the sync switch, the matrix, the
    // channel slots, the list pointer), each a bounded step that allocates
    // nothing; making channels, replacing rings, logging and freeing happen
    // outside it.
    IncomingSourceList kept;
    bool listChanged = false;
    for (const auto& live : *incomingSourceList) {
        live->setNeedsRemoval(true);
        for (const auto& record : records) {
            if (record->privateGuid() != live->privateGuid())
                continue;
            live->setNeedsRemoval(false);
            record->setNeedsAdding(false);
            auto remote = liveRemoteForStream(record->streamName().value_or(std::string()));
            live->setStreamName(record->streamName());
            live->setRemote(remote);
            if (!remote)
                live->setNeedsRemoval(true);
            if (live->syncEnabled() != record->syncEnabled()) {
                std::lock_guard lock(criticalLockIncoming);
                live->setSyncEnabled(record->syncEnabled());
            }
            // Each channel replaces its ring through its own hand-over.
            if (live->bufferSize() != record->bufferSize())
                live->setNewLatencies(record->bufferSize());
            if (live->systemSampleRate() != playbackRate)
                live->setNewSampleRate(playbackRate);

            // A channel exists exactly for each routed row. Whether a row had
            // one is read from the channel slots, not from the live matrix:
            // sourceMatrixChanged may have changed the matrix already.
            std::vector<int> rowsToRemove;
            std::vector<std::shared_ptr<IncomingChannel>> added;
            // Declared before the lock below: the channels that go are freed
            // after it is given back (their queues are joined, their rings
            // released), never under it.
            std::vector<std::shared_ptr<IncomingChannel>> removedChannels;
            for (int row = 0; row < IncomingSource::kChannelCount; ++row) {
                IncomingChannel* const current = live->channelAt(row);
                const bool wasActive = current != nullptr;
                const bool isActive = record->processesForChannel(row);
                if (wasActive && !isActive) {
                    platform::logFormat("Removing channel %d", row + 1);
                    rowsToRemove.push_back(row);
                    for (const auto& channel : live->channels())
                        if (channel.get() == current)
                            removedChannels.push_back(channel);
                } else if (!wasActive && isActive) {
                    platform::logFormat("Adding channel %d", row + 1);
                    added.push_back(std::make_shared<IncomingChannel>(live->bufferSize(), row, playbackRate,
                                                                      live->syncEnabled(), clock));
                }
            }
            {
                std::lock_guard lock(criticalLockIncoming);
                live->setChannelMatrix(record->channelMatrix());
                for (const int row : rowsToRemove)
                    live->removeChannel(row);
                for (auto& channel : added)
                    live->addChannel(std::move(channel));
            }
            live->setIsEnabled(record->isEnabled());
            if (record->isEnabled())
                minBuffer = std::min(minBuffer, record->bufferSize());
        }
        if (live->needsRemoval()) {
            platform::logLine(platform::formatMessage("Removing incoming source for %@",
                                            { live->streamName().value_or(std::string()) }));
            listChanged = true;
        } else {
            kept.push_back(live);
        }
    }

    for (const auto& record : records) {
        if (!record->needsAdding())
            continue;
        auto remote = liveRemoteForStream(record->streamName().value_or(std::string()));
        if (!remote)
            continue;
        record->setRemote(remote);
        record->setChannelLock(&criticalLockIncoming);
        for (int row = 0; row < IncomingSource::kChannelCount; ++row) {
            if (!record->processesForChannel(row))
                continue;
            if (record->isEnabled())
                minBuffer = std::min(minBuffer, record->bufferSize());
            record->addChannel(std::make_shared<IncomingChannel>(record->bufferSize(), row, playbackRate,
                                                                 record->syncEnabled(), clock));
        }
        platform::logLine(platform::formatMessage("Adding incoming source for %@",
                                        { record->streamName().value_or(std::string()) }));
        kept.push_back(record);
        listChanged = true;
    }
    if (listChanged)
        publishIncomingSources(std::move(kept));

    playbackRequiredFramesValue.store(playbackFramesForBuffer(minBuffer));
    restartIfFrameSizeChanged(true);
}

void AudioHandler::restartIfFrameSizeChanged(bool logFirst)
{
    const int32_t required = std::min(captureRequiredFramesValue.load(), playbackRequiredFramesValue.load());
    if (required == requiredFramesValue.load() || !initCompleteValue.load())
        return;
    if (logFirst)
        platform::logLine("Stop/starting audio due to new latency requirements");
    stopAudio();
    startAudio();
}

} // namespace sorvel
