/*
 * Presents the devices of several backends as one table of numeric ids and forwards property calls
 * to the device behind an id. Listing or looking up a device adopts it, which ties its UID to a
 * lasting id and points its loss sink at the notifier. Property calls go through deviceFor(),
 * which resolves the id, consults the fault injector and then requires a live device. A lost
 * device wakes the notifier's thread, which calls the registered listeners. The table has its own
 * mutex, held while backends are queried, and the listener list has another.
 */
#include "platform/AudioHardware.h"

#include "platform/AudioBackendAlsa.h"
#include "platform/AudioBackendJack.h"
#include "platform/AudioBackendVirtual.h"
#include "platform/AudioIOUnit.h"

#include <semaphore.h>

#include <condition_variable>
#include <thread>

namespace sorvel::platform {

struct AudioHardware::Listener {
    AudioObjectID id = 0;
    // Held here rather than looked up by id, because the id may by then name a live replacement
    // and the loss would go unnoticed.
    std::shared_ptr<AudioDevice> device;   // the device object the id named when added
    AudioDeviceIsAliveListener proc = nullptr;
    void* clientData = nullptr;
    // Set before the call, so a registration reports its loss once however often the semaphore is
    // posted.
    bool fired = false;
};

// Wakes on device loss (a semaphore post, safe from real-time threads) and
// calls the listeners of lost devices on its own thread, outside the hardware
// table's mutex.
class AudioHardware::Notifier final : public AudioDeviceLossSink {
public:
    Notifier() { sem_init(&wake, 0, 0); }

    // The thread must have ended before the semaphore and the list go away. A thread cannot join
    // itself, so this must not run from inside a listener.
    ~Notifier() override
    {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        sem_post(&wake);
        if (thread.joinable()) thread.join();
        sem_destroy(&wake);
    }

    void deviceLost() noexcept override { sem_post(&wake); }

    // The id, function and client data together identify a registration; adding the same three
    // again succeeds without a second entry.
    OSStatus add(Listener listener)
    {
        std::lock_guard lock(mutex);
        for (const Listener& existing : listeners)
            if (existing.id == listener.id && existing.proc == listener.proc
                && existing.clientData == listener.clientData)
                return AudioStatus::NoError;
        listeners.push_back(std::move(listener));
        // Started with the first registration. Losses posted earlier stay counted in the
        // semaphore, so the thread still sees them.
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        // A device lost before the registration is reported at once.
        sem_post(&wake);
        return AudioStatus::NoError;
    }

