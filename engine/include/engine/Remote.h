#pragma once

// Remote: one peer station. It is a record and a live link end in one class.
//
// As a record it holds what the user enters in the Remotes table (the peer's
// stream name, host, port, password, enabled and encryption switches) and is
// archived under "Remotes" (kArchiveClassName, initWithCoder, encodeWithCoder).
//
// In the engine it is the live end of one link: it resolves the peer's host,
// computes the two link hashes, sends probes (poke) and answers them
// (pokeResponse), carries out the X25519 key exchange inside the probes,
// measures latency and link status, seals outgoing and opens incoming audio
// payloads (AES-256-GCM through CryptoWrapper), and keeps the traffic
// statistics that the two-second supervision reports.
//
// Anyone who has seen one poke knows the link hash it carries in clear, so a
// probe answer is taken only when it answers a poke this object sent: its
// echoed time stamp must be that of one of the last kRecentPokeCount pokes,
// sent at most kPokeAnswerMaxAgeSeconds ago and not answered before. Other
// answers change nothing (no keys, no address, no status) and are counted;
// so are sealed payloads that fail to open.
//
// A peer in good standing keeps its link: once the peer has been heard at
// groupAddr4 (a poke with its current key answered, an answer to one of our
// pokes taken, a sealed payload opened under the current keys, or on a link
// without encryption its audio), and for kPeerSilenceBeforeFollowSeconds after
// each such sign, a poke or answer from another address does not move
// groupAddr4, one offering another key does not re-key the link, and label
// packets from another address are dropped (admitsChangeFrom,
// acceptsLabelPacketFrom). Such datagrams are counted
// (refusedPeerChangeCount). A peer that really restarts or moves is followed
// once its old self has been silent that long; a link that has never heard
// its peer follows the first sender. Log lines about dropped or refused
// packets are throttled per kind and sender (platform::LogThrottle), and so
// are the lines of a move and of a new key. Wire formats are LinkPacket's. Only the engine's objects ever send or receive; display copies
// made by the tables never touch a socket.
//
// Ownership: held by std::shared_ptr (the engine's remote list, the tables'
// lists). resolveIPAsynchronously requires it: the queued look-up keeps the
// object alive until it has finished. Each object owns its key pair, session
// keys, nonce counter, 64 per-channel output buffers (16384 bytes each) and,
// once it first resolves, a serial queue with a thread of its own.
//
// Units: lengths in bytes; times in monotonic seconds; latency in milliseconds;
// jitter in seconds; byte statistics count every datagram as its length + 28
// (the IPv4 and UDP headers).
//
// Thread safety:
// - Answers, label traffic and the per-remote supervision pass reach an object
//   under the engine's remotes lock (socket delegate queue, background queue);
//   the pass sends its probes after the lock. Audio sending runs on the send
//   pipeline's workers, several channels at once; decryption runs on the
//   socket delegate queue. The resolution job runs on the object's own queue.
// - Every accessor may be called from any thread: scalar fields are atomics;
//   texts, addresses, hashes, label buffers and the recent pokes are read and
//   replaced whole (platform::Guarded: a reader sees the old or the new value).
//   The four addresses change together, and so do the two link hashes.
// - The nonce counter has its own lock (criticalLockNonce), held only to copy
//   and advance it, so concurrent sends never reuse a nonce. The session keys
//   have another, held only to copy or replace them. Both are leaf locks, never
//   held with anything else; neither is taken while a key is being derived.
// - Sealing uses the channel's own output buffer: sends of different channels
//   may run at once; one channel is sent by one worker at a time.
// - Statistics accumulators are updated by single atomic adds (the jitter
//   maximum by an atomic compare-and-swap) and copied and zeroed atomically.

#include "engine/LinkPacket.h"

#include "platform/Clock.h"
#include "platform/Guarded.h"
#include "platform/LogThrottle.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
class SerialQueue;
} // namespace platform

class AudioDelegateProtocol;
class DatagramSender;

// True when `text` is a numeric IPv4 address or, failing that, a numeric IPv6
// address. Used by resolution and by the engine's reconciliation.
bool isValidIPAddress(std::string_view text);

