// sorvel-test-labels: tsan
//
// Remote: the stored record, link hashes, resolution, probes and answers, the
// key exchange, latency and status, sealing and opening, statistics; and two
// Remote objects talking over real UDP sockets on 127.0.0.1.

#include "engine/AudioDelegateProtocol.h"
#include "engine/CryptoWrapper.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"

#include "platform/Dispatch.h"
#include "platform/KeyedArchive.h"
#include "platform/Text.h"
#include "platform/UdpSocket.h"

#include "support/FakeClock.h"
#include "support/LinkPairing.h"
#include "support/LogCapture.h"
#include "support/RecordingDatagramSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using Bytes = std::vector<uint8_t>;
using test::FakeClock;
using test::RecordingDatagramSender;

// Builds an address in network byte order from a dotted IPv4 string and a port in host order. The
// struct starts zeroed, so sin_zero holds no stray bytes. inet_pton parses numeric text and looks
// nothing up, so a name such as "localhost" can't be passed here.
sockaddr_in ipv4(const char* host, uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// An unset hash becomes an empty vector. Compared with a 16-byte slice of a datagram it then fails
// the check, where dereferencing the optional would be undefined behaviour.
Bytes bytesOf(const std::optional<LinkHash>& hash)
{
    return hash ? Bytes(hash->begin(), hash->end()) : Bytes {};
}

// Compares host and port, both still in network order. An unset optional counts as different from
// every address, so EXPECT_TRUE on the result also proves that an address is present.
bool sameAddress(const std::optional<sockaddr_in>& a, const sockaddr_in& b)
{
    return a && a->sin_addr.s_addr == b.sin_addr.s_addr && a->sin_port == b.sin_port;
}

// The Remote follows later changes of the clock passed in, so a FakeClock must outlive it.
// calcHash comes last because it works from the stream name and password set above it: the send
// hash is made from ownName, the receive hash from the stream name, both with the password. Two
// stations therefore need the same password and crossed names.
std::shared_ptr<Remote> makeRemote(const std::string& stream, const std::string& ownName, bool encryption,
                                   const platform::Clock& clock = platform::MonotonicClock::shared())
{
    auto remote = std::make_shared<Remote>(clock);
    remote->setRemoteStream(stream);
    remote->setPassword("link password");
    remote->setEnableEncryption(encryption);
    remote->calcHash(ownName);
    return remote;
}

// The part of the datagram handler that reaches a Remote with a probe: address
// following, the swap of the index bytes and the replier's hash, then the answer.
void answerPoke(Remote& remote, DatagramSender& socket, Bytes poke, const sockaddr_in& from)
{
    // ASSERT_TRUE leaves this helper and not the test that called it, so after a mismatch the
    // caller goes on with no answer recorded. The poke is taken by value because the next steps
    // rewrite it in place.
    ASSERT_TRUE(remote.matchesHash(poke.data(), poke.size()));
    // The answer goes to the Remote's send address, so the address has to follow the sender before
    // the answer is sent. BRAVO can in this way answer a station whose address it was never given.
    remote.followSenderAddress(from);
    // The first hash slot must hold the replier's send hash, since that is the one the poker
    // expects to receive. Dereferencing sendHash() requires that calcHash has run.
    LinkPacket::prepareReplyFromPoke(poke.data(), *remote.sendHash());
    remote.sendPokeResponse_withBuffer_withBufferLength(&socket, poke.data(), poke.size());
}

// Two stations, ALPHA and BRAVO, each with a Remote naming the other, and a
// key exchange carried out in memory: ALPHA pokes, BRAVO answers, ALPHA takes
// the answer in; then the other way round.
struct LinkedPair {
    // One direction is not enough for an encrypting pair. Answering a poke derives session keys
    // but does not complete the exchange; taking in an answer does. After the first call ALPHA is
    // complete and BRAVO is not, and the second call completes BRAVO with the same two keys.
    explicit LinkedPair(bool encryption)
        : alpha(makeRemote("BRAVO", "ALPHA", encryption))
        , bravo(makeRemote("ALPHA", "BRAVO", encryption))
    {
        alpha->setGroupAddr4(bravoAddress);
        bravo->setGroupAddr4(alphaAddress);
        pokeAndAnswer(*alpha, alphaAddress, *bravo, bravoAddress);
        pokeAndAnswer(*bravo, bravoAddress, *alpha, alphaAddress);
    }

    // Both senders record datagrams in memory, so no socket or queue is involved and the exchange
    // is over when the call returns. The answer carries back the time stamp of the poke made here;
    // the poker would drop an answer that matched none of its recent pokes.
    void pokeAndAnswer(Remote& poker, const sockaddr_in& pokerAddress, Remote& answerer,
                       const sockaddr_in& answererAddress)
    {
        RecordingDatagramSender probes;
        poker.sendPokePacket_withLabelChangeIndicator(&probes, 1);
        RecordingDatagramSender answers;
        answerPoke(answerer, answers, probes.last().bytes, pokerAddress);
        Bytes answer = answers.last().bytes;
        // The answer's buffer must be writable: with encryption on, key processing writes the
        // Remote's own public key over the offered one.
        poker.processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), answererAddress);
    }

    // A plain audio packet of `payloadLength` bytes on `channel`.
    static Bytes audioPacket(size_t payloadLength, int32_t channel = 0, uint8_t mode = 2)
    {
        // The buffer is exactly header plus payload: 21 + 40 = 61 bytes for a payload of 40.
        // Several tests rely on this to work out the sealed size, which is 28 bytes more.
        Bytes packet(LinkPacket::kHeaderLength + payloadLength);
        LinkPacket::writeHeader(packet.data(), 77, 960 * 5, 0, 0, static_cast<int32_t>(PacketType::audioRaw), 0,
                                channel, 48000);
        // Mode 2 leaves bit 7 clear. Sealing sets that bit, which is how 0x02 turns into 0x82 in
        // the sealed header.
        packet[LinkPacket::kPayloadModeOffset] = mode;
        LinkPacket::setPayloadLength(packet.data(), static_cast<uint16_t>(payloadLength));
        // A pattern that changes from byte to byte shows up shifted or truncated payloads, which a
        // constant fill would hide. The cast keeps the low 8 bits: i = 36 gives 255, i = 37 gives
        // 262 and is stored as 6.
        for (size_t i = 0; i < payloadLength; ++i)
            packet[LinkPacket::kHeaderLength + i] = static_cast<uint8_t>(i * 7 + 3);
        return packet;
    }

    // The addresses differ in port alone, which is enough to tell the two stations apart. As
    // members with initialisers they are ready before the constructor body uses them.
    const sockaddr_in alphaAddress = ipv4("127.0.0.1", 30001);
    const sockaddr_in bravoAddress = ipv4("127.0.0.1", 30002);
    std::shared_ptr<Remote> alpha;
    std::shared_ptr<Remote> bravo;
};

// Keeps the log lines and ignores the other callbacks. The mutex lets a line be added on one
// thread while the test reads on another.
class RecordingDelegate final : public AudioDelegateProtocol {
public:
    void genericErrorMessage_withContent(const std::string&, const std::string&) override {}
    void audioMessage_withContent(const std::string&, const std::string&) override {}
    void audioWorkingFine() override {}
    void audioLog(const std::string& line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    void audioChannelActivity_withChannelMask_withMismatch(const std::string&, uint64_t, bool) override {}
    void remoteStatus_withEnabled_withStatus_withLatency(const std::string&, bool, int32_t, double) override {}
    void remoteLabels_withData(const std::string&, const std::vector<uint8_t>&) override {}
    void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string&, bool, int32_t, int32_t, int32_t, int32_t, double) override
    {
    }

