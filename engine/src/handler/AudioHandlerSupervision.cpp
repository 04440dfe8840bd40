// AudioHandler: the supervision pass. It runs on the background queue one
// interval (2 s) after the end of the previous pass, so passes never overlap:
// source activity reports, remote statistics and status, links declared down
// after 20 s without an answer, re-resolution of links that are down, pokes
// and repeated label requests, the device watchdog and the restart of audio
// while a device error stands.
//
// A link to a host name that stays down is looked up again every 10 s, for
// as long as it lasts: its lines ("Re-resolving URL", and the look-up's
// result) are written at most once a minute per remote, so many unanswered
// remotes cannot flood the log. A numeric address is never looked up again:
// there is nothing to resolve, and its probes go on.

#include "engine/AudioHandler.h"

#include "HandlerInternals.h"
#include "platform/MessageFormat.h"

#include "engine/AudioDelegateProtocol.h"
#include "engine/IncomingSource.h"
#include "receive/ReceiveDispatcher.h"
#include "engine/Remote.h"

#include "platform/Dispatch.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvel {

namespace {

constexpr double kLinkDownSeconds = 20.0;
constexpr double kReResolveSeconds = 10.0;
constexpr double kDeviceSilenceSeconds = 10.0;
constexpr double kRestartPauseSeconds = 0.5;

enum OwnLogKind : uint32_t { kReResolvingLine = 1 };

// What keeps an enabled remote's link from carrying audio: a refused probe
// seen within the link-down time, else no answer for that long.
LinkProblem linkProblemOf(const Remote& remote, double now)
{
    if (!remote.isEnabled())
        return LinkProblem::None;
    const auto recent = [now](double time) { return time > 0 && now - time < kLinkDownSeconds; };
    if (recent(remote.lastEncryptionMismatch()))
        return remote.encryptionMismatchPeerEncrypts() ? LinkProblem::PeerEncrypted : LinkProblem::PeerUnencrypted;
    if (remote.connectionStatus() != 0)
        return LinkProblem::None;
    return recent(remote.lastCredentialMismatch()) ? LinkProblem::NameOrPassword : LinkProblem::NoAnswer;
}

} // namespace

void AudioHandler::setMonitorTimer()
{
    afterOnBackground(supervisionIntervalSeconds, &AudioHandler::monitorTimer);
}

void AudioHandler::monitorTimer()
{
    const double now = clock.now();

    // 1. Sources: report a changed activity mask or rate mismatch, then
    //    start the next period's mask afresh; report a changed buffer in force.
    {
        // The mask and the flags are atomics: only the list pointer is taken
        // under the incoming lock, the reports are made without it.
        for (const auto& source : *currentIncomingSources()) {
            const uint64_t mask = source->incomingChannels();
            const bool mismatch = source->sampleRateMismatch();
            if (mask != source->oldIncomingChannels() || mismatch != source->oldSampleRateMismatch()) {
                source->setOldIncomingChannels(mask);
                source->setOldSampleRateMismatch(mismatch);
                postToDelegate([guid = source->privateGuid(), mask, mismatch](AudioDelegateProtocol& target) {
                    target.audioChannelActivity_withChannelMask_withMismatch(guid, mask, mismatch);
                });
            }
            source->setIncomingChannels(0);
            // The buffer in effect, when it changed: the stored size may have
            // been raised to what the frame size or the device block needs,
            // or a short one moved by the jitter margin (0: back at the
            // stored size).
            const int64_t buffer = source->bufferInEffect();
            if (source->systemSampleRate() > 0 && buffer != source->oldBufferInEffect()) {
                source->setOldBufferInEffect(buffer);
                const double milliseconds = 1000.0 * static_cast<double>(buffer) / source->systemSampleRate();
                postToDelegate([guid = source->privateGuid(), milliseconds](AudioDelegateProtocol& target) {
                    target.audioBufferInEffect_withMilliseconds(guid, milliseconds);
                });
            }
        }
    }

    // 2. Remotes. The probes go out without the lock: a send can wait behind
    // the send job's batch on the shared socket, and the network thread takes
    // this lock for every control packet it receives, with audio queued
    // behind it. Remote's probe state is its own (see Remote.h). A label
    // request still follows its remote's probe, under the lock, as the label
    // transfer's state is the lock's.
    std::vector<std::shared_ptr<Remote>> pokeTargets;
    {
        std::lock_guard lock(criticalLockRemotes);
        for (const auto& remote : remotes) {
            remote->copyAccumulatorsAndZero();
            if (now - remote->lastPokeResponse() >= kLinkDownSeconds)
                remote->setConnectionStatus(0);
            const LinkProblem problem = linkProblemOf(*remote, now);
            // The task reads the display values when it runs on the main thread.
            postToDelegate([remote, problem](AudioDelegateProtocol& target) {
                const std::string stream = remote->remoteStream();
                const bool enabled = remote->isEnabled();
                target.remoteLinkProblem_withEnabled_withProblem(stream, enabled, problem);
                target.updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
                    stream, enabled, remote->transmitBytesDisplay(), remote->receiveBytesDisplay(),
                    remote->incomingPacketCountDisplay(), remote->incomingLostPacketDisplay(),
                    remote->incomingJitterDisplay());
                target.remoteStatus_withEnabled_withStatus_withLatency(stream, enabled, remote->connectionStatus(),
                                                                       remote->calculatedLatency());
            });

            const std::string host = remote->hostName().value_or(std::string());
            if (remote->connectionStatus() == 0 && now - remote->lastResolutionAttempt() >= kReResolveSeconds
                && !host.empty() && !isValidIPAddress(host)) {
                const bool logged = resolutionLogThrottle.logFormat(
                    kReResolvingLine, platform::LogThrottle::sourceOf(remote->remoteStream() + "\n" + host),
                    "Re-resolving URL %s", host.c_str());
                remote->setLastResolutionAttempt(now);
                remote->resolveIPAsynchronously(delegateValue, logged);
                continue;
            }
            if (remote->groupAddr4() && remote->isEnabled() && (host.empty() || remote->resolutionComplete()))
                pokeTargets.push_back(remote);
        }
    }
    if (!pokeTargets.empty()) {
        for (const auto& remote : pokeTargets)
            remote->sendPokePacket_withLabelChangeIndicator(socketSender.get(), labels.labelChangeIndicator());
        std::lock_guard lock(criticalLockRemotes);
        for (const auto& remote : pokeTargets)
            if (std::find(remotes.begin(), remotes.end(), remote) != remotes.end())
                dispatcher->sendLabelRequestIfOverdue(*remote);
    }

    // 3. Device watchdog: at most one report per pass, playback first.
    if (outputInitialized.load() && now - lastOutputAudioCallback.load() >= kDeviceSilenceSeconds)
        reportAudioError(platform::localized("Playback audio device is not responding properly"));
    else if (inputInitialized.load() && now - lastInputAudioCallback.load() >= kDeviceSilenceSeconds)
        reportAudioError(platform::localized("Capture audio device is not responding properly"));

    // 4. While a device error stands, restart audio after this pass.
    if (audioErrorValue.load()) {
        bgQueue->async([this] {
            if (shuttingDown.load())
                return;
            platform::logLine("Trying to restart audio");
            stopAudio();
            pauseSeconds(kRestartPauseSeconds);
            startAudio();
        });
    }

    // 5.
    setMonitorTimer();
}

} // namespace sorvel
