#include "support/JackTestServer.h"
#include "support/WaitFor.h"

#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace sorvel::test {

std::string JackTestServer::start(uint32_t periodFrames, uint32_t sampleRate)
{
    stop();
    serverName = "sorvel-test-" + std::to_string(getpid()) + "-" + std::to_string(++serverCount);
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string rate = std::to_string(sampleRate);
    const std::string period = std::to_string(periodFrames);
    const char* arguments[] = {"jackd", "-n", serverName.c_str(), "-d", "dummy", "-r", rate.c_str(),
                               "-p", period.c_str(), nullptr};
    const int error = posix_spawnp(&serverPid, "jackd", &actions, nullptr, const_cast<char**>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        serverPid = 0;
        return std::string("jackd could not be started (") + std::strerror(error) + "); install jackd2";
    }
    return {};
}

bool JackTestServer::waitUntilReady(double timeoutSeconds)
{
    // Each try before the server listens makes libjack complain; the
    // complaints say nothing here, so they are kept off the test's output.
    auto* const previousErrorFunction = jack_error_callback;
    jack_set_error_function([](const char*) {});
    const bool up = waitFor(
        [&] {
            if (exited()) return true;
            jack_status_t status{};
            jack_client_t* client = jack_client_open("sorvel-test-ready", JackNoStartServer, &status);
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
    if (!waitFor([&] { return exited(); }, 5.0)) {
        kill(serverPid, SIGKILL);
        waitpid(serverPid, nullptr, 0);
    }
    serverPid = 0;
}

} // namespace sorvel::test
