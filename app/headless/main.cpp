// Sorvel: starts the station. Until the window exists, the station runs headless
// and prints the engine's reports to the console. Its configuration is the
// user defaults store, as for the windowed application.

#include <cstdio>
#include <memory>

#include "ConsoleDelegate.h"

#include "engine/AudioHandler.h"

#include "platform/Dispatch.h"
#include "platform/StopSignals.h"
#include "platform/SystemLog.h"

int main()
{
    // First of all, so that a stop asked at any moment of start-up is kept.
    sorvel::platform::StopSignals::install(sorvel::platform::StopSignals::kGracePeriod);

    sorvel::platform::MainLoop loop;
    sorvel::platform::MainQueue::install(&loop);
    // A stop that came before this point ends the run below at once.
    sorvel::platform::StopSignals::setStopAction([&loop] { loop.quit(); });

    sorvel::platform::logLine("Sorvel station starting (console mode; Ctrl-C quits)");
    auto engine = std::make_unique<sorvel::AudioHandler>(std::make_shared<sorvel::ConsoleDelegate>());
    loop.run();
    sorvel::platform::StopSignals::setStopAction({});
    engine->shutdownAudioHandler();
    engine.reset();
    sorvel::platform::logLine("Sorvel station stopped");
    sorvel::platform::flushLog();
    sorvel::platform::MainQueue::install(nullptr);
    return 0;
}
