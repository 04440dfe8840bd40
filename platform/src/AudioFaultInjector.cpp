/*
 * Decides whether an audio call should report an injected error instead of going ahead. add() and
 * fail() append entries, check() walks them in that order and returns the status of the first one
 * that matches and is due, and clear() drops them. One mutex guards the entries, their counters
 * and clearCount, and a change of clearCount releases calls parked on a hanging fault.
 */
#include "platform/AudioFaultInjector.h"

namespace sorvel::platform {

const char* toText(AudioOperation operation)
{
    switch (operation) {
    case AudioOperation::GetDeviceCount: return "GetDeviceCount";
    case AudioOperation::GetDevices: return "GetDevices";
    case AudioOperation::GetDeviceForUID: return "GetDeviceForUID";
    case AudioOperation::GetDeviceUID: return "GetDeviceUID";
    case AudioOperation::GetName: return "GetName";
    case AudioOperation::GetManufacturer: return "GetManufacturer";
    case AudioOperation::GetStreamCount: return "GetStreamCount";
    case AudioOperation::GetStreamConfiguration: return "GetStreamConfiguration";
    case AudioOperation::GetNominalSampleRate: return "GetNominalSampleRate";
    case AudioOperation::SetNominalSampleRate: return "SetNominalSampleRate";
    case AudioOperation::GetAvailableNominalSampleRateCount: return "GetAvailableNominalSampleRateCount";
    case AudioOperation::GetAvailableNominalSampleRates: return "GetAvailableNominalSampleRates";
    case AudioOperation::GetHogModeOwner: return "GetHogModeOwner";
    case AudioOperation::SetHogModeOwner: return "SetHogModeOwner";
    case AudioOperation::GetBufferFrameSize: return "GetBufferFrameSize";
    case AudioOperation::SetBufferFrameSize: return "SetBufferFrameSize";
    case AudioOperation::AddDeviceIsAliveListener: return "AddDeviceIsAliveListener";
    case AudioOperation::FindIOUnitComponent: return "FindIOUnitComponent";
    case AudioOperation::NewIOUnit: return "NewIOUnit";
    case AudioOperation::SetEnableIO: return "SetEnableIO";
    case AudioOperation::SetCurrentDevice: return "SetCurrentDevice";
    case AudioOperation::GetStreamFormat: return "GetStreamFormat";
    case AudioOperation::SetStreamFormat: return "SetStreamFormat";
    case AudioOperation::SetMaximumFramesPerSlice: return "SetMaximumFramesPerSlice";
    case AudioOperation::SetCallback: return "SetCallback";
    case AudioOperation::Initialize: return "Initialize";
    case AudioOperation::Start: return "Start";
    case AudioOperation::Stop: return "Stop";
    case AudioOperation::Uninitialize: return "Uninitialize";
    }
    // Reached for a value that has no case above, such as an integer cast to the enum.
    return "?";
}

void AudioFaultInjector::add(AudioFault fault)
{
    std::lock_guard lock(mutex);
    entries.push_back(Entry{std::move(fault)});
}

void AudioFaultInjector::fail(AudioOperation operation, OSStatus status, std::string uid,
                              std::optional<AudioScope> scope)
{
    add(AudioFault{operation, status, std::move(uid), scope});
}

void AudioFaultInjector::clear()
{
    {
        std::lock_guard lock(mutex);
        entries.clear();
        // Waiters watch this count rather than the list being empty, because a new fault may be
        // added before they wake.
        ++clearCount;
    }
    cleared.notify_all();
}

OSStatus AudioFaultInjector::check(AudioOperation operation, const std::string& uid, AudioScope scope)
{
    std::unique_lock lock(mutex);
    for (Entry& entry : entries) {
        const AudioFault& fault = entry.fault;
        if (fault.operation != operation) continue;
        // An empty uid in the fault matches calls for every device, while a set one does not match
        // calls checked with an empty uid.
        if (!fault.uid.empty() && fault.uid != uid) continue;
        if (fault.scope && *fault.scope != scope) continue;
        ++entry.seen;
        // With skipCount 2 and failCount 1, the first two matching calls pass this entry, the
        // third fails and later ones pass again. A negative failCount never runs out. A call that
        // passes here goes on to the later entries, which may count or fail it.
        if (entry.seen <= fault.skipCount) continue;
        if (fault.failCount >= 0 && entry.failed >= fault.failCount) continue;
        ++entry.failed;
        // Copied before the wait, since clear() destroys the entry that fault refers to. Waiting
        // releases the mutex, so other threads can still check, add and clear.
        const OSStatus status = fault.status;
        if (fault.hang) {
            const uint64_t clears = clearCount;
            cleared.wait(lock, [&] { return clearCount != clears; });
        }
        return status;
    }
    return AudioStatus::NoError;
}

std::vector<int> AudioFaultInjector::failedCounts() const
{
    std::lock_guard lock(mutex);
    std::vector<int> counts;
    for (const Entry& entry : entries) counts.push_back(entry.failed);
    return counts;
}

} // namespace sorvel::platform
