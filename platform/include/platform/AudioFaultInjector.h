#pragma once

// Chosen failures of the audio device layer, on demand, for tests.
//
// A fault names an operation, the status it returns instead of running, and
// optionally the device UID and the scope it applies to. Faults are checked by
// AudioHardware and AudioIOUnit before every control operation (never on the
// real-time path: render failures are set on the virtual device itself).
//
// Matching: an empty `uid` matches every device (and units with no device
// yet); otherwise the operation's device (a unit's current device) must have
// that UID. An empty `scope` matches every scope; otherwise it must equal the
// operation's scope argument where it has one (EnableIO, StreamFormat, the
// stream configuration), else the unit's direction (Input for a capture unit,
// Output for a playback unit) or Global for device and system operations.
// A fault lets `skipCount` matching calls pass, then fails `failCount` of
// them (-1: every later one). A hanging fault stands for a call that never
// comes back (a device or server that stopped answering): each call it fails
// waits until the faults are cleared, then returns the fault's status.
//
// Thread safety: every operation may be called from any non-real-time thread.

#include "platform/AudioTypes.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::platform {

enum class AudioOperation {
    // System object
    GetDeviceCount,          // size of the device list
    GetDevices,
    GetDeviceForUID,
    // Devices
    GetDeviceUID,
    GetName,
    GetManufacturer,
    GetStreamCount,          // size of the stream configuration
    GetStreamConfiguration,
    GetNominalSampleRate,
    SetNominalSampleRate,
    GetAvailableNominalSampleRateCount,
    GetAvailableNominalSampleRates,
    GetHogModeOwner,
    SetHogModeOwner,
    GetBufferFrameSize,
    SetBufferFrameSize,
    AddDeviceIsAliveListener,
    // I/O units
    FindIOUnitComponent,     // fails with any status: the component is "not found"
    NewIOUnit,
    SetEnableIO,
    SetCurrentDevice,
    GetStreamFormat,
    SetStreamFormat,
    SetMaximumFramesPerSlice,
    SetCallback,             // render or input callback
    Initialize,
    Start,
    Stop,
    Uninitialize,
};

const char* toText(AudioOperation operation);

struct AudioFault {
    AudioOperation operation = AudioOperation::Initialize;
    OSStatus status = AudioStatus::Unspecified;
    std::string uid;                     // empty: any device
    std::optional<AudioScope> scope;     // empty: any scope
    int skipCount = 0;
    int failCount = -1;                  // -1: fail forever
    bool hang = false;                   // wait for clear() before failing
};

class AudioFaultInjector {
public:
    void add(AudioFault fault);
    // Shorthand: fail every call of `operation` (on `uid` when given).
    void fail(AudioOperation operation, OSStatus status, std::string uid = {},
              std::optional<AudioScope> scope = std::nullopt);
    // Removes every fault and lets hanging calls return.
    void clear();

    // The status to return instead of running the operation, or NoError.
    OSStatus check(AudioOperation operation, const std::string& uid, AudioScope scope);
    // How many calls each fault has failed so far, in the order added.
    std::vector<int> failedCounts() const;

private:
    struct Entry {
        AudioFault fault;
        int seen = 0;
        int failed = 0;
    };
    mutable std::mutex mutex;
    std::condition_variable cleared;
    uint64_t clearCount = 0;
    std::vector<Entry> entries;
};

} // namespace sorvel::platform