    // Returns a copy made under the lock, so the caller can compare it while further lines arrive.
    std::vector<std::string> logLines()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// ---- Record and archive -------------------------------------------------------------

TEST(Remote, NewRecordHasTheDefaults)
{
    // The value_or("?") checks tell an empty string from an unset one: a new record has an empty
    // host name and password, not missing ones. Decoding an archive without those keys gives unset
    // values instead, and port 0 in place of 20102.
    Remote remote;
    EXPECT_EQ(remote.remoteStream(), "");
    EXPECT_EQ(remote.hostName().value_or("?"), "");
    EXPECT_EQ(remote.portNumber(), 20102);
    EXPECT_EQ(remote.password().value_or("?"), "");
    EXPECT_TRUE(remote.isEnabled());
    EXPECT_FALSE(remote.enableEncryption());
    EXPECT_FALSE(remote.isValid());
    EXPECT_EQ(remote.connectionStatus(), 0);
    EXPECT_FALSE(remote.groupAddr4());
    EXPECT_FALSE(remote.sendHash());
    EXPECT_FALSE(remote.keyExchangeComplete());
    EXPECT_TRUE(remote.needsAdding());
    EXPECT_FALSE(remote.needsRemoval());
    // The stream name alone makes the record valid; host name and password are still empty at this
    // point.
    remote.setRemoteStream("X");
    EXPECT_TRUE(remote.isValid());
}

TEST(Remote, ArchiveRoundTripKeepsTheSixStoredFieldsOnly)
{
    // Each field gets a value other than its default, so a field lost in the archive would come
    // back visibly different. Status and latency are set for the opposite reason: they must come
    // back as 0.
    Remote original;
    original.setRemoteStream("Studio B");
    original.setHostName("studio-b.example");
    original.setPortNumber(20999);
    original.setPassword("pw");
    original.setIsEnabled(false);
    original.setEnableEncryption(true);
    original.setConnectionStatus(2);
    original.setCalculatedLatency(4.5);

    const auto decoded = platform::unarchiveRecord<Remote>(platform::archiveRecord(original));
    EXPECT_EQ(decoded->remoteStream(), "Studio B");
    EXPECT_EQ(decoded->hostName(), "studio-b.example");
    EXPECT_EQ(decoded->portNumber(), 20999);
    EXPECT_EQ(decoded->password(), "pw");
    EXPECT_FALSE(decoded->isEnabled());
    EXPECT_TRUE(decoded->enableEncryption());
    EXPECT_EQ(decoded->connectionStatus(), 0) << "run-time state starts afresh";
    EXPECT_EQ(decoded->calculatedLatency(), 0.0);

    // A decoded object has a key pair of its own: its key offer differs.
    original.setGroupAddr4(ipv4("127.0.0.1", 1));
    // Both objects need a send address and hashes before a poke goes out. The archive carries
    // neither, so they are set here on the decoded object too. Both have encryption on, so both
    // pokes are 87 bytes long.
    decoded->setGroupAddr4(ipv4("127.0.0.1", 1));
    original.calcHash("A");
    decoded->calcHash("A");
    RecordingDatagramSender sent;
    original.sendPokePacket_withLabelChangeIndicator(&sent, 1);
    decoded->sendPokePacket_withLabelChangeIndicator(&sent, 1);
    const auto pokes = sent.datagrams();
    ASSERT_EQ(pokes.size(), 2u);
    // The key offer begins at byte 55, after 53 bytes of header and hashes and two fixed bytes.
    // Comparing from there leaves out the time stamp, which could differ by itself.
    EXPECT_NE(Bytes(pokes[0].bytes.begin() + 55, pokes[0].bytes.end()),
              Bytes(pokes[1].bytes.begin() + 55, pokes[1].bytes.end()));
}

TEST(Remote, MissingArchiveKeysTakeTheirDecodingDefaults)
{
    // Each row lists the keys to write and the field values expected after decoding. The written
    // values are the opposite of the decoding defaults where it matters: enabled is written false
    // and defaults to true, encryption is written true and defaults to false. A missing key can
    // thus be told from a stored one.
    struct Row {
        const char* what;
        std::vector<std::string> keys;   // the keys written
        bool nullStream;
        std::string stream;
        std::optional<std::string> host;
        int32_t port;
        std::optional<std::string> password;
        bool enabled;
        bool encryption;
    } rows[] = {
        { "all keys", { "remotestream", "hostname", "portnumber", "password", "enabled", "encryption" }, false,
          "S", "h", 5, "p", false, true },
        { "no portnumber", { "remotestream", "hostname", "password", "enabled", "encryption" }, false,
          "S", "h", 0, "p", false, true },
        { "no enabled", { "remotestream", "hostname", "portnumber", "password", "encryption" }, false,
          "S", "h", 5, "p", true, true },
        { "no encryption", { "remotestream", "hostname", "portnumber", "password", "enabled" }, false,
          "S", "h", 5, "p", false, false },
        { "no remotestream", { "hostname", "portnumber", "password", "enabled", "encryption" }, false,
          "", "h", 5, "p", false, true },
        { "null remotestream", { "remotestream", "hostname", "portnumber", "password", "enabled", "encryption" }, true,
          "", "h", 5, "p", false, true },
        { "no hostname, no password", { "remotestream", "portnumber", "enabled", "encryption" }, false,
          "S", std::nullopt, 5, std::nullopt, false, true },
        { "nothing at all", {}, false, "", std::nullopt, 0, std::nullopt, true, false },
    };
    for (const auto& row : rows) {
        platform::KeyedArchiver archiver(Remote::kArchiveClassName);
        // The elements of row.keys are std::string, so comparing one with the const char* compares
        // the text and not the pointer.
        auto has = [&](const char* key) { return std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end(); };
        if (has("remotestream")) {
            // A stored null is different from a missing key in the archive, yet both must decode
            // to an empty stream name. Host name and password differ from it: when missing, they
            // decode to an unset optional.
            if (row.nullStream)
                archiver.encodeNull("remotestream");
            else
                archiver.encodeString("S", "remotestream");
        }
        if (has("hostname"))
            archiver.encodeString("h", "hostname");
        if (has("portnumber"))
            archiver.encodeInt32(5, "portnumber");
        if (has("password"))
            archiver.encodeString("p", "password");
        if (has("enabled"))
            archiver.encodeBool(false, "enabled");
        if (has("encryption"))
            archiver.encodeBool(true, "encryption");

        // Decoding goes through the same entry point as a normal load, so the class name given to
        // the archiver has to be the one of Remote.
        const auto remote = platform::unarchiveRecord<Remote>(archiver.archivedData());
        EXPECT_EQ(remote->remoteStream(), row.stream) << row.what;
        EXPECT_EQ(remote->hostName(), row.host) << row.what;
        EXPECT_EQ(remote->portNumber(), row.port) << row.what;
        EXPECT_EQ(remote->password(), row.password) << row.what;
        EXPECT_EQ(remote->isEnabled(), row.enabled) << row.what;
        EXPECT_EQ(remote->enableEncryption(), row.encryption) << row.what;
    }
}

TEST(Remote, ArchiveValueOfTheWrongTypeThrows)
{
    platform::KeyedArchiver archiver(Remote::kArchiveClassName);
    archiver.encodeString("S", "remotestream");
    // The port is stored as text. A missing port quietly becomes 0, but one of the wrong type must
    // throw, even though the text would parse as a number.
    archiver.encodeString("20102", "portnumber");
    EXPECT_THROW(platform::unarchiveRecord<Remote>(archiver.archivedData()), platform::ArchiveError);
}

// ---- Link hashes --------------------------------------------------------------------

TEST(Remote, LinkHashesPairTheTwoStations)
{
    // What one station sends, the other expects. ALPHA's send hash comes from "ALPHA" and its
    // receive hash from "BRAVO"; on BRAVO's side the two are exchanged. The third check also rules
    // out unset hashes, which would compare equal in the first two.
    const auto alpha = makeRemote("BRAVO", "ALPHA", false);
    const auto bravo = makeRemote("ALPHA", "BRAVO", false);
    EXPECT_EQ(alpha->sendHash(), bravo->receiveHash());
    EXPECT_EQ(alpha->receiveHash(), bravo->sendHash());
    EXPECT_NE(alpha->sendHash(), alpha->receiveHash());

    // Same stream name and password, hashed with the same own name: equal, and
    // neither case nor surrounding white space of names or password matters.
    const auto twin = std::make_shared<Remote>();
    // This spelling differs from the first in case, leading and trailing blanks, a tab and a
    // newline, and must still give the same two hashes. Normalising has to happen before hashing,
    // or stations with differently typed names could not find each other.
    twin->setRemoteStream("  bravo\n");
    twin->setPassword("\tLINK PASSWORD ");
    twin->calcHash(" alpha ");
    EXPECT_EQ(twin->sendHash(), alpha->sendHash());
    EXPECT_EQ(twin->receiveHash(), alpha->receiveHash());

    // A missing password hashes as the empty one.
    Remote noPassword;
    noPassword.setRemoteStream("BRAVO");
    noPassword.setPassword(std::nullopt);
    noPassword.calcHash("ALPHA");
    // These checks fix the inputs of each hash: the own name for sending, the stream name for
    // receiving.
    EXPECT_EQ(noPassword.sendHash(), LinkPacket::linkHash("ALPHA", ""));
    EXPECT_EQ(noPassword.receiveHash(), LinkPacket::linkHash("BRAVO", ""));
}

TEST(Remote, MatchesHashReadsOnlyInsideThePacket)
{
    const auto alpha = makeRemote("BRAVO", "ALPHA", false);
    const auto bravo = makeRemote("ALPHA", "BRAVO", false);
    // Any address will do. Without one the poke would not be sent and there would be nothing to
    // examine.
    bravo->setGroupAddr4(ipv4("127.0.0.1", 1));
    RecordingDatagramSender sent;
    bravo->sendPokePacket_withLabelChangeIndicator(&sent, 1);
    Bytes poke = sent.last().bytes;

    EXPECT_TRUE(alpha->matchesHash(poke.data(), poke.size()));
    EXPECT_FALSE(bravo->matchesHash(poke.data(), poke.size())) << "its own hash is not the one it receives";
    // The header takes 21 bytes and the hash 16, so 37 bytes are the least that can match. At 36
    // the last hash byte would lie outside the packet, so the result must be false without reading
    // it.
    EXPECT_TRUE(alpha->matchesHash(poke.data(), 37)) << "the hash alone suffices";
    EXPECT_FALSE(alpha->matchesHash(poke.data(), 36));
    EXPECT_FALSE(Remote().matchesHash(poke.data(), poke.size())) << "no hash computed yet";

    Bytes moved = poke;
    // The packet itself says where the hash starts: 12 bytes after this value. 25 + 12 = 37, so
    // the range 37 to 53 lies inside the packet but holds BRAVO's receive hash, which is ALPHA's
    // own send hash and does not match. With 26 the range ends at 54, outside the 53 bytes.
    moved[LinkPacket::kPayloadOffsetOffset] = 25;   // hash read from 37: the receiveHash slot
    EXPECT_FALSE(alpha->matchesHash(moved.data(), moved.size()));
    moved[LinkPacket::kPayloadOffsetOffset] = 26;   // would end one byte past 53
    EXPECT_FALSE(alpha->matchesHash(moved.data(), moved.size()));
    moved[LinkPacket::kPayloadOffsetOffset] = 255;
    EXPECT_FALSE(alpha->matchesHash(moved.data(), moved.size()));
}

// ---- Resolution ---------------------------------------------------------------------

class RemoteWithMainLoop : public ::testing::Test {
protected:
    // Installs the loop as the main queue for the duration of one test. The loop member is
    // constructed before this body runs and destroyed after the destructor body, so the installed
    // pointer is valid until it is taken out again.
    RemoteWithMainLoop() { platform::MainQueue::install(&loop); }
    ~RemoteWithMainLoop() override { platform::MainQueue::install(nullptr); }

    bool waitForResolution(Remote& remote)
    {
        // Runs the loop instead of sleeping, so that work posted to the main queue during the
        // look-up is carried out. The result is false if the limit passes first, and callers
        // assert on it so a stuck look-up doesn't hang the test.
        return loop.runUntil([&] { return remote.resolutionComplete(); }, 10.0);
    }

