/*
 * Keeps up one link to a peer station: it resolves the host, probes the peer with pokes, agrees on
 * session keys, and seals or opens audio. An address from resolveOnQueue and hashes from calcHash
 * must exist before a poke can go out; an accepted answer then completes the key exchange that
 * encrypted sending waits for. Incoming probes and answers may move the link to a new address or
 * key, but not while the current peer is still being heard. Addresses, hashes and recent pokes
 * each sit in their own guarded holder, session keys share sessionKeyLock, and the nonce has a
 * separate lock.
 */
#include "engine/Remote.h"

#include "engine/AudioDelegateProtocol.h"
#include "engine/CryptoWrapper.h"
#include "link/DatagramSender.h"

#include "platform/MessageFormat.h"

#include "platform/Dispatch.h"
#include "platform/HostResolution.h"
#include "platform/KeyedArchive.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace sorvel {

namespace {

// These names are the archive format, shared by initWithCoder and encodeWithCoder. Renaming one
// makes the field in existing archives look absent.
constexpr const char* kRemoteStreamKey = "remotestream";
constexpr const char* kHostNameKey = "hostname";
constexpr const char* kPortNumberKey = "portnumber";
constexpr const char* kPasswordKey = "password";
constexpr const char* kEnabledKey = "enabled";
constexpr const char* kEncryptionKey = "encryption";

std::array<uint8_t, 16> decodeAdditionalData()
{
    std::array<uint8_t, 16> constant {};
    const auto decoded = platform::base64Decode(Remote::kAdditionalDataBase64);
    // The size is checked because the copy goes into a fixed 16-byte array. If the constant does
    // not decode to exactly that size, the array stays zeroed and no error is raised.
    if (decoded && decoded->size() == constant.size())
        std::copy(decoded->begin(), decoded->end(), constant.begin());
    return constant;
}

// Decoded once, on first use, and then shared by the remotes; initialisation of a local static is
// thread-safe. Both ends must use the same bytes, or opening sealed audio fails.
const std::array<uint8_t, 16>& linkAdditionalData()
{
    static const std::array<uint8_t, 16> constant = decodeAdditionalData();
    return constant;
}

// A line the log throttle let through, with the count it held back before it.
void logAdmitted(const std::string& line, uint64_t suppressed)
{
    // When lines were held back, the text is passed as a %s argument, so a percent sign in a
    // remote's name is not read as a format directive.
    if (suppressed == 0)
        platform::logLine(line);
    else
        platform::logFormat("%s [%llu similar lines suppressed]", line.c_str(),
                            static_cast<unsigned long long>(suppressed));
}

// The log throttle's source key of a sender: its IPv4 address.
uint64_t senderSource(const sockaddr_in& address)
{
    // Views the raw address bytes and leaves the port out, so one host sending from changing ports
    // still shares a single throttle entry.
    return platform::LogThrottle::sourceOf(
        std::string_view(reinterpret_cast<const char*>(&address.sin_addr), sizeof address.sin_addr));
}

std::string describeAddress(const sockaddr_in& address)
{
    return platform::numericHost(address) + " port " + std::to_string(platform::portOf(address));
}

void ensureSodiumInitialised()
{
    // Idempotent and thread-safe; the process normally did this at start-up.
    static const int result = sodium_init();
    (void)result;
}

} // namespace

bool isValidIPAddress(std::string_view text)
{
    return platform::isNumericAddress(text);
}

// Each object draws its own key pair, also when it is restored from an archive. The clock is kept
// by pointer and must outlive the remote. The channel buffers start uninitialised, and
// sendAudioPacket fills a slice before sending from it.
Remote::Remote(const platform::Clock& clock)
    : clock(&clock)
    , logThrottle(clock)
    , additionalAuthenticatedData(linkAdditionalData())
    , channelBuffers(std::make_unique_for_overwrite<uint8_t[]>(kChannelCount * kChannelBufferLength))
{
    // libsodium has to be initialised before its random generator is used for the key pair.
    ensureSodiumInitialised();
    crypto_kx_keypair(client_pk.data(), client_sk.data());
}

