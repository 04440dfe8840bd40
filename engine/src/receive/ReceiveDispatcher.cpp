/*
 * Takes in one datagram at a time, sorts it by kind and acts on it: a hello is answered with the
 * version text, a loss datagram is sent back, and the rest go by packet type to audio, probe or
 * label handling. The datagram is copied into a member buffer that the handlers read and partly
 * rewrite into replies, so one call must finish before the next begins. Remotes are searched and
 * changed under the remotes lock, while audio works on a snapshot of the sources. A label transfer
 * is a request followed by numbered segments, and sendLabelRequestIfOverdue starts it again when
 * it stalls.
 */
#include "receive/ReceiveDispatcher.h"

#include "engine/AudioDelegateProtocol.h"
#include "link/DatagramSender.h"
#include "engine/IncomingSource.h"
#include "engine/LabelMessage.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"

#include "platform/MessageFormat.h"
#include "common/PoisonedTail.h"

#include "platform/Dispatch.h"
#include "platform/HostResolution.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SystemLog.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace sorvel {

namespace {

// Every datagram is counted with its IPv4 and UDP headers.
constexpr int32_t kIpAndUdpHeaderLength = 28;

// A payload of 160 bytes counts as 188. The narrowing cast relies on datagram-sized lengths, far
// below the int32_t limit.
int32_t countedLength(size_t length)
{
    return static_cast<int32_t>(length) + kIpAndUdpHeaderLength;
}

} // namespace

// Keeps a pointer to the clock, so the clock must outlive this object. The delegate may be null;
// report then drops its calls.
ReceiveDispatcher::ReceiveDispatcher(EngineState engine, std::shared_ptr<AudioDelegateProtocol> delegate,
                                     std::string softwareVersion, double referenceTime,
                                     const platform::Clock& clock)
    : engine(std::move(engine)),
      delegate(std::move(delegate)),
      softwareVersion(std::move(softwareVersion)),
      referenceTime(referenceTime),
      clock(&clock),
      helloLogThrottle(clock)
{
}

ReceiveDispatcher::~ReceiveDispatcher() = default;

// Swaps in a new immutable string instead of editing the old one, so audio handling that has
// already loaded the previous pointer keeps a valid text. An empty optional stores null, meaning
// no selection.
void ReceiveDispatcher::setIncomingGuidSelected(std::optional<std::string> guid)
{
    selectedGuid.store(guid ? std::make_shared<const std::string>(std::move(*guid)) : nullptr);
}

std::optional<std::string> ReceiveDispatcher::incomingGuidSelected() const
{
    const auto guid = selectedGuid.load();
    if (!guid)
        return std::nullopt;
    return *guid;
}

uint32_t ReceiveDispatcher::labelClock() const
{
    return LinkPacket::labelClock(clock->now(), referenceTime);
}

// The closure owns the call and its own reference to the delegate, so it needs nothing of this
// object when it runs. Callers must likewise capture values, not references to the buffer or a
// remote, since it may run after the handler has returned.
void ReceiveDispatcher::report(std::function<void(AudioDelegateProtocol&)> call) const
{
    if (!delegate)
        return;
    RUN_ON_UI_THREAD([delegate = delegate, call = std::move(call)] { call(*delegate); });
}

// Audio and probe messages share one timestamp, so a line about either silences both for
// kLogIntervalSeconds, whatever address they come from.
void ReceiveDispatcher::logUnhandled(const char* format, const sockaddr_in& address, double now)
{
    if (now - lastUnhandledAudioLog < kLogIntervalSeconds)
        return;
    lastUnhandledAudioLog = now;
    report([line = platform::formatMessage(format, {platform::numericHost(address)})](AudioDelegateProtocol& target) {
        target.audioLog(line);
    });
}

// ---- The handler -----------------------------------------------------------------

