#pragma once

// The engine operations the application shell calls: after a saved settings or
// list change, to read level meters, and to shut down. The application
// delegate talks to the engine only through this interface, so the shell runs
// against a fake engine in tests; the application adapts the engine object to
// it.
//
// Called on: the main thread. Operations that reload (the *HasChanged ones,
// mainConfigWasRestored) only queue work on the engine's background queue and
// return at once; the engine re-reads what the shell saved in the user
// defaults just before the call. Meter reads, the two settings values, the
// concealment flag and the selected source take effect at once.
//
// Units: bit rate in kbit/s (0 = the codec's own choice); peak arrays hold 64
// linear float values, one per channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sorvel {

class IncomingSource;
class OutgoingDestination;

class EngineControl {
public:
    static constexpr int kPeakChannelCount = 64;

    virtual ~EngineControl() = default;

    // After a configuration restore: stop audio, reload everything, restart.
    virtual void mainConfigWasRestored() = 0;
    virtual void encoderBitRateHasChanged(int32_t kilobitsPerSecond) = 0;
    virtual void atomicClockHasChanged(bool enabled) = 0;
    // Re-reads "Preferences" and reopens the UDP socket; with `reloadStreams`
    // also reloads remotes, destinations and sources.
    virtual void mainConfigHasChanged(bool reloadStreams) = 0;
    // Device, sample rate or exclusive access changed: stop, reload, restart.
    virtual void audioConfigHasChanged() = 0;
    // Fills `peaks` (64 values) with the channel peaks of the live source that
    // has the record's private GUID and resets them; untouched when none does.
    virtual void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>& source,
                                                       float* peaks) = 0;
    // Copies the 64 capture peaks into `peaks` and resets them.
    virtual void getMaxSignalsForCapture(float* peaks) = 0;
    // The live source with the record's private GUID takes its routing matrix.
    virtual void sourceMatrixChanged(const std::shared_ptr<IncomingSource>& source) = 0;
    virtual void remotesHaveChanged() = 0;
    virtual void labelsHaveChanged() = 0;
    virtual void incomingConfigHasChanged() = 0;
    virtual void destinationMaskChanged(const std::shared_ptr<OutgoingDestination>& destination) = 0;
    virtual void outgoingConfigHasChanged() = 0;
    virtual void enableMagic(bool enabled) = 0;
    // The source the Incoming table shows; nullopt when none.
    virtual void setIncomingGuidSelected(const std::optional<std::string>& guid) = 0;
    // Stops audio and pauses the calling thread 50 ms.
    virtual void shutdownAudioHandler() = 0;
};

} // namespace sorvel