Remote::~Remote()
{
    // sodium_memzero is used because a plain memset on memory about to be released may be
    // optimised away.
    sodium_memzero(client_sk.data(), client_sk.size());
    sodium_memzero(client_rx.data(), client_rx.size());
    sodium_memzero(client_tx.data(), client_tx.size());
}

// ---- Archive ----------------------------------------------------------------------

std::shared_ptr<Remote> Remote::initWithCoder(const platform::KeyedUnarchiver& coder,
                                              const platform::Clock& clock)
{
    // Shared ownership is required from the start: resolveIPAsynchronously calls shared_from_this.
    auto remote = std::make_shared<Remote>(clock);
    // A missing stream name becomes an empty string, which isValid() reports as invalid, while a
    // missing host or password stays absent.
    remote->setRemoteStream(coder.decodeStringForKey(kRemoteStreamKey).value_or(""));
    remote->setHostName(coder.decodeStringForKey(kHostNameKey));
    remote->portNumberValue = coder.decodeInt32ForKey(kPortNumberKey);
    remote->setPassword(coder.decodeStringForKey(kPasswordKey));
    // Archives without this key load as enabled. Decoding it directly would not tell a missing
    // value from a stored false.
    remote->isEnabledValue = coder.containsValueForKey(kEnabledKey) ? coder.decodeBoolForKey(kEnabledKey) : true;
    remote->enableEncryptionValue = coder.decodeBoolForKey(kEncryptionKey);
    return remote;
}

// Stores the settings only. Keys, hashes and addresses are left out, so a restored remote has to
// resolve and exchange keys again.
void Remote::encodeWithCoder(platform::KeyedArchiver& coder) const
{
    coder.encodeString(remoteStream(), kRemoteStreamKey);
    coder.encodeOptionalString(hostName(), kHostNameKey);
    coder.encodeInt32(portNumber(), kPortNumberKey);
    coder.encodeOptionalString(password(), kPasswordKey);
    coder.encodeBool(isEnabled(), kEnabledKey);
    coder.encodeBool(enableEncryption(), kEncryptionKey);
}

// ---- Statistics -------------------------------------------------------------------

void Remote::copyAccumulatorsAndZero()
{
    // Each exchange reads and clears in one atomic step, so bytes added by another thread land in
    // this period or the next and are not lost. The five values are taken one after another, not
    // as one snapshot.
    transmitBytesDisplayValue = transmitBytesAccumulatorValue.exchange(0);
    receiveBytesDisplayValue = receiveBytesAccumulatorValue.exchange(0);
    incomingPacketCountDisplayValue = incomingPacketCountAccumulatorValue.exchange(0);
    incomingLostPacketDisplayValue = incomingLostPacketAccumulatorValue.exchange(0);
    incomingJitterDisplayValue = incomingJitterMaxValue.exchange(0.0);
}

// Raises the maximum without a lock. When the exchange fails, it reloads current, and the loop
// tests again: if 0.004 is stored, 0.006 is offered and another thread writes 0.007 first, the
// loop ends and 0.007 stays.
void Remote::raiseIncomingJitterMax(double jitterSeconds)
{
    double current = incomingJitterMaxValue.load();
    while (jitterSeconds > current && !incomingJitterMaxValue.compare_exchange_weak(current, jitterSeconds)) {
    }
}

// ---- Resolution -------------------------------------------------------------------

std::shared_ptr<platform::SerialQueue> Remote::resolveQueue()
{
    // Made on first use: only the engine's objects resolve, and each queue is a thread.
    std::call_once(resolveQueueOnce, [this] {
        resolveQueueValue = platform::SerialQueue::createWithThread("org.sorvel.remote.resolvequeue");
    });
    return resolveQueueValue;
}

