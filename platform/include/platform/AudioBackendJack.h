#pragma once

// JACK servers as audio devices (jackd2, or PipeWire's JACK layer).
//
// One device per server, UID "jack:<server name>". Its channels are the
// server's physical capture and playback ports (at most kMaxAudioChannels),
// its rate is the server's and cannot be changed, and it cannot be held
// exclusively (the hog-mode property is unknown). Each unit that opens it is
// a client of its own ("sorvel-capture-<pid>", "sorvel-playback-<pid>", see
// clientName) whose ports ("capture_1", "playback_1", ...) are connected to
// the physical ports in order when it starts.
//
// The server's buffer size is its period for every client and is not changed
// from here: a unit asking for another block size gets exactly that size,
// re-blocked from the server's periods (FrameReblocker), and the difference is
// written to the system log when the size is set. The device's period
// (getPeriodFrames) is the server's, as probed, seen when a stream last
// opened, or heard when the server's buffer size changed under an open
// stream, whose client is then told (devicePeriodChanged). A server whose
// rate changes under an open stream makes the device lost, as a server that
// shuts down does (device-is-alive listeners fire); it is listed again with
// its new rate. The cycles the server reports late to a stream's client
// (xruns) are counted (xrunCount) and logged at a bounded rate.
//
// libjack runs a client's process callback at the server's client priority
// (jackd2: the server's less 5), not at kAudioThreadPriority; each stream
// reports it while it runs (deviceCallbackStarted), so that the audio
// workers stay below it.
//
// Servers are never started from here (JackNoStartServer); a server that is
// not running lists no device. Each listing probes the server with a client
// of its own ("sorvel-probe-<pid>") on a thread of its own; a server that has
// not answered within 2 s is taken as absent, so a hung server never holds
// the caller longer than that.
//
// libjack names a client's sockets after the client's name and the user,
// not the server: two clients of one name opened at once on two servers
// (two stations on one machine) take over each other's sockets, and one of
// them stops calling back. So every client name carries the process id, and
// the server's place among those the process has used (clientName).
//
// libjack breaks when used carelessly after a server died, so every libjack
// client in the process follows two rules: clients are opened, activated,
// deactivated and closed one at a time, and no client is opened while a client
// of a dead server is still open (until then every server is listed as absent
// and streams fail to open). A dead server's clients are closed, not
// deactivated, when their streams are destroyed.
//
// Thread safety: every operation may be called from any non-real-time thread.
// A stream's stop and destruction wait for other clients' life-cycle calls.

#include "platform/AudioDevice.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel::platform {

class AudioBackendJack final : public AudioBackend {
public:
    // Lists the named servers; with none, the server JACK_DEFAULT_SERVER
    // names, else "default".
    explicit AudioBackendJack(std::vector<std::string> serverNames = {});
    ~AudioBackendJack() override;

    std::string name() const override { return "jack"; }
    std::vector<std::shared_ptr<AudioDevice>> devices() override;
    std::shared_ptr<AudioDevice> deviceForUID(const std::string& uid) override;

    static std::string uidForServer(const std::string& serverName) { return "jack:" + serverName; }
    // The name of this process's client of `role` ("capture", "playback",
    // "probe") on `serverName`: "sorvel-<role>-<pid>" on the first server
    // the process names here, "sorvel-<role>-<pid>-<n>" on its n-th.
    static std::string clientName(const std::string& role, const std::string& serverName);

private:
    std::shared_ptr<AudioDevice> deviceForServer(const std::string& serverName);

    std::vector<std::string> servers;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<AudioDevice>> cache;
};

} // namespace sorvel::platform
