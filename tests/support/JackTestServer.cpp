#include "support/JackTestServer.h"
#include "support/WaitFor.h"

#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sorvel::test {

std::string JackTestServer::start(uint32_t periodFrames, uint32_t sampleRate, uint32_t ports)
{
    stop();
    // A restart keeps the name when the server before ended cleanly, so a
    // test restarting its server many times holds one of the few registry
    // slots jackd has for a user's servers. A server killed or crashed leaves
    // its files behind, which would keep a successor of that name from
    // starting.
    if (serverName.empty() || !endedCleanly)
        serverName = "sorvel-test-" + std::to_string(getpid()) + "-" + std::to_string(++serverCount);
    endedCleanly = false;
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    const std::string rate = std::to_string(sampleRate);
    const std::string period = std::to_string(periodFrames);
    const std::string portCount = std::to_string(ports);
    const char* arguments[] = {"jackd", "-n", serverName.c_str(), "-d", "dummy", "-r", rate.c_str(),
                               "-p", period.c_str(), "-C", portCount.c_str(), "-P", portCount.c_str(), nullptr};
    const pid_t parent = getpid();
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0)
        return std::string("/dev/null could not be opened (") + std::strerror(errno) + ")";
    // fork and exec rather than posix_spawn: the child asks to be ended when
    // the test process ends, so a test that crashes or aborts leaves no
    // server running. Only async-signal-safe calls between fork and exec.
    serverPid = fork();
    if (serverPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execvp("jackd", const_cast<char**>(arguments));
        _exit(127);
    }
    const int forkError = errno;
    close(devNull);
    if (serverPid < 0) {
        serverPid = 0;
        return std::string("jackd could not be started (") + std::strerror(forkError) + ")";
    }
    // A missing jackd shows as a child that exits at once with 127.
    for (int i = 0; i < 20; ++i) {
        int status = 0;
        if (waitpid(serverPid, &status, WNOHANG) == serverPid) {
            serverPid = 0;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                return "jackd could not be started; install jackd2";
            return "jackd exited at once";
        }
        usleep(5000);
    }
    return {};
}

bool JackTestServer::waitUntilReady(double timeoutSeconds)
{
    // Each try before the server listens makes libjack complain; the
    // complaints say nothing here, so they are kept off the test's output.
    // libjack names a client's sockets after its name, whatever the server:
    // the name carries the process id, so two test processes never share it.
    const std::string readyClient = "sorvel-test-ready-" + std::to_string(getpid());
    auto* const previousErrorFunction = jack_error_callback;
    jack_set_error_function([](const char*) {});
    const bool up = waitFor(
        [&] {
            if (exited()) return true;
            jack_status_t status{};
            jack_client_t* client = jack_client_open(readyClient.c_str(), JackNoStartServer, &status);
            if (!client) return false;
            jack_client_close(client);
            return true;
        },
        timeoutSeconds);
    jack_set_error_function(previousErrorFunction);
    return up && !exited();
}

bool JackTestServer::exited()
{
    if (serverPid == 0) return true;
    int status = 0;
    if (waitpid(serverPid, &status, WNOHANG) == serverPid) {
        serverPid = 0;
        return true;
    }
    return false;
}

void JackTestServer::stop()
{
    if (serverPid == 0) return;
    kill(serverPid, SIGTERM);
    // A loaded machine can take seconds; a killed server keeps its registry
    // slot for good.
    int status = 0;
    if (waitFor([&] { return waitpid(serverPid, &status, WNOHANG) == serverPid; }, 15.0)) {
        endedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        kill(serverPid, SIGKILL);
        waitpid(serverPid, nullptr, 0);
    }
    serverPid = 0;
}

} // namespace sorvel::test