// Copies the host name now, so a later change does not affect the lookup already queued; the port
// is read when the lookup runs. The captured self keeps the remote alive until the work is done.
// An empty host returns early and leaves the completion flag as it was.
void Remote::resolveIPAsynchronously(std::shared_ptr<AudioDelegateProtocol> delegate, bool logResult)
{
    const std::string host = hostName().value_or("");
    if (host.empty())
        return;
    // Cleared before queueing, so that a caller polling the flag does not mistake an earlier
    // result for this one.
    resolutionCompleteValue = false;
    resolveQueue()->async([self = shared_from_this(), host, delegate = std::move(delegate), logResult] {
        self->resolveOnQueue(host, delegate, logResult);
    });
}

// Uses a numeric address as it stands and looks up anything else as IPv4. Each way out ends by
// raising resolutionCompleteValue, failure included, and a failure leaves the previous addresses
// in place.
void Remote::resolveOnQueue(const std::string& host, const std::shared_ptr<AudioDelegateProtocol>& delegate,
                            bool logResult)
{
    std::string resolved;
    if (isValidIPAddress(host)) {
        resolved = host;
    } else if (auto lookedUp = platform::resolveIPv4(host)) {
        resolved = lookedUp->numericText;
    } else {
        // With nobody to tell, the flag is raised here at once; otherwise the main queue raises it
        // after the message.
        if (!delegate || !logResult) {
            resolutionCompleteValue = true;
            return;
        }
        const std::string line = platform::formatMessage(platform::localized("Can't resolve URL %@ for remote %@"),
                                               { host, remoteStream() });
        // The flag follows the log call in the same task, so whoever sees it raised can rely on
        // the failure having been reported already.
        platform::MainQueue::async([self = shared_from_this(), delegate, line] {
            delegate->audioLog(line);
            self->resolutionCompleteValue = true;
        });
        return;
    }

    if (logResult)
        platform::logFormat("Hostname %s resolved to %s", host.c_str(), resolved.c_str());
    const auto port = static_cast<uint16_t>(portNumber());
    const std::optional<sockaddr_in> address4 = platform::ipv4SocketAddress(resolved, port);
    const std::optional<sockaddr_in6> address6 = platform::ipv6SocketAddress(resolved, port);
    // The IPv4 address is stored twice: one copy moves when followSenderAddress follows the peer,
    // the other remembers what the name resolved to. Replacing the whole set also undoes an
    // earlier move.
    addresses.set(Addresses { resolved, address4, address6, address4 });
    // Raised after the addresses are stored, so a reader that sees it set finds them in place.
    resolutionCompleteValue = true;
}

// ---- Link hashes ------------------------------------------------------------------

bool Remote::isValid() const
{
    return !remoteStream().empty();
}

// Our own name makes the hash we send, and the remote's stream name makes the hash we expect. With
// stations A and B, A sends hash(A) and expects hash(B), and B does the reverse. The results are
// cached, so this must run again when either name or the password changes.
void Remote::calcHash(const std::string& ownName)
{
    const std::string linkPassword = password().value_or("");
    const LinkHash send = LinkPacket::linkHash(ownName, linkPassword);
    const LinkHash receive = LinkPacket::linkHash(remoteStream(), linkPassword);
    linkHashes.set(LinkHashes { send, receive });
}

// False for a packet too short to hold a hash and also before calcHash has run, since there is no
// receive hash yet to compare with.
bool Remote::matchesHash(const uint8_t* packet, size_t length) const
{
    const uint8_t* carried = LinkPacket::linkHashIn(packet, length);
    if (carried == nullptr)
        return false;
    return linkHashes.with([&](const LinkHashes& hashes) {
        return hashes.receive && std::equal(hashes.receive->begin(), hashes.receive->end(), carried);
    });
}

// ---- Probes and key exchange ------------------------------------------------------

