// Sorvel: starts the station. Until the window exists, the station runs headless
// and prints the engine's reports to the console. Its configuration is the
// user defaults store, as for the windowed application.

#include <csignal>
#include <cstdio>
#include <memory>

#include "ConsoleDelegate.h"

#include "engine/AudioHandler.h"

#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

namespace {
sorvel::platform::MainLoop* mainLoop = nullptr;

void handleSignal(int)
{
    if (mainLoop)
        mainLoop->quit();
}
} // namespace

int main()
{
    sorvel::platform::MainLoop loop;
    mainLoop = &loop;
    sorvel::platform::MainQueue::install(&loop);
    std::signal(SIGINT, handleSignal);
    std::signal(SIGTERM, handleSignal);

    sorvel::platform::logLine("Sorvel station starting (console mode; Ctrl-C quits)");
    auto engine = std::make_unique<sorvel::AudioHandler>(std::make_shared<sorvel::ConsoleDelegate>());
    loop.run();
    engine->shutdownAudioHandler();
    engine.reset();
    sorvel::platform::logLine("Sorvel station stopped");
    sorvel::platform::flushLog();
    sorvel::platform::MainQueue::install(nullptr);
    return 0;
}