    // Once this returns on another thread, the listener is no longer running with clientData, so
    // the caller may release it. The caller must not hold a lock that the listener needs, or the
    // wait below would not end.
    OSStatus remove(AudioObjectID id, AudioDeviceIsAliveListener proc, void* clientData)
    {
        std::unique_lock lock(mutex);
        bool found = false;
        for (auto it = listeners.begin(); it != listeners.end();) {
            if (it->id == id && it->proc == proc && it->clientData == clientData) {
                it = listeners.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        // Wait for a call of this registration in progress, unless the
        // listener itself is removing its registration.
        if (std::this_thread::get_id() != thread.get_id()) {
            // Compares the three identifying values, so a call made for a different registration
            // does not hold up this removal.
            idle.wait(lock, [&] {
                return !calling || calling->id != id || calling->proc != proc
                    || calling->clientData != clientData;
            });
        }
        return found ? AudioStatus::NoError : AudioStatus::IllegalOperation;
    }

private:
    void run()
    {
        for (;;) {
            // sem_wait() also returns nonzero when a signal interrupts it, so it is simply tried
            // again.
            while (sem_wait(&wake) != 0) {
            }
            std::unique_lock lock(mutex);
            if (quit) return;
            for (bool again = true; again;) {
                again = false;
                for (Listener& listener : listeners) {
                    if (listener.fired || listener.device->isAlive()) continue;
                    listener.fired = true;
                    // The copy keeps the device and the arguments valid while the mutex is
                    // released, even if remove() erases the entry meanwhile.
                    Listener call = listener;
                    calling = &call;
                    lock.unlock();
                    call.proc(call.id, call.clientData);
                    lock.lock();
                    // Cleared under the mutex before the copy goes out of scope, so remove() does
                    // not follow a dangling pointer.
                    calling = nullptr;
                    idle.notify_all();
                    // Shutting down: no further listener is called.
                    if (quit) return;
                    // The list may have changed while unlocked.
                    again = true;
                    // Leaves the range loop because its iterators may be invalid by now. The scan
                    // restarts from the front, where the fired flag skips entries already
                    // reported.
                    break;
                }
            }
        }
    }

    sem_t wake;
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Listener> listeners;
    const Listener* calling = nullptr;
    bool quit = false;
    std::thread thread;
};

AudioHardware::AudioHardware(std::vector<std::shared_ptr<AudioBackend>> backendList)
    : backends(std::move(backendList)), notifier(std::make_unique<Notifier>())
{
}

AudioHardware::~AudioHardware()
{
    // Detaching waits for a loss being reported on a device's thread, so no
    // device touches the notifier once it is destroyed below.
    std::lock_guard lock(mutex);
    for (auto& [id, device] : devicesById) device->setLossSink(nullptr);
}

AudioHardware& AudioHardware::shared()
{
    // The order matters: ids are listed backend by backend, and a UID lookup takes the first
    // backend that has a live match. The virtual backend is the shared one, so devices created
    // there show up here.
    static AudioHardware hardware({std::make_shared<AudioBackendAlsa>(), std::make_shared<AudioBackendJack>(),
                                   AudioBackendVirtual::shared()});
    return hardware;
}

// Needs the mutex held. An id belongs to a UID and not to a device object, so a device that comes
// back under its UID gets its earlier id.
AudioObjectID AudioHardware::adoptLocked(const std::shared_ptr<AudioDevice>& device)
{
    // If nextId is 7, a new UID gets 7 and the next new one 8; a known UID keeps its entry and
    // uses up no number.
    auto [it, inserted] = idsByUID.try_emplace(device->uid(), nextId);
    if (inserted) ++nextId;
    auto& slot = devicesById[it->second];
    if (slot != device) {
        if (slot) slot->setLossSink(nullptr);
        slot = device;
        // The sink is set before the check below. In the opposite order, a loss falling between
        // the two steps would reach nobody.
        device->setLossSink(notifier.get());
        // Lost before it was adopted: the listeners still have to hear of it.
        if (!device->isAlive()) notifier->deviceLost();
    }
    return it->second;
}

// Adopts as it goes, so even a plain count assigns ids to devices not met before. Needs the mutex
// held.
std::vector<AudioObjectID> AudioHardware::listLocked()
{
    std::vector<AudioObjectID> ids;
    for (auto& backend : backends)
        for (auto& device : backend->devices())
            if (device && device->isAlive()) ids.push_back(adoptLocked(device));
    return ids;
}

AudioObjectID AudioHardware::idForUIDLocked(const std::string& uid)
{
    for (auto& backend : backends)
        if (auto device = backend->deviceForUID(uid); device && device->isAlive()) return adoptLocked(device);
    return kAudioObjectUnknown;
}

OSStatus AudioHardware::getDeviceCount(uint32_t& count)
{
    if (OSStatus status = faultInjector.check(AudioOperation::GetDeviceCount, {}, AudioScope::Global))
        return status;
    std::lock_guard lock(mutex);
    count = static_cast<uint32_t>(listLocked().size());
    return AudioStatus::NoError;
}

OSStatus AudioHardware::getDevices(std::vector<AudioObjectID>& devices)
{
    if (OSStatus status = faultInjector.check(AudioOperation::GetDevices, {}, AudioScope::Global)) return status;
    std::lock_guard lock(mutex);
    // Replaces the caller's list; on an injected fault it is left as it was.
    devices = listLocked();
    return AudioStatus::NoError;
}

OSStatus AudioHardware::getDeviceForUID(const std::string& uid, AudioObjectID& device)
{
    if (OSStatus status = faultInjector.check(AudioOperation::GetDeviceForUID, uid, AudioScope::Global))
        return status;
    std::lock_guard lock(mutex);
    // An unknown UID is not an error: the call succeeds and the id is kAudioObjectUnknown, which
    // callers have to test for.
    device = idForUIDLocked(uid);
    return AudioStatus::NoError;
}

// Accepts the hint and ignores its value.
OSStatus AudioHardware::setPowerHint(uint32_t)
{
    return AudioStatus::NoError;
}

// Returns null for an id that was never handed out, but may return a dead device when no
// replacement exists, so callers check isAlive() themselves.
std::shared_ptr<AudioDevice> AudioHardware::deviceObject(AudioObjectID id)
{
    std::lock_guard lock(mutex);
    auto it = devicesById.find(id);
    if (it == devicesById.end()) return nullptr;
    // A lost device may have been replaced by its backend under the same UID.
    if (!it->second->isAlive()) {
        const std::string uid = it->second->uid();
        for (auto& backend : backends)
            if (auto device = backend->deviceForUID(uid); device && device->isAlive()) {
                // The UID already has this id, so the replacement lands in the same map slot. The
                // iterator stays valid, and the return below yields the new device.
                adoptLocked(device);
                break;
            }
    }
    return it->second;
}

OSStatus AudioHardware::deviceFor(AudioObjectID id, AudioOperation operation, AudioScope scope,
                                  std::shared_ptr<AudioDevice>& device)
{
    // Resolved first so that a fault can be matched by UID; an unknown id is checked with an empty
    // one. An injected status therefore takes precedence over BadDevice.
    device = deviceObject(id);
    if (OSStatus status = faultInjector.check(operation, device ? device->uid() : std::string(), scope))
        return status;
    if (!device || !device->isAlive()) return AudioStatus::BadDevice;
    return AudioStatus::NoError;
}

OSStatus AudioHardware::getDeviceUID(AudioObjectID id, std::string& uid)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetDeviceUID, AudioScope::Global, device)) return status;
    uid = device->uid();
    return AudioStatus::NoError;
}