    platform::MainLoop loop;
};

TEST_F(RemoteWithMainLoop, NumericAndNamedHostsAsTable)
{
    // Each row gives a host and the address family it must resolve to. The IPv6 row shows that
    // such a host resolves successfully and still leaves the link without a send address.
    struct Row {
        const char* host;
        const char* resolved;
        bool ipv4;
        bool ipv6;
    } rows[] = {
        { "127.0.0.1", "127.0.0.1", true, false },
        { "localhost", "127.0.0.1", true, false },
        { "::1", "::1", false, true },
    };
    for (const auto& row : rows) {
        auto remote = makeRemote("BRAVO", "ALPHA", false);
        remote->setHostName(row.host);
        remote->setPortNumber(24000);
        remote->resolveIPAsynchronously(nullptr);
        ASSERT_TRUE(waitForResolution(*remote)) << row.host;
        EXPECT_EQ(remote->hostIPResolved(), row.resolved) << row.host;
        EXPECT_EQ(remote->groupAddr4Resolved().has_value(), row.ipv4) << row.host;
        EXPECT_EQ(remote->groupAddr6Resolved().has_value(), row.ipv6) << row.host;
        if (row.ipv4) {
            // A look-up fills two IPv4 addresses: the one packets go to and the one that was
            // resolved. They are equal here. Later the first may follow the peer while the second
            // remains the reference for the connection status.
            EXPECT_TRUE(sameAddress(remote->groupAddr4(), ipv4("127.0.0.1", 24000))) << row.host;
            EXPECT_TRUE(sameAddress(remote->groupAddr4Resolved(), ipv4("127.0.0.1", 24000))) << row.host;
        } else {
            EXPECT_FALSE(remote->groupAddr4()) << row.host;
            EXPECT_EQ(ntohs(remote->groupAddr6Resolved()->sin6_port), 24000) << row.host;
            // No IPv4 send address: no probes go out.
            RecordingDatagramSender sent;
            remote->sendPokePacket_withLabelChangeIndicator(&sent, 1);
            EXPECT_EQ(sent.count(), 0u) << row.host;
        }
    }
}

TEST_F(RemoteWithMainLoop, EmptyHostStartsNothing)
{
    for (const std::optional<std::string>& host : { std::optional<std::string>(), std::optional<std::string>("") }) {
        auto remote = makeRemote("BRAVO", "ALPHA", false);
        remote->setHostName(host);
        // The flag is raised by hand so that a change made by the call would be visible. An unset
        // host and an empty one are both treated as nothing to look up.
        remote->setResolutionComplete(true);
        remote->resolveIPAsynchronously(nullptr);
        EXPECT_TRUE(remote->resolutionComplete()) << "left as it was";
        EXPECT_EQ(remote->hostIPResolved(), "");
    }
}

TEST_F(RemoteWithMainLoop, FailedLookUpKeepsTheAddressesAndTellsTheDelegate)
{
    // A name with an empty label fails inside the resolver, without a query.
    const sockaddr_in earlier = ipv4("127.0.0.1", 5000);
    // The look-up has to finish with and without a delegate. The earlier address is set
    // beforehand, because a failed look-up must leave a working send address alone.
    for (const bool withDelegate : { true, false }) {
        auto remote = makeRemote("BRAVO", "ALPHA", false);
        remote->setHostName("a..b");
        remote->setGroupAddr4(earlier);
        auto delegate = std::make_shared<RecordingDelegate>();
        remote->resolveIPAsynchronously(withDelegate ? delegate : nullptr);
        ASSERT_TRUE(waitForResolution(*remote)) << "delegate " << withDelegate;
        // Completion does not mean success: the flag is raised after a failure too. What tells
        // them apart is the resolved IP text, which stays empty here.
        EXPECT_TRUE(sameAddress(remote->groupAddr4(), earlier));
        EXPECT_EQ(remote->hostIPResolved(), "");
        if (withDelegate) {
            // The line is posted to the main queue before the flag is set.
            EXPECT_EQ(delegate->logLines(), std::vector<std::string> { "Can't resolve URL a..b for remote BRAVO" });
        }
    }
}

TEST_F(RemoteWithMainLoop, LookUpKeepsTheObjectAliveAfterItsOwnerLetsGo)
{
    auto remote = makeRemote("BRAVO", "ALPHA", false);
    remote->setHostName("localhost");
    // A weak pointer watches without keeping the object alive. After reset() just the look-up can
    // still hold the Remote, so expiry shows that this reference too is given up and the object is
    // not kept for good.
    std::weak_ptr<Remote> watcher = remote;
    remote->resolveIPAsynchronously(nullptr);
    remote.reset();
    EXPECT_TRUE(loop.runUntil([&] { return watcher.expired(); }, 10.0));
}

// ---- Probes, acceptance and answers -------------------------------------------------

TEST(Remote, PokeCarriesProbeClockIndicatorHashesAndKeyOffer)
{
    // The probe clock counts tenths of a millisecond, so 123.4567 s must appear in the packet as
    // 1234567. The fraction is chosen so that a coarser unit would give a different number.
    FakeClock clock(123.4567);
    for (const bool encryption : { false, true }) {
        const auto remote = makeRemote("BRAVO", "ALPHA", encryption, clock);
        RecordingDatagramSender sent;
        remote->sendPokePacket_withLabelChangeIndicator(&sent, 9);
        // The first call comes before an address is set. It must send nothing and also count
        // nothing, which the byte total at the end of the loop body confirms, as it covers a
        // single poke.
        EXPECT_EQ(sent.count(), 0u) << "no send address yet";

        const sockaddr_in peer = ipv4("127.0.0.1", 20102);
        remote->setGroupAddr4(peer);
        remote->sendPokePacket_withLabelChangeIndicator(&sent, 9);
        ASSERT_EQ(sent.count(), 1u);
        const Bytes poke = sent.last().bytes;
        EXPECT_TRUE(sameAddress(sent.last().address, peer));
        // A plain poke is 21 bytes of header and two 16-byte hashes, 53 in all. With encryption
        // on, two fixed bytes and a 32-byte public key follow, which makes 87.
        ASSERT_EQ(poke.size(), encryption ? 87u : 53u);
        const auto header = LinkPacket::readHeader(poke.data(), poke.size());
        EXPECT_EQ(header->timeStamp, 1234567u);
        EXPECT_EQ(header->labelChangeIndicator, 9);
        EXPECT_EQ(header->packetType, 7);
        EXPECT_EQ(Bytes(poke.begin() + 21, poke.begin() + 37), bytesOf(remote->sendHash()));
        EXPECT_EQ(Bytes(poke.begin() + 37, poke.begin() + 53),
                  bytesOf(remote->receiveHash()));
        if (encryption) {
            EXPECT_EQ(poke[53], 0x00);
            EXPECT_EQ(poke[54], 0x20);
        }
        // The count adds 28 bytes to each datagram: 53 gives 81 and 87 gives 115. This is not the
        // 28-byte growth of sealed audio, as it applies to unencrypted pokes as well.
        EXPECT_EQ(remote->transmitBytesAccumulator(), static_cast<int32_t>(poke.size() + 28));
    }

    // Without hashes nothing goes out.
    Remote unhashed(clock);
    unhashed.setGroupAddr4(ipv4("127.0.0.1", 20102));
    RecordingDatagramSender sent;
    unhashed.sendPokePacket_withLabelChangeIndicator(&sent, 1);
    EXPECT_EQ(sent.count(), 0u);
}

const uint8_t kZeroKey[32] = {};

// A probe of `length` bytes as a peer with a key offer would send it.
Bytes probeOf(size_t length, const uint8_t* key = nullptr)
{
    // writePoke is given a key and so fills all 87 bytes. The buffer is therefore at least that
    // long and is cut down only afterwards. probeOf(53) is the beginning of a poke with a key
    // offer, which has the length of a plain one.
    Bytes probe(std::max<size_t>(length, LinkPacket::kPokeWithKeyOfferLength));
    // Declared outside the if block because key may point into it and is read by writePoke further
    // down. The matching secret is thrown away, so nobody can complete an exchange with this key.
    std::array<uint8_t, 32> someKey;
    if (key == nullptr) {
        uint8_t secret[32];
        crypto_kx_keypair(someKey.data(), secret);
        key = someKey.data();
    }
    // Both hashes and the time stamp are zero. Such a probe suits tests that call the key or
    // answer methods directly; matchesHash would not assign it to a link made by makeRemote.
    LinkPacket::writePoke(probe.data(), 0, 1, LinkHash {}, LinkHash {}, key);
    probe.resize(length);
    return probe;
}

TEST(Remote, AcceptanceFollowsTheLinksEncryptionSetting)
{
    // Takes the probe by value, so each row gets its own altered copy.
    auto with = [](Bytes probe, size_t at, uint8_t value) {
        probe[at] = value;
        return probe;
    };
    // With encryption on, nothing but 87 bytes with the right two bytes before the key passes.
    // With encryption off, 53 and even 60 bytes pass, but 87 do not: a peer that offers a key
    // expects an encrypted link, and answering would leave the two ends with different settings.
    struct Row {
        const char* what;
        bool encryption;
        Bytes probe;
        bool accepted;
    } rows[] = {
        { "53 bytes, encryption off", false, probeOf(53), true },
        { "53 bytes, encryption on", true, probeOf(53), false },
        { "87 bytes, encryption off", false, probeOf(87), false },
        { "87 bytes, encryption on", true, probeOf(87), true },
        { "87 bytes, byte 54 not 0x20", true, with(probeOf(87), 54, 0x21), false },
        { "87 bytes, byte 53 not 0x00", true, with(probeOf(87), 53, 0x01), false },
        { "another length, encryption off", false, probeOf(60), true },
        { "another length, encryption on", true, probeOf(60), false },
        { "87 bytes offering the all-zero key", true, probeOf(87, kZeroKey), false },
    };

    test::LogCapture log;
    for (const auto& row : rows) {
        auto remote = makeRemote("BRAVO", "ALPHA", row.encryption);
        Bytes probe = row.probe;
        // The last argument says whether the datagram is an answer. With false, keys may be
        // derived from an accepted offer but the exchange stays open, which the next check
        // confirms for every row.
        EXPECT_EQ(remote->processKeys_withBufferLength_fromResponse(probe.data(), probe.size(), false), row.accepted)
            << row.what;
        EXPECT_FALSE(remote->keyExchangeComplete()) << row.what << ": a probe never completes the exchange";
    }
    // Eight rows are decided without the key agreement failing, so one line is expected for the
    // whole table. A larger count would mean that a wrongly formed offer had got as far as the key
    // agreement.
    EXPECT_EQ(log.count("WTF"), 1u) << "the all-zero key is refused by the key exchange";
}

TEST(Remote, AnswerIsTheProbeSentBackWithTypeEightAndOwnKey)
{
    for (const bool encryption : { false, true }) {
        const auto alpha = makeRemote("BRAVO", "ALPHA", encryption);
        const auto bravo = makeRemote("ALPHA", "BRAVO", encryption);
        // This address is merely somewhere to send. BRAVO is told below that the poke came from
        // port 1, so an answer to port 1 shows that it follows the sender.
        alpha->setGroupAddr4(ipv4("127.0.0.1", 2));
        RecordingDatagramSender sent;
        alpha->sendPokePacket_withLabelChangeIndicator(&sent, 42);
        const Bytes poke = sent.last().bytes;

        RecordingDatagramSender answers;
        const sockaddr_in alphaAddress = ipv4("127.0.0.1", 1);
        answerPoke(*bravo, answers, poke, alphaAddress);
        ASSERT_EQ(answers.count(), 1u);
        const Bytes answer = answers.last().bytes;
        EXPECT_TRUE(sameAddress(answers.last().address, alphaAddress));
        ASSERT_EQ(answer.size(), poke.size());
        EXPECT_EQ(answer[13], 8);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 13), Bytes(poke.begin(), poke.begin() + 13))
            << "time stamp and indicator as received";
        // The poke's second slot holds ALPHA's receive hash, which equals BRAVO's send hash. The
        // answer keeps that slot and puts the same value into the first one, where matchesHash
        // looks. ALPHA can therefore recognise the answer with the same test it uses for pokes.
        EXPECT_EQ(Bytes(answer.begin() + 21, answer.begin() + 37),
                  bytesOf(bravo->sendHash()));
        EXPECT_EQ(Bytes(answer.begin() + 37, answer.begin() + 53), Bytes(poke.begin() + 37, poke.begin() + 53));
        EXPECT_TRUE(alpha->matchesHash(answer.data(), answer.size()));
        if (encryption) {
            EXPECT_EQ(answer[53], 0x00);
            EXPECT_EQ(answer[54], 0x20);
            EXPECT_NE(Bytes(answer.begin() + 55, answer.end()), Bytes(poke.begin() + 55, poke.end()))
                << "the responder's own key replaces the offer";
        }
        EXPECT_EQ(bravo->transmitBytesAccumulator(), static_cast<int32_t>(poke.size() + 28));
    }
}

TEST(Remote, ProbesThatMayNotBeAnsweredSendNothing)
{
    // Each row breaks one condition for answering: a key offer that fits the link's setting, at
    // least 53 bytes, or a send address. None of them may send a datagram or add to the
    // transmitted bytes.
    struct Row {
        const char* what;
        bool encryption;
        Bytes probe;
        bool hasAddress;
    } rows[] = {
        { "87-byte probe on an unencrypted link", false, probeOf(87), true },
        { "53-byte probe on an encrypting link", true, probeOf(53), true },
        { "probe of 52 bytes", false, probeOf(52), true },
        { "probe of 37 bytes", false, probeOf(37), true },
        { "probe of 21 bytes", false, probeOf(21), true },
        { "no send address", false, probeOf(53), false },
    };
    for (const auto& row : rows) {
        auto remote = makeRemote("BRAVO", "ALPHA", row.encryption);
        if (row.hasAddress)
            remote->setGroupAddr4(ipv4("127.0.0.1", 1));
        Bytes probe = row.probe;
        RecordingDatagramSender sent;
        remote->sendPokeResponse_withBuffer_withBufferLength(&sent, probe.data(), probe.size());
        EXPECT_EQ(sent.count(), 0u) << row.what;
        EXPECT_EQ(remote->transmitBytesAccumulator(), 0) << row.what;
        // The untouched check is limited to the short probes. Longer ones may be changed in the
        // buffer before the answer is given up.
        if (probe.size() < 53) {
            EXPECT_EQ(probe, row.probe) << row.what << ": a short probe is not even touched";
        }
    }
}

// ---- Key exchange -------------------------------------------------------------------

