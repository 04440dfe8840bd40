#pragma once

// JACK servers as audio devices (jackd2, or PipeWire's JACK layer).
//
// One device per server, UID "jack:<server name>". Its channels are the
// server's physical capture and playback ports (at most kMaxAudioChannels),
// its rate is the server's and cannot be changed, and it cannot be held
// exclusively (the hog-mode property is unknown). Each unit that opens it is
// a client of its own ("sorvel-capture", "sorvel-playback") whose ports are
// connected to the physical ports in order when it starts.
//
// The server's buffer size is its period for every client and is not changed
// from here: a unit asking for another block size gets exactly that size,
// re-blocked from the server's periods (FrameReblocker), and the difference is
// written to the system log when the size is set. The device's period
// (getPeriodFrames) is the server's, as probed or as seen when a stream last
// opened. A server that shuts down makes the device lost (device-is-alive
// listeners fire).
//
// Servers are never started from here (JackNoStartServer); a server that is
// not running lists no device. Each listing probes the server with a client
// of its own ("sorvel-probe") on a thread of its own; a server that has not
// answered within 2 s is taken as absent, so a hung server never holds the
// caller longer than that.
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

private:
    std::shared_ptr<AudioDevice> deviceForServer(const std::string& serverName);

    std::vector<std::string> servers;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<AudioDevice>> cache;
};

} // namespace sorvel::platform
