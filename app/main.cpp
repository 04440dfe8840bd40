// Sorvel: starts the station. Until the window exists, the station runs headless
// and prints the engine's reports to the console.

#include <csignal>
#include <cstdio>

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
    loop.run();
    sorvel::platform::logLine("Sorvel station stopped");
    sorvel::platform::flushLog();
    sorvel::platform::MainQueue::install(nullptr);
    return 0;
}