bool Remote::processKeys_withBufferLength_fromResponse(uint8_t* buffer, size_t length, bool fromResponse)
{
    // True tells the caller to go on with the packet. A packet without an offer passes only with
    // encryption off, and one with an offer only with encryption on, so the two ends must agree on
    // the setting. On success with an offer, the buffer leaves here carrying our public key.
    const bool encryption = enableEncryption();
    if (length != LinkPacket::kPokeWithKeyOfferLength)
        return !encryption;
    if (!encryption || buffer[LinkPacket::kKeyOfferOffset] != LinkPacket::kKeyOfferMarker0
        || buffer[LinkPacket::kKeyOfferOffset + 1] != LinkPacket::kKeyOfferMarker1)
        return false;

    KeyBytes offered;
    std::copy_n(buffer + LinkPacket::kKeyOfferKeyOffset, offered.size(), offered.begin());
    // A repeated offer of the key already in use skips the derivation and leaves the session keys
    // as they are.
    bool alreadyDerived;
    {
        std::lock_guard lock(sessionKeyLock);
        // The first offer is always derived, even an all-zero one: skipping it
        // because it equals the zeroed slot would accept a key the library refuses.
        alreadyDerived = hasRemoteServerKey && offered == remote_server_pk;
    }
    if (!alreadyDerived) {
        bool replacesKey;
        {
            std::lock_guard lock(sessionKeyLock);
            // Has to be read before the new key is stored, because hasRemoteServerKey is set below
            // and a first key would then be logged as a replacement.
            replacesKey = hasRemoteServerKey;
        }
        // Each call is given one output, so the library writes the second half of
        // its 64-byte result there: rx from the client role, tx from the server
        // role. Both stations thus agree whichever of them poked first.
        KeyBytes receiveKey;
        KeyBytes transmitKey;
        const int clientResult = crypto_kx_client_session_keys(receiveKey.data(), nullptr, client_pk.data(),
                                                               client_sk.data(), offered.data());
        // The client call hashes our key followed by the offered one, the server call the reverse,
        // so our transmit key equals the peer's receive key. Passing a second output instead of
        // nullptr would return the other half and break the agreement with the peer.
        const int serverResult = crypto_kx_server_session_keys(nullptr, transmitKey.data(), client_pk.data(),
                                                               client_sk.data(), offered.data());
        // A refusal leaves the stored keys untouched, so a session already running continues with
        // its earlier key.
        if (clientResult != 0 || serverResult != 0) {
            // Any sender can offer a key the library refuses: one line per 10 s.
            logThrottle.logFormat(kLogRefusedKey, 0, "WTF");
            return false;
        }
        {
            // The keys are derived with no lock held and stored together under it, so a thread
            // copying a key cannot catch it half written.
            std::lock_guard lock(sessionKeyLock);
            client_rx = receiveKey;
            client_tx = transmitKey;
            remote_server_pk = offered;
            hasRemoteServerKey = true;
        }
        sodium_memzero(receiveKey.data(), receiveKey.size());
        sodium_memzero(transmitKey.data(), transmitKey.size());
        sessionKeyDerivations.fetch_add(1);
        if (replacesKey) {
            const auto admission = logThrottle.admit(kLogNewPeerKey, 0);
            if (admission.log)
                logAdmitted("Remote '" + remoteStream() + "' offers a new key: session keys derived again",
                            admission.suppressed);
        }
    }

    // Overwrites the peer's offer with ours, also when nothing was derived, because
    // sendPokeResponse sends this same buffer back as the answer.
    std::copy(client_pk.begin(), client_pk.end(), buffer + LinkPacket::kKeyOfferKeyOffset);
    // An answer shows that the peer received our key. Merely receiving a poke shows only that its
    // key reached us, so that case does not yet release encrypted audio.
    if (fromResponse)
        keyExchangeCompleteValue = true;
    return true;
}