OSStatus AudioHardware::getDeviceName(AudioObjectID id, std::string& name)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetName, AudioScope::Global, device)) return status;
    // Runs without the table's mutex; the local shared pointer keeps the device object in
    // existence if the table replaces it meanwhile.
    return device->getName(name);
}

OSStatus AudioHardware::getDeviceManufacturer(AudioObjectID id, std::string& manufacturer)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetManufacturer, AudioScope::Global, device))
        return status;
    return device->getManufacturer(manufacturer);
}

OSStatus AudioHardware::getStreamCount(AudioObjectID id, AudioScope direction, uint32_t& count)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetStreamCount, direction, device)) return status;
    // Streams belong to a direction, so Global is refused, though only after the fault check has
    // seen it.
    if (direction == AudioScope::Global) return AudioStatus::InvalidScope;
    std::vector<uint32_t> channels;
    if (OSStatus status = device->getStreamChannels(direction, channels)) return status;
    // Counts streams, not channels: a device with streams of 2 and 6 channels gives 2.
    count = static_cast<uint32_t>(channels.size());
    return AudioStatus::NoError;
}

OSStatus AudioHardware::getStreamConfiguration(AudioObjectID id, AudioScope direction,
                                               std::vector<uint32_t>& channels)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetStreamConfiguration, direction, device)) return status;
    if (direction == AudioScope::Global) return AudioStatus::InvalidScope;
    return device->getStreamChannels(direction, channels);
}