class Remote : public std::enable_shared_from_this<Remote> {
public:
    static constexpr const char* kArchiveClassName = "Remote";
    // A stored or restored list holds at most this many (a few dozen in use;
    // every record costs table rows, link state and sends).
    static constexpr size_t kMaxArchivedRecords = 256;
    static constexpr int32_t kDefaultPortNumber = 20102;
    static constexpr size_t kChannelCount = 64;
    static constexpr size_t kChannelBufferLength = 16384;
    static constexpr size_t kKeyLength = 32;
    static constexpr size_t kNonceLength = 12;
    // Nonce in front, tag behind: what sealing adds to a payload.
    static constexpr size_t kSealOverheadLength = 28;
    // The 16-byte additional data of every sealed audio payload, the same in
    // every station that is to interwork.
    static constexpr std::string_view kAdditionalDataBase64 = "U29ydmVsIGxpbmsgQUFEAQ==";
    // An answer must echo one of this many last pokes (8 s of pokes at one
    // per 2 s), sent no longer ago than this.
    static constexpr size_t kRecentPokeCount = 4;
    static constexpr double kPokeAnswerMaxAgeSeconds = 10.0;
    // How long a silent peer keeps its standing: two probe periods (a live
    // peer pokes and answers every 2 s, each way, so it is heard about once a
    // second even with no audio and is never silent this long when a single
    // poke or answer is lost) and one second of slack for the supervision's
    // own duration and scheduling. Short against the 20 s after which a link
    // is declared down, so a restarted or moved peer is back within seconds.
    static constexpr double kPeerSilenceBeforeFollowSeconds = 5.0;

    // `init`: a new record with the defaults (port 20102, enabled, unencrypted)
    // and a fresh X25519 key pair. `clock` (monotonic seconds) must outlive the
    // object; tests pass a fake.
    explicit Remote(const platform::Clock& clock = platform::MonotonicClock::shared());
    ~Remote();
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    // ---- Archive ---------------------------------------------------------------

    // A new object (fresh key pair) with the six stored fields; a missing
    // "remotestream" (or null) reads "", "hostname" and "password" no value,
    // "portnumber" 0, "enabled" true, "encryption" false. Throws
    // platform::ArchiveError when a value has the wrong type.
    static std::shared_ptr<Remote> initWithCoder(const platform::KeyedUnarchiver& coder,
                                                 const platform::Clock& clock = platform::MonotonicClock::shared());
    // Writes the six stored fields in order: "remotestream", "hostname",
    // "portnumber" (integer), "password", "enabled", "encryption" (bools).
    void encodeWithCoder(platform::KeyedArchiver& coder) const;

    // ---- Operations ------------------------------------------------------------

    // Each display copy takes its accumulator's value (incomingJitterDisplay
    // takes incomingJitterMax) and the accumulator becomes 0, each atomically.
    // Called on: the background queue (supervision).
    void copyAccumulatorsAndZero();

    // Starts resolving hostName on this object's own queue; nothing when the host
    // is empty. A numeric host is taken as it is; a name is looked up for its
    // first IPv4 address. Success sets hostIPResolved, groupAddr4Resolved,
    // groupAddr6Resolved and groupAddr4 (none for a numeric IPv6 host) and then
    // resolutionComplete. Failure leaves the addresses as they were; with a
    // delegate it posts audioLog "Can't resolve URL %@ for remote %@" to the
    // main queue and sets resolutionComplete there, else at once. Without
    // `logResult` neither that line nor the success line is written (a
    // repeated attempt whose log line was held back).
    // Called on: any thread. The object must be owned by a shared_ptr.
    void resolveIPAsynchronously(std::shared_ptr<AudioDelegateProtocol> delegate, bool logResult = true);

    // True when remoteStream is not empty.
    bool isValid() const;

    // Sets sendHash (own station name + password) and receiveHash (remoteStream
    // + password). A missing password counts as empty.
    void calcHash(const std::string& ownName);

    // Whether a probe (fromResponse false) or probe answer (true) of `length`
    // bytes fits this link's encryption setting, deriving the session keys from
    // a newly offered key. An accepted 87-byte buffer gets this object's public
    // key in bytes 55-86; an accepted answer completes the key exchange.
    // Called on: the socket delegate queue, under the remotes lock.
    bool processKeys_withBufferLength_fromResponse(uint8_t* buffer, size_t length, bool fromResponse);

