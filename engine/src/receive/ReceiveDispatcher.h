#pragma once

// ReceiveDispatcher: the engine's handler of every datagram its UDP socket
// receives (datagramReceived:fromAddress:), and the channel-label exchange
// around it.
//
// - "hello" (exactly 5 bytes) is answered with the version text, at most
//   kHelloAnswersPerSecond times a second per sender address (the answer is
//   larger than the request: unlimited, it would make the station an
//   amplifier for spoofed senders), and logged at most once per sender per
//   10 s. "loss" (4 to 160 bytes) is echoed, at most kLossEchoesPerSecond
//   times a second per sender address, and never to port 0, to a multicast
//   or broadcast address, or to the station's own port on this machine: a
//   forged sender would otherwise make it echo to itself, or to another
//   station that echoes back, without end. Anything else without the header
//   marker is ignored.
// - Audio goes to every source whose remote's send address (address and port)
//   and index pair match the packet. The incoming lock, which the playback
//   callback takes every cycle, is held only to copy the source list's
//   pointer (and, in the source, its channel's): matching, decryption and
//   decoding run without it, so the callback never waits for them.
// - Probes, probe answers, label requests and label segments go, under the
//   remotes lock, to the remote whose receive hash they carry; probes are
//   answered (after a label request when the peer's label indicator changed),
//   label requests are answered with every segment of this station's label
//   message, and label segments are reassembled in order and reported whole.
//   While the remote's peer is in good standing (Remote), probes that would
//   move or re-key its link go unanswered and label packets from another
//   address are dropped. A changed indicator starts a transfer only when the
//   link sent no label request in the last kLabelRequestRestartSeconds;
//   until then the poke is answered and the indicator left unseen, so a later
//   poke asks: one transfer in flight per remote, started again at a bounded
//   rate however often the indicator changes.
// - Unhandled audio and probes log one line per 10 s between them; an
//   encryption mismatch of a probe logs one line per remote per 10 s.
//
// Every read from a datagram is bounded by its length: header packets too
// short for what their handling reads, and label segments whose payloadLength
// does not fit the datagram, are dropped without a reply.
//
// The engine (AudioHandler) owns one dispatcher and hands it references to its
// locks, its remote and source lists, its label message, its concealment flag
// and its socket; the references must outlive the dispatcher. The dispatcher
// keeps what only it uses: the shared unhandled-packet throttle, the hello
// answer and loss echo limits (SenderRateLimit), the selected source's GUID
// and one datagram buffer.
//
// Thread safety: datagramReceived_fromAddress runs on the socket delegate
// queue only (one datagram at a time); it holds the incoming lock only for
// pointer copies and the remotes lock for control packets, never both. setIncomingGuidSelected
// may be called from any thread (the engine's main-thread operation).
// sendLabelRequestIfOverdue is called by the supervision with the remotes lock
// held. Reports go to the delegate on the main thread (RUN_ON_UI_THREAD).

#include "receive/SenderRateLimit.h"

#include "platform/Clock.h"
#include "platform/LogThrottle.h"
#include "platform/PriorityInheritanceMutex.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {

class AudioDelegateProtocol;
class DatagramSender;
class IncomingSource;
class LabelMessage;
class Remote;

class ReceiveDispatcher {
public:
    // Datagrams of 0 bytes or more than this are ignored.
    static constexpr size_t kMaxDatagramLength = 4000;
    // At most one unhandled-packet line, and one mismatch line per remote, per this.
    static constexpr double kLogIntervalSeconds = 10.0;
    // An unfinished label transfer is asked for again after this.
    static constexpr double kLabelRequestRepeatSeconds = 5.0;
    // Hello answers and loss echoes per second to one sender address.
    static constexpr uint32_t kHelloAnswersPerSecond = 3;
    static constexpr uint32_t kLossEchoesPerSecond = 3;
    // A poke's changed label indicator starts a label transfer only this long
    // after the link's last label request (one probe period).
    static constexpr double kLabelRequestRestartSeconds = 2.0;

    // The engine state the dispatcher works on.
    struct EngineState {
        platform::PriorityInheritanceMutex& criticalLockIncoming;
        // The published source list: its pointer is copied under
        // criticalLockIncoming, the list is walked without the lock.
        const std::shared_ptr<const std::vector<std::shared_ptr<IncomingSource>>>& incomingSources;
        platform::PriorityInheritanceMutex& criticalLockRemotes;
        const std::vector<std::shared_ptr<Remote>>& remotes;                   // under criticalLockRemotes
        const LabelMessage& labelMessage;
        const std::atomic<bool>& magic;
        // The settings record's playbackSampleRateInt, read per audio packet;
        // it must not take an engine lock.
        std::function<int32_t()> playbackSampleRate;
        // Where replies go: the engine's UDP socket.
        DatagramSender& socket;
        // The port the socket listens on (0: unknown), so that no echo goes
        // back into it.
        std::function<uint16_t()> localPort = {};
    };