void ReceiveDispatcher::datagramReceived_fromAddress(const uint8_t* data, size_t length, const sockaddr_in& address)
{
    // Must come before the copy, as memcpy has no bound of its own.
    if (!data || length == 0 || length > kMaxDatagramLength)
        return;
    std::memcpy(buffer.data(), data, length);
    // Bytes past length may still hold the end of an earlier, longer datagram. The guard lives
    // until this method returns, so it spans all the handling below.
    const PoisonedTail unusedTail(buffer.data(), length, buffer.size());

    switch (LinkPacket::classifyDatagram(buffer.data(), length)) {
    case DatagramKind::Ignored:
        return;
    case DatagramKind::Hello:
        handleHello(address, clock->now());
        return;
    case DatagramKind::Loss:
        handleLoss(length, address, clock->now());
        return;
    case DatagramKind::HeaderPacket:
        break;
    }

    // Each handling reads at least the whole header, control packets their
    // link hash (and a probe both hashes); shorter packets are dropped.
    if (length < LinkPacket::kHeaderLength)
        return;
    // The type byte can be read only once the header is known to be there, and the second minimum
    // depends on that type, so the two length checks cannot be merged.
    const uint8_t type = buffer[LinkPacket::kPacketTypeOffset];
    if (length < LinkPacket::minimumLength(type))
        return;

    const double now = clock->now();
    switch (type) {
    case static_cast<uint8_t>(PacketType::audioOpus):
    case static_cast<uint8_t>(PacketType::audioRaw):
        handleAudio(length, address, now);
        break;
    case static_cast<uint8_t>(PacketType::poke):
        handlePoke(length, address, now);
        break;
    case static_cast<uint8_t>(PacketType::pokeResponse):
        handlePokeResponse(length, address);
        break;
    case static_cast<uint8_t>(PacketType::labelRequest):
        handleLabelRequest(length, address);
        break;
    case static_cast<uint8_t>(PacketType::labelSegment):
        handleLabelSegment(length, address);
        break;
    default:
        break;
    }
}

// The log call has its own throttle, keyed on the sender's host without the port, and comes before
// the rate check, so a hello that gets no reply can still be logged.
void ReceiveDispatcher::handleHello(const sockaddr_in& address, double now)
{
    const uint32_t host = address.sin_addr.s_addr;
    const std::string_view hostBytes(reinterpret_cast<const char*>(&host), sizeof host);
    const uint64_t source = platform::LogThrottle::sourceOf(hostBytes);
    helloLogThrottle.logFormat(0, source, "Hello packet from %s port %d", platform::numericHost(address).c_str(),
                               platform::portOf(address));

    if (!helloRate.admit(address, now)) {
        droppedHellos.fetch_add(1);
        return;
    }
    // The text goes out without a terminating zero; its end is the end of the datagram.
    engine.socket.sendData(reinterpret_cast<const uint8_t*>(softwareVersion.data()), softwareVersion.size(),
                           address);
}

void ReceiveDispatcher::handleLoss(size_t length, const sockaddr_in& address, double now)
{
    // Port 0 cannot be answered, and testing it first keeps such a datagram from reaching
    // lossRate.
    const uint16_t port = platform::portOf(address);
    // The cheap tests first; the destination's kind may read the interfaces,
    // which only admitted echoes pay for.
    bool echo = port != 0 && lossRate.admit(address, now);
    if (echo) {
        const auto destination = platform::classifyIPv4Destination(address.sin_addr);
        const uint16_t ownPort = engine.localPort ? engine.localPort() : 0;
        // An echo to this engine's own port would come back here as a new loss datagram. With own
        // port 5000, a sender on this machine at port 5001 is answered and one at 5000 is not. If
        // localPort is unset, ownPort is 0, which no port reaching this test equals.
        echo = destination == platform::IPv4Destination::Elsewhere
            || (destination == platform::IPv4Destination::ThisMachine && port != ownPort);
    }
    if (!echo) {
        droppedLosses.fetch_add(1);
        return;
    }
    echoedLosses.fetch_add(1);
    engine.socket.sendData(buffer.data(), length, address);
}

