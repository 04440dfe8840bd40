#pragma once

// The reports the engine sends to its delegate (the application delegate, or
// the console station). Every report arrives on the main thread except
// audioWorkingFine, which comes from the engine's background queue, and the
// constructor's first audioLog line, which comes on the constructing thread.
// Texts are formatted by the engine before the hop.

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {

// Why a link carries no audio, as far as this station can tell.
enum class LinkProblem : int32_t {
    None = 0,
    NoAnswer = 1,              // no probe answer for 20 s
    PeerUnencrypted = 2,       // encryption on here, the peer's probes are unencrypted
    PeerEncrypted = 3,         // encryption off here, the peer's probes offer a key
    NameOrPassword = 4,        // probes from the remote's address match no remote
};

class AudioDelegateProtocol {
public:
    virtual ~AudioDelegateProtocol() = default;

    // A failure that needs the user: a log line and an alert whose "OK" restarts audio.
    virtual void genericErrorMessage_withContent(const std::string& title, const std::string& content) = 0;
    // A device problem: monitoring status 1 and the content in the log pane.
    virtual void audioMessage_withContent(const std::string& title, const std::string& content) = 0;
    // Audio started without any failure.
    virtual void audioWorkingFine() = 0;
    virtual void audioLog(const std::string& line) = 0;
    // Every 2 s per source, when its received-channel mask or rate mismatch changed.
    virtual void audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid,
                                                                   uint64_t channelMask, bool mismatch) = 0;
    // Every 2 s per source, when its raised receive buffer changed: the
    // largest lower mark of its channels that the frame size or the buffer
    // floor (what playback reads at one instant plus one packet) raised above
    // what the stored buffer size gives, in milliseconds at the playback rate;
    // 0 when none is raised any more.
    virtual void audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds)
    {
        (void)sourceGuid;
        (void)milliseconds;
    }
    // Every 2 s per remote: link status 0, 1 or 2 and latency in milliseconds.
    virtual void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                                 int32_t status, double latencyMilliseconds) = 0;
    // Every 2 s per remote, just before its status: what keeps the link from
    // carrying audio (None when nothing does, or the remote is disabled).
    virtual void remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                           LinkProblem problem)
    {
        (void)remoteStream;
        (void)enabled;
        (void)problem;
    }
    // The UDP socket, when it starts or stops failing: the port it was asked
    // to listen on and the failure (empty once it listens).
    virtual void udpSocketState_withPort_withProblem(int32_t port, const std::string& problem)
    {
        (void)port;
        (void)problem;
    }
    // A remote's complete channel-label message (JSON bytes).
    virtual void remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson) = 0;
    // Every 2 s per remote: the counters of the last period; jitter in seconds.
    virtual void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
        int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds) = 0;
};

} // namespace sorvel
