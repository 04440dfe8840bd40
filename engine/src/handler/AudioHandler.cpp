// AudioHandler: construction, start-up work, shutdown, the delegate hop and
// the observers. The other mechanisms live beside this file: the socket
// (AudioHandlerSocket.cpp), the send job (AudioHandlerSend.cpp), the loads
// (AudioHandlerReconciliation.cpp), the supervision (AudioHandlerSupervision.cpp),
// the shell's operations (AudioHandlerOperations.cpp) and the devices
// (AudioHandlerDevices.cpp).

#include "engine/AudioHandler.h"
#include "send/DatagramBatch.h"

#include "HandlerInternals.h"
#include "platform/MessageFormat.h"

#include "engine/AudioDelegateProtocol.h"
#include "link/DatagramSender.h"
#include "engine/IncomingSource.h"
#include "send/OutgoingCompressor.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "receive/ReceiveDispatcher.h"
#include "engine/Remote.h"

#include "platform/ActivityAssertion.h"
#include "platform/AudioHardware.h"
#include "platform/Dispatch.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/Version.h"

#include <opus/opus.h>

#include <mutex>
#include <utility>

namespace sorvel {

namespace {

// The domain part of the engine's queue labels.
constexpr const char* kQueueDomain = "net.sorvel.engine.";

// A destination carries at most one compressor per channel of its 64-bit mask.
constexpr size_t kChannelsPerDestination = 64;

std::string queueLabel(const char* role)
{
    return std::string(kQueueDomain) + role;
}

} // namespace


AudioHandler::AudioHandler(std::shared_ptr<AudioDelegateProtocol> delegate, Environment environment)
    : delegateValue(std::move(delegate)),
      defaults(environment.defaults ? *environment.defaults : platform::UserDefaults::standard()),
      clock(environment.clock ? *environment.clock : platform::MonotonicClock::shared()),
      audioHardware(environment.audioHardware ? *environment.audioHardware : platform::AudioHardware::shared()),
      supervisionIntervalSeconds(environment.supervisionIntervalSeconds),
      socketRetrySeconds(environment.socketRetrySeconds),
      socketFactory(std::move(environment.socketFactory)),
      devices(std::make_unique<DeviceState>())
{
    // Steps 1 and 2 (empty lists, counters 0, latches clear, peaks 0, no
    // devices, no socket) are the members' initial values.
    platform::logFormat("Audio Lib Version %s", opus_get_version_string());

    bundleVersionNum = platform::bundleVersion();
    programVersionNum = platform::shortVersionString();
    softwareVersionText =
        platform::formatMessage(platform::localized("Sorvel Version %@ (%@)"), { programVersionNum, bundleVersionNum });

    sem_init(&handoffSignal, 0, 0);
    socketSender = std::make_unique<SocketSender>(socketForSending);
    sendBatch = std::make_unique<DatagramBatch>(kChannelsPerDestination, ReceiveDispatcher::kMaxDatagramLength);
    sendBatch->setTarget(socketSender.get());
    outgoingPlan = std::make_shared<const OutgoingPlan>();

    bgQueue = platform::SerialQueue::createWithThread(queueLabel("bgqueue"), platform::QueuePriority::Default);
    // Receiving keeps the jitter buffers filled, which is as much deadline
    // work as sending: the socket waits and reads on the socket queue's own
    // thread (no hop from a reactor per readiness event), and each batch of
    // datagrams is handled, decoding included, on the delegate queue's
    // thread; both run at audio priority, so a busy machine does not starve
    // every stream at once.
    socketDelegateQueueValue = platform::SerialQueue::createWithThread(queueLabel("socketdelegatequeue"),
                                                                       platform::QueuePriority::AudioWorker);
    socketQueue = platform::SerialQueue::createWithThread(queueLabel("socketqueue"), platform::QueuePriority::AudioWorker);
    // Sending is deadline work (a frame not taken within 60 to 77.5 ms, by
    // frame size, is dropped),
    // so the job and its workers run at audio priority.
    sendQueueValue = platform::SerialQueue::createWithThread(queueLabel("sendaudioqueue"),
                                                             platform::QueuePriority::AudioWorker);

    loadAllConfiguration();

    referenceTimeValue = clock.now();
    // The characters %d are part of this label.
    parallelQueue = platform::ConcurrentQueue::create(queueLabel("encodeQueue_%d"), 0,
                                                      platform::QueuePriority::AudioWorker);

    dispatcher = std::make_unique<ReceiveDispatcher>(
        ReceiveDispatcher::EngineState {
            criticalLockIncoming,
            incomingSourceList,
            criticalLockRemotes,
            remotes,
            labels,
            magicValue,
            [this] { return userPreference()->playbackSampleRateInt(); },
            *socketSender,
            [this] { return socketPort(); },
        },
        delegateValue, softwareVersionText, referenceTimeValue, clock);

    if (delegateValue)
        delegateValue->audioLog("Audio thread initialized and running");

    platform::beginActivityAssertion("Sorvel Must Always Run");

    sendQueueValue->async([this] { sendLoop(); });
    onBackground(&AudioHandler::workQueue);
}

AudioHandler::~AudioHandler()
{
    shuttingDown.store(true);
    // Work already queued finds the flag and returns; the devices are stopped
    // on the queue that configures them.
    bgQueue->sync([this] { stopAudio(); });

    sendLoopStop.store(true);
    sem_post(&handoffSignal);
    sendQueueValue->sync([] {});

    socketForSending.store(nullptr);
    if (udpSocket) {
        udpSocket->close();
        socketDelegateQueueValue->sync([] {});
        udpSocket.reset();
    }

    dispatcher.reset();
    bgQueue.reset();
    sendQueueValue.reset();
    parallelQueue.reset();
    sem_destroy(&handoffSignal);
}

void AudioHandler::workQueue()
{
    startAudio();
    openSocket();
    setMonitorTimer();
    initCompleteValue.store(true);
}

// ---- Helpers ---------------------------------------------------------------------

void AudioHandler::onBackground(void (AudioHandler::*member)())
{
    bgQueue->async([this, member] {
        if (!shuttingDown.load())
            (this->*member)();
    });
}

void AudioHandler::afterOnBackground(double delaySeconds, void (AudioHandler::*member)())
{
    bgQueue->after(delaySeconds, [this, member] {
        if (!shuttingDown.load())
            (this->*member)();
    });
}

void AudioHandler::postToDelegate(std::function<void(AudioDelegateProtocol&)> call)
{
    if (!delegateValue)
        return;
    RUN_ON_UI_THREAD([target = delegateValue, call = std::move(call)] { call(*target); });
}

void AudioHandler::logToDelegate(const std::string& line)
{
    postToDelegate([line](AudioDelegateProtocol& target) { target.audioLog(line); });
}

void AudioHandler::pauseSeconds(double seconds)
{
    platform::sleepSeconds(seconds);
}

// ---- Observers -------------------------------------------------------------------

std::shared_ptr<Preferences> AudioHandler::userPreference() const
{
    return userPreferenceRecord.load();
}

void AudioHandler::setUserPreference(std::shared_ptr<Preferences> record)
{
    atomicClockSetting.store(record->atomicClock());
    userPreferenceRecord.store(std::move(record));
}

std::vector<std::shared_ptr<Remote>> AudioHandler::remotesSnapshot()
{
    std::lock_guard lock(criticalLockRemotes);
    return remotes;
}

std::vector<std::shared_ptr<OutgoingDestination>> AudioHandler::outgoingDestinationsSnapshot()
{
    return currentOutgoingPlan()->destinations;
}

std::vector<std::shared_ptr<OutgoingCompressor>> AudioHandler::outgoingCompressorsSnapshot()
{
    return currentOutgoingPlan()->compressors;
}

std::shared_ptr<const AudioHandler::OutgoingPlan> AudioHandler::currentOutgoingPlan()
{
    std::lock_guard lock(criticalLockOutgoing);
    return outgoingPlan;
}

std::vector<std::shared_ptr<IncomingSource>> AudioHandler::incomingSources()
{
    return *currentIncomingSources();
}

std::shared_ptr<const AudioHandler::IncomingSourceList> AudioHandler::currentIncomingSources()
{
    std::lock_guard lock(criticalLockIncoming);
    return incomingSourceList;
}

void AudioHandler::publishIncomingSources(IncomingSourceList sources)
{
    auto replacement = std::make_shared<const IncomingSourceList>(std::move(sources));
    // Declared before the guard: the old list (and any source only it held)
    // is released after the lock is given back.
    std::shared_ptr<const IncomingSourceList> previous;
    std::lock_guard lock(criticalLockIncoming);
    previous = std::exchange(incomingSourceList, std::move(replacement));
}

std::array<uint32_t, 4> AudioHandler::timeStampBases() const
{
    return timeStampBase;
}

void AudioHandler::setTimeStampBases(const std::array<uint32_t, 4>& bases)
{
    timeStampBase = bases;
}

} // namespace sorvel