// Offers the packet to every source with a matching link instead of stopping at the first. The
// indexes are compared crosswise, because the peer's source is this side's destination: a packet
// from 2 to 5 fits a link with sourceIndex 5 and destinationIndex 2.
void ReceiveDispatcher::handleAudio(size_t length, const sockaddr_in& address, double now)
{
    const int32_t packetRate = buffer[LinkPacket::kRateFlagOffset] == 1 ? 48000 : 44100;
    const uint8_t packetSourceIndex = buffer[LinkPacket::kSourceIndexOffset];
    const uint8_t packetDestinationIndex = buffer[LinkPacket::kDestinationIndexOffset];
    const bool magic = engine.magic.load();
    // Loaded once, so all sources are judged against the same selection even if it changes during
    // the loop.
    const auto selected = selectedGuid.load();
    bool handled = false;
    std::shared_ptr<const std::vector<std::shared_ptr<IncomingSource>>> sources;
    {
        // The lock covers only the copy of the shared pointer, so audio processing does not hold
        // it. The snapshot keeps the list alive for the loop, which needs a non-null pointer.
        std::lock_guard lock(engine.criticalLockIncoming);
        sources = engine.incomingSources;
    }
    for (const auto& source : *sources) {
        const std::shared_ptr<Remote> link = source->remote();
        if (!link)
            continue;
        const auto sendAddress = link->groupAddr4();
        if (!sendAddress || !platform::sameSocketAddress(*sendAddress, address)
            || link->sourceIndex() != packetDestinationIndex || link->destinationIndex() != packetSourceIndex)
            continue;
        if (!link->isEnabled()) {
            handled = true;   // dropped without a line
            continue;
        }
        link->addToReceiveBytesAccumulator(countedLength(length));
        const bool isSelected = selected && source->hasPrivateGuid(*selected);
        // A source that turns the packet down leaves handled as it was, so a packet that matches
        // by address but is accepted nowhere still ends in the log line below.
        if (source->processAudio_withLength_withMagic_withSelected(buffer.data(), static_cast<int64_t>(length),
                                                                   magic, isSelected)) {
            // Each accepted packet sets or clears the mark, so it goes away once the rates agree.
            source->setSampleRateMismatch(packetRate != engine.playbackSampleRate());
            handled = true;
            // Sealed audio counts only once it opens (the remote sees to that).
            if (!link->enableEncryption())
                link->notePeerHeard();
        }
    }
    if (!handled)
        logUnhandled("Unhandled audio packets received from address %@. Check stream name/password", address, now);
}

// The first enabled remote with a matching hash settles the probe and ends the search. The packet
// becomes its own reply inside the buffer, so the hash and admission checks must run before
// prepareReplyFromPoke alters it.
void ReceiveDispatcher::handlePoke(size_t length, const sockaddr_in& address, double now)
{
    bool found = false;
    {
        std::lock_guard lock(engine.criticalLockRemotes);
        for (const auto& remote : engine.remotes) {
            if (!remote->matchesHash(buffer.data(), length))
                continue;
            // Set before the enabled test, so a probe for a disabled remote is not reported as a
            // wrong name or password.
            found = true;
            if (!remote->isEnabled())
                continue;

            // The probe's length alone tells whether the peer encrypts; any other length raises no
            // mismatch and goes on.
            const bool encryption = remote->enableEncryption();
            const char* mismatch = nullptr;
            if (length == LinkPacket::kPokeLength && encryption)
                mismatch = "Remote '%@' is sending unencrypted packets.  Encryption is required for remote '%@', "
                           "and must be enabled on the remote side or disabled on the local side.";
            else if (length == LinkPacket::kPokeWithKeyOfferLength && !encryption)
                mismatch = "Remote '%@' is sending encrypted packets.  Encryption is turned off for remote '%@', "
                           "and must be disabled on the remote side or enabled on the local side.";
            if (mismatch) {
                // Renewed by each mismatching probe, while the log line is limited per remote. The
                // second argument is true when the peer encrypts and this side does not. The probe
                // gets no reply.
                remote->setEncryptionMismatch(now, !encryption);
                if (now - remote->lastEncryptionMismatchLog() >= kLogIntervalSeconds) {
                    remote->setLastEncryptionMismatchLog(now);
                    const std::string stream = remote->remoteStream();
                    report([line = platform::formatMessage(mismatch, {stream, stream})](AudioDelegateProtocol& target) {
                        target.audioLog(line);
                    });
                }
                break;
            }

            // A probe that would take the link from a peer still talking
            // goes unanswered and changes nothing.
            if (!remote->admitsChangeFrom(buffer.data(), length, address, false))
                break;
            remote->addToReceiveBytesAccumulator(countedLength(length));
            remote->followSenderAddress(address);
            const auto sendHash = remote->sendHash();
            if (!sendHash)
                break;   // no link hashes yet: nothing to answer with
            LinkPacket::prepareReplyFromPoke(buffer.data(), *sendHash);

            const uint8_t indicator = buffer[LinkPacket::kLabelChangeIndicatorOffset];
            const double requestTime = clock->now();
            // When the last request is too recent, the stored indicator is left alone, so a later
            // probe finds the same difference and tries again.
            if (indicator != remote->lastLabelChangeIndicator()
                && requestTime - remote->lastLabelRequestSent() >= kLabelRequestRestartSeconds) {
                // The peer's labels changed (or were never seen): ask for them
                // before answering, in the poke's own header.
                remote->setLastLabelChangeIndicator(indicator);
                // The first time marks a transfer as pending and returns to 0 when it completes;
                // the second stays and spaces out restarts.
                remote->setLastLabelChangeRequest(requestTime);
                remote->setLastLabelRequestSent(requestTime);
                // Segments count from 1. The text gathered so far is dropped as well, so a
                // restarted transfer cannot join pieces of two label sets.
                remote->setLastLabelChangeSegmentExpected(1);
                remote->setRemoteLabelJSON({});
                // The request borrows the buffer holding the prepared reply, so it must be sent
                // before sendPokeResponse takes that buffer over with the full probe length.
                const size_t requestLength = LinkPacket::makeLabelRequestFromReply(buffer.data());
                engine.socket.sendData(buffer.data(), requestLength, address);
                remote->addToTransmitBytesAccumulator(countedLength(requestLength));
            }
            remote->sendPokeResponse_withBuffer_withBufferLength(&engine.socket, buffer.data(), length);
            break;
        }
    }
    if (!found) {
        // Takes the remotes lock itself, so it has to be called after the block above has released
        // it.
        noteCredentialMismatch(address, now);
        logUnhandled("Unhandled probe packets received from address %@. Check stream name/password", address, now);
    }
}

