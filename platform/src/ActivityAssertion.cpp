/*
 * Keeps an idle and sleep inhibitor for the life of the process by running the system's inhibitor
 * tool as a child that wraps /bin/cat. The child waits on a pipe whose write end stays here, so
 * the inhibitor ends by itself when this process exits, even after a crash. The first call decides
 * the result for all later ones.
 */
#include "platform/ActivityAssertion.h"

#include "platform/SystemLog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace sorvel::platform {

namespace {

constexpr const char* kInhibitTool = "/usr/bin/systemd-inhibit";
constexpr const char* kSystemdRuntime = "/run/systemd/system";

bool systemdRuns()
{
    struct stat info {};
    return stat(kSystemdRuntime, &info) == 0 && S_ISDIR(info.st_mode) && access(kInhibitTool, X_OK) == 0;
}

bool takeInhibitor(const std::string& reason)
{
    if (!systemdRuns())
        return false;
    int pipeEnds[2];
    // Close-on-exec keeps the write end out of the helper. Were it inherited, cat would hold its
    // own input open and never see the end of the file.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return false;
    // The helper reads the pipe until this process (its only writer) is gone.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    const std::string why = "--why=" + reason;
    std::vector<char*> arguments { const_cast<char*>(kInhibitTool), const_cast<char*>("--what=idle:sleep"),
                                   const_cast<char*>("--who=Sorvel"), const_cast<char*>(why.c_str()),
                                   const_cast<char*>("--mode=block"), const_cast<char*>("/bin/cat"), nullptr };
    pid_t helper = 0;
    const int result = posix_spawn(&helper, kInhibitTool, &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[0]);
    if (result != 0) {
        close(pipeEnds[1]);
        return false;
    }
    // The write end stays open (close-on-exec) for the life of the process.
    logFormat("Activity assertion taken (inhibitor helper %d)", static_cast<int>(helper));
    return true;
}

} // namespace

bool beginActivityAssertion(const std::string& reason)
{
    static std::once_flag once;
    static bool held = false;
    // A failed attempt is remembered too, and the reasons of later calls are ignored.
    std::call_once(once, [&] { held = takeInhibitor(reason); });
    return held;
}

} // namespace sorvel::platform