TEST(Remote, KeysAreDerivedOncePerOfferedKey)
{
    uint8_t firstKey[32], secondKey[32], secret[32];
    // Both calls write to the same secret, which is fine because just the public keys are used.
    // The test is about which key was offered and not about what can be done with it.
    crypto_kx_keypair(firstKey, secret);
    crypto_kx_keypair(secondKey, secret);
    auto remote = makeRemote("BRAVO", "ALPHA", true);

    // The steps build on each other with one Remote. Peers offer their key in every poke and
    // answer, so a repeated key must not be derived again. A new key is derived even from a probe,
    // and an exchange once complete stays so. The count goes 1, 1, 1, 2, 2.
    struct Step {
        const char* what;
        const uint8_t* key;
        bool fromResponse;
        uint32_t derivations;
        bool complete;
    } steps[] = {
        { "first offer in a probe", firstKey, false, 1, false },
        { "same key again", firstKey, false, 1, false },
        { "same key in an answer completes", firstKey, true, 1, true },
        { "a restarted peer offers another key", secondKey, false, 2, true },
        { "and again", secondKey, false, 2, true },
    };
    for (const auto& step : steps) {
        // Built afresh for each step, because processing an offer overwrites the key in the buffer
        // with the Remote's own.
        Bytes probe = probeOf(87, step.key);
        EXPECT_TRUE(remote->processKeys_withBufferLength_fromResponse(probe.data(), probe.size(), step.fromResponse))
            << step.what;
        EXPECT_EQ(remote->sessionKeyDerivationCount(), step.derivations) << step.what;
        EXPECT_EQ(remote->keyExchangeComplete(), step.complete) << step.what;
    }
}

TEST(Remote, RefusedKeyIsTriedAgainAtItsNextOffer)
{
    test::LogCapture log;
    FakeClock clock;
    auto remote = makeRemote("BRAVO", "ALPHA", true, clock);
    // The same key is offered twice. A refused key must not be remembered as done, or the second
    // offer would be skipped as a repeat and reported as accepted. The second log line proves that
    // it went through the key agreement again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Bytes answer = probeOf(87, kZeroKey);
        EXPECT_FALSE(remote->processKeys_withBufferLength_fromResponse(answer.data(), answer.size(), true));
        // A refusal logs once per 10 s (any sender can cause one): the
        // attempts lie further apart, so each line shows one.
        clock.advance(10.5);
    }
    EXPECT_EQ(log.count("WTF"), 2u);
    EXPECT_EQ(remote->sessionKeyDerivationCount(), 0u);
    EXPECT_FALSE(remote->keyExchangeComplete());

    // An encrypted send stays impossible: nothing was agreed.
    remote->setGroupAddr4(ipv4("127.0.0.1", 1));
    // The address is set so that the missing keys are the one reason left for sending nothing. The
    // packet must not fall back to going out unencrypted.
    RecordingDatagramSender sent;
    const Bytes packet = LinkedPair::audioPacket(10);
    EXPECT_EQ(remote->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, packet.data(), packet.size(), 0), 0u);
}

// The session keys are the second halves of BLAKE2b-512 over the shared point
// and both public keys, in the two orders; each station's transmit key is the
// other's receive key.
TEST(Remote, SessionKeysFollowTheKeyExchangeFormula)
{
    uint8_t peerPublic[32], peerSecret[32];
    crypto_kx_keypair(peerPublic, peerSecret);
    auto remote = makeRemote("BRAVO", "ALPHA", true);
    remote->setGroupAddr4(ipv4("127.0.0.1", 1));

    Bytes answer = probeOf(87, peerPublic);
    ASSERT_TRUE(remote->processKeys_withBufferLength_fromResponse(answer.data(), answer.size(), true));
    // Points into the answer's storage, so answer must not be resized while ownPublic is in use.
    const uint8_t* ownPublic = answer.data() + 55;   // the remote wrote its key there

    uint8_t shared[32];
    // The test plays the peer: its secret and the Remote's public key give the same shared point
    // that the Remote gets from its own secret and the peer's public key.
    ASSERT_EQ(crypto_scalarmult(shared, peerSecret, ownPublic), 0);
    // Hashes the shared point and then the two public keys in the order given, and keeps bytes 32
    // to 63 of the 64-byte digest. The order matters: exchanging the keys gives an unrelated
    // result, and that separates the two directions.
    auto secondHalf = [&](const uint8_t* first, const uint8_t* second) {
        uint8_t digest[64];
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, sizeof digest);
        crypto_generichash_update(&state, shared, sizeof shared);
        crypto_generichash_update(&state, first, 32);
        crypto_generichash_update(&state, second, 32);
        crypto_generichash_final(&state, digest, sizeof digest);
        std::array<uint8_t, 32> key;
        std::copy(digest + 32, digest + 64, key.begin());
        return key;
    };
    // Seen from the Remote, the transmit key hashes the peer's key first and the receive key its
    // own first. The peer follows the same rule with the roles exchanged, so its receive key is
    // the Remote's transmit key, with no agreement needed on who goes first.
    const auto expectedTransmit = secondHalf(peerPublic, ownPublic);
    const auto expectedReceive = secondHalf(ownPublic, peerPublic);
    // The additional data is authenticated but not sent. Sealing and opening must use the same
    // bytes, otherwise authentication fails even with the right key.
    const auto additional = *platform::base64Decode(Remote::kAdditionalDataBase64);

    // What the remote seals opens with the expected transmit key.
    RecordingDatagramSender sent;
    const Bytes plain = LinkedPair::audioPacket(40);
    ASSERT_GT(remote->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, plain.data(), plain.size(), 0), 0u);
    const Bytes sealed = sent.last().bytes;
    // Everything after the 21-byte header is one block of nonce, ciphertext and tag. For 40 bytes
    // of plain payload it is 12 + 40 + 16 = 68 bytes long.
    const auto opened = CryptoWrapper::aes256GCMDecrypt_additionalData_key(
        std::span<const uint8_t>(sealed.data() + 21, sealed.size() - 21), additional,
        CryptoWrapper::Key(expectedTransmit));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(plain.begin() + 21, plain.end()));

    // What is sealed with the expected receive key, the remote opens.
    Bytes incoming = plain;
    // The first byte is 5 and the rest are 0. The opener takes the nonce from the packet, so it
    // need not continue a sequence for the packet to open.
    const std::array<uint8_t, 12> nonce { 5 };
    const Bytes combined = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
        std::span<const uint8_t>(plain.data() + 21, plain.size() - 21), additional, CryptoWrapper::Nonce(nonce),
        CryptoWrapper::Key(expectedReceive));
    // Keeps the header and replaces the payload with the sealed block. The header then has to be
    // marked the way a sender does it: bit 7 on the mode byte and a payload length of 68, not 40.
    incoming.resize(21);
    incoming.insert(incoming.end(), combined.begin(), combined.end());
    incoming[8] |= 0x80;
    LinkPacket::setPayloadLength(incoming.data(), static_cast<uint16_t>(combined.size()));
    // The result is the length of the whole packet after opening, header included: 21 + 40 = 61.
    EXPECT_EQ(remote->decryptPacketInPlace_withBufferLength(incoming.data(), incoming.size()), plain.size());
}

// ---- Answers, status and latency ----------------------------------------------------

TEST(Remote, AnswerSetsIndexPairStatisticsAddressAndStatus)
{
    // Status 2 means the answer came from the resolved host, whatever its port, or that nothing
    // was resolved to compare with. Status 1 means another host answered. The address follows the
    // answer in both cases.
    struct Row {
        const char* what;
        std::optional<sockaddr_in> resolved;
        sockaddr_in from;
        int32_t status;
    } rows[] = {
        { "nothing resolved (a passive end)", std::nullopt, ipv4("127.0.0.1", 30002), 2 },
        { "answer from the resolved address", ipv4("127.0.0.1", 30002), ipv4("127.0.0.1", 30002), 2 },
        { "answer from the resolved host on another port", ipv4("127.0.0.1", 30002), ipv4("127.0.0.1", 40000), 2 },
        { "answer from another host", ipv4("127.0.0.2", 30002), ipv4("127.0.0.1", 30002), 1 },
    };
    for (const auto& row : rows) {
        FakeClock clock(49.99);
        auto alpha = makeRemote("BRAVO", "ALPHA", false, clock);
        alpha->setGroupAddr4Resolved(row.resolved);
        // Where nothing was resolved, the send address starts at an unrelated host. The check that
        // it follows the answer then has a real change to see.
        alpha->setGroupAddr4(row.resolved.value_or(ipv4("127.0.0.9", 9)));

        // The answer to a probe sent 10 ms ago, from a peer that swapped a pair it had stored.
        RecordingDatagramSender probes;
        alpha->sendPokePacket_withLabelChangeIndicator(&probes, 0);
        // The poke itself is turned into the answer. Its first hash slot still holds ALPHA's own
        // send hash and not BRAVO's, and it is taken all the same, so this method leaves the hash
        // check to its caller. Station calls matchesHash before it.
        Bytes answer = probes.last().bytes;
        answer[13] = 8;
        // From the receiver's side, byte 11 is the destination index and byte 17 the source index.
        // Different values are used so that a mix-up of the two would show.
        answer[11] = 3;
        answer[17] = 4;
        clock.set(50.0);
        alpha->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), row.from);

        EXPECT_EQ(alpha->connectionStatus(), row.status) << row.what;
        EXPECT_EQ(alpha->sourceIndex(), 4) << row.what;
        EXPECT_EQ(alpha->destinationIndex(), 3) << row.what;
        EXPECT_EQ(alpha->receiveBytesAccumulator(), 81) << row.what;
        EXPECT_TRUE(sameAddress(alpha->groupAddr4(), row.from)) << row.what << ": the address follows the answer";
        EXPECT_EQ(alpha->lastPokeResponse(), 50.0) << row.what;
        // The stamp is 499900 and the probe clock now reads 500000. The 100 units between them are
        // 10 ms, and half of that is the latency.
        EXPECT_DOUBLE_EQ(alpha->calculatedLatency(), 5.0) << row.what << ": 10 ms round trip";
    }
}

TEST(Remote, LatencyIsHalfTheRoundTripUnlessTheEchoIsAhead)
{
    // The latency is the difference in tenths of a millisecond, halved: 100400 - 100000 = 400
    // units are 40 ms, so 20 ms. In the wrap row, 429496.7300 s is 4294967300 units, which passes
    // 4294967296 and reads as 4. The echo is then larger than the clock and the sample is skipped.
    struct Row {
        const char* what;
        double now;
        uint32_t echo;
        double latency;
    } rows[] = {
        { "same instant", 10.0, 100000, 0.0 },
        { "40 ms round trip", 10.04, 100000, 20.0 },
        { "one unit", 10.0001, 100000, 0.05 },
        { "echo ahead after the clock wrapped", 429496.7300, 4294967290u, 7.0 },
        { "echo ahead by one unit", 10.0, 100001, 7.0 },
    };
    for (const auto& row : rows) {
        FakeClock clock(row.now);
        Remote remote(clock);
        // A value that none of the computed rows gives. Finding 7.0 afterwards means that the old
        // latency was kept.
        remote.setCalculatedLatency(7.0);
        remote.calcLatency(row.echo);
        EXPECT_DOUBLE_EQ(remote.calculatedLatency(), row.latency) << row.what;
    }

    // Through a whole answer: an echo ahead leaves the latency but still sets the status.
    FakeClock clock(429496.7290);   // probe clock 4294967290, 10 units before the wrap
    auto remote = makeRemote("BRAVO", "ALPHA", false, clock);
    remote->setGroupAddr4(ipv4("127.0.0.1", 1));
    remote->setCalculatedLatency(7.0);
    RecordingDatagramSender probes;
    remote->sendPokePacket_withLabelChangeIndicator(&probes, 0);
    Bytes answer = probes.last().bytes;
    ASSERT_EQ(LinkPacket::timeStampOf(answer.data()), 4294967290u);
    answer[13] = 8;
    clock.set(429496.7300);   // probe clock 4 after the wrap
    remote->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), ipv4("127.0.0.1", 1));
    EXPECT_EQ(remote->calculatedLatency(), 7.0);
    // Status 2 shows that the answer was accepted although the probe clock wrapped between poke
    // and answer. Just the latency sample is given up; the link itself must not suffer from the
    // wrap.
    EXPECT_EQ(remote->connectionStatus(), 2);
}