void Remote::sendPokeResponse_withBuffer_withBufferLength(DatagramSender* socket, uint8_t* buffer, size_t length)
{
    // A probe too short to hold both hashes is never answered: the reply would
    // carry bytes that were never received.
    if (length < LinkPacket::kPokeLength)
        return;
    // The received poke itself becomes the answer, which is how its time stamp returns to the
    // sender. Only the type and the key offer change here; indices and send hash are the work of
    // LinkPacket::prepareReplyFromPoke.
    buffer[LinkPacket::kPacketTypeOffset] = static_cast<uint8_t>(PacketType::pokeResponse);
    if (!processKeys_withBufferLength_fromResponse(buffer, length, false))
        return;
    const auto address = groupAddr4();
    if (!address || socket == nullptr)
        return;
    // The dispatcher admitted the probe and followed its sender, so it came
    // from groupAddr4 with the key now in use.
    notePeerHeard();
    socket->sendData(buffer, length, *address);
    // Traffic counts add 28 bytes to each probe datagram, sent or received: a 100-byte answer
    // counts as 128.
    addToTransmitBytesAccumulator(static_cast<int32_t>(length + 28));
}

void Remote::processPokeResponse_withBufferLength_fromAddress(uint8_t* buffer, size_t length,
                                                              const sockaddr_in& fromAddress)
{
    if (length < LinkPacket::kPokeLength)
        return;
    // Checked before anything else, the key exchange included: an answer to
    // no poke of ours could otherwise re-key the link and move it to its sender.
    const uint32_t echoed = LinkPacket::timeStampOf(buffer);
    // Only looks for the poke and leaves it open. If a later check refuses this answer, the real
    // one can still match.
    if (!answersRecentPoke(echoed, false)) {
        rejectPokeResponse(fromAddress);
        return;
    }
    // One that wins the race against the peer's own answer (its sender saw the
    // poke go by) still must not take the link from a peer that is talking.
    if (!admitsChangeFrom(buffer, length, fromAddress, true))
        return;
    // Comes after the admission check because it may replace the session keys, which a refused
    // sender must not cause.
    if (!processKeys_withBufferLength_fromResponse(buffer, length, true))
        return;
    // Closes the poke now that the answer is accepted, so a duplicate of it will be rejected.
    answersRecentPoke(echoed, true);
    // The indices are crossed: the destination in the peer's answer is our own index, and its
    // source is the index we address.
    sourceIndexValue = buffer[LinkPacket::kDestinationIndexOffset];
    destinationIndexValue = buffer[LinkPacket::kSourceIndexOffset];
    addToReceiveBytesAccumulator(static_cast<int32_t>(length + 28));
    followSenderAddress(fromAddress);
    notePeerHeard();
    lastPokeResponseValue = clock->now();
    calcLatency(echoed);

    // Status 1 means that the peer answers from another IP than its name resolved to, 2 covers the
    // remaining cases, including no resolved address. Ports are not compared. It has to run after
    // followSenderAddress, which may just have changed groupAddr4.
    connectionStatusValue = addresses.with([](const Addresses& a) {
        return a.groupAddr4Resolved && a.groupAddr4 && a.groupAddr4Resolved->sin_addr.s_addr != a.groupAddr4->sin_addr.s_addr
            ? 1
            : 2;
    });
}

// Without an address, both hashes and a socket, nothing is recorded or sent. The poke carries our
// public key only when encryption is on, and that changes its length.
void Remote::sendPokePacket_withLabelChangeIndicator(DatagramSender* socket, uint8_t labelChangeIndicator)
{
    const uint32_t now = LinkPacket::probeClock(clock->now());
    const std::optional<sockaddr_in> address = groupAddr4();
    const LinkHashes hashes = linkHashes.get();
    if (!address || !hashes.send || !hashes.receive || socket == nullptr)
        return;
    // Kept before sending: the answer may come back at once.
    recentPokes.with([&](RecentPokes& recent) {
        // The slots form a ring, so a new poke replaces the oldest one even if it is still
        // unanswered. An answer to a replaced poke is then rejected like an unsolicited one.
        recent.pokes[recent.nextSlot] = SentPoke { now, clock->now(), true };
        recent.nextSlot = (recent.nextSlot + 1) % recent.pokes.size();
    });
    // Built on the stack rather than in a shared member: no allocation either way,
    // and two callers can never write into one buffer.
    uint8_t poke[LinkPacket::kPokeWithKeyOfferLength];
    const size_t length = LinkPacket::writePoke(poke, now, labelChangeIndicator, *hashes.send, *hashes.receive,
                                                enableEncryption() ? client_pk.data() : nullptr);
    socket->sendData(poke, length, *address);
    addToTransmitBytesAccumulator(static_cast<int32_t>(length + 28));
}