    // Answers a received probe that the dispatcher has already turned into a
    // reply (bytes 11 and 17 swapped, own sendHash in 21-36): sets packetType 8,
    // checks the key offer and sends the buffer back at its length to
    // groupAddr4. A buffer under 53 bytes is never answered.
    // Called on: the socket delegate queue, under the remotes lock.
    void sendPokeResponse_withBuffer_withBufferLength(DatagramSender* socket, uint8_t* buffer, size_t length);

    // Takes in a probe answer from `fromAddress`: acceptance and key exchange,
    // index pair, statistics, address following, lastPokeResponse, latency and
    // connectionStatus. Refused or shorter than 53 bytes: ignored altogether.
    // An answer whose echoed time stamp answers no recent unanswered poke of
    // this object changes nothing and is counted in rejectedPokeResponseCount.
    // Called on: the socket delegate queue, under the remotes lock.
    void processPokeResponse_withBufferLength_fromAddress(uint8_t* buffer, size_t length,
                                                          const sockaddr_in& fromAddress);

    // Sends one poke to groupAddr4 (87 bytes with a key offer when encryption is
    // on, else 53) and keeps its time stamp for the answer. Nothing without
    // groupAddr4 or link hashes.
    // Called on: the background queue (supervision), with no engine lock held.
    void sendPokePacket_withLabelChangeIndicator(DatagramSender* socket, uint8_t labelChangeIndicator);

    // Whether the control packet carries this link's receiveHash at
    // 12 + payloadOffset. False when those 16 bytes do not lie inside `length`.
    bool matchesHash(const uint8_t* packet, size_t length) const;

    // From an echoed probe-clock time stamp: calculatedLatency = (now - echo) / 20
    // milliseconds when the probe clock now is not below the echo (unsigned);
    // otherwise (an echo ahead of the clock after its wrap) unchanged.
    void calcLatency(uint32_t echoedTimeStamp);

    // Opens an encrypted audio packet in place: the plaintext is written over
    // the start of the payload and payloadLength corrected. Returns the packet's
    // new length, or 0 (packet to be dropped) when the payload is shorter than
    // 28 bytes, does not lie inside `length`, or does not verify; such a
    // packet is counted in authenticationFailureCount.
    // Called on: the socket delegate queue, with no engine lock held.
    uint32_t decryptPacketInPlace_withBufferLength(uint8_t* packet, size_t length);

    // Sends one audio packet of `channel` (0..63) to groupAddr4: unchanged when
    // encryption is off; sealed in the channel's buffer (bit 7 of payloadMode
    // set, payload replaced by nonce | ciphertext | tag) when it is on and the
    // key exchange has completed. Returns the bytes sent, 0 when nothing was
    // sent. The caller counts the result in transmitBytesAccumulator.
    // Called on: the send pipeline's workers, with no engine lock held.
    uint32_t sendAudioPacket_withBuffer_withBufferLength_withChannel(DatagramSender* socket,
                                                                     const uint8_t* packet, size_t length,
                                                                     int32_t channel);

    // Address following: groupAddr4 becomes `sender` when it is none or differs
    // from it (address and port).
    void followSenderAddress(const sockaddr_in& sender);

    // ---- The peer's standing ---------------------------------------------------

    // Records a sign of the genuine peer at groupAddr4 now (see the class
    // comment for what counts). Called on: any thread.
    void notePeerHeard();
    // Whether the peer was heard within kPeerSilenceBeforeFollowSeconds.
    // Called on: any thread.
    bool peerInGoodStanding() const;
    // Whether a probe (`isAnswer` false) or probe answer of `length` bytes
    // from `sender` may change this link: false while the peer is in good
    // standing and `sender` is not groupAddr4, or the datagram offers a key
    // other than the one the peer last gave. A refusal is counted and logged
    // (throttled per sender); the caller then drops the datagram unanswered.
    // Called on: the socket delegate queue, under the remotes lock.
    bool admitsChangeFrom(const uint8_t* buffer, size_t length, const sockaddr_in& sender, bool isAnswer);
    // Whether a label request or segment from `sender` may be taken: not from
    // another address than groupAddr4 while the peer is in good standing.
    // Called on: the socket delegate queue, under the remotes lock.
    bool acceptsLabelPacketFrom(const sockaddr_in& sender) const;

