// A small program for TestStopSignals: installs the stop signals with the
// grace period given in milliseconds and runs a main loop the way the
// programs do, in one of three shapes:
//   run          the loop runs normally;
//   late-action  the stop action is set only after a signal came (a stop
//                during a start-up step), then the loop runs;
//   blocked      the loop's only task never returns (a stuck shut-down).
// It prints "ready" when a signal may be sent and "stopped" when its loop
// returned.

#include "platform/Dispatch.h"
#include "platform/StopSignals.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace sorvel::platform;

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const char* shape = argv[1];
    StopSignals::install(std::chrono::milliseconds(std::atoi(argv[2])));
    MainLoop loop;

    if (std::strcmp(shape, "late-action") == 0) {
        say("ready");
        while (!StopSignals::stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    StopSignals::setStopAction([&loop] { loop.quit(); });
    if (std::strcmp(shape, "blocked") == 0) {
        loop.post([] {
            say("ready");
            for (;;)
                ::pause();
        });
    } else if (std::strcmp(shape, "run") == 0) {
        say("ready");
    }
    loop.run();
    StopSignals::setStopAction({});
    say("stopped");
    return 0;
}
