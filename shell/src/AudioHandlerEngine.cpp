/*
 * Passes calls on to one AudioHandler, which is built in the constructor and lives as long as this
 * wrapper. Callers hand over shared pointers; sources reach the engine as plain references and
 * destinations as raw pointers, so the engine gets no share in their ownership through these
 * calls. No lock or thread switch is added here, so a call runs in the engine on the thread that
 * made it.
 */
#include "shell/AudioHandlerEngine.h"

#include "engine/AudioDelegateProtocol.h"
#include "engine/AudioHandler.h"
#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"

namespace sorvel {

// The aliasing constructor with an empty owner gives a non-null pointer whose use count is zero.
// The delegate must therefore outlive the engine, and a weak pointer made from this one would
// count as expired from the start.
AudioHandlerEngine::AudioHandlerEngine(AudioDelegateProtocol& delegate, AudioHandlerEnvironment environment)
    // The engine holds its delegate by shared reference; the application
    // delegate owns the engine, so the engine gets a reference that owns nothing.
    : engine(std::make_unique<AudioHandler>(std::shared_ptr<AudioDelegateProtocol>(std::shared_ptr<void>(), &delegate),
                                          std::move(environment)))
{
}

// Defaulted here because deleting the engine needs the complete AudioHandler type, which this file
// includes.
AudioHandlerEngine::~AudioHandlerEngine() = default;

void AudioHandlerEngine::mainConfigWasRestored() { engine->mainConfigWasRestored(); }
void AudioHandlerEngine::encoderBitRateHasChanged(int32_t kilobitsPerSecond) { engine->encoderBitRateHasChanged(kilobitsPerSecond); }
void AudioHandlerEngine::atomicClockHasChanged(bool enabled) { engine->atomicClockHasChanged(enabled); }
void AudioHandlerEngine::mainConfigHasChanged(bool reloadStreams) { engine->mainConfigHasChanged(reloadStreams); }
void AudioHandlerEngine::audioConfigHasChanged() { engine->audioConfigHasChanged(); }

void AudioHandlerEngine::getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>& source,
                                                               float* peaks)
{
    // A null source cannot become a reference, so the call is dropped and peaks keeps whatever the
    // caller put there.
    if (source)
        engine->getMaxSignalsForSource_withFloatArray(*source, peaks);
}

void AudioHandlerEngine::getMaxSignalsForCapture(float* peaks) { engine->getMaxSignalsForCapture(peaks); }

void AudioHandlerEngine::sourceMatrixChanged(const std::shared_ptr<IncomingSource>& source)
{
    if (source)
        engine->sourceMatrixChanged(*source);
}

void AudioHandlerEngine::remotesHaveChanged() { engine->remotesHaveChanged(); }
void AudioHandlerEngine::labelsHaveChanged() { engine->labelsHaveChanged(); }
void AudioHandlerEngine::incomingConfigHasChanged() { engine->incomingConfigHasChanged(); }

void AudioHandlerEngine::destinationMaskChanged(const std::shared_ptr<OutgoingDestination>& destination)
{
    // Unlike a null source, a null destination is passed on as a null pointer.
    engine->destinationMaskChanged(destination.get());
}

void AudioHandlerEngine::outgoingConfigHasChanged() { engine->outgoingConfigHasChanged(); }
void AudioHandlerEngine::enableMagic(bool enabled) { engine->enableMagic(enabled); }
void AudioHandlerEngine::setIncomingGuidSelected(const std::optional<std::string>& guid) { engine->setIncomingGuidSelected(guid); }
void AudioHandlerEngine::shutdownAudioHandler() { engine->shutdownAudioHandler(); }

} // namespace sorvel