    // ---- Persistent fields -----------------------------------------------------

    std::string remoteStream() const { return remoteStreamValue.get(); }
    void setRemoteStream(const std::string& value) { remoteStreamValue.set(value); }
    std::optional<std::string> hostName() const { return hostNameValue.get(); }
    void setHostName(const std::optional<std::string>& value) { hostNameValue.set(value); }
    int32_t portNumber() const { return portNumberValue.load(); }
    void setPortNumber(int32_t value) { portNumberValue.store(value); }
    std::optional<std::string> password() const { return passwordValue.get(); }
    void setPassword(const std::optional<std::string>& value) { passwordValue.set(value); }
    bool isEnabled() const { return isEnabledValue.load(); }
    void setIsEnabled(bool value) { isEnabledValue.store(value); }
    bool enableEncryption() const { return enableEncryptionValue.load(); }
    void setEnableEncryption(bool value) { enableEncryptionValue.store(value); }

    // ---- Addresses and resolution ----------------------------------------------

    std::string hostIPResolved() const { return addresses.with([](const Addresses& a) { return a.hostIPResolved; }); }
    void setHostIPResolved(const std::string& value)
    {
        addresses.with([&](Addresses& a) { a.hostIPResolved = value; });
    }
    std::optional<sockaddr_in> groupAddr4Resolved() const
    {
        return addresses.with([](const Addresses& a) { return a.groupAddr4Resolved; });
    }
    void setGroupAddr4Resolved(const std::optional<sockaddr_in>& value)
    {
        addresses.with([&](Addresses& a) { a.groupAddr4Resolved = value; });
    }
    std::optional<sockaddr_in6> groupAddr6Resolved() const
    {
        return addresses.with([](const Addresses& a) { return a.groupAddr6Resolved; });
    }
    void setGroupAddr6Resolved(const std::optional<sockaddr_in6>& value)
    {
        addresses.with([&](Addresses& a) { a.groupAddr6Resolved = value; });
    }
    std::optional<sockaddr_in> groupAddr4() const { return addresses.with([](const Addresses& a) { return a.groupAddr4; }); }
    void setGroupAddr4(const std::optional<sockaddr_in>& value)
    {
        addresses.with([&](Addresses& a) { a.groupAddr4 = value; });
    }
    bool resolutionComplete() const { return resolutionCompleteValue.load(); }
    void setResolutionComplete(bool value) { resolutionCompleteValue.store(value); }
    double lastResolutionAttempt() const { return lastResolutionAttemptValue.load(); }
    void setLastResolutionAttempt(double value) { lastResolutionAttemptValue.store(value); }

    // ---- Link state ------------------------------------------------------------