TEST(Remote, RefusedOrShortAnswersChangeNothing)
{
    struct Row {
        const char* what;
        bool encryption;
        Bytes answer;
    } rows[] = {
        { "53-byte answer on an encrypting link", true, probeOf(53) },
        { "87-byte answer on an unencrypted link", false, probeOf(87) },
        { "answer of 52 bytes", false, probeOf(52) },
        { "answer of 21 bytes", false, probeOf(21) },
    };
    for (const auto& row : rows) {
        auto remote = makeRemote("BRAVO", "ALPHA", row.encryption);
        // Port 5 before and port 6 as the sender, so that a link which followed a refused answer
        // would be noticed. The zero byte count shows that dropped answers are also left out of
        // the statistics.
        const sockaddr_in earlier = ipv4("127.0.0.1", 5);
        remote->setGroupAddr4(earlier);
        Bytes answer = row.answer;
        remote->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), ipv4("127.0.0.1", 6));
        EXPECT_EQ(remote->connectionStatus(), 0) << row.what;
        EXPECT_EQ(remote->receiveBytesAccumulator(), 0) << row.what;
        EXPECT_EQ(remote->lastPokeResponse(), 0.0) << row.what;
        EXPECT_TRUE(sameAddress(remote->groupAddr4(), earlier)) << row.what;
        EXPECT_FALSE(remote->keyExchangeComplete()) << row.what;
    }
}

// Anyone who has seen a poke knows the link hash; only answers to this
// station's own recent pokes may move the link or re-key it.
TEST(Remote, AnAnswerIsTakenOnlyOnceAndOnlyForARecentPokeOfOurs)
{
    struct Link {
        // Declared before the Remotes because they are built with it and go on reading it. Members
        // are constructed in this order and destroyed in reverse, so the clock is there for their
        // whole life.
        FakeClock clock { 100.0 };
        std::shared_ptr<Remote> alpha = makeRemote("BRAVO", "ALPHA", true, clock);
        std::shared_ptr<Remote> bravo = makeRemote("ALPHA", "BRAVO", true, clock);
        std::vector<Bytes> pokes;

        Link() { alpha->setGroupAddr4(ipv4("127.0.0.1", 30002)); }

        // ALPHA pokes, then `seconds` pass.
        void poke(double seconds = 2.0)
        {
            // The poke is stored before the clock moves, so pokes[0] is the oldest and back() the
            // latest. With the default of 2 s, four calls leave the first poke 8 s old.
            RecordingDatagramSender probes;
            alpha->sendPokePacket_withLabelChangeIndicator(&probes, 1);
            pokes.push_back(probes.last().bytes);
            clock.advance(seconds);
        }
        // BRAVO's genuine answer to one of the pokes.
        Bytes answerTo(const Bytes& poke)
        {
            RecordingDatagramSender answers;
            answerPoke(*bravo, answers, poke, ipv4("127.0.0.1", 30001));
            return answers.last().bytes;
        }
        // A third party's answer: the seen poke turned round, with its own key.
        static Bytes forgedFrom(Bytes poke, uint32_t timeStamp)
        {
            LinkHash answererHash;
            // The second hash slot of ALPHA's poke holds the hash ALPHA expects to receive. Copied
            // to the first slot it makes the datagram pass for BRAVO's, so the hash alone can't
            // decide whether an answer is genuine.
            std::copy_n(poke.begin() + LinkPacket::kReceiveHashOffset, answererHash.size(), answererHash.begin());
            LinkPacket::prepareReplyFromPoke(poke.data(), answererHash);
            poke[LinkPacket::kPacketTypeOffset] = static_cast<uint8_t>(PacketType::pokeResponse);
            uint8_t secret[32];
            crypto_kx_keypair(poke.data() + LinkPacket::kKeyOfferKeyOffset, secret);
            // The time stamp is stored with its highest byte first: the shift goes 24, 16, 8, 0 as
            // i goes from 0 to 3.
            for (int i = 0; i < 4; ++i)
                poke[LinkPacket::kTimeStampOffset + i] = static_cast<uint8_t>(timeStamp >> (24 - 8 * i));
            return poke;
        }
        void deliver(Bytes answer, const sockaddr_in& from)
        {
            alpha->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), from);
        }
    };
    // Differs from every address set up in the link, in both host and port, so a link that
    // followed this sender can be told from one that did not.
    const sockaddr_in kFrom = ipv4("127.0.0.5", 40005);

    // The rows mark out two limits. Four pokes back at 8 s is taken, five back at 2.5 s is not, so
    // the number of remembered pokes counts; a single poke 11 s old is refused for its age. The
    // remaining rows show that a stamp is used up by its first accepted answer and has to match
    // exactly.
    struct Row {
        const char* what;
        std::function<Bytes(Link&)> answer;   // prepares the link and returns the answer to deliver
        bool taken;
    } rows[] = {
        { "the answer to the last poke", [](Link& link) { link.poke(0.01); return link.answerTo(link.pokes.back()); },
          true },
        { "the answer to the fourth-last poke, 8 s old",
          [](Link& link) {
              for (int i = 0; i < 4; ++i)
                  link.poke();
              return link.answerTo(link.pokes[0]);
          },
          true },
        { "the answer to the fifth-last poke",
          [](Link& link) {
              for (int i = 0; i < 5; ++i)
                  link.poke(0.5);
              return link.answerTo(link.pokes[0]);
          },
          false },
        { "the answer to a poke sent 11 s ago", [](Link& link) { link.poke(11.0); return link.answerTo(link.pokes[0]); },
          false },
        { "the same answer a second time",
          [](Link& link) {
              link.poke(0.01);
              const Bytes answer = link.answerTo(link.pokes.back());
              link.deliver(answer, ipv4("127.0.0.1", 30002));
              return answer;
          },
          false },
        { "an echoed stamp no poke carried",
          [](Link& link) {
              link.poke(0.01);
              Bytes answer = link.answerTo(link.pokes.back());
              // Flips the lowest bit of the stamp. The poke was made at 100 s and carries 1000000,
              // so the answer echoes 1000001, one unit beside a real poke.
              answer[LinkPacket::kTimeStampOffset + 3] ^= 1;
              return answer;
          },
          false },
        { "an answer with no poke sent at all",
          [](Link& link) {
              Bytes poke(LinkPacket::kPokeWithKeyOfferLength);
              uint8_t key[32];
              uint8_t secret[32];
              crypto_kx_keypair(key, secret);
              // Written by hand, with BRAVO's receive hash first so that BRAVO accepts it, and a
              // stamp 10 ms old. Everything about the answer looks right except that ALPHA has no
              // record of sending such a poke.
              LinkPacket::writePoke(poke.data(), LinkPacket::probeClock(link.clock.now() - 0.01), 1,
                                    *link.bravo->receiveHash(), *link.alpha->receiveHash(), key);
              return link.answerTo(poke);
          },
          false },
        { "a third party replaying a poke it saw, answered already, with its own key",
          [](Link& link) {
              link.poke(0.01);
              link.deliver(link.answerTo(link.pokes.back()), ipv4("127.0.0.1", 30002));
              link.poke(0.01);
              return Link::forgedFrom(link.pokes[0], LinkPacket::timeStampOf(link.pokes[0].data()));
          },
          false },
        { "a third party guessing the stamp of the next poke",
          [](Link& link) {
              link.poke(0.01);
              // 20000 units are 2 s, the usual distance between pokes in this test. A stamp that
              // ALPHA might use later must not be accepted before a poke has carried it.
              return Link::forgedFrom(link.pokes[0], LinkPacket::timeStampOf(link.pokes[0].data()) + 20000);
          },
          false },
    };
    for (const auto& row : rows) {
        Link link;
        // The row's function runs first because it may already deliver an answer itself. The
        // values before are read after it, so the checks cover the final delivery alone.
        const Bytes answer = row.answer(link);
        const auto before = link.alpha->groupAddr4();
        const int32_t statusBefore = link.alpha->connectionStatus();
        const double lastBefore = link.alpha->lastPokeResponse();
        const uint32_t derivationsBefore = link.alpha->sessionKeyDerivationCount();
        const bool exchangedBefore = link.alpha->keyExchangeComplete();
        const int32_t bytesBefore = link.alpha->receiveBytesAccumulator();
        const uint64_t rejectedBefore = link.alpha->rejectedPokeResponseCount();

        link.deliver(answer, kFrom);

        if (row.taken) {
            EXPECT_TRUE(sameAddress(link.alpha->groupAddr4(), kFrom)) << row.what << ": the address follows";
            // No look-up has taken place on this link, so there is no resolved host to compare
            // with and an answer from the unknown host gives 2, not 1.
            EXPECT_EQ(link.alpha->connectionStatus(), 2) << row.what;
            EXPECT_EQ(link.alpha->lastPokeResponse(), link.clock.now()) << row.what;
            EXPECT_TRUE(link.alpha->keyExchangeComplete()) << row.what;
            EXPECT_EQ(link.alpha->sessionKeyDerivationCount(), derivationsBefore + 1) << row.what;
            EXPECT_EQ(link.alpha->rejectedPokeResponseCount(), rejectedBefore) << row.what;
        } else {
            // A refused answer must leave the send address, status, time of the last answer, keys
            // and received bytes as they were. The rejection counter is the one value that may
            // move, and by exactly one.
            EXPECT_TRUE(before && sameAddress(link.alpha->groupAddr4(), *before)) << row.what << ": no redirect";
            EXPECT_EQ(link.alpha->connectionStatus(), statusBefore) << row.what;
            EXPECT_EQ(link.alpha->lastPokeResponse(), lastBefore) << row.what;
            EXPECT_EQ(link.alpha->sessionKeyDerivationCount(), derivationsBefore) << row.what << ": no re-keying";
            EXPECT_EQ(link.alpha->keyExchangeComplete(), exchangedBefore) << row.what;
            EXPECT_EQ(link.alpha->receiveBytesAccumulator(), bytesBefore) << row.what;
            EXPECT_EQ(link.alpha->rejectedPokeResponseCount(), rejectedBefore + 1) << row.what << ": counted";
        }
    }
}