// Matches an answer by the time stamp it echoes; the poke must still be open and no older than
// kPokeAnswerMaxAgeSeconds. With close false this is a pure lookup, with close true it uses the
// poke up, so the caller runs it once before its checks and once after.
bool Remote::answersRecentPoke(uint32_t echoedTimeStamp, bool close)
{
    const double now = clock->now();
    return recentPokes.with([&](RecentPokes& recent) {
        for (auto& poke : recent.pokes) {
            if (poke.open && poke.timeStamp == echoedTimeStamp && now - poke.sentAt <= kPokeAnswerMaxAgeSeconds) {
                if (close)
                    poke.open = false;
                return true;
            }
        }
        return false;
    });
}

void Remote::rejectPokeResponse(const sockaddr_in& fromAddress)
{
    // Each rejection is counted, whether or not the throttle lets its line through.
    rejectedPokeResponses.fetch_add(1);
    const auto admission = logThrottle.admit(kLogUnsolicitedAnswer, senderSource(fromAddress));
    if (!admission.log)
        return;
    // Formatted only when it is written: a flood costs no allocation.
    logAdmitted("Dropped a probe answer from " + platform::numericHost(fromAddress) + " port "
                    + std::to_string(platform::portOf(fromAddress)) + " for remote '" + remoteStream()
                    + "': it answers no recent probe",
                admission.suppressed);
}

// The source is the throttle's key and the address serves the message only; with no known address
// the caller passes 0 as the source.
void Remote::countAuthenticationFailure(const std::optional<sockaddr_in>& address, uint64_t source)
{
    authenticationFailures.fetch_add(1);
    const auto admission = logThrottle.admit(kLogAuthenticationFailure, source);
    if (!admission.log)
        return;
    logAdmitted("Dropped encrypted audio from remote '" + remoteStream() + "' at "
                    + (address ? platform::numericHost(*address) : std::string("no address"))
                    + ": it failed authentication",
                admission.suppressed);
}

void Remote::calcLatency(uint32_t echoedTimeStamp)
{
    const uint32_t now = LinkPacket::probeClock(clock->now());
    // Both values count 0.1 ms steps, so dividing by 20 gives half the round trip in milliseconds:
    // 300 steps are 30 ms there and back and yield 15. If the clock wrapped in between, the
    // difference is meaningless and the previous latency stays.
    if (now >= echoedTimeStamp)
        calculatedLatencyValue = static_cast<double>(now - echoedTimeStamp) / 20.0;
}

// Makes the sender the new target for pokes and audio. It does no checking of its own, so callers
// must have admitted the sender first.
void Remote::followSenderAddress(const sockaddr_in& sender)
{
    std::optional<sockaddr_in> previous;
    const bool moved = addresses.with([&](Addresses& a) {
        if (a.groupAddr4 && platform::sameSocketAddress(*a.groupAddr4, sender))
            return false;
        previous = a.groupAddr4;
        a.groupAddr4 = sender;
        return true;
    });
    // Nothing is logged for an unchanged address or for the first one set, since there is no old
    // address to report.
    if (!moved || !previous)
        return;
    const auto admission = logThrottle.admit(kLogFollowedPeer, 0);
    if (admission.log)
        logAdmitted("Remote '" + remoteStream() + "' now talks from " + describeAddress(sender) + " (was "
                        + describeAddress(*previous) + ")",
                    admission.suppressed);
}

// ---- The peer's standing ----------------------------------------------------------