    // 0 no answer (yet, or for 20 s); 1 answers from another IPv4 address than the
    // resolved one; 2 answers from the resolved address, or nothing was resolved.
    int32_t connectionStatus() const { return connectionStatusValue.load(); }
    void setConnectionStatus(int32_t value) { connectionStatusValue.store(value); }
    double lastPokeResponse() const { return lastPokeResponseValue.load(); }
    void setLastPokeResponse(double value) { lastPokeResponseValue.store(value); }
    double calculatedLatency() const { return calculatedLatencyValue.load(); }
    void setCalculatedLatency(double value) { calculatedLatencyValue.store(value); }
    double lastEncryptionMismatchLog() const { return lastEncryptionMismatchLogValue.load(); }
    void setLastEncryptionMismatchLog(double value) { lastEncryptionMismatchLogValue.store(value); }
    // Why probes of this link were refused, for the status the user sees:
    // when a probe last came with the other encryption setting (0: never) and
    // whether that probe was encrypted, and when a probe last came from this
    // remote's address but matched no remote (another name or password).
    double lastEncryptionMismatch() const { return lastEncryptionMismatchValue.load(); }
    bool encryptionMismatchPeerEncrypts() const { return encryptionMismatchPeerEncryptsValue.load(); }
    void setEncryptionMismatch(double time, bool peerEncrypts)
    {
        encryptionMismatchPeerEncryptsValue.store(peerEncrypts);
        lastEncryptionMismatchValue.store(time);
    }
    double lastCredentialMismatch() const { return lastCredentialMismatchValue.load(); }
    void setLastCredentialMismatch(double value) { lastCredentialMismatchValue.store(value); }
    int32_t sourceIndex() const { return sourceIndexValue.load(); }
    void setSourceIndex(int32_t value) { sourceIndexValue.store(value); }
    int32_t destinationIndex() const { return destinationIndexValue.load(); }
    void setDestinationIndex(int32_t value) { destinationIndexValue.store(value); }
    // None until calcHash runs.
    std::optional<LinkHash> sendHash() const { return linkHashes.with([](const LinkHashes& h) { return h.send; }); }
    void setSendHash(const std::optional<LinkHash>& value)
    {
        linkHashes.with([&](LinkHashes& h) { h.send = value; });
    }
    std::optional<LinkHash> receiveHash() const
    {
        return linkHashes.with([](const LinkHashes& h) { return h.receive; });
    }
    void setReceiveHash(const std::optional<LinkHash>& value)
    {
        linkHashes.with([&](LinkHashes& h) { h.receive = value; });
    }
    bool keyExchangeComplete() const { return keyExchangeCompleteValue.load(); }
    void setKeyExchangeComplete(bool value) { keyExchangeCompleteValue.store(value); }
    // How often session keys were derived from an offered key (diagnostics).
    uint32_t sessionKeyDerivationCount() const { return sessionKeyDerivations.load(); }
    // Probe answers dropped because they answer no recent poke of ours, and
    // sealed audio payloads dropped because they failed to open, since the
    // object was made.
    uint64_t rejectedPokeResponseCount() const { return rejectedPokeResponses.load(); }
    uint64_t authenticationFailureCount() const { return authenticationFailures.load(); }
    // Probes and answers refused because they would have moved or re-keyed
    // the link of a peer in good standing.
    uint64_t refusedPeerChangeCount() const { return refusedPeerChanges.load(); }

    // ---- Channel labels of the peer --------------------------------------------

    uint8_t lastLabelChangeIndicator() const { return lastLabelChangeIndicatorValue.load(); }
    void setLastLabelChangeIndicator(uint8_t value) { lastLabelChangeIndicatorValue.store(value); }
    // 0: no request pending.
    double lastLabelChangeRequest() const { return lastLabelChangeRequestValue.load(); }
    void setLastLabelChangeRequest(double value) { lastLabelChangeRequestValue.store(value); }
    // 0: none expected.
    uint8_t lastLabelChangeSegmentExpected() const { return lastLabelChangeSegmentExpectedValue.load(); }
    void setLastLabelChangeSegmentExpected(uint8_t value) { lastLabelChangeSegmentExpectedValue.store(value); }
    // When this link last sent a label request (from a poke or repeated by
    // the supervision); never cleared, so that it bounds how often a transfer
    // can be started again. -infinity: never.
    double lastLabelRequestSent() const { return lastLabelRequestSentValue.load(); }
    void setLastLabelRequestSent(double value) { lastLabelRequestSentValue.store(value); }
    std::vector<uint8_t> remoteLabelJSON() const { return remoteLabelJSONValue.get(); }
    void setRemoteLabelJSON(std::vector<uint8_t> value) { remoteLabelJSONValue.set(std::move(value)); }
    void appendToRemoteLabelJSON(const uint8_t* bytes, size_t length)
    {
        remoteLabelJSONValue.with([&](std::vector<uint8_t>& json) { json.insert(json.end(), bytes, bytes + length); });
    }
    std::optional<std::vector<std::string>> remoteLabels() const { return remoteLabelsValue.get(); }
    void setRemoteLabels(const std::optional<std::vector<std::string>>& value) { remoteLabelsValue.set(value); }

    // ---- Statistics ------------------------------------------------------------