TEST(Remote, APeerInGoodStandingKeepsItsLinkUntilItFallsSilent)
{
    // ALPHA's link to BRAVO, keyed and heard at t = 100; then `silence`
    // seconds pass (with BRAVO's sealed audio opening `reheardAfter` seconds
    // in, when set) and a datagram arrives.
    struct Link {
        // The clock comes before the Remotes that read it, for the same reason of construction and
        // destruction order as in the test above.
        FakeClock clock { 100.0 };
        std::shared_ptr<Remote> alpha = makeRemote("BRAVO", "ALPHA", true, clock);
        std::shared_ptr<Remote> bravo = makeRemote("ALPHA", "BRAVO", true, clock);
        const sockaddr_in alphaAddress = ipv4("127.0.0.1", 30001);
        const sockaddr_in bravoAddress = ipv4("127.0.0.1", 30002);

        Link()
        {
            alpha->setGroupAddr4(bravoAddress);
            bravo->setGroupAddr4(alphaAddress);
            RecordingDatagramSender probes;
            // After this exchange ALPHA has heard BRAVO and is complete. BRAVO has derived keys
            // from the poke, but needs an answer of its own before it may send encrypted audio.
            alpha->sendPokePacket_withLabelChangeIndicator(&probes, 1);
            Bytes answer = answerFromBravo(probes.last().bytes);
            alpha->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), bravoAddress);
            // And the other way round, so that BRAVO may seal.
            RecordingDatagramSender answers;
            answerPoke(*alpha, answers, bravoPoke(), bravoAddress);
            answer = answers.last().bytes;
            bravo->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), alphaAddress);
        }
        Bytes answerFromBravo(const Bytes& poke)
        {
            RecordingDatagramSender answers;
            answerPoke(*bravo, answers, poke, alphaAddress);
            return answers.last().bytes;
        }
        Bytes bravoPoke()
        {
            RecordingDatagramSender probes;
            bravo->sendPokePacket_withLabelChangeIndicator(&probes, 1);
            return probes.last().bytes;
        }
        static Bytes withOtherKey(Bytes datagram)
        {
            uint8_t secret[32];
            // Replaces the offered public key and nothing else. Hashes and time stamp stay valid,
            // so the result looks like the same peer after a restart with a new key pair.
            crypto_kx_keypair(datagram.data() + LinkPacket::kKeyOfferKeyOffset, secret);
            return datagram;
        }
        void hearSealedAudio()
        {
            // Audio that opens proves that the sender holds the session key, so it counts as
            // hearing the peer, as an answer does.
            Bytes sealed = test::sealedPacket(*bravo, LinkedPair::audioPacket(40), 0);
            EXPECT_GT(alpha->decryptPacketInPlace_withBufferLength(sealed.data(), sealed.size()), 0u);
        }
    };
    const sockaddr_in third = ipv4("127.0.0.9", 40009);

    // Each row is a datagram that may bring a new address, a new key, both or neither. One that
    // changes nothing is admitted at any time. A change has to wait until the peer has been silent
    // for 5 s: 4.9 s is still refused and 5.0 s admitted.
    struct Row {
        const char* what;
        double silence;
        double reheardAfter;   // < 0: not heard again
        bool answer;           // an answer to ALPHA's next poke, else a poke
        bool fromThird;
        bool otherKey;
        bool admitted;
    };
    const Row rows[] = {
        { "BRAVO's own poke", 1.0, -1, false, false, false, true },
        { "a poke with another key from a third address", 1.0, -1, false, true, true, false },
        { "a poke with another key from BRAVO's address", 1.0, -1, false, false, true, false },
        { "BRAVO's poke copied to a third address", 1.0, -1, false, true, false, false },
        { "an answer winning the race from a third address", 1.0, -1, true, true, true, false },
        { "an answer winning the race from BRAVO's address with another key", 1.0, -1, true, false, true, false },
        { "a poke from a third address 4.9 s into BRAVO's silence", 4.9, -1, false, true, true, false },
        { "the same 4 s after BRAVO's audio last opened", 8.0, 4.0, false, true, true, false },
        { "a moved BRAVO once 5 s silent", 5.0, -1, false, true, false, true },
        { "a restarted BRAVO (new key) once 5 s silent", 5.0, -1, false, false, true, true },
        { "an answer from a moved, restarted BRAVO once 5 s silent", 5.0, -1, true, true, true, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Link link;
        ASSERT_TRUE(link.alpha->peerInGoodStanding());
        // The silence is split in two when audio arrives in between. For 8.0 and 4.0 the audio
        // opens 4 s in and the datagram comes 4 s later, so the wait is counted from the audio and
        // not from the first exchange.
        if (row.reheardAfter >= 0) {
            link.clock.advance(row.reheardAfter);
            link.hearSealedAudio();
            link.clock.advance(row.silence - row.reheardAfter);
        } else {
            link.clock.advance(row.silence);
        }
        const uint32_t derivationsBefore = link.alpha->sessionKeyDerivationCount();
        const sockaddr_in from = row.fromThird ? third : link.bravoAddress;

        bool admitted;
        if (row.answer) {
            RecordingDatagramSender probes;
            link.alpha->sendPokePacket_withLabelChangeIndicator(&probes, 1);
            const Bytes poke = probes.last().bytes;
            // BRAVO answers honestly and the key is exchanged afterwards. This gives an answer
            // with the right hash and a stamp ALPHA is waiting for, so that only the standing of
            // the peer can decide.
            Bytes answer = link.answerFromBravo(poke);
            if (row.otherKey)
                answer = Link::withOtherKey(answer);
            link.alpha->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), from);
            // The address alone would not show admission when the answer comes from BRAVO's own
            // address. All answer rows carry another key, so an admitted one must also have led to
            // a new derivation.
            admitted = sameAddress(link.alpha->groupAddr4(), from)
                && link.alpha->sessionKeyDerivationCount() != derivationsBefore;
            if (!admitted) {
                // The genuine answer that comes next is still taken.
                Bytes genuine = link.answerFromBravo(poke);
                const double before = link.alpha->lastPokeResponse();
                link.clock.advance(0.001);
                // A refused answer must not use up the stamp of the poke. If it did, a faster
                // stranger could keep the true peer's answers from being taken.
                link.alpha->processPokeResponse_withBufferLength_fromAddress(genuine.data(), genuine.size(),
                                                                             link.bravoAddress);
                EXPECT_GT(link.alpha->lastPokeResponse(), before);
            }
        } else {
            Bytes poke = link.bravoPoke();
            if (row.otherKey)
                poke = Link::withOtherKey(poke);
            // For a poke the test asks for the decision alone; nothing is answered, so neither the
            // address nor the keys would move even when it says yes.
            admitted = link.alpha->admitsChangeFrom(poke.data(), poke.size(), from, false);
        }
        EXPECT_EQ(admitted, row.admitted);
        // The counter must be exactly 1 for a refused change. In the answer rows this also shows
        // that the genuine answer delivered afterwards was not counted as a change.
        EXPECT_EQ(link.alpha->refusedPeerChangeCount(), row.admitted ? 0u : 1u);
        if (!row.admitted) {
            EXPECT_TRUE(sameAddress(link.alpha->groupAddr4(), link.bravoAddress)) << "moved";
            EXPECT_EQ(link.alpha->sessionKeyDerivationCount(), derivationsBefore) << "re-keyed";
        }
    }

    // A link that never heard its peer takes the first sender, as it always did.
    FakeClock clock(100.0);
    auto fresh = makeRemote("BRAVO", "ALPHA", true, clock);
    fresh->setGroupAddr4(ipv4("127.0.0.1", 30002));
    // Having a send address is not the same as having heard the peer. Protection begins with the
    // first sign of life, otherwise a passive end could not be reached by a peer whose address it
    // doesn't know.
    EXPECT_FALSE(fresh->peerInGoodStanding());
    const Bytes poke = probeOf(87);
    EXPECT_TRUE(fresh->admitsChangeFrom(poke.data(), poke.size(), third, false));
    // Label packets from another address are dropped only while the peer talks.
    EXPECT_TRUE(fresh->acceptsLabelPacketFrom(third));
    Link link;
    EXPECT_FALSE(link.alpha->acceptsLabelPacketFrom(third));
    EXPECT_TRUE(link.alpha->acceptsLabelPacketFrom(link.bravoAddress));
}

TEST(Remote, DroppedAnswersAndFailedOpeningsLogOncePerTenSecondsWithACount)
{
    FakeClock clock(100.0);
    auto remote = makeRemote("BRAVO", "ALPHA", true, clock);
    remote->setGroupAddr4(ipv4("127.0.0.1", 30002));
    test::LogCapture log;
    Bytes answer = probeOf(87);
    answer[LinkPacket::kPacketTypeOffset] = static_cast<uint8_t>(PacketType::pokeResponse);
    // The payload is 100 bytes plus the seal overhead, long enough to pass the length check and
    // reach the cipher. There has been no key exchange, so opening it fails and is counted.
    Bytes sealed = LinkedPair::audioPacket(100 + Remote::kSealOverheadLength);
    sealed[LinkPacket::kPayloadModeOffset] |= LinkPacket::kEncryptedFlag;
    // The clock stands still during the loop. Of 500 failures of each kind the first is logged and
    // 499 are held back, and all of them are counted.
    for (int i = 0; i < 500; ++i) {
        // Each call gets a copy, because both methods may work in the buffer they are given.
        Bytes copy = answer;
        remote->processPokeResponse_withBufferLength_fromAddress(copy.data(), copy.size(), ipv4("127.0.0.7", 7));
        copy = sealed;
        EXPECT_EQ(remote->decryptPacketInPlace_withBufferLength(copy.data(), copy.size()), 0u);
    }
    clock.advance(10.5);
    // The 501st failure of each kind comes after the 10 s have passed, so it is logged and reports
    // the 499 held back. Two kinds of dropped packet and the cipher's own line make the three
    // counts expected below.
    remote->processPokeResponse_withBufferLength_fromAddress(answer.data(), answer.size(), ipv4("127.0.0.7", 7));
    EXPECT_EQ(remote->decryptPacketInPlace_withBufferLength(sealed.data(), sealed.size()), 0u);

    EXPECT_EQ(remote->rejectedPokeResponseCount(), 501u);
    EXPECT_EQ(remote->authenticationFailureCount(), 501u);
    EXPECT_EQ(log.count("Dropped a probe answer from 127.0.0.7 port 7 for remote 'BRAVO'"), 2u);
    EXPECT_EQ(log.count("Dropped encrypted audio from remote 'BRAVO' at 127.0.0.1"), 2u);
    EXPECT_EQ(log.count("Weird catch error authentication failed"), 2u) << "the cipher's line passes the throttle";
    EXPECT_EQ(log.count("[499 similar lines suppressed]"), 3u) << "the second line of each kind carries the count";
}

// ---- Sealing and opening ------------------------------------------------------------

