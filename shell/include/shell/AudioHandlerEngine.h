#pragma once

// The application's engine: the shell's EngineControl over the real
// AudioHandler. Made at the end of start-up with the application delegate as
// the engine's delegate; destroyed (audio stopped) before the delegate goes.
//
// Called on: the main thread.

#include "engine/AudioHandler.h"
#include "shell/EngineControl.h"

#include <memory>

namespace sorvel {

class AudioDelegateProtocol;

class AudioHandlerEngine final : public EngineControl {
public:
    // The delegate must outlive the engine; the engine does not own it.
    // `environment` names the store and devices (tests); empty: the user's.
    explicit AudioHandlerEngine(AudioDelegateProtocol& delegate, AudioHandlerEnvironment environment = {});
    ~AudioHandlerEngine() override;

    void mainConfigWasRestored() override;
    void encoderBitRateHasChanged(int32_t kilobitsPerSecond) override;
    void atomicClockHasChanged(bool enabled) override;
    void mainConfigHasChanged(bool reloadStreams) override;
    void audioConfigHasChanged() override;
    void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>& source,
                                               float* peaks) override;
    void getMaxSignalsForCapture(float* peaks) override;
    void sourceMatrixChanged(const std::shared_ptr<IncomingSource>& source) override;
    void remotesHaveChanged() override;
    void labelsHaveChanged() override;
    void incomingConfigHasChanged() override;
    void destinationMaskChanged(const std::shared_ptr<OutgoingDestination>& destination) override;
    void outgoingConfigHasChanged() override;
    void enableMagic(bool enabled) override;
    void setIncomingGuidSelected(const std::optional<std::string>& guid) override;
    void shutdownAudioHandler() override;

private:
    std::unique_ptr<AudioHandler> engine;
};

} // namespace sorvel
