#pragma once

// A JACK server of a test's own: `jackd -n <name> -d dummy`, with a name no
// user's server has (sorvel-test-<pid>-<n>), made the default server of the
// test process through JACK_DEFAULT_SERVER so every client in the process,
// ours or a library's, connects to it and never to a user's server.
//
// The dummy driver clocks the server from a timer and offers two capture and
// two playback ports ("system:capture_1", ...), or as many as asked, which
// carry no signal.
//
// Only the server this object started is ever stopped (by its pid). The
// server also ends when the test process does, even by a crash: the kernel
// sends it SIGTERM when the thread that started it ends, so start it from a
// thread that lives as long as the server is needed (the test's main thread).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sorvel::test {

class JackTestServer {
public:
    JackTestServer() = default;
    ~JackTestServer() { stop(); }
    JackTestServer(const JackTestServer&) = delete;
    JackTestServer& operator=(const JackTestServer&) = delete;

    // Starts the server with `periodFrames` per cycle at `sampleRate` Hz and
    // `ports` capture and as many playback ports; started again, it runs
    // under the same name when the server before ended cleanly.
    // Returns an empty text on success, else why it could not be started
    // (jackd not installed), which a test reports when it skips.
    std::string start(uint32_t periodFrames, uint32_t sampleRate = 48000, uint32_t ports = 2);

    // Polls until a client can connect to the server; false when it exited
    // or did not come up within `timeoutSeconds`. Its client is opened
    // outside AudioBackendJack's rules: not while a backend of the process
    // may still be opening or closing clients of its own.
    bool waitUntilReady(double timeoutSeconds = 10.0);

    // True once the server process has ended (or was never started).
    bool exited();

    // Ends the server (SIGTERM, SIGKILL after 15 s) and reaps it.
    void stop();

    const std::string& name() const { return serverName; }
    // The server's process id, 0 when none runs; for a watchdog that must
    // end the server from another thread when the test itself hangs.
    pid_t pid() const { return serverPid; }

private:
    static inline int serverCount = 0;
    std::string serverName;
    pid_t serverPid = 0;
    bool endedCleanly = false;   // the last server ended on our request
};

} // namespace sorvel::test