TEST(Remote, SealedPacketsCarryCountingNoncesAndLongerPayloads)
{
    LinkedPair pair(true);
    ASSERT_TRUE(pair.alpha->keyExchangeComplete());
    ASSERT_TRUE(pair.bravo->keyExchangeComplete());

    // A 20 ms raw 24-bit frame at 48 kHz: 2901 bytes plain.
    const Bytes plain = LinkedPair::audioPacket(2880, 5);
    ASSERT_EQ(plain.size(), 2901u);
    RecordingDatagramSender sent;
    for (int i = 0; i < 2; ++i) {
        // 2901 bytes of plain packet and 28 of nonce and tag make 2929. The value returned is the
        // size of the datagram that went out.
        EXPECT_EQ(pair.alpha->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, plain.data(), plain.size(), 5),
                  2929u);
    }
    const auto packets = sent.datagrams();
    ASSERT_EQ(packets.size(), 2u);
    const Bytes& first = packets[0].bytes;
    ASSERT_EQ(first.size(), 2929u);
    EXPECT_TRUE(sameAddress(packets[0].address, pair.bravoAddress));
    // The payload length is stored low byte first: 2880 + 28 = 2908, which is 0x0B5C. These two
    // bytes and the mode byte are the parts of the header that sealing changes.
    EXPECT_EQ(first[19], 0x5C);
    EXPECT_EQ(first[20], 0x0B);
    EXPECT_EQ(first[8], 0x82) << "bit 7 set on mode 2";
    for (size_t i = 0; i < 21; ++i) {
        if (i != 8 && i != 19 && i != 20) {
            EXPECT_EQ(first[i], plain[i]) << "header byte " << i << " copied unchanged";
        }
    }
    // The nonce is a counter that starts at zero and grows in its first byte. The two directions
    // use different keys, so both stations can start at zero without using the same key and nonce
    // twice.
    EXPECT_EQ(Bytes(first.begin() + 21, first.begin() + 33), Bytes(12, 0)) << "first nonce all zero";
    Bytes secondNonce(12, 0);
    secondNonce[0] = 1;
    EXPECT_EQ(Bytes(packets[1].bytes.begin() + 21, packets[1].bytes.begin() + 33), secondNonce);

    // Opened on the other side, in place.
    Bytes received = first;
    // Opening shortens the packet from 2929 to 2901 bytes and puts the length field back to 2880.
    // The buffer keeps its old size, so callers have to use the returned length.
    EXPECT_EQ(pair.bravo->decryptPacketInPlace_withBufferLength(received.data(), received.size()), 2901u);
    EXPECT_EQ(LinkPacket::payloadLengthOf(received.data()), 2880);
    EXPECT_EQ(received[8], 0x82) << "bit 7 stays set";
    EXPECT_EQ(Bytes(received.begin() + 21, received.begin() + 2901), Bytes(plain.begin() + 21, plain.end()));
}

TEST(Remote, AudioSendsThatCannotGoOutReturnZero)
{
    LinkedPair encrypted(true);
    LinkedPair plain(false);
    // Encryption is on and an address is set, but no key has been exchanged. The packet has to be
    // held back, not sent in plain.
    auto unexchanged = makeRemote("BRAVO", "ALPHA", true);
    unexchanged->setGroupAddr4(ipv4("127.0.0.1", 1));
    auto noAddress = makeRemote("BRAVO", "ALPHA", false);

    Bytes overlong = LinkedPair::audioPacket(40);
    // The header claims one byte more than the 40 present. Sealing by that length would read past
    // the end of the buffer.
    LinkPacket::setPayloadLength(overlong.data(), 41);
    Bytes offsetPastEnd = LinkedPair::audioPacket(4);
    offsetPastEnd[LinkPacket::kPayloadOffsetOffset] = 255;
    const Bytes packet = LinkedPair::audioPacket(40);

    // A zero result has to mean that nothing was sent, so each row checks the number of datagrams
    // as well. Channels run from 0 to 63, and the last valid one gives 61 + 28 = 89 bytes. On an
    // unencrypted link the packet goes out byte for byte, so its length stays 61.
    struct Row {
        const char* what;
        Remote* remote;
        const Bytes* packet;
        int32_t channel;
        uint32_t expected;
    } rows[] = {
        { "channel -1", encrypted.alpha.get(), &packet, -1, 0 },
        { "channel 64", encrypted.alpha.get(), &packet, 64, 0 },
        { "channel 63", encrypted.alpha.get(), &packet, 63, 61 + 28 },
        { "encryption on before the key exchange", unexchanged.get(), &packet, 0, 0 },
        { "no send address", noAddress.get(), &packet, 0, 0 },
        { "payloadLength beyond the buffer", encrypted.alpha.get(), &overlong, 0, 0 },
        { "payload offset beyond the buffer", encrypted.alpha.get(), &offsetPastEnd, 0, 0 },
        { "encryption off: sent as it is", plain.alpha.get(), &packet, 0, 61 },
    };
    for (const auto& row : rows) {
        RecordingDatagramSender sent;
        EXPECT_EQ(row.remote->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, row.packet->data(),
                                                                                     row.packet->size(), row.channel),
                  row.expected)
            << row.what;
        EXPECT_EQ(sent.count(), row.expected == 0 ? 0u : 1u) << row.what;
        if (row.remote == plain.alpha.get()) {
            EXPECT_EQ(sent.last().bytes, packet) << row.what;
        }
    }
}

TEST(Remote, OpeningRejectsAlteredShortAndForeignPackets)
{
    LinkedPair pair(true);
    // Same names and password, so the same link hashes, but every Remote has its own key pair.
    // That gives a wrong session key without altering the packet.
    LinkedPair otherPair(true);
    RecordingDatagramSender sent;
    const Bytes plain = LinkedPair::audioPacket(100);
    ASSERT_EQ(pair.alpha->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, plain.data(), plain.size(), 0),
              149u);
    const Bytes sealed = sent.last().bytes;

    // The sealed packet is 149 bytes long: header up to 21, nonce up to 33, ciphertext up to 133,
    // tag up to 149. Positions 21, 60 and 148 therefore hit one part each.
    auto flipped = [&](size_t at) {
        Bytes copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    // One byte less than the 28 needed for nonce and tag. The header is copied from a good packet
    // and its length set to 27, so the size is the one thing wrong with it.
    Bytes twentySeven(21 + 27, 0x55);
    std::copy(sealed.begin(), sealed.begin() + 21, twentySeven.begin());
    LinkPacket::setPayloadLength(twentySeven.data(), 27);
    Bytes beyond = sealed;
    // 129 is one more than the 128 payload bytes present. The cut packet tests the same limit from
    // the other side: the header is right and the data ends one byte early.
    LinkPacket::setPayloadLength(beyond.data(), 129);
    Bytes cut = sealed;
    cut.pop_back();

    struct Row {
        const char* what;
        Remote* opener;
        Bytes packet;
        uint32_t expected;
    } rows[] = {
        { "unaltered", pair.bravo.get(), sealed, 121 },
        { "flipped nonce byte", pair.bravo.get(), flipped(21), 0 },
        { "flipped ciphertext byte", pair.bravo.get(), flipped(60), 0 },
        { "flipped last tag byte", pair.bravo.get(), flipped(sealed.size() - 1), 0 },
        { "wrong key", otherPair.bravo.get(), sealed, 0 },
        { "the sender's own receive key", pair.alpha.get(), sealed, 0 },
        { "27-byte payload", pair.bravo.get(), twentySeven, 0 },
        { "payloadLength beyond the datagram", pair.bravo.get(), beyond, 0 },
        { "datagram one byte short", pair.bravo.get(), cut, 0 },
        { "header bytes are not authenticated", pair.bravo.get(), flipped(2), 121 },
    };
    // A payload too short for nonce and tag never reaches the cipher (which
    // would log its failure; first, as the lines are throttled per sender).
    {
        test::LogCapture log;
        Bytes packet = twentySeven;
        EXPECT_EQ(pair.bravo->decryptPacketInPlace_withBufferLength(packet.data(), packet.size()), 0u);
        // Sent after the short packet on purpose. It shows that this log does record a cipher
        // failure, so the single line found below can't come from the short one.
        packet = flipped(60);
        EXPECT_EQ(pair.bravo->decryptPacketInPlace_withBufferLength(packet.data(), packet.size()), 0u);
        EXPECT_EQ(log.count("Weird catch error"), 1u) << "only the altered packet reached the cipher";
    }

    for (auto& row : rows) {
        // Opening works in place, so each row is opened in a copy. The row with a changed header
        // byte must give the full plain payload too, as the cipher covers the payload and the
        // fixed additional data.
        Bytes packet = row.packet;
        EXPECT_EQ(row.opener->decryptPacketInPlace_withBufferLength(packet.data(), packet.size()), row.expected)
            << row.what;
        if (row.expected != 0) {
            EXPECT_EQ(Bytes(packet.begin() + 21, packet.begin() + 121), Bytes(plain.begin() + 21, plain.end())) << row.what;
        }
    }
}

TEST(Remote, AnEmptyPayloadSealsToTwentyEightBytesAndOpensEmpty)
{
    LinkedPair pair(true);
    RecordingDatagramSender sent;
    const Bytes plain = LinkedPair::audioPacket(0);
    // With no ciphertext, the nonce and tag are all that follows the header: 21 + 28 = 49. A
    // payload of exactly 28 bytes is thus the shortest that may be opened, and the 21 returned
    // below is a success.
    ASSERT_EQ(pair.alpha->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, plain.data(), plain.size(), 0),
              49u);
    Bytes sealed = sent.last().bytes;
    EXPECT_EQ(pair.bravo->decryptPacketInPlace_withBufferLength(sealed.data(), sealed.size()), 21u);
    EXPECT_EQ(LinkPacket::payloadLengthOf(sealed.data()), 0);
}

// Two-thread races: sends of different channels at once never share a nonce,
// and every packet opens.
TEST(Remote, ConcurrentChannelsNeverReuseANonce)
{
    LinkedPair pair(true);
    RecordingDatagramSender sent;
    constexpr int kThreads = 8;
    constexpr int kPacketsPerThread = 200;
    // Holds each thread until all eight are ready, so that the sends overlap. Without it the first
    // threads could finish before the last ones start.
    std::barrier start(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives them, since they are joined below.
        workers.emplace_back([&, t] {
            const Bytes packet = LinkedPair::audioPacket(240, t);
            start.arrive_and_wait();
            for (int i = 0; i < kPacketsPerThread; ++i)
                pair.alpha->sendAudioPacket_withBuffer_withBufferLength_withChannel(&sent, packet.data(), packet.size(), t);
        });
    }
    for (auto& worker : workers)
        worker.join();

    std::set<Bytes> nonces;
    // Datagrams are taken by copy, as opening changes them. They may have been recorded in another
    // order than their nonces were drawn; each still opens, because its nonce travels with it.
    for (auto datagram : sent.datagrams()) {
        nonces.insert(Bytes(datagram.bytes.begin() + 21, datagram.bytes.begin() + 33));
        ASSERT_EQ(pair.bravo->decryptPacketInPlace_withBufferLength(datagram.bytes.data(), datagram.bytes.size()),
                  21u + 240u);
    }
    // A set drops duplicates, so anything below 8 x 200 = 1600 means that two packets shared a
    // nonce. With AES-GCM, reusing one under the same key destroys its protection.
    EXPECT_EQ(nonces.size(), static_cast<size_t>(kThreads * kPacketsPerThread));
}

// ---- Statistics ---------------------------------------------------------------------

TEST(Remote, CopyAccumulatorsAndZeroHandsOverEachPeriod)
{
    Remote remote;
    // The byte counts add up, 65 + 81 = 146, while the jitter keeps the largest value. The maximum
    // is raised in the middle call, so neither taking the first nor the last value would pass.
    remote.addToTransmitBytesAccumulator(65);
    remote.addToTransmitBytesAccumulator(81);
    remote.addToReceiveBytesAccumulator(115);
    remote.addToIncomingPacketCountAccumulator(3);
    remote.addToIncomingLostPacketAccumulator(1);
    remote.raiseIncomingJitterMax(0.002);
    remote.raiseIncomingJitterMax(0.005);
    remote.raiseIncomingJitterMax(0.001);

    remote.copyAccumulatorsAndZero();
    EXPECT_EQ(remote.transmitBytesDisplay(), 146);
    EXPECT_EQ(remote.receiveBytesDisplay(), 115);
    EXPECT_EQ(remote.incomingPacketCountDisplay(), 3);
    EXPECT_EQ(remote.incomingLostPacketDisplay(), 1);
    EXPECT_EQ(remote.incomingJitterDisplay(), 0.005);
    EXPECT_EQ(remote.transmitBytesAccumulator(), 0);
    EXPECT_EQ(remote.receiveBytesAccumulator(), 0);
    EXPECT_EQ(remote.incomingPacketCountAccumulator(), 0);
    EXPECT_EQ(remote.incomingLostPacketAccumulator(), 0);
    EXPECT_EQ(remote.incomingJitterMax(), 0.0);

    // With nothing added since the last copy, the displayed values must drop to zero and not keep
    // showing the period before.
    remote.copyAccumulatorsAndZero();
    EXPECT_EQ(remote.transmitBytesDisplay(), 0) << "a quiet period shows zero";
    EXPECT_EQ(remote.incomingJitterDisplay(), 0.0);
}

