/*
 * Builds the lists of capture and playback devices from the audio system and tells devices with
 * equal names apart. A refresh reads the device numbers once, makes one pass over them for each
 * direction, numbers the twins in each result and only then replaces the two stored lists. A
 * device that cannot be read is logged and left out, while a failure to get the device numbers
 * ends the refresh and keeps the old lists. The numbers given to twins become part of the names
 * shown.
 */
#include "shell/AudioDeviceLists.h"

#include "platform/SystemLog.h"

#include <cstdio>
#include <numeric>

namespace sorvel {

namespace {

// One direction's pass over the device numbers. A device is skipped at its
// first failing read; the reads and their order follow the audio system's
// property layout (UID, then the rate for playback, name, manufacturer,
// stream configuration).
std::vector<ZRSAudioDevice> listDirection(AudioDeviceQuery& audio, const std::vector<AudioDeviceQuery::DeviceID>& ids,
                                          bool input)
{
    std::vector<ZRSAudioDevice> list;
    for (const AudioDeviceQuery::DeviceID id : ids) {
        std::string uid;
        if (const auto status = audio.getDeviceUID(id, uid); status != 0) {
            platform::logFormat("AudioObjectGetPropertyData (kAudioDevicePropertyDeviceUID) failed: %i", status);
            continue;
        }
        double nominalRate = 0;
        // Only playback reads the rate, and only for the log line below, yet a failed read still
        // leaves the device out.
        if (!input) {
            if (const auto status = audio.getNominalSampleRate(id, nominalRate); status != 0) {
                platform::logFormat("AudioObjectGetPropertyData (kAudioDevicePropertyNominalSampleRate) failed: %i",
                                    status);
                continue;
            }
        }
        std::string name;
        if (const auto status = audio.getDeviceName(id, name); status != 0) {
            platform::logFormat("AudioObjectGetPropertyData (kAudioDevicePropertyDeviceNameCFString) failed: %i",
                                status);
            continue;
        }
        if (input) {
            // Diagnostic only: the UID should lead back to this very device.
            AudioDeviceQuery::DeviceID reverse = 0;
            // Neither outcome skips the device; a failed or different lookup is just logged.
            if (audio.getDeviceForUID(uid, reverse) != 0)
                platform::logLine("Can't reverse lookup audio id");
            else if (reverse != id)
                platform::logFormat("Reversed audio id %d Not equal to audioDevice[] of %d",
                                    static_cast<int>(reverse), static_cast<int>(id));
        }
        std::string manufacturer;
        if (const auto status = audio.getDeviceManufacturer(id, manufacturer); status != 0) {
            platform::logFormat(
                "AudioObjectGetPropertyData (kAudioDevicePropertyDeviceManufacturerCFString) failed: %i", status);
            continue;
        }
        uint32_t streamCount = 0;
        if (const auto status = audio.getStreamCount(id, input, streamCount); status != 0) {
            std::fprintf(stderr,
                         "AudioObjectGetPropertyDataSize (kAudioDevicePropertyStreamConfiguration) failed: %i\n",
                         static_cast<int>(status));
            continue;
        }
        std::vector<uint32_t> streams;
        if (const auto status = audio.getStreamConfiguration(id, input, streams); status != 0) {
            platform::logFormat("AudioObjectGetPropertyData (kAudioDevicePropertyStreamConfiguration) failed: %i",
                                status);
            continue;
        }
        if (streams.empty())
            continue;   // nothing in this direction
        // Each stream reports its own channel count and the device's count is their sum: streams
        // of 2, 2 and 4 give 8. Adding starts from a 64-bit zero so that the sum itself cannot
        // wrap at 32 bits.
        const auto channels = static_cast<int32_t>(std::accumulate(streams.begin(), streams.end(), uint64_t{0}));
        if (input)
            platform::logFormat("Input %s id %d has %d inputs, UID %s", name.c_str(), static_cast<int>(id), channels,
                                uid.c_str());
        else
            platform::logFormat("Output %s id %d sample rate %f has %d outputs UID %s", name.c_str(),
                                static_cast<int>(id), nominalRate, channels, uid.c_str());
        list.emplace_back(uid, name, channels);
    }
    return list;
}

} // namespace

// Returns false, with both lists untouched, if the device count or the device numbers cannot be
// read. Single devices that fail do not count as a failure, so true can also mean shorter or empty
// lists.
bool AudioDeviceLists::fillAudioDevices(AudioDeviceQuery& audio)
{
    uint32_t count = 0;
    if (const auto status = audio.getDeviceCount(count); status != 0) {
        platform::logFormat("AudioObjectGetPropertyDataSize (kAudioHardwarePropertyDevices) failed: %i", status);
        return false;
    }
    std::vector<AudioDeviceQuery::DeviceID> ids;
    if (const auto status = audio.getDevices(ids); status != 0) {
        std::fprintf(stderr, "AudioObjectGetPropertyData (kAudioHardwarePropertyDevices) failed: %i\n",
                     static_cast<int>(status));
        return false;
    }

    // Each direction is numbered on its own, so a device with both inputs and outputs may have a
    // different number in each list.
    std::vector<ZRSAudioDevice> inputs = listDirection(audio, ids, true);
    numberDevices(inputs);
    std::vector<ZRSAudioDevice> outputs = listDirection(audio, ids, false);
    numberDevices(outputs);

    // Both lists are replaced together after all reads are done, so they come from the same set of
    // device numbers.
    audioOutputDeviceArray = std::move(outputs);
    audioInputDeviceArray = std::move(inputs);
    return true;
}

// Numbers runs of neighbouring devices with the same name, starting at 1 for each run. For "Mic",
// "Mic", "Line" the first gets 1 and leaves the counter at 2, the second closes the run with 2,
// and "Line" is left unnumbered. Only neighbours are compared, so equal names with another device
// between them do not form a run.
void AudioDeviceLists::numberDevices(std::vector<ZRSAudioDevice>& devices)
{
    int32_t counter = 1;
    bool inRun = false;
    for (size_t i = 0; i < devices.size(); ++i) {
        const bool hasNext = i + 1 < devices.size();
        if (hasNext && devices[i + 1].deviceName() == devices[i].deviceName()) {
            devices[i].setWhichInstance(counter++);
            // Remembers that the next device belongs to this run, since the last of a run has no
            // equal neighbour after it and would look like a single device.
            inRun = true;
        } else if (inRun) {
            devices[i].setWhichInstance(counter);
            counter = 1;
            inRun = false;
        } else {
            counter = 1;
        }
    }
}

// An instance below 1 marks a device without a twin, whose name stays as it is; "Mic" with
// instance 2 becomes "Mic 2".
std::string AudioDeviceLists::displayDeviceName_withInstance(const std::string& name, int32_t instance)
{
    if (instance < 1)
        return name;
    return name + " " + std::to_string(instance);
}

} // namespace sorvel
