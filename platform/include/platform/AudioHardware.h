#pragma once

// The audio system object: lists the devices of every backend together, looks
// devices up by UID, reads and writes their properties, makes I/O units and
// runs the device-is-alive listeners.
//
// Device ids are given out by this object: a UID keeps its id for the life of
// the object, across device loss and return. Id 1 is the system object, 0
// names nothing.
//
// Every operation returns a status (0 on success) and is first offered to the
// fault injector (faults()), so tests can make any step fail with a chosen code.
//
// Thread safety: every operation may be called from any non-real-time thread;
// one mutex guards the device table. Listeners run on this object's
// notification thread (started with the first listener), never under the mutex.
//
// Ownership: the object owns its backends. Units keep a reference to it, so it
// must outlive every unit it made. AudioHardware::shared() lives for the
// process.

#include "platform/AudioDevice.h"
#include "platform/AudioFaultInjector.h"
#include "platform/AudioTypes.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel::platform {

class AudioIOUnit;
class AudioBackendVirtual;

class AudioHardware {
public:
    explicit AudioHardware(std::vector<std::shared_ptr<AudioBackend>> backends);
    ~AudioHardware();
    AudioHardware(const AudioHardware&) = delete;
    AudioHardware& operator=(const AudioHardware&) = delete;

    // The process's audio system: ALSA hw: devices, the JACK server named by
    // JACK_DEFAULT_SERVER (or the default one) and the virtual backend of
    // AudioBackendVirtual::shared(), in that order.
    static AudioHardware& shared();

    // ---- System object
    // Number of devices listed now (the size of the device list).
    OSStatus getDeviceCount(uint32_t& count);
    // The ids of the devices listed now, in the audio system's order.
    OSStatus getDevices(std::vector<AudioObjectID>& devices);
    // The id of the live device with this UID; 0 (and NoError) when none.
    OSStatus getDeviceForUID(const std::string& uid, AudioObjectID& device);
    // The power hint has no meaning on Linux; accepted and ignored.
    OSStatus setPowerHint(uint32_t hint);

    // ---- Device properties. A device that is not live answers BadDevice.
    OSStatus getDeviceUID(AudioObjectID device, std::string& uid);
    OSStatus getDeviceName(AudioObjectID device, std::string& name);
    OSStatus getDeviceManufacturer(AudioObjectID device, std::string& manufacturer);
    // Number of streams in `direction` (Input or Output), then each one's channels.
    OSStatus getStreamCount(AudioObjectID device, AudioScope direction, uint32_t& count);
    OSStatus getStreamConfiguration(AudioObjectID device, AudioScope direction, std::vector<uint32_t>& channels);
    OSStatus getNominalSampleRate(AudioObjectID device, double& rate);
    OSStatus setNominalSampleRate(AudioObjectID device, double rate);
    OSStatus getAvailableNominalSampleRateCount(AudioObjectID device, uint32_t& count);
    OSStatus getAvailableNominalSampleRates(AudioObjectID device, std::vector<AudioValueRange>& ranges);
    // Exclusive ("hog") mode owner: a process id, -1 when free.
    OSStatus getHogModeOwner(AudioObjectID device, pid_t& owner);
    OSStatus setHogModeOwner(AudioObjectID device, pid_t owner);
    // I/O block size in frames (the device's buffer frame size).
    OSStatus getBufferFrameSize(AudioObjectID device, uint32_t& frames);
    OSStatus setBufferFrameSize(AudioObjectID device, uint32_t frames);

    // Calls `listener(device, clientData)` once when the device object that
    // `device` names now is lost (at once when it is already lost). A pair
    // (listener, clientData) is registered at most once per device.
    OSStatus addDeviceIsAliveListener(AudioObjectID device, AudioDeviceIsAliveListener listener, void* clientData);
    // Removes the registration. When it returns, the listener is not running
    // for it and will not be called for it.
    OSStatus removeDeviceIsAliveListener(AudioObjectID device, AudioDeviceIsAliveListener listener,
                                         void* clientData);

    // ---- I/O units
    // Whether the hardware I/O unit component is available (always, unless a
    // fault says otherwise).
    bool findIOUnitComponent();
    OSStatus newIOUnit(std::unique_ptr<AudioIOUnit>& unit);

    AudioFaultInjector& faults() { return faultInjector; }

    // The live device object behind an id (for units and backends' tests).
    std::shared_ptr<AudioDevice> deviceObject(AudioObjectID device);

private:
    struct Listener;
    class Notifier;

    // Refreshes the table from the backends; caller holds `mutex`.
    std::vector<AudioObjectID> listLocked();
    AudioObjectID idForUIDLocked(const std::string& uid);
    AudioObjectID adoptLocked(const std::shared_ptr<AudioDevice>& device);
    // The live device behind `id`, after the fault check of `operation`.
    OSStatus deviceFor(AudioObjectID id, AudioOperation operation, AudioScope scope,
                       std::shared_ptr<AudioDevice>& device);

    std::vector<std::shared_ptr<AudioBackend>> backends;
    AudioFaultInjector faultInjector;
    std::mutex mutex;
    std::map<std::string, AudioObjectID> idsByUID;
    std::map<AudioObjectID, std::shared_ptr<AudioDevice>> devicesById;
    AudioObjectID nextId = 2;
    std::unique_ptr<Notifier> notifier;
};

} // namespace sorvel::platform