OSStatus AudioHardware::getNominalSampleRate(AudioObjectID id, double& rate)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetNominalSampleRate, AudioScope::Global, device))
        return status;
    return device->getNominalSampleRate(rate);
}

OSStatus AudioHardware::setNominalSampleRate(AudioObjectID id, double rate)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::SetNominalSampleRate, AudioScope::Global, device))
        return status;
    return device->setNominalSampleRate(rate);
}

OSStatus AudioHardware::getAvailableNominalSampleRateCount(AudioObjectID id, uint32_t& count)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status =
            deviceFor(id, AudioOperation::GetAvailableNominalSampleRateCount, AudioScope::Global, device))
        return status;
    std::vector<AudioValueRange> ranges;
    if (OSStatus status = device->getAvailableNominalSampleRates(ranges)) return status;
    count = static_cast<uint32_t>(ranges.size());
    return AudioStatus::NoError;
}

OSStatus AudioHardware::getAvailableNominalSampleRates(AudioObjectID id, std::vector<AudioValueRange>& ranges)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetAvailableNominalSampleRates, AudioScope::Global, device))
        return status;
    return device->getAvailableNominalSampleRates(ranges);
}

OSStatus AudioHardware::getHogModeOwner(AudioObjectID id, pid_t& owner)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetHogModeOwner, AudioScope::Global, device)) return status;
    return device->getHogModeOwner(owner);
}

OSStatus AudioHardware::setHogModeOwner(AudioObjectID id, pid_t owner)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::SetHogModeOwner, AudioScope::Global, device)) return status;
    return device->setHogModeOwner(owner);
}

OSStatus AudioHardware::getBufferFrameSize(AudioObjectID id, uint32_t& frames)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::GetBufferFrameSize, AudioScope::Global, device))
        return status;
    return device->getBufferFrameSize(frames);
}

OSStatus AudioHardware::setBufferFrameSize(AudioObjectID id, uint32_t frames)
{
    std::shared_ptr<AudioDevice> device;
    if (OSStatus status = deviceFor(id, AudioOperation::SetBufferFrameSize, AudioScope::Global, device))
        return status;
    return device->setBufferFrameSize(frames);
}

OSStatus AudioHardware::addDeviceIsAliveListener(AudioObjectID id, AudioDeviceIsAliveListener listener,
                                                 void* clientData)
{
    // Refused before the fault check, so a null listener does not use up an injected fault.
    if (!listener) return AudioStatus::InvalidParameter;
    auto device = deviceObject(id);
    if (OSStatus status = faultInjector.check(AudioOperation::AddDeviceIsAliveListener,
                                              device ? device->uid() : std::string(), AudioScope::Global))
        return status;
    // Only an unknown id is refused. A device already dead is accepted, and the notifier then
    // reports its loss promptly.
    if (!device) return AudioStatus::BadObject;
    return notifier->add(Listener{id, std::move(device), listener, clientData});
}

OSStatus AudioHardware::removeDeviceIsAliveListener(AudioObjectID id, AudioDeviceIsAliveListener listener,
                                                    void* clientData)
{
    // May block until a call in progress has finished, and returns IllegalOperation when no such
    // registration exists.
    return notifier->remove(id, listener, clientData);
}

// True unless a fault is injected; no lookup takes place.
bool AudioHardware::findIOUnitComponent()
{
    return faultInjector.check(AudioOperation::FindIOUnitComponent, {}, AudioScope::Global)
        == AudioStatus::NoError;
}

OSStatus AudioHardware::newIOUnit(std::unique_ptr<AudioIOUnit>& unit)
{
    if (OSStatus status = faultInjector.check(AudioOperation::NewIOUnit, {}, AudioScope::Global)) return status;
    // The unit keeps a reference to this object, which must therefore outlive it.
    unit = std::make_unique<AudioIOUnit>(*this);
    return AudioStatus::NoError;
}

} // namespace sorvel::platform