// Adds from several threads while the supervision copies and zeroes: no add is
// lost or counted twice.
TEST(Remote, ConcurrentAddsSurviveCopyAndZero)
{
    Remote remote;
    constexpr int kThreads = 4;
    constexpr int kAddsPerThread = 20000;
    std::atomic<int> running { kThreads };
    // One place more than there are workers: the collecting thread waits here too, so that copying
    // starts together with the adding.
    std::barrier start(kThreads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kAddsPerThread; ++i) {
                remote.addToTransmitBytesAccumulator(1);
                remote.addToReceiveBytesAccumulator(2);
                remote.addToIncomingPacketCountAccumulator(1);
                remote.addToIncomingLostPacketAccumulator(1);
                remote.raiseIncomingJitterMax(0.001 * (t + 1));
            }
            // Counted down after the thread's last add. When the collecting loop sees 0, all adds
            // have been made, though some may not have been collected yet.
            running.fetch_sub(1);
        });
    }
    int64_t transmitted = 0, received = 0, packets = 0, lost = 0;
    double largestJitter = 0.0;
    // Sums up the displayed values after each copy. This is the one thread that copies, so the
    // displays can't change between the copy and the reads. An add lost between reading and
    // zeroing would make the totals too small.
    auto collect = [&] {
        remote.copyAccumulatorsAndZero();
        transmitted += remote.transmitBytesDisplay();
        received += remote.receiveBytesDisplay();
        packets += remote.incomingPacketCountDisplay();
        lost += remote.incomingLostPacketDisplay();
        largestJitter = std::max(largestJitter, remote.incomingJitterDisplay());
    };
    start.arrive_and_wait();
    while (running.load() > 0)
        collect();
    for (auto& worker : workers)
        worker.join();
    // One more round after the join picks up what was added after the last copy in the loop.
    // Without it the totals could fall short even when nothing was lost.
    collect();
    EXPECT_EQ(transmitted, int64_t { kThreads } * kAddsPerThread);
    EXPECT_EQ(received, 2 * int64_t { kThreads } * kAddsPerThread);
    EXPECT_EQ(packets, int64_t { kThreads } * kAddsPerThread);
    EXPECT_EQ(lost, int64_t { kThreads } * kAddsPerThread);
    EXPECT_DOUBLE_EQ(largestJitter, 0.001 * kThreads);
}

// ---- Two stations over real sockets -------------------------------------------------

// A station: the platform's UDP socket on 127.0.0.1 and a Remote naming the
// peer. Received probes and answers are given to the Remote on the socket's
// delegate queue, as the engine's datagram handler does; audio packets are kept
// for the test.
class Station final : public platform::UdpSocketDelegate, public DatagramSender {
public:
    Station(const std::string& ownName, const std::string& peerName)
        : remote(makeRemote(peerName, ownName, true))
        , socket(platform::UdpSocket::create(*this, platform::SerialQueue::create("test." + ownName + ".socketdelegatequeue"),
                                             platform::SerialQueue::create("test." + ownName + ".socketqueue")))
    {
        // The host is set here but the port is not: the peer's port is known only after its socket
        // has been bound, so the test fills it in later.
        remote->setHostName("127.0.0.1");
        // Port 0 lets the system choose a free one, so tests running side by side don't collide.
        // An empty result means no error. EXPECT is used because the ASSERT macros can't be used
        // in a constructor.
        EXPECT_EQ(socket->bindToPort(0, "lo"), std::nullopt);
        // Comes last because datagrams may be handed to this object from here on, from another
        // thread.
        EXPECT_EQ(socket->beginReceiving(), std::nullopt);
    }

    // The socket calls back into this object, so it is closed before the members those calls use
    // are destroyed.
    ~Station() override { socket->close(); }

    uint16_t port() const { return socket->localPort(); }

    // Lets the Remote send through the real socket where other tests give it a recorder. Pokes,
    // answers and audio take this path.
    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override
    {
        socket->sendData(data, length, address);
    }

    void udpSocketDidReceiveData(const uint8_t* bytes, size_t length, const sockaddr_in& from) override
    {
        // The received bytes are const and an answer is built by rewriting the poke, so the
        // handler works on a copy.
        Bytes datagram(bytes, bytes + length);
        // Has to come before the type byte is read, as a datagram from the network can have any
        // length. The hash is checked next, before the Remote is allowed to act on a poke or an
        // answer.
        if (LinkPacket::isHandleable(datagram.data(), length)) {
            switch (static_cast<PacketType>(datagram[LinkPacket::kPacketTypeOffset])) {
            case PacketType::poke:
                if (remote->matchesHash(datagram.data(), length))
                    answerPoke(*remote, *this, datagram, from);
                break;
            case PacketType::pokeResponse:
                if (remote->matchesHash(datagram.data(), length))
                    remote->processPokeResponse_withBufferLength_fromAddress(datagram.data(), length, from);
                break;
            case PacketType::audioOpus:
            case PacketType::audioRaw: {
                std::lock_guard lock(mutex);
                // Audio is stored still sealed. The test opens it itself and can make altered
                // copies of the same datagram. The lock ends with this block, because the same
                // mutex is locked again below.
                audio.push_back(datagram);
                break;
            }
            default:
                break;
            }
        }
        {
            std::lock_guard lock(mutex);
            // Raised after the Remote has dealt with the datagram, and for ignored ones as well. A
            // test that sees the count can rely on the keys and status having been updated.
            ++handled;
        }
        changed.notify_all();
    }

    void udpSocketDidClose(const std::optional<std::string>&) override {}

    // Waits until `count` datagrams have been handled on the delegate queue.
    bool waitForHandled(size_t count)
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting, so a datagram handled earlier is not missed.
        // The count is never reset: a test waits for 1 and then for 2, not for 1 twice. After 10 s
        // the result is false.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return handled >= count; });
    }

    std::optional<Bytes> takeAudio()
    {
        // Hands out the packets in the order of arrival and removes each one. An empty result
        // means that none came within 10 s.
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return !audio.empty(); }))
            return std::nullopt;
        Bytes first = audio.front();
        audio.erase(audio.begin());
        return first;
    }

    std::shared_ptr<Remote> remote;

private:
    std::mutex mutex;
    std::condition_variable changed;
    size_t handled = 0;
    std::vector<Bytes> audio;
    // Declared last, so it is created after the Remote, the mutex and the queue of packets that
    // its callbacks use, and destroyed before them.
    std::unique_ptr<platform::UdpSocket> socket;
};

TEST_F(RemoteWithMainLoop, TwoStationsExchangeKeysAndAudioOverLoopback)
{
    Station alpha("ALPHA", "BRAVO");
    Station bravo("BRAVO", "ALPHA");
    // Both stations must exist first, since each one needs the port the other was given. The ports
    // have to be in place before the look-up, which puts them into the send address.
    alpha.remote->setPortNumber(bravo.port());
    bravo.remote->setPortNumber(alpha.port());
    for (Station* station : { &alpha, &bravo }) {
        station->remote->resolveIPAsynchronously(nullptr);
        ASSERT_TRUE(waitForResolution(*station->remote));
    }

    // ALPHA pokes, BRAVO answers, ALPHA takes the answer; then the other way.
    // Each probe is sent the way the supervision sends it: from its own queue,
    // while the other station's delegate queue handles what arrives.
    alpha.remote->sendPokePacket_withLabelChangeIndicator(&alpha, 1);
    // BRAVO's first datagram is the poke and ALPHA's first is the answer. Waiting for both before
    // BRAVO pokes keeps the order fixed, so the counts of 2 below can be assigned to the second
    // exchange.
    ASSERT_TRUE(bravo.waitForHandled(1));
    ASSERT_TRUE(alpha.waitForHandled(1));
    bravo.remote->sendPokePacket_withLabelChangeIndicator(&bravo, 1);
    ASSERT_TRUE(alpha.waitForHandled(2));
    ASSERT_TRUE(bravo.waitForHandled(2));

    for (Station* station : { &alpha, &bravo }) {
        EXPECT_TRUE(station->remote->keyExchangeComplete());
        EXPECT_EQ(station->remote->connectionStatus(), 2);
        // Each station sees the other's key twice, in a poke and in an answer, and must derive its
        // session keys once.
        EXPECT_EQ(station->remote->sessionKeyDerivationCount(), 1u);
        EXPECT_GE(station->remote->calculatedLatency(), 0.0);
        EXPECT_LT(station->remote->calculatedLatency(), 1000.0);
        // Each station sent one poke and one answer of 87 bytes, so 2 x 115 = 230 bytes. On the
        // receiving side just the answer is counted here, which gives 115.
        EXPECT_EQ(station->remote->transmitBytesAccumulator(), 2 * (87 + 28));
        EXPECT_EQ(station->remote->receiveBytesAccumulator(), 87 + 28);
    }
    std::printf("loopback latency: ALPHA %.2f ms, BRAVO %.2f ms\n", alpha.remote->calculatedLatency(),
                bravo.remote->calculatedLatency());

    // A payload sealed by ALPHA opens on BRAVO.
    const Bytes plain = LinkedPair::audioPacket(480, 2, 1);
    ASSERT_EQ(alpha.remote->sendAudioPacket_withBuffer_withBufferLength_withChannel(&alpha, plain.data(), plain.size(), 2),
              plain.size() + 28);
    const auto received = bravo.takeAudio();
    ASSERT_TRUE(received);
    // Opened in a copy, so that the sealed original is still there for the three failing attempts
    // below.
    Bytes packet = *received;
    ASSERT_EQ(bravo.remote->decryptPacketInPlace_withBufferLength(packet.data(), packet.size()), plain.size());
    EXPECT_EQ(Bytes(packet.begin() + 21, packet.begin() + static_cast<long>(plain.size())),
              Bytes(plain.begin() + 21, plain.end()));

    // One flipped byte, a wrong key, a 27-byte payload: 0, nothing else.
    Bytes altered = *received;
    // Byte 40 lies in the ciphertext, which starts at 33, after the 21 bytes of header and 12 of
    // nonce.
    altered[40] ^= 0x80;
    EXPECT_EQ(bravo.remote->decryptPacketInPlace_withBufferLength(altered.data(), altered.size()), 0u);
    Bytes foreign = *received;
    // A new Remote with BRAVO's names and password but no key exchange. Knowing the password does
    // not help to open the audio, because the session keys come from the key pairs.
    EXPECT_EQ(makeRemote("ALPHA", "BRAVO", true)->decryptPacketInPlace_withBufferLength(foreign.data(), foreign.size()),
              0u);
    // Cuts the real datagram to 48 bytes and corrects the length field to match. The packet is
    // consistent in itself but one byte too short for a nonce and a tag.
    Bytes shortPayload(received->begin(), received->begin() + 21 + 27);
    LinkPacket::setPayloadLength(shortPayload.data(), 27);
    EXPECT_EQ(bravo.remote->decryptPacketInPlace_withBufferLength(shortPayload.data(), shortPayload.size()), 0u);
}

} // namespace
} // namespace sorvel