void Remote::notePeerHeard()
{
    // Called here after a probe is answered, an answer accepted or encrypted audio opened. Calling
    // it for a packet not yet checked would let that packet keep the current peer's standing
    // alive.
    lastPeerHeardValue.store(clock->now());
}

bool Remote::peerInGoodStanding() const
{
    // A peer silent for exactly the limit has already lost its standing, because the comparison is
    // strict.
    return clock->now() - lastPeerHeardValue.load() < kPeerSilenceBeforeFollowSeconds;
}

// Decides whether a probe or answer may move the link. A silent peer can be replaced from any
// address; one still heard can be neither moved nor re-keyed. isAnswer affects only the wording of
// the log line.
bool Remote::admitsChangeFrom(const uint8_t* buffer, size_t length, const sockaddr_in& sender, bool isAnswer)
{
    if (!peerInGoodStanding())
        return true;
    const auto current = groupAddr4();
    const bool otherAddress = !current || !platform::sameSocketAddress(*current, sender);
    bool otherKey = false;
    // The key is compared only when the address matches, as a different address is reason enough
    // to refuse. With no key stored yet, an offer does not count as another key.
    if (!otherAddress && length == LinkPacket::kPokeWithKeyOfferLength) {
        std::lock_guard lock(sessionKeyLock);
        otherKey = hasRemoteServerKey
            && !std::equal(remote_server_pk.begin(), remote_server_pk.end(), buffer + LinkPacket::kKeyOfferKeyOffset);
    }
    if (!otherAddress && !otherKey)
        return true;

    refusedPeerChanges.fetch_add(1);
    const auto admission = logThrottle.admit(kLogRefusedPeerChange, senderSource(sender));
    if (admission.log) {
        // Formatted only when it is written: a flood costs no allocation.
        const std::string reason = otherAddress && current
            ? "its peer still talks from " + describeAddress(*current)
            : "it offers another key while its peer still talks";
        logAdmitted(std::string("Ignored a probe") + (isAnswer ? " answer" : "") + " from " + describeAddress(sender)
                        + " for remote '" + remoteStream() + "': " + reason,
                    admission.suppressed);
    }
    return false;
}

// Applies the address rule of admitsChangeFrom to label packets. It compares no keys, counts no
// refusal and changes nothing. While the peer is in good standing, a missing address means
// refusal.
bool Remote::acceptsLabelPacketFrom(const sockaddr_in& sender) const
{
    if (!peerInGoodStanding())
        return true;
    const auto current = groupAddr4();
    return current && platform::sameSocketAddress(*current, sender);
}

// ---- Audio payloads ---------------------------------------------------------------

