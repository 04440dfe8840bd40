/*
 * Starts a program with its output sent to a file, then lets a test signal it, wait for its exit
 * and search what it wrote. poll is the one place outside the destructor that reaps the child; the
 * status it saves tells the other methods that the pid is no longer theirs to use.
 * isolatedEnvironment builds an environment whose home, XDG and temporary folders lie under one
 * root, ready to pass to the constructor.
 */
#include "support/ChildProcess.h"

#include "support/WaitFor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sorvel::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& outputPath,
                           const std::string& errorPath)
    : outputFile(outputPath)
{
    std::vector<char*> argv;
    // posix_spawn takes arrays of non-const char pointers, each ended by a null. The pointers
    // borrow from the caller's strings, which outlive the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // File actions run in the order added, so stdout is already the output file when it is
    // duplicated. Sharing one open file also shares the offset, so the two streams do not
    // overwrite each other.
    if (errorPath.empty())
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    // The child starts with default signal handling whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    // Ignored signals and the signal mask are inherited across exec. Without the reset, a child of
    // a runner that ignores or blocks SIGTERM might not react to signal(SIGTERM).
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int result = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. The program is used as a
    // path, with no search through PATH.
    if (result != 0)
        throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess()
{
    // A child not yet reaped is killed and waited for, so neither a running process nor a zombie
    // outlives the object.
    if (child > 0 && !waitStatus) {
        ::kill(child, SIGKILL);
        int ignored = 0;
        ::waitpid(child, &ignored, 0);
    }
}

void ChildProcess::signal(int signalNumber)
{
    // Once the child is reaped the system may give its pid to another process, so no signal is
    // sent after that.
    if (!waitStatus)
        ::kill(child, signalNumber);
}

bool ChildProcess::poll()
{
    if (waitStatus)
        return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. A child can be reaped only once, so
    // the status is kept for later calls.
    if (::waitpid(child, &status, WNOHANG) != child)
        return false;
    waitStatus = status;
    // This is when the exit was noticed, which can be later than the exit itself.
    ended = std::chrono::steady_clock::now();
    return true;
}

bool ChildProcess::waitForExit(double timeoutSeconds)
{
    return waitFor([this] { return poll(); }, timeoutSeconds);
}

std::string ChildProcess::output() const
{
    // Reads the whole file afresh on each call, so it works while the child is still writing. A
    // file that cannot be opened gives an empty string.
    std::ifstream file(outputFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool ChildProcess::waitForOutput(const std::string& text, double timeoutSeconds) const
{
    // The condition looks at the output alone, not at whether the child is still running.
    return waitFor([this, &text] { return output().find(text) != std::string::npos; }, timeoutSeconds);
}

std::string ChildProcess::describe(std::optional<int> status)
{
    if (!status)
        return "still running";
    // The raw wait status packs several cases: a return of 3 from main reads "exit 3", a death by
    // SIGKILL "signal 9".
    if (WIFEXITED(*status))
        return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status))
        return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

std::vector<std::string> isolatedEnvironment(const std::string& home)
{
    namespace fs = std::filesystem;
    const fs::path root(home);
    for (const char* folder : { "config", "data", "cache", "run", "tmp" })
        fs::create_directories(root / folder);
    // The XDG specification requires the runtime directory to be accessible by its owner only,
    // whereas create_directories follows the umask.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    // The JACK server name joins this process's pid and the root folder's name, so test processes
    // running side by side get different names.
    return {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        // Local sockets (the window's single-instance server) live here.
        "TMPDIR=" + (root / "tmp").string(),
        "QT_QPA_PLATFORM=offscreen",
        "JACK_NO_START_SERVER=1",
        "JACK_DEFAULT_SERVER=sorvel-test-" + std::to_string(::getpid()) + "-" + root.filename().string(),
    };
}

} // namespace sorvel::test