    int32_t transmitBytesAccumulator() const { return transmitBytesAccumulatorValue.load(); }
    int32_t receiveBytesAccumulator() const { return receiveBytesAccumulatorValue.load(); }
    int32_t incomingPacketCountAccumulator() const { return incomingPacketCountAccumulatorValue.load(); }
    int32_t incomingLostPacketAccumulator() const { return incomingLostPacketAccumulatorValue.load(); }
    double incomingJitterMax() const { return incomingJitterMaxValue.load(); }
    // Single atomic adds; callable from any thread.
    void addToTransmitBytesAccumulator(int32_t bytes) { transmitBytesAccumulatorValue.fetch_add(bytes); }
    void addToReceiveBytesAccumulator(int32_t bytes) { receiveBytesAccumulatorValue.fetch_add(bytes); }
    void addToIncomingPacketCountAccumulator(int32_t packets) { incomingPacketCountAccumulatorValue.fetch_add(packets); }
    void addToIncomingLostPacketAccumulator(int32_t packets) { incomingLostPacketAccumulatorValue.fetch_add(packets); }
    // incomingJitterMax becomes `jitterSeconds` when that is larger.
    void raiseIncomingJitterMax(double jitterSeconds);

    int32_t transmitBytesDisplay() const { return transmitBytesDisplayValue.load(); }
    void setTransmitBytesDisplay(int32_t value) { transmitBytesDisplayValue.store(value); }
    int32_t receiveBytesDisplay() const { return receiveBytesDisplayValue.load(); }
    void setReceiveBytesDisplay(int32_t value) { receiveBytesDisplayValue.store(value); }
    int32_t incomingPacketCountDisplay() const { return incomingPacketCountDisplayValue.load(); }
    void setIncomingPacketCountDisplay(int32_t value) { incomingPacketCountDisplayValue.store(value); }
    int32_t incomingLostPacketDisplay() const { return incomingLostPacketDisplayValue.load(); }
    void setIncomingLostPacketDisplay(int32_t value) { incomingLostPacketDisplayValue.store(value); }
    double incomingJitterDisplay() const { return incomingJitterDisplayValue.load(); }
    void setIncomingJitterDisplay(double value) { incomingJitterDisplayValue.store(value); }

    // ---- Reconciliation bookkeeping --------------------------------------------

    bool needsAdding() const { return needsAddingValue.load(); }
    void setNeedsAdding(bool value) { needsAddingValue.store(value); }
    bool needsRemoval() const { return needsRemovalValue.load(); }
    void setNeedsRemoval(bool value) { needsRemovalValue.store(value); }

private:
    using KeyBytes = std::array<uint8_t, kKeyLength>;
    using NonceBytes = std::array<uint8_t, kNonceLength>;

    // A poke this object sent, for the check of answers.
    struct SentPoke {
        uint32_t timeStamp = 0;
        double sentAt = 0.0;
        bool open = false;   // sent and not answered yet
    };
    struct RecentPokes {
        std::array<SentPoke, kRecentPokeCount> pokes {};
        size_t nextSlot = 0;
    };
    // Set together by a resolution; groupAddr4 alone follows the sender.
    struct Addresses {
        std::string hostIPResolved;
        std::optional<sockaddr_in> groupAddr4Resolved;
        std::optional<sockaddr_in6> groupAddr6Resolved;
        std::optional<sockaddr_in> groupAddr4;
    };
    struct LinkHashes {
        std::optional<LinkHash> send;
        std::optional<LinkHash> receive;
    };
    // The kinds of throttled log line.
    enum LogKind : uint32_t {
        kLogUnsolicitedAnswer = 1,
        kLogAuthenticationFailure = 2,
        kLogRefusedKey = 3,
        kLogRefusedPeerChange = 4,
        kLogFollowedPeer = 5,
        kLogNewPeerKey = 6,
    };

    void resolveOnQueue(const std::string& host, const std::shared_ptr<AudioDelegateProtocol>& delegate,
                        bool logResult);
    std::shared_ptr<platform::SerialQueue> resolveQueue();
    // Whether `echoedTimeStamp` answers one of the recent open pokes; with
    // `close`, that poke counts as answered from now on.
    bool answersRecentPoke(uint32_t echoedTimeStamp, bool close);
    void rejectPokeResponse(const sockaddr_in& fromAddress);
    void countAuthenticationFailure(const std::optional<sockaddr_in>& address, uint64_t source);