void ReceiveDispatcher::noteCredentialMismatch(const sockaddr_in& address, double now)
{
    // A probe that matches no remote but comes from a remote's own address:
    // the two sides name the link differently (stream name or password).
    std::lock_guard lock(engine.criticalLockRemotes);
    for (const auto& remote : engine.remotes) {
        if (!remote->isEnabled())
            continue;
        // Ports are ignored, so a peer whose port has changed still counts as the same host.
        const auto sameHost = [&](const std::optional<sockaddr_in>& known) {
            return known && known->sin_addr.s_addr == address.sin_addr.s_addr;
        };
        // Every enabled remote at that host is marked, since the probe does not tell which one it
        // was meant for.
        if (sameHost(remote->groupAddr4Resolved()) || sameHost(remote->groupAddr4()))
            remote->setLastCredentialMismatch(now);
    }
}

// The first enabled remote with a matching hash takes the response; without one it is dropped with
// no log line.
void ReceiveDispatcher::handlePokeResponse(size_t length, const sockaddr_in& address)
{
    std::lock_guard lock(engine.criticalLockRemotes);
    for (const auto& remote : engine.remotes) {
        if (remote->matchesHash(buffer.data(), length) && remote->isEnabled()) {
            remote->processPokeResponse_withBufferLength_fromAddress(buffer.data(), length, address);
            return;
        }
    }
}

// The caller must hold criticalLockRemotes for as long as it uses the returned pointer, which is
// borrowed from engine.remotes. Null means drop the packet. Success also counts the bytes and
// follows the sender's address, so call this once per packet.
Remote* ReceiveDispatcher::acceptLabelPacket(size_t length, const sockaddr_in& address)
{
    const uint8_t packetSourceIndex = buffer[LinkPacket::kSourceIndexOffset];
    const uint8_t packetDestinationIndex = buffer[LinkPacket::kDestinationIndexOffset];
    for (const auto& remote : engine.remotes) {
        if (remote->matchesHash(buffer.data(), length) && remote->sourceIndex() == packetDestinationIndex
            && remote->destinationIndex() == packetSourceIndex && remote->isEnabled()) {
            if (!remote->acceptsLabelPacketFrom(address))
                return nullptr;   // not the peer that is talking on this link
            remote->addToReceiveBytesAccumulator(countedLength(length));
            remote->followSenderAddress(address);
            return remote.get();
        }
    }
    return nullptr;
}