    // `softwareVersion`: the answer to "hello". `referenceTime`: the monotonic
    // time of the engine's creation, zero of the label clock. `delegate` may be
    // null (no reports). `clock` must outlive the dispatcher.
    ReceiveDispatcher(EngineState engine, std::shared_ptr<AudioDelegateProtocol> delegate,
                      std::string softwareVersion, double referenceTime,
                      const platform::Clock& clock = platform::MonotonicClock::shared());
    ~ReceiveDispatcher();
    ReceiveDispatcher(const ReceiveDispatcher&) = delete;
    ReceiveDispatcher& operator=(const ReceiveDispatcher&) = delete;

    // One received datagram and its sender's IPv4 socket address.
    // Called on: the socket delegate queue.
    void datagramReceived_fromAddress(const uint8_t* data, size_t length, const sockaddr_in& address);

    // The private GUID of the source whose meters the user watches (none: none).
    // Called on: any thread.
    void setIncomingGuidSelected(std::optional<std::string> guid);
    std::optional<std::string> incomingGuidSelected() const;

    // The supervision's repetition of an unfinished label transfer: when a
    // request is pending for `remote` and more than 5 s have passed since it,
    // the transfer starts again (expected segment 1, text emptied, request time
    // now) with a fresh labelRequest to the remote's send address. Returns
    // whether a request was sent.
    // Called on: the background queue, with the remotes lock held.
    bool sendLabelRequestIfOverdue(Remote& remote);

    // The label clock now: samples at 48000 Hz since the engine's creation.
    uint32_t labelClock() const;

    // Hellos left unanswered by the rate limit since construction.
    uint64_t droppedHelloCount() const { return droppedHellos.load(); }
    // Loss datagrams echoed, and left unechoed by the limits, since construction.
    uint64_t echoedLossCount() const { return echoedLosses.load(); }
    uint64_t droppedLossCount() const { return droppedLosses.load(); }

private:
    void handleHello(const sockaddr_in& address, double now);
    void handleLoss(size_t length, const sockaddr_in& address, double now);
    void handleAudio(size_t length, const sockaddr_in& address, double now);
    void handlePoke(size_t length, const sockaddr_in& address, double now);
    void handlePokeResponse(size_t length, const sockaddr_in& address);
    void handleLabelRequest(size_t length, const sockaddr_in& address);
    void handleLabelSegment(size_t length, const sockaddr_in& address);
    // The first enabled remote carrying the packet's hash and index pair,
    // with the packet counted as received from it and its sender address
    // followed; none when no remote matches. Caller holds criticalLockRemotes.
    Remote* acceptLabelPacket(size_t length, const sockaddr_in& address);
    // Logs an unhandled-packet line unless one was logged in the last 10 s.
    void logUnhandled(const char* format, const sockaddr_in& address, double now);
    // Marks the enabled remotes whose address sent a probe that matched none.
    void noteCredentialMismatch(const sockaddr_in& address, double now);
    void report(std::function<void(AudioDelegateProtocol&)> call) const;

    EngineState engine;
    std::shared_ptr<AudioDelegateProtocol> delegate;
    const std::string softwareVersion;
    const double referenceTime;
    const platform::Clock* clock;

    // Written on the socket delegate queue only.
    double lastUnhandledAudioLog = 0.0;
    SenderRateLimit helloRate { kHelloAnswersPerSecond };
    SenderRateLimit lossRate { kLossEchoesPerSecond };
    std::atomic<uint64_t> droppedHellos { 0 };
    std::atomic<uint64_t> echoedLosses { 0 };
    std::atomic<uint64_t> droppedLosses { 0 };
    platform::LogThrottle helloLogThrottle;
    std::atomic<std::shared_ptr<const std::string>> selectedGuid;

    // Each datagram is copied here once: its handling rewrites bytes (probe
    // answers, label requests) and the socket's own buffer is not ours.
    std::array<uint8_t, kMaxDatagramLength> buffer {};
    // Label segments are built here, one after another.
    std::array<uint8_t, 600> segmentBuffer {};
};

} // namespace sorvel