uint32_t Remote::sendAudioPacket_withBuffer_withBufferLength_withChannel(DatagramSender* socket,
                                                                         const uint8_t* packet, size_t length,
                                                                         int32_t channel)
{
    // The channel number selects a slice of channelBuffers, so it must be in range before it is
    // used below. The return value is the number of bytes handed to the socket, or 0 when nothing
    // was sent.
    if (channel < 0 || channel >= static_cast<int32_t>(kChannelCount))
        return 0;
    const auto address = groupAddr4();
    if (!address || socket == nullptr)
        return 0;
    if (!enableEncryption()) {
        socket->sendData(packet, length, *address);
        return static_cast<uint32_t>(length);
    }
    // With encryption on, audio is dropped until an answer has completed the key exchange; it is
    // never sent unsealed instead. The length test covers the header bytes read next.
    if (!keyExchangeComplete() || length < LinkPacket::kHeaderLength)
        return 0;

    const size_t headerLength = 12 + static_cast<size_t>(packet[LinkPacket::kPayloadOffsetOffset]);
    const size_t payloadLength = LinkPacket::payloadLengthOf(packet);
    // The order matters: the first test keeps length - headerLength from wrapping. The last one
    // ensures that header, payload and seal overhead fit in one channel's slice.
    if (headerLength > length || payloadLength > length - headerLength
        || headerLength + payloadLength + kSealOverheadLength > kChannelBufferLength)
        return 0;

    // Each channel seals into its own slice, so different channels can be sent at the same time.
    // Two calls for the same channel at once would write into the same memory.
    uint8_t* output = channelBuffers.get() + static_cast<size_t>(channel) * kChannelBufferLength;
    std::memcpy(output, packet, headerLength);
    // The header stays readable, and this flag lets LinkPacket::readHeader report that the payload
    // is sealed. It is set on the copy; the caller's packet is not changed.
    output[LinkPacket::kPayloadModeOffset] |= LinkPacket::kEncryptedFlag;

    NonceBytes packetNonce;
    {
        // Copying and advancing the nonce form one step under the lock. Two channels sending
        // together thus get n and n + 1; without the lock both could seal with the same nonce
        // under the same key, which the cipher must never do.
        std::lock_guard lock(criticalLockNonce);
        packetNonce = nonce;
        sodium_increment(nonce.data(), nonce.size());
    }
    KeyBytes key;
    {
        // The key is copied so that sealing runs without the lock and a key exchange in the
        // meantime cannot alter it halfway. The copy is wiped right after use.
        std::lock_guard lock(sessionKeyLock);
        key = client_tx;
    }
    const size_t sealedLength = CryptoWrapper::sealInto(
        std::span<const uint8_t>(packet + headerLength, payloadLength), additionalAuthenticatedData,
        CryptoWrapper::Nonce(packetNonce), CryptoWrapper::Key(key),
        std::span<uint8_t>(output + headerLength, payloadLength + kSealOverheadLength));
    sodium_memzero(key.data(), key.size());
    if (sealedLength == 0)
        return 0;
    // The copied header still declares the plain length. It has to name the sealed one, or the
    // receiver's payload() would cut off the end and the packet would not open.
    LinkPacket::setPayloadLength(output, static_cast<uint16_t>(sealedLength));
    const size_t total = headerLength + sealedLength;
    socket->sendData(output, total, *address);
    return static_cast<uint32_t>(total);
}

uint32_t Remote::decryptPacketInPlace_withBufferLength(uint8_t* packet, size_t length)
{
    // Audio reaches a remote only from its send address, so that is the sender.
    const auto address = groupAddr4();
    // The address only labels failures for the throttle and the log line; decryption goes ahead
    // without one.
    const uint64_t source = address ? senderSource(*address) : 0;
    const auto sealed = LinkPacket::payload(packet, length);
    // payload() has already checked the declared length against the datagram. A payload shorter
    // than the seal overhead cannot hold a sealed message and is counted like a failed
    // authentication.
    if (!sealed || sealed->size() < kSealOverheadLength) {
        countAuthenticationFailure(address, source);
        return 0;
    }
    KeyBytes key;
    {
        std::lock_guard lock(sessionKeyLock);
        key = client_rx;
    }
    // The cipher's own failure line passes this link's throttle too.
    const CryptoWrapper::FailureLog failureLog { logThrottle, source };
    // The plain audio replaces the sealed bytes in the caller's buffer. The result is optional
    // because a length of 0 is a valid outcome, distinct from failure.
    const auto opened = CryptoWrapper::openInPlace(*sealed, additionalAuthenticatedData, CryptoWrapper::Key(key),
                                                   CryptoWrapper::Backend::Automatic, &failureLog);
    sodium_memzero(key.data(), key.size());
    if (!opened) {
        countAuthenticationFailure(address, source);
        return 0;
    }
    // Reached only once the payload has opened under the session key, so audio that fails does not
    // extend the peer's standing.
    notePeerHeard();
    LinkPacket::setPayloadLength(packet, static_cast<uint16_t>(*opened));
    // The span starts where the payload does, so the pointer difference gives the header length.
    // The caller gets header plus plain audio: a header of 28 and 160 opened bytes return 188.
    const size_t headerLength = static_cast<size_t>(sealed->data() - packet);
    return static_cast<uint32_t>(headerLength + *opened);
}

} // namespace sorvel