// Nothing is remembered about the request, so a repeated one gets the whole text again.
void ReceiveDispatcher::handleLabelRequest(size_t length, const sockaddr_in& address)
{
    std::lock_guard lock(engine.criticalLockRemotes);
    Remote* remote = acceptLabelPacket(length, address);
    if (!remote)
        return;

    const auto sendHash = remote->sendHash();
    if (!sendHash)
        return;
    // Every segment goes at once, to the address the request came from. An
    // empty text (before the first label build) gives none.
    const std::shared_ptr<const std::string> text = engine.labelMessage.outgoingLabelJSON();
    // One timestamp and one held text serve all segments, so a label rebuild during the loop
    // cannot mix two versions.
    const uint32_t timeStamp = labelClock();
    const size_t count = LinkPacket::labelSegmentCount(text->size());
    for (size_t segment = 1; segment <= count; ++segment) {
        const size_t segmentLength =
            LinkPacket::writeLabelSegment(segmentBuffer.data(), timeStamp, remote->sourceIndex(),
                                          remote->destinationIndex(), *sendHash, *text, segment);
        engine.socket.sendData(segmentBuffer.data(), segmentLength, address);
        remote->addToTransmitBytesAccumulator(countedLength(segmentLength));
    }
}

// With three segments the expected number goes 1, 2, 3 and then 0. A repeated or early segment is
// dropped, and a lost one leaves the transfer pending until a new request starts it over.
void ReceiveDispatcher::handleLabelSegment(size_t length, const sockaddr_in& address)
{
    std::lock_guard lock(engine.criticalLockRemotes);
    Remote* remote = acceptLabelPacket(length, address);
    if (!remote)
        return;

    // Segments are taken strictly in order while a request is pending
    // (expected 0 means none is: then nothing is taken, segment 0 included).
    // A segment whose declared piece does not fit the datagram is dropped.
    const uint8_t expected = remote->lastLabelChangeSegmentExpected();
    if (expected == 0 || buffer[LinkPacket::kSegmentNumberOffset] != expected)
        return;
    const auto piece = LinkPacket::labelSegmentPiece(buffer.data(), length);
    if (!piece)
        return;
    remote->appendToRemoteLabelJSON(piece->data(), piece->size());
    if (buffer[LinkPacket::kSegmentCountOffset] == expected) {
        // The transfer is closed before anyone hears of it, so a listener
        // never sees the labels with a request still pending.
        remote->setLastLabelChangeSegmentExpected(0);
        remote->setLastLabelChangeRequest(0.0);
        // Name and text are copied while the lock is held, because the delegate may be called
        // after its release.
        report([stream = remote->remoteStream(), json = remote->remoteLabelJSON()](AudioDelegateProtocol& target) {
            target.remoteLabels_withData(stream, json);
        });
    } else {
        remote->setLastLabelChangeSegmentExpected(static_cast<uint8_t>(expected + 1));
    }
}

// ---- Label transfer repetition -----------------------------------------------------

bool ReceiveDispatcher::sendLabelRequestIfOverdue(Remote& remote)
{
    const double requested = remote.lastLabelChangeRequest();
    const double now = clock->now();
    // Zero means no transfer is pending. Otherwise the request is repeated, without a limit on
    // attempts, until the last segment clears the time.
    if (requested <= 0.0 || now - requested <= kLabelRequestRepeatSeconds)
        return false;
    const auto address = remote.groupAddr4();
    const auto sendHash = remote.sendHash();
    // Nothing has been changed yet, so the transfer stays overdue and the next call tries again.
    if (!address || !sendHash)
        return false;
    // The state is reset before the request goes out, so the answer's first segment finds 1
    // expected and an empty text. The sent time also holds back a restart by handlePoke.
    remote.setLastLabelChangeRequest(now);
    remote.setLastLabelRequestSent(now);
    remote.setLastLabelChangeSegmentExpected(1);
    remote.setRemoteLabelJSON({});
    // A local array leaves the member buffer, and any datagram being handled in it, untouched.
    std::array<uint8_t, LinkPacket::kLabelRequestLength> request {};
    const size_t requestLength = LinkPacket::writeLabelRequest(request.data(), labelClock(), remote.sourceIndex(),
                                                               remote.destinationIndex(), *sendHash);
    engine.socket.sendData(request.data(), requestLength, *address);
    remote.addToTransmitBytesAccumulator(countedLength(requestLength));
    return true;
}

} // namespace sorvel