    const platform::Clock* clock;
    platform::LogThrottle logThrottle;

    platform::Guarded<std::string> remoteStreamValue;
    platform::Guarded<std::optional<std::string>> hostNameValue { std::string() };
    platform::Guarded<std::optional<std::string>> passwordValue { std::string() };
    platform::Guarded<Addresses> addresses;
    platform::Guarded<LinkHashes> linkHashes;
    platform::Guarded<std::vector<uint8_t>> remoteLabelJSONValue;
    platform::Guarded<std::optional<std::vector<std::string>>> remoteLabelsValue;
    platform::Guarded<RecentPokes> recentPokes;

    std::atomic<int32_t> portNumberValue { kDefaultPortNumber };
    std::atomic<bool> isEnabledValue { true };
    std::atomic<bool> enableEncryptionValue { false };
    std::atomic<bool> resolutionCompleteValue { false };
    std::atomic<double> lastResolutionAttemptValue { 0.0 };
    std::atomic<int32_t> connectionStatusValue { 0 };
    std::atomic<double> lastPokeResponseValue { 0.0 };
    std::atomic<double> calculatedLatencyValue { 0.0 };
    std::atomic<double> lastEncryptionMismatchLogValue { 0.0 };
    std::atomic<double> lastEncryptionMismatchValue { 0.0 };
    std::atomic<bool> encryptionMismatchPeerEncryptsValue { false };
    std::atomic<double> lastCredentialMismatchValue { 0.0 };
    std::atomic<int32_t> sourceIndexValue { 0 };
    std::atomic<int32_t> destinationIndexValue { 0 };
    std::atomic<bool> keyExchangeCompleteValue { false };
    std::atomic<uint32_t> sessionKeyDerivations { 0 };
    std::atomic<uint64_t> rejectedPokeResponses { 0 };
    std::atomic<uint64_t> authenticationFailures { 0 };
    std::atomic<uint64_t> refusedPeerChanges { 0 };
    // When the peer was last heard at groupAddr4; -infinity: never.
    std::atomic<double> lastPeerHeardValue { -std::numeric_limits<double>::infinity() };
    std::atomic<double> lastLabelRequestSentValue { -std::numeric_limits<double>::infinity() };
    std::atomic<uint8_t> lastLabelChangeIndicatorValue { 0 };
    std::atomic<double> lastLabelChangeRequestValue { 0.0 };
    std::atomic<uint8_t> lastLabelChangeSegmentExpectedValue { 0 };

    std::atomic<int32_t> transmitBytesAccumulatorValue { 0 };
    std::atomic<int32_t> receiveBytesAccumulatorValue { 0 };
    std::atomic<int32_t> incomingPacketCountAccumulatorValue { 0 };
    std::atomic<int32_t> incomingLostPacketAccumulatorValue { 0 };
    std::atomic<double> incomingJitterMaxValue { 0.0 };
    std::atomic<int32_t> transmitBytesDisplayValue { 0 };
    std::atomic<int32_t> receiveBytesDisplayValue { 0 };
    std::atomic<int32_t> incomingPacketCountDisplayValue { 0 };
    std::atomic<int32_t> incomingLostPacketDisplayValue { 0 };
    std::atomic<double> incomingJitterDisplayValue { 0.0 };

    std::atomic<bool> needsAddingValue { true };
    std::atomic<bool> needsRemovalValue { false };

    // Own key pair: made at construction, never changed.
    KeyBytes client_pk {};
    KeyBytes client_sk {};
    std::array<uint8_t, 16> additionalAuthenticatedData {};

    // Session keys and the last key the peer offered.
    std::mutex sessionKeyLock;
    KeyBytes remote_server_pk {};
    bool hasRemoteServerKey = false;
    KeyBytes client_rx {};
    KeyBytes client_tx {};

    std::mutex criticalLockNonce;
    NonceBytes nonce {};

    // 64 output buffers of 16384 bytes, one per channel, for sealed packets.
    // Left uninitialised: pages are only touched by links that seal.
    std::unique_ptr<uint8_t[]> channelBuffers;

    std::once_flag resolveQueueOnce;
    std::shared_ptr<platform::SerialQueue> resolveQueueValue;
};

} // namespace sorvel
