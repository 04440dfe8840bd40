// AudioHandler: the operations the shell calls after the user changed
// something, to read the level meters, or to shut down. Queued operations
// append their work to the background queue, so the main thread never waits
// for a reload, a look-up or an audio restart; the others touch only what
// they state, at once.

#include "engine/AudioHandler.h"

#include "engine/IncomingSource.h"
#include "engine/Preferences.h"
#include "receive/ReceiveDispatcher.h"

#include "platform/Dispatch.h"

#include <mutex>

namespace sorvel {

namespace {

constexpr double kRestartPauseSeconds = 0.5;
constexpr double kShutdownPauseSeconds = 0.05;

} // namespace

void AudioHandler::mainConfigWasRestored()
{
    bgQueue->async([this] {
        if (shuttingDown.load())
            return;
        stopAudio();
        loadLabels();
        loadMainConfiguration();
        closeSocket();
        loadRemotes();
        loadOutgoing();
        loadIncoming();
        pauseSeconds(kRestartPauseSeconds);
        startAudio();
    });
}

void AudioHandler::encoderBitRateHasChanged(int32_t bitRate)
{
    userPreference()->setEncoderBitRate(bitRate);
}

void AudioHandler::atomicClockHasChanged(bool enabled)
{
    userPreference()->setAtomicClock(enabled);
    atomicClockSetting.store(enabled);
}

void AudioHandler::mainConfigHasChanged(bool reloadStreams)
{
    bgQueue->async([this, reloadStreams] {
        if (shuttingDown.load())
            return;
        loadMainConfiguration();
        if (udpSocket && !udpSocket->isClosed())
            closeSocket();
        else
            openSocket();
        if (reloadStreams) {
            loadRemotes();
            loadOutgoing();
            loadIncoming();
        }
    });
}

void AudioHandler::audioConfigHasChanged()
{
    bgQueue->async([this] {
        if (shuttingDown.load())
            return;
        stopAudio();
        loadMainConfiguration();
        const int32_t rate = userPreference()->playbackSampleRateInt();
        // Each channel replaces its ring through its own hand-over: no engine
        // lock, so the playback callback never waits for the allocation. This
        // queue is the only writer of the list and the channel slots.
        for (const auto& source : *incomingSourceList)
            source->setSystemSampleRate(rate);
        pauseSeconds(kRestartPauseSeconds);
        startAudio();
    });
}

void AudioHandler::getMaxSignalsForSource_withFloatArray(const IncomingSource& record, float values[kChannelCount])
{
    const std::string guid = record.privateGuid();
    for (const auto& source : *currentIncomingSources()) {
        if (source->hasPrivateGuid(guid)) {
            // The lock guards the channel slots the meters are read from.
            std::lock_guard lock(criticalLockIncoming);
            source->getMaxSignalsAndReset(values);
            return;
        }
    }
}

void AudioHandler::getMaxSignalsForCapture(float values[kChannelCount])
{
    for (size_t i = 0; i < kChannelCount; ++i)
        values[i] = signalMaxValues[i].exchange(0.0f);
}

void AudioHandler::sourceMatrixChanged(const IncomingSource& record)
{
    const std::string guid = record.privateGuid();
    const ChannelMatrix matrix = record.channelMatrix();
    for (const auto& source : *currentIncomingSources()) {
        if (!source->hasPrivateGuid(guid))
            continue;
        bool routingChanged = false;
        {
            std::lock_guard lock(criticalLockIncoming);
            source->setChannelMatrix(matrix);
            for (int row = 0; row < IncomingSource::kChannelCount && !routingChanged; ++row)
                routingChanged = matrix.routesRow(row) != (source->channelAt(row) != nullptr);
        }
        // A level set to 0 (or a muted cell unmuted) changes which rows are
        // routed: the sources are reloaded from the stored list, which the
        // shell saved first, so that channels exist for routed rows only.
        // Channels are made and freed there, never here under the lock.
        if (routingChanged)
            incomingConfigHasChanged();
        return;
    }
}

void AudioHandler::remotesHaveChanged()
{
    bgQueue->async([this] {
        if (shuttingDown.load())
            return;
        loadRemotes();
        loadOutgoing();
        loadIncoming();
    });
}

void AudioHandler::labelsHaveChanged()
{
    onBackground(&AudioHandler::loadLabels);
}

void AudioHandler::incomingConfigHasChanged()
{
    onBackground(&AudioHandler::loadIncoming);
}

void AudioHandler::destinationMaskChanged(const OutgoingDestination*)
{
    onBackground(&AudioHandler::loadOutgoing);
}

void AudioHandler::outgoingConfigHasChanged()
{
    onBackground(&AudioHandler::loadOutgoing);
}

void AudioHandler::enableMagic(bool enabled)
{
    magicValue.store(enabled);
}

void AudioHandler::setIncomingGuidSelected(std::optional<std::string> guid)
{
    dispatcher->setIncomingGuidSelected(std::move(guid));
}

std::optional<std::string> AudioHandler::incomingGuidSelected() const
{
    return dispatcher->incomingGuidSelected();
}

void AudioHandler::shutdownAudioHandler()
{
    // The devices are configured on the background queue; stopping them
    // there keeps a stop from racing a start queued before it.
    bgQueue->sync([this] { stopAudio(); });
    platform::sleepSeconds(kShutdownPauseSeconds);
}

} // namespace sorvel
