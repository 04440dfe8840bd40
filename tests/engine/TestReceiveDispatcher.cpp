/*
 * Exercises ReceiveDispatcher by handing it raw datagrams as if they had come off the network,
 * then checking what it sends, logs and reports. A Station bundles the dispatcher with a clock
 * that moves on request, a recording socket and a recording delegate, so timing limits are tested
 * without waiting. The helpers build packets as a remote station would, hashing its name with the
 * shared password; a packet reaches a link when that hash matches a remote added under the same
 * name. Each test starts from fresh stations, since rate limits, log throttles and open label
 * transfers live in the dispatcher and its remotes.
 */
#include "receive/ReceiveDispatcher.h"

#include "engine/IncomingSource.h"
#include "engine/LabelMessage.h"
#include "engine/LinkPacket.h"
#include "engine/Remote.h"
#include "platform/Dispatch.h"
#include "support/AudioPackets.h"
#include "support/DispatcherLists.h"
#include "support/FakeClock.h"
#include "support/LinkPairing.h"
#include "support/LogCapture.h"
#include "support/RecordingAudioDelegate.h"
#include "support/RecordingDatagramSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using test::raw16Fields;

using test::loopbackAddress;

// Hashed with the password as the second hash of a poke, which names the station the poke is meant
// for.
constexpr const char* kOwnName = "B";
constexpr const char* kPassword = "pw";
constexpr const char* kVersion = "Sorvel Version 1.0 (7)";
// The dispatcher is told its own port so that it can recognise a loss datagram that seems to come
// from itself.
constexpr uint16_t kOwnPort = 20102;

// Copies the characters without a terminating zero, so "hello" is exactly 5 bytes; the diagnostic
// datagrams are told apart by length as well as text.
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> hashBytes(const LinkHash& hash)
{
    return std::vector<uint8_t>(hash.begin(), hash.end());
}

// The range is not checked: from + count must not pass the end of bytes, so look at the size of a
// datagram before slicing it.
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

// One station's engine state around a dispatcher, with a recording socket and
// delegate. The test thread is the main thread, so reports arrive at once.
struct Station : test::DispatcherLists {
    // Members are built in the order they are declared, and the dispatcher takes the clock, the
    // socket and the delegate, so those must stay above it.
    test::FakeClock clock;
    platform::MainLoop mainLoop;
    int32_t playbackRate = 48000;
    test::RecordingDatagramSender socket;
    std::shared_ptr<test::RecordingAudioDelegate> delegate = std::make_shared<test::RecordingAudioDelegate>();
    // The rate is passed as a callback rather than a value, so a test can change playbackRate
    // later and the dispatcher sees the new rate with the next packet.
    ReceiveDispatcher dispatcher { engineState([this] { return playbackRate; }, socket, kOwnPort), delegate, kVersion,
                                   clock.now(), clock };

    // The queue holds a bare pointer to this station's loop, so the destructor has to take it out
    // again before the loop goes away. With several stations alive, the one built last has its
    // loop installed.
    Station() { platform::MainQueue::install(&mainLoop); }
    ~Station() { platform::MainQueue::install(nullptr); }

    // Adds a link to the station named by stream. calcHash runs after the name and password are
    // set, and the list keeps the order of the calls, which matters when two remotes share a hash.
    std::shared_ptr<Remote> addRemote(const std::string& stream, bool enabled = true, bool encryption = false)
    {
        auto remote = std::make_shared<Remote>(clock);
        remote->setRemoteStream(stream);
        remote->setPassword(std::string(kPassword));
        remote->setIsEnabled(enabled);
        remote->setEnableEncryption(encryption);
        remote->calcHash(kOwnName);
        remotes.push_back(remote);
        return remote;
    }

    // Several sources may be attached to one remote; each is enabled at once and kept in the list
    // the dispatcher works on.
    std::shared_ptr<IncomingSource> addSource(const std::shared_ptr<Remote>& remote)
    {
        auto source = std::make_shared<IncomingSource>(clock);
        source->setRemote(remote);
        source->setIsEnabled(true);
        sources.push_back(source);
        return source;
    }

    // Calls the dispatcher directly on the test thread, so replies and log lines can be checked as
    // soon as this returns.
    void receive(const std::vector<uint8_t>& datagram, const sockaddr_in& from)
    {
        dispatcher.datagramReceived_fromAddress(datagram.data(), datagram.size(), from);
    }
};

const sockaddr_in kPeer = loopbackAddress(40000);

// A poke as station `from` sends it to station B.
std::vector<uint8_t> pokeFrom(const std::string& from, uint8_t indicator, bool keyOffer = false)
{
    // Sized for the longer form with a key offer and cut to the written length below: 53 bytes
    // without a key, 87 with one.
    std::vector<uint8_t> poke(LinkPacket::kPokeWithKeyOfferLength);
    uint8_t key[32];
    // A fixed, recognisable key of bytes 9 to 40, so a test can tell whether an answer merely
    // repeats it.
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(9 + i);
    // The sender's hash goes first and B's second. The first is the one that has to match a remote
    // of the receiving station.
    const size_t length = LinkPacket::writePoke(poke.data(), 123456, indicator, LinkPacket::linkHash(from, kPassword),
                                                LinkPacket::linkHash(kOwnName, kPassword), keyOffer ? key : nullptr);
    poke.resize(length);
    return poke;
}

// A control packet of `type` from station `from` (its send hash at 21-36).
std::vector<uint8_t> controlFrom(const std::string& from, PacketType type, size_t length = 37)
{
    // The length must be at least 37, because the 16 hash bytes are copied to offset 21 whatever
    // the size. Tests that need a shorter packet cut it afterwards.
    std::vector<uint8_t> packet(length);
    LinkPacket::writeHeader(packet.data(), 0, 0, 0, 0, static_cast<int32_t>(type), 0, 0, 0);
    const LinkHash hash = LinkPacket::linkHash(from, kPassword);
    std::copy(hash.begin(), hash.end(), packet.begin() + 21);
    return packet;
}

// Builds segment `number`, counted from 1, of a label text cut into pieces of 500 characters. A
// text of 1100 gives segments of 537, 537 and 137 bytes, each with 37 bytes in front of the text.
std::vector<uint8_t> segmentFrom(const std::string& from, const std::string& text, size_t number)
{
    std::vector<uint8_t> segment(LinkPacket::kMaxLabelSegmentLength);
    const size_t length =
        LinkPacket::writeLabelSegment(segment.data(), 0, 0, 0, LinkPacket::linkHash(from, kPassword), text, number);
    segment.resize(length);
    return segment;
}

// ---- Diagnostic datagrams ------------------------------------------------------

TEST(ReceiveDispatcher, AnswersHelloAndEchoesLossOfTheRightLengths)
{
    // 160 bytes is the longest loss datagram that is echoed, so the pair of 160 and 161 pins the
    // limit from both sides.
    std::vector<uint8_t> loss160 = bytesOf("loss");
    loss160.resize(160, 'x');
    std::vector<uint8_t> loss161 = loss160;
    loss161.push_back('x');
    // One byte over 4000, yet starting with "loss", so the text alone does not earn an echo.
    std::vector<uint8_t> tooLong = bytesOf("loss");
    tooLong.resize(4001, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        std::vector<uint8_t> reply;   // empty: none
    };
    const Case cases[] = {
        { "hello", bytesOf("hello"), bytesOf(kVersion) },
        { "hello plus a byte", bytesOf("hellos"), {} },
        { "hell", bytesOf("hell"), {} },
        { "HELLO", bytesOf("HELLO"), {} },
        { "loss of 4", bytesOf("loss"), bytesOf("loss") },
        { "loss of 5", bytesOf("lossy"), bytesOf("lossy") },
        { "loss of 160", loss160, loss160 },
        { "loss of 161", loss161, {} },
        { "los", bytesOf("los"), {} },
        { "over 4000", tooLong, {} },
        { "other text", bytesOf("ping"), {} },
        { "a header marker alone", { 0x80, 0x69 }, {} },
    };
    for (const auto& c : cases) {
        // A new station for each case, so answers given earlier do not use up the per-second
        // allowance of 127.0.0.1.
        Station station;
        station.receive(c.datagram, kPeer);
        if (c.reply.empty()) {
            EXPECT_EQ(station.socket.count(), 0u) << c.name;
        } else {
            ASSERT_EQ(station.socket.count(), 1u) << c.name;
            EXPECT_EQ(station.socket.last().bytes, c.reply) << c.name;
            EXPECT_EQ(station.socket.last().address.sin_port, kPeer.sin_port) << c.name;
        }
        // Diagnostic datagrams never show up among the delegate's lines, answered or not; the
        // hello line goes to the program log, which is captured below.
        EXPECT_TRUE(station.delegate->takeLogLines().empty()) << c.name;
    }

    Station station;
    test::LogCapture log;
    station.receive(bytesOf("hello"), kPeer);
    EXPECT_EQ(log.count("Hello packet from 127.0.0.1 port 40000"), 1u);
    // A null pointer with length 0 must be ignored without being read, so the count stays at the
    // one hello answer.
    station.dispatcher.datagramReceived_fromAddress(nullptr, 0, kPeer);
    EXPECT_EQ(station.socket.count(), 1u);
}

// The allowance belongs to the IP address and not to the port. Otherwise a sender could gain a new
// allowance with each port it uses.
TEST(ReceiveDispatcher, HelloAnswersAreLimitedPerSenderAddress)
{
    const auto address = [](const char* host, uint16_t port) {
        sockaddr_in result = loopbackAddress(port);
        inet_pton(AF_INET, host, &result.sin_addr);
        return result;
    };
    // Compares the IP address and ignores the port, so any port will do in the address asked
    // about, such as the 1 used further down.
    const auto answersTo = [](const Station& station, const sockaddr_in& to) {
        size_t count = 0;
        for (const auto& datagram : station.socket.datagrams())
            count += datagram.address.sin_addr.s_addr == to.sin_addr.s_addr ? 1 : 0;
        return count;
    };
    constexpr uint32_t kLimit = ReceiveDispatcher::kHelloAnswersPerSecond;

    {
        Station station;
        test::LogCapture log;
        // One address, many ports (a spoofed victim): a few answers a second.
        const sockaddr_in victim = address("127.0.0.1", 40000);
        // The clock stands still here, so all 100 hellos fall into one second and only the first
        // kLimit are answered.
        for (uint16_t port = 0; port < 100; ++port)
            station.receive(bytesOf("hello"), address("127.0.0.1", static_cast<uint16_t>(40000 + port)));
        EXPECT_EQ(answersTo(station, victim), kLimit);
        // Another address is answered all the same.
        station.receive(bytesOf("hello"), address("127.0.0.2", 40000));
        EXPECT_EQ(answersTo(station, address("127.0.0.2", 1)), 1u);
        // A second later the first is answered again.
        station.clock.advance(1.0);
        station.receive(bytesOf("hello"), victim);
        EXPECT_EQ(answersTo(station, victim), kLimit + 1);
        EXPECT_EQ(station.dispatcher.droppedHelloCount(), 100u - kLimit);
        EXPECT_EQ(log.count("Hello packet from 127.0.0.1 port"), 1u) << "one line per sender per 10 s";
    }

    // Many spoofed addresses within a second: answers and lines stay bounded
    // by the fixed tables, whatever the number of senders.
    Station flooded;
    test::LogCapture floodLog;
    for (uint32_t i = 0; i < 50000; ++i) {
        sockaddr_in from = loopbackAddress(40000);
        from.sin_addr.s_addr = htonl(0x0A000000u + i);
        flooded.receive(bytesOf("hello"), from);
    }
    EXPECT_LE(flooded.socket.count(), SenderRateLimit::kSlots * kLimit);
    EXPECT_LE(floodLog.count("Hello packet from"), platform::LogThrottle::kTrackedSources + 1);
}

// An echo can itself be taken for a loss datagram by whoever gets it, so the sender's address
// decides whether to echo, and a limit ends what slips through.
TEST(ReceiveDispatcher, LossIsEchoedOnlyToOthersAndAFewTimesASecond)
{
    const auto address = [](const char* host, uint16_t port) {
        sockaddr_in result = loopbackAddress(port);
        inet_pton(AF_INET, host, &result.sin_addr);
        return result;
    };
    struct Case {
        const char* what;
        sockaddr_in from;
        bool echoed;
    };
    // Neither half of the address decides alone: our port on another machine and another port on
    // this machine are both echoed. Only our port together with an address of this host counts as
    // ourselves.
    const Case cases[] = {
        { "another port on this machine", address("127.0.0.1", 40000), true },
        { "another machine on our port", address("198.51.100.7", kOwnPort), true },
        { "our own address and port", address("127.0.0.1", kOwnPort), false },
        { "another loopback address, our port", address("127.0.0.2", kOwnPort), false },
        { "this host, our port", address("0.0.0.0", kOwnPort), false },
        { "port 0", address("198.51.100.7", 0), false },
        { "multicast", address("224.0.0.1", 40000), false },
        { "multicast, site scope", address("239.255.255.250", 1900), false },
        { "broadcast", address("255.255.255.255", 40000), false },
    };
    for (const auto& c : cases) {
        Station station;
        station.receive(bytesOf("loss"), c.from);
        EXPECT_EQ(station.socket.count(), c.echoed ? 1u : 0u) << c.what;
        // A refused datagram is counted, so a drop can be told from a datagram that was not
        // recognised at all.
        EXPECT_EQ(station.dispatcher.droppedLossCount(), c.echoed ? 0u : 1u) << c.what;
    }

    // A few a second per sender address, whatever its port.
    Station station;
    // Ten ports on one address share one allowance, so the test needs kLossEchoesPerSecond to be
    // below 10.
    for (uint16_t port = 0; port < 10; ++port)
        station.receive(bytesOf("loss"), loopbackAddress(static_cast<uint16_t>(40000 + port)));
    EXPECT_EQ(station.socket.count(), ReceiveDispatcher::kLossEchoesPerSecond);
    station.clock.advance(1.0);
    station.receive(bytesOf("loss"), loopbackAddress(40000));
    EXPECT_EQ(station.socket.count(), ReceiveDispatcher::kLossEchoesPerSecond + 1);

    // One datagram that two stations would echo to each other for ever: each
    // echoes it a few times, then it is gone.
    Station one;
    Station two;
    const sockaddr_in oneAddress = address("127.0.0.1", 40001);
    const sockaddr_in twoAddress = address("127.0.0.1", 40002);
    two.receive(bytesOf("loss bounce"), oneAddress);
    size_t bounces = 0;
    // Each round carries one echo across to the other station. The limit of 1000 rounds makes the
    // test fail instead of hanging if the echoes never stop.
    for (Station* at = &two; at->socket.count() > 0 && bounces < 1000; ++bounces) {
        // The bytes are copied before the socket is cleared. Clearing makes a later count above 0
        // mean that this station has echoed again.
        const auto echo = at->socket.last().bytes;
        at->socket.clear();
        Station* other = at == &two ? &one : &two;
        other->receive(echo, at == &two ? twoAddress : oneAddress);
        at = other;
    }
    // The clock does not move, so each station echoes kLossEchoesPerSecond times. The next
    // datagram gets no echo, which leaves the socket empty and ends the loop.
    EXPECT_EQ(bounces, 2 * ReceiveDispatcher::kLossEchoesPerSecond);
}

TEST(ReceiveDispatcher, DropsHeaderPacketsNoHandlingTakes)
{
    // A complete 21-byte header with a type that is not handled, so the type and not the length
    // causes the drop.
    std::vector<uint8_t> type12(21);
    LinkPacket::writeHeader(type12.data(), 0, 0, 0, 0, 12, 0, 0, 0);
    std::vector<uint8_t> type5 = type12;
    type5[LinkPacket::kPacketTypeOffset] = 5;
    // Each of the shortened packets is one byte under its minimum: 52 of 53 for a poke, 36 of 37
    // for a label request and 20 of 21 for audio.
    std::vector<uint8_t> shortPoke = pokeFrom("A", 1);
    shortPoke.resize(52);
    std::vector<uint8_t> shortRequest = controlFrom("A", PacketType::labelRequest);
    shortRequest.resize(36);
    std::vector<uint8_t> shortAudio = test::makeAudioPacket(raw16Fields(), {});
    shortAudio.resize(20);
    // The hash of a 53-byte poke placed past its end by payloadOffset.
    std::vector<uint8_t> hashOutside = pokeFrom("A", 1);
    // The offset is one byte taken from the packet, so it can point up to 255 bytes on. It has to
    // be checked against the datagram's length before the hash is read.
    hashOutside[LinkPacket::kPayloadOffsetOffset] = 255;

    for (const auto& datagram : { type12, type5, shortPoke, shortRequest, shortAudio, hashOutside }) {
        Station station;
        const auto remote = station.addRemote("A");
        // The remote knows the sender's address and has an enabled source, so a missing link
        // cannot be the reason that a packet is dropped.
        station.addSource(remote)->remote()->setGroupAddr4(kPeer);
        station.receive(datagram, kPeer);
        EXPECT_EQ(station.socket.count(), 0u) << "type " << int(datagram.size() > 13 ? datagram[13] : 0);
        // The malformed packets must not be counted as the link's traffic either.
        EXPECT_EQ(remote->receiveBytesAccumulator(), 0);
        EXPECT_EQ(station.sources[0]->incomingChannels(), 0u);
    }
}

// ---- Probes --------------------------------------------------------------------

TEST(ReceiveDispatcher, AnswersAProbeAfterAskingForChangedLabels)
{
    Station station;
    const auto remote = station.addRemote("A");
    std::vector<uint8_t> poke = pokeFrom("A", 7);
    // Two different values, since with equal indexes a reply that forgot to swap them would look
    // right.
    poke[LinkPacket::kSourceIndexOffset] = 3;        // to see the swap
    poke[LinkPacket::kDestinationIndexOffset] = 4;

    station.receive(poke, kPeer);
    // The label request comes first and the answer second, and the checks below rely on that
    // order.
    const auto sent = station.socket.datagrams();
    ASSERT_EQ(sent.size(), 2u);

    const auto& request = sent[0].bytes;
    ASSERT_EQ(request.size(), 37u);
    EXPECT_EQ(request[LinkPacket::kPacketTypeOffset], 9);
    EXPECT_EQ(request[LinkPacket::kSourceIndexOffset], 4);
    EXPECT_EQ(request[LinkPacket::kDestinationIndexOffset], 3);
    EXPECT_EQ(slice(request, 4, 4), slice(poke, 4, 4)) << "the poke's time stamp";
    EXPECT_EQ(request[LinkPacket::kLabelChangeIndicatorOffset], 7);
    EXPECT_EQ(slice(request, 21, 16), hashBytes(*remote->sendHash()));

    const auto& answer = sent[1].bytes;
    ASSERT_EQ(answer.size(), 53u);
    EXPECT_EQ(answer[LinkPacket::kPacketTypeOffset], 8);
    // The first 13 bytes agree, so the answer has the same swapped source index and the poke's
    // time stamp, as the request does.
    EXPECT_EQ(slice(answer, 0, 13), slice(request, 0, 13));
    // The poke's first hash is replaced by this station's own, while the second goes back
    // unchanged. That makes the answer match at the sender, just as the poke matched here.
    EXPECT_EQ(slice(answer, 21, 16), hashBytes(*remote->sendHash()));
    EXPECT_EQ(slice(answer, 37, 16), slice(poke, 37, 16));
    for (const auto& datagram : sent)
        EXPECT_EQ(datagram.address.sin_port, kPeer.sin_port);

    EXPECT_EQ(remote->groupAddr4()->sin_port, kPeer.sin_port) << "address followed";
    EXPECT_EQ(remote->receiveBytesAccumulator(), 53 + 28);
    // Every datagram is counted with 28 bytes on top of its length: 37 + 28 = 65 for the request
    // and 53 + 28 = 81 for the answer.
    EXPECT_EQ(remote->transmitBytesAccumulator(), 65 + 53 + 28);
    EXPECT_EQ(remote->lastLabelChangeIndicator(), 7);
    // Asking for labels opens a transfer that waits for segment 1, and the time of the request is
    // kept so that an unfinished transfer can be asked for again.
    EXPECT_EQ(remote->lastLabelChangeSegmentExpected(), 1);
    EXPECT_EQ(remote->lastLabelChangeRequest(), station.clock.now());

    // The same indicator again: only the answer.
    station.socket.clear();
    station.receive(pokeFrom("A", 7), kPeer);
    ASSERT_EQ(station.socket.count(), 1u);
    EXPECT_EQ(station.socket.last().bytes[LinkPacket::kPacketTypeOffset], 8);

    // Another sender while A talks from its address: nothing; once A has been
    // silent long enough, the address follows the newest sender.
    station.socket.clear();
    station.receive(pokeFrom("A", 7), loopbackAddress(40001));
    EXPECT_EQ(station.socket.count(), 0u);
    EXPECT_EQ(remote->groupAddr4()->sin_port, kPeer.sin_port);
    // The poke refused just above must not count as a sign of life from A, or this wait would be
    // too short for the address to move.
    station.clock.advance(Remote::kPeerSilenceBeforeFollowSeconds);
    station.receive(pokeFrom("A", 7), loopbackAddress(40001));
    ASSERT_EQ(station.socket.count(), 1u);
    EXPECT_EQ(remote->groupAddr4()->sin_port, htons(40001)) << "address follows the newest sender";
}

// A matching hash is not enough while the peer is being heard: packets must also come from the
// address the link already follows.
TEST(ReceiveDispatcher, ForgedProbesNeitherTakeALinkWhosePeerTalksNorStormItWithLabelRequests)
{
    const auto requests = [](const Station& station) {
        size_t count = 0;
        for (const auto& datagram : station.socket.datagrams())
            count += datagram.bytes[LinkPacket::kPacketTypeOffset] == 9 ? 1 : 0;
        return count;
    };
    Station station;
    const auto remote = station.addRemote("A");
    station.receive(pokeFrom("A", 7), kPeer);   // A is heard: a label request and the answer
    ASSERT_EQ(requests(station), 1u);
    const sockaddr_in third = loopbackAddress(40999);

    // From a third address: no answer, no request, no move, however many.
    station.socket.clear();
    // Longer than the 2 s between label transfers, so that limit cannot explain why no request is
    // sent. The whole run takes 3.5 s and must end before the peer counts as silent.
    station.clock.advance(2.5);
    for (int i = 0; i < 100; ++i) {
        // Indicators 1 to 100, nearly all different from the stored 7, so each would call for new
        // labels if the sender were accepted.
        station.receive(pokeFrom("A", static_cast<uint8_t>(i % 255 + 1)), third);
        station.receive(controlFrom("A", PacketType::labelRequest), third);
        station.receive(segmentFrom("A", "[]", 1), third);
        station.clock.advance(0.01);
    }
    EXPECT_EQ(station.socket.count(), 0u);
    EXPECT_EQ(remote->groupAddr4()->sin_port, kPeer.sin_port);
    // 300 datagrams were refused, but only the 100 pokes count as attempts to move the link.
    EXPECT_EQ(remote->refusedPeerChangeCount(), 100u);
    EXPECT_EQ(remote->lastLabelChangeIndicator(), 7);
    EXPECT_TRUE(station.delegate->takeLabels().empty()) << "segments from elsewhere are not the peer's";

    // From A's own address with a new indicator 100 times a second for 4 s:
    // every poke answered, a transfer started at most once per 2 s.
    station.socket.clear();
    for (int i = 0; i < 400; ++i) {
        // Alternates between 8 and 9, so each poke differs from the one before it and announces a
        // label change.
        station.receive(pokeFrom("A", static_cast<uint8_t>(i % 2 + 8)), kPeer);
        station.clock.advance(0.01);
    }
    EXPECT_EQ(station.socket.count() - requests(station), 400u) << "answers";
    // The pokes run from 0 to 3.99 s. One request goes out at the start and one about 2 s later; a
    // third would not be due before 4 s.
    EXPECT_EQ(requests(station), 2u);
}

TEST(ReceiveDispatcher, ProbesMustAgreeWithTheLinksEncryption)
{
    const std::string unencryptedLine = "Remote 'A' is sending unencrypted packets.  Encryption is required for remote "
                                        "'A', and must be enabled on the remote side or disabled on the local side.";
    const std::string encryptedLine = "Remote 'A' is sending encrypted packets.  Encryption is turned off for remote "
                                      "'A', and must be disabled on the remote side or enabled on the local side.";
    std::vector<uint8_t> badOffer = pokeFrom("A", 1, true);
    // The key takes bytes 55 to 86, so this spoils the byte just before it and leaves the length
    // of 87 as it should be.
    badOffer[54] = 0x21;
    std::vector<uint8_t> longer = pokeFrom("A", 1);
    // Zero bytes after a valid poke: a plain link accepts the extra length and answers with the
    // same 60 bytes.
    longer.resize(60, 0);

    struct Case {
        const char* name;
        bool encryption;
        std::vector<uint8_t> poke;
        size_t answerLength;    // 0: not answered
        bool counted;           // counted, address followed, labels asked for
        std::string line;
    };
    const Case cases[] = {
        { "plain link, plain probe", false, pokeFrom("A", 1), 53, true, "" },
        { "encrypting link, key offer", true, pokeFrom("A", 1, true), 87, true, "" },
        { "encrypting link, plain probe", true, pokeFrom("A", 1), 0, false, unencryptedLine },
        { "plain link, key offer", false, pokeFrom("A", 1, true), 0, false, encryptedLine },
        { "encrypting link, malformed offer", true, badOffer, 0, true, "" },
        { "plain link, other length", false, longer, 60, true, "" },
    };
    for (const auto& c : cases) {
        Station station;
        const auto remote = station.addRemote("A", true, c.encryption);
        station.receive(c.poke, kPeer);
        const auto sent = station.socket.datagrams();
        // A counted probe brings exactly one label request, as its indicator is new to the remote.
        // A malformed offer therefore still causes one datagram, though no answer.
        const size_t requests = c.counted ? 1 : 0;
        ASSERT_EQ(sent.size(), requests + (c.answerLength ? 1 : 0)) << c.name;
        if (c.counted) {
            EXPECT_EQ(sent[0].bytes[LinkPacket::kPacketTypeOffset], 9) << c.name;
        }
        if (c.answerLength) {
            EXPECT_EQ(sent.back().bytes.size(), c.answerLength) << c.name;
            EXPECT_EQ(sent.back().bytes[LinkPacket::kPacketTypeOffset], 8) << c.name;
        }
        // An answer to a key offer has to carry this station's own key. Sending back the offered
        // one would leave the peer without the key it needs.
        if (c.answerLength == 87) {
            EXPECT_NE(slice(sent.back().bytes, 55, 32), slice(c.poke, 55, 32)) << "own public key";
        }
        EXPECT_EQ(remote->receiveBytesAccumulator(), c.counted ? int32_t(c.poke.size() + 28) : 0) << c.name;
        // A probe refused over encryption must not give the link an address, so the remote still
        // has none afterwards.
        EXPECT_EQ(remote->groupAddr4().has_value(), c.counted) << c.name;
        const auto lines = station.delegate->takeLogLines();
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string> {} : std::vector<std::string> { c.line })
            << c.name;
        // A refused probe is remembered for the remote's status, with its side.
        EXPECT_EQ(remote->lastEncryptionMismatch(), c.line.empty() ? 0.0 : station.clock.now()) << c.name;
        if (!c.line.empty()) {
            // The peer is on the opposite side of the local setting: a link that encrypts was sent
            // plain packets, and a plain link was sent encrypted ones.
            EXPECT_EQ(remote->encryptionMismatchPeerEncrypts(), !c.encryption) << c.name;
        }
    }
}

// Each remote has its own 10 s window, so a line about one link does not hide trouble with another
// from the same address.
TEST(ReceiveDispatcher, MismatchLinesAreThrottledPerRemote)
{
    Station station;
    station.addRemote("A", true, true);
    station.addRemote("C", true, true);
    station.receive(pokeFrom("A", 1), kPeer);
    station.receive(pokeFrom("C", 1), kPeer);
    EXPECT_EQ(station.delegate->takeLogLines().size(), 2u) << "one line for each remote";

    station.clock.advance(9.9);
    station.receive(pokeFrom("A", 1), kPeer);
    EXPECT_TRUE(station.delegate->takeLogLines().empty());
    // Together with the 9.9 s this makes 10 s since the logged line. The probe held back in
    // between did not start the window again.
    station.clock.advance(0.1);
    station.receive(pokeFrom("A", 1), kPeer);
    EXPECT_EQ(station.delegate->takeLogLines().size(), 1u);
}

TEST(ReceiveDispatcher, UnknownProbesLogOnceInTenSecondsAndDisabledRemotesStaySilent)
{
    const std::string line = "Unhandled probe packets received from address 127.0.0.1. Check stream name/password";
    Station station;
    // A disabled remote still takes part in matching its hash, which keeps its probes from being
    // reported as unknown.
    station.addRemote("A", false);

    // A hash that matches only a disabled remote: no answer, no line.
    station.receive(pokeFrom("A", 1), kPeer);
    EXPECT_EQ(station.socket.count(), 0u);
    EXPECT_TRUE(station.delegate->takeLogLines().empty());

    // No remote is named X, so this hash matches nothing and the sender is reported.
    station.receive(pokeFrom("X", 1), kPeer);
    EXPECT_EQ(station.delegate->takeLogLines(), std::vector<std::string> { line });
    station.clock.advance(9.9);
    station.receive(pokeFrom("X", 1), kPeer);
    EXPECT_TRUE(station.delegate->takeLogLines().empty());
    station.clock.advance(0.1);
    station.receive(pokeFrom("X", 1), kPeer);
    EXPECT_EQ(station.delegate->takeLogLines(), std::vector<std::string> { line });
    EXPECT_EQ(station.socket.count(), 0u);
}

// A probe with an unknown hash from a known IP address suggests that the link's name or password
// differs, so the remotes at that address are marked with the time.
TEST(ReceiveDispatcher, UnknownProbesFromARemotesAddressMarkItsNameOrPasswordAsDiffering)
{
    Station station;
    const auto atPeer = station.addRemote("A");
    atPeer->setGroupAddr4Resolved(loopbackAddress(20102));   // the peer answers from another port
    const auto elsewhere = station.addRemote("B");
    sockaddr_in other = loopbackAddress(40000);
    other.sin_addr.s_addr = htonl(0x0a000001);
    elsewhere->setGroupAddr4Resolved(other);
    const auto disabled = station.addRemote("C", false);
    // Has exactly the sender's address and port, which shows that being disabled is what keeps it
    // unmarked.
    disabled->setGroupAddr4Resolved(kPeer);

    station.receive(pokeFrom("X", 1), kPeer);
    EXPECT_EQ(atPeer->lastCredentialMismatch(), station.clock.now());
    EXPECT_EQ(elsewhere->lastCredentialMismatch(), 0.0);
    EXPECT_EQ(disabled->lastCredentialMismatch(), 0.0);

    // A probe that matches: nothing is marked.
    station.clock.advance(1.0);
    station.receive(pokeFrom("A", 1), kPeer);
    // Still the time of the probe from X, one second back: a matching probe neither renews the
    // mark nor clears it.
    EXPECT_EQ(atPeer->lastCredentialMismatch(), station.clock.now() - 1.0);
}

TEST(ReceiveDispatcher, ProbeAnswersGoToTheFirstEnabledRemoteOfTheirHash)
{
    Station station;
    // Added first on purpose, so a search that stopped at the first equal hash would end at the
    // disabled remote.
    const auto disabled = station.addRemote("A", false);
    const auto enabled = station.addRemote("A");
    // A's answer to the enabled remote's poke: the poke with A's hash in front.
    enabled->setGroupAddr4(kPeer);
    // A real poke is sent first, because the answer is made from its bytes. The address is set
    // beforehand so that it has somewhere to go.
    enabled->sendPokePacket_withLabelChangeIndicator(&station.socket, 1);
    std::vector<uint8_t> answer = station.socket.last().bytes;
    std::copy_n(answer.begin() + LinkPacket::kReceiveHashOffset, LinkPacket::kHashLength,
                answer.begin() + LinkPacket::kSendHashOffset);
    answer[LinkPacket::kPacketTypeOffset] = 8;
    // Taken after the poke went out, so the comparison below shows that an answer brings no
    // datagram in return.
    const size_t sent = station.socket.count();
    station.receive(answer, kPeer);
    EXPECT_EQ(disabled->connectionStatus(), 0);
    EXPECT_EQ(enabled->connectionStatus(), 2);
    EXPECT_EQ(enabled->receiveBytesAccumulator(), 53 + 28);
    EXPECT_EQ(station.socket.count(), sent);

    station.receive(pokeFrom("X", 1), kPeer);   // matches none: dropped
    // The same unknown hash, now as an answer: it is dropped without a line, while the poke before
    // it was logged.
    answer = pokeFrom("X", 1);
    answer[LinkPacket::kPacketTypeOffset] = 8;
    station.receive(answer, kPeer);
    EXPECT_EQ(station.delegate->takeLogLines().size(), 1u) << "only the probe is logged";
}

// ---- Label exchange ------------------------------------------------------------

TEST(ReceiveDispatcher, AnswersALabelRequestWithEverySegment)
{
    Station station;
    const auto remote = station.addRemote("A");
    station.receive(controlFrom("A", PacketType::labelRequest), kPeer);
    // The request is still counted as the link's traffic, 37 + 28 = 65 bytes, although there is
    // nothing to send yet.
    EXPECT_EQ(station.socket.count(), 0u) << "no label text before the first build";
    EXPECT_EQ(remote->receiveBytesAccumulator(), 65);

    std::vector<std::string> labels;
    for (int i = 0; i < 64; ++i)
        labels.push_back("Channel label " + std::to_string(i) + " \"quoted\"");
    station.labels.rebuild(labels, std::nullopt);
    const std::string text = *station.labels.outgoingLabelJSON();
    ASSERT_GT(text.size(), 1000u);
    // Rounds up to whole segments of 500: a text of 1100 gives 1599 / 500 = 3. Being over 1000
    // characters, the text needs at least three, so there are full segments as well as a last one.
    const size_t count = (text.size() + 499) / 500;

    remote->copyAccumulatorsAndZero();
    station.clock.advance(2.0);
    station.receive(controlFrom("A", PacketType::labelRequest), kPeer);
    const auto sent = station.socket.datagrams();
    ASSERT_EQ(sent.size(), count);
    std::string reassembled;
    int32_t transmitted = 0;
    for (size_t k = 0; k < count; ++k) {
        const auto& segment = sent[k].bytes;
        // Every segment but the last is full. A text of 1100 leaves 1100 - 1000 = 100 for the
        // third, and an exact multiple of 500 leaves a full 500.
        const size_t size = k + 1 < count ? 500 : text.size() - 500 * (count - 1);
        ASSERT_EQ(segment.size(), 37 + size) << "segment " << k + 1;
        EXPECT_EQ(segment[LinkPacket::kPacketTypeOffset], 10);
        EXPECT_EQ(size_t { segment[LinkPacket::kSegmentNumberOffset] }, k + 1);
        EXPECT_EQ(size_t { segment[LinkPacket::kSegmentCountOffset] }, count);
        EXPECT_EQ(segment[LinkPacket::kRateFlagOffset], 0);
        // The payload length covers the 16-byte hash as well as the text, so a full segment states
        // 516.
        EXPECT_EQ(size_t { LinkPacket::payloadLengthOf(segment.data()) }, size + 16);
        EXPECT_EQ(LinkPacket::timeStampOf(segment.data()), 96000u) << "label clock: 2 s at 48 kHz";
        EXPECT_EQ(slice(segment, 21, 16), hashBytes(*remote->sendHash()));
        EXPECT_EQ(sent[k].address.sin_port, kPeer.sin_port);
        reassembled.append(segment.begin() + 37, segment.end());
        // 37 bytes in front of the text and the 28 added to each datagram make 65.
        transmitted += static_cast<int32_t>(size + 65);
    }
    EXPECT_EQ(reassembled, text);
    EXPECT_EQ(remote->transmitBytesAccumulator(), transmitted);

    // With the index pair (source 1, destination 2) a request must carry it
    // swapped (byte 11 = 2, byte 17 = 1); segments carry it as it is.
    remote->setSourceIndex(1);
    remote->setDestinationIndex(2);
    std::vector<uint8_t> request = controlFrom("A", PacketType::labelRequest);
    request[LinkPacket::kSourceIndexOffset] = 1;
    request[LinkPacket::kDestinationIndexOffset] = 2;
    station.socket.clear();
    station.receive(request, kPeer);
    station.receive(controlFrom("X", PacketType::labelRequest), kPeer);
    EXPECT_EQ(station.socket.count(), 0u) << "not this link's pair or hash";
    // Now the pair is seen from the peer's side, its source being our destination, and the same
    // request is answered in full.
    std::swap(request[LinkPacket::kSourceIndexOffset], request[LinkPacket::kDestinationIndexOffset]);
    station.receive(request, kPeer);
    ASSERT_EQ(station.socket.count(), count);
    EXPECT_EQ(station.socket.last().bytes[LinkPacket::kSourceIndexOffset], 1);
    EXPECT_EQ(station.socket.last().bytes[LinkPacket::kDestinationIndexOffset], 2);
    EXPECT_TRUE(station.delegate->takeLogLines().empty());
}

// A station that has asked remote A for its labels.
struct Asking : Station {
    std::shared_ptr<Remote> remote = addRemote("A");
    std::string text;

    Asking()
    {
        // 1100 characters make three segments of 500, 500 and 100. The repeating alphabet makes a
        // lost or doubled piece show up in the comparison.
        for (int i = 0; i < 1100; ++i)
            text += static_cast<char>('a' + i % 26);
        // The new indicator opens the transfer. The request and the answer it causes are then
        // cleared, so tests start from an empty socket.
        receive(pokeFrom("A", 5), kPeer);
        socket.clear();
    }
};

TEST(ReceiveDispatcher, ReassemblesSegmentsInOrderAndReportsTheWholeText)
{
    Asking station;
    for (size_t k = 1; k <= 3; ++k) {
        // Checked before each segment, so a report of a partial text would be caught after the
        // first or second piece.
        EXPECT_EQ(station.delegate->labelCount(), 0u);
        station.receive(segmentFrom("A", station.text, k), kPeer);
    }
    const auto reports = station.delegate->takeLabels();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].remoteStream, "A");
    EXPECT_EQ(std::string(reports[0].json.begin(), reports[0].json.end()), station.text);
    // Both values return to 0 when the last segment is in, which marks that no transfer is
    // pending.
    EXPECT_EQ(station.remote->lastLabelChangeSegmentExpected(), 0);
    EXPECT_EQ(station.remote->lastLabelChangeRequest(), 0.0);
    // The poke gives 81, two full segments 565 each and the last one 165, which makes 1376 bytes.
    EXPECT_EQ(station.remote->receiveBytesAccumulator(), 53 + 28 + (537 + 28) * 2 + (37 + 100 + 28));

    // Once complete, a repeated segment starts nothing.
    station.receive(segmentFrom("A", station.text, 1), kPeer);
    EXPECT_EQ(station.delegate->labelCount(), 0u);
}

TEST(ReceiveDispatcher, OutOfOrderSegmentsLeaveTheTransferToBeAskedForAgain)
{
    Asking station;
    // The transfer was opened while the station was built and the clock has not moved since, so
    // this is the time of the request.
    const double asked = station.clock.now();
    station.receive(segmentFrom("A", station.text, 2), kPeer);
    station.receive(segmentFrom("A", station.text, 1), kPeer);
    // Segments are not kept for later: 2 arrives while 1 is expected and is lost, then 1 is taken
    // and the transfer waits for 2 again.
    EXPECT_EQ(station.remote->lastLabelChangeSegmentExpected(), 2) << "2 ignored, 1 taken";
    EXPECT_EQ(station.delegate->labelCount(), 0u);
    EXPECT_EQ(station.remote->remoteLabelJSON().size(), 500u);

    // Exactly 5 s is not yet overdue, so the call returns false and sends nothing.
    station.clock.set(asked + 5.0);
    EXPECT_FALSE(station.dispatcher.sendLabelRequestIfOverdue(*station.remote));
    EXPECT_EQ(station.socket.count(), 0u);

    station.clock.set(asked + 5.5);
    EXPECT_TRUE(station.dispatcher.sendLabelRequestIfOverdue(*station.remote));
    ASSERT_EQ(station.socket.count(), 1u);
    const auto request = station.socket.last();
    EXPECT_EQ(request.bytes.size(), 37u);
    EXPECT_EQ(request.bytes[LinkPacket::kPacketTypeOffset], 9);
    EXPECT_EQ(slice(request.bytes, 21, 16), hashBytes(*station.remote->sendHash()));
    EXPECT_EQ(request.address.sin_port, kPeer.sin_port);
    // Asking again starts the whole transfer over: the 500 characters received so far are dropped,
    // or the new segment 1 would be added after them.
    EXPECT_EQ(station.remote->lastLabelChangeSegmentExpected(), 1);
    EXPECT_EQ(station.remote->lastLabelChangeRequest(), asked + 5.5);
    EXPECT_TRUE(station.remote->remoteLabelJSON().empty());

    for (size_t k = 1; k <= 3; ++k)
        station.receive(segmentFrom("A", station.text, k), kPeer);
    ASSERT_EQ(station.delegate->labelCount(), 1u);
    EXPECT_FALSE(station.dispatcher.sendLabelRequestIfOverdue(*station.remote)) << "nothing pending";
}

TEST(ReceiveDispatcher, DropsSegmentsOutsideARequestOrWhosePieceDoesNotFit)
{
    Station idle;
    const auto remote = idle.addRemote("A");
    // A finished transfer leaves the expected number at 0, so a segment numbered 0 could pass for
    // the next one if only the numbers were compared.
    std::vector<uint8_t> zero = segmentFrom("A", "[]", 1);
    zero[LinkPacket::kSegmentNumberOffset] = 0;
    zero[LinkPacket::kSegmentCountOffset] = 0;
    idle.receive(segmentFrom("A", "[]", 1), kPeer);
    idle.receive(zero, kPeer);
    EXPECT_EQ(idle.delegate->labelCount(), 0u) << "no request pending";
    // Each segment is 37 + 2 = 39 bytes with 28 added. Traffic is counted once the link matches,
    // before it is decided whether the segment is wanted.
    EXPECT_EQ(remote->receiveBytesAccumulator(), 2 * (39 + 28)) << "still counted";

    Asking station;
    std::vector<uint8_t> tooLong = segmentFrom("A", station.text, 1);
    // The datagram is 537 bytes with the payload starting at 21, so 516 is the most it can hold.
    LinkPacket::setPayloadLength(tooLong.data(), 517);   // one byte past the datagram
    std::vector<uint8_t> belowHash = segmentFrom("A", station.text, 1);
    // Less than the 16 bytes of the hash, so taking the hash off would give a negative text
    // length, or a huge one in unsigned arithmetic.
    LinkPacket::setPayloadLength(belowHash.data(), 15);
    std::vector<uint8_t> huge = segmentFrom("A", station.text, 1);
    LinkPacket::setPayloadLength(huge.data(), 65535);
    for (const auto& segment : { tooLong, belowHash, huge })
        station.receive(segment, kPeer);
    // A refused piece leaves the transfer as it was, still waiting for segment 1, so a good copy
    // can still be taken.
    EXPECT_EQ(station.remote->lastLabelChangeSegmentExpected(), 1);
    EXPECT_TRUE(station.remote->remoteLabelJSON().empty());

    // A short but honest piece is taken.
    std::vector<uint8_t> shorter = segmentFrom("A", station.text, 1);
    // 16 for the hash and 10 of text. The stated length rules, so the other 490 characters in the
    // datagram are left out.
    LinkPacket::setPayloadLength(shorter.data(), 16 + 10);
    station.receive(shorter, kPeer);
    EXPECT_EQ(station.remote->remoteLabelJSON().size(), 10u);
}

// ---- Audio ---------------------------------------------------------------------

TEST(ReceiveDispatcher, AudioReachesEverySourceOfTheSendingLink)
{
    Station station;
    const auto remote = station.addRemote("A");
    remote->setGroupAddr4(kPeer);
    const auto other = station.addRemote("C");
    other->setGroupAddr4(loopbackAddress(40100));
    const auto first = station.addSource(remote);
    const auto second = station.addSource(remote);
    const auto elsewhere = station.addSource(other);

    test::AudioPacketFields fields = raw16Fields();
    // Sets one bit in the channel mask, bit 6, so a mix-up with another channel would change the
    // value.
    fields.channel = 6;
    const auto packet = test::makeAudioPacket(fields, test::constantRaw16(120, 0));
    station.receive(packet, kPeer);
    EXPECT_EQ(first->incomingChannels(), uint64_t { 1 } << 6);
    EXPECT_EQ(second->incomingChannels(), uint64_t { 1 } << 6);
    EXPECT_EQ(elsewhere->incomingChannels(), 0u);
    EXPECT_EQ(remote->receiveBytesAccumulator(), 2 * int32_t(packet.size() + 28)) << "counted once per source";
    EXPECT_FALSE(first->sampleRateMismatch());
    EXPECT_TRUE(station.delegate->takeLogLines().empty());

    // A 44.1 kHz stream against 48 kHz playback.
    fields.rate48000 = false;
    station.receive(test::makeAudioPacket(fields, test::constantRaw16(120, 0)), kPeer);
    EXPECT_TRUE(first->sampleRateMismatch());
    // The dispatcher is not told of the change. The next packet clears the mismatch because the
    // rate is read again through the callback.
    station.playbackRate = 44100;
    station.receive(test::makeAudioPacket(fields, test::constantRaw16(120, 0)), kPeer);
    EXPECT_FALSE(first->sampleRateMismatch());
}

TEST(ReceiveDispatcher, AudioNoSourceTakesIsLoggedOnceInTenSeconds)
{
    const std::string line = "Unhandled audio packets received from address 127.0.0.1. Check stream name/password";
    // The link's index pair is (source 1, destination 2); a packet for it
    // carries them swapped: byte 11 = 2, byte 17 = 1.
    test::AudioPacketFields matching = raw16Fields();
    matching.sourceIndex = 2;
    matching.destinationIndex = 1;
    test::AudioPacketFields swapped = raw16Fields();
    swapped.sourceIndex = 1;
    swapped.destinationIndex = 2;
    const auto good = test::makeAudioPacket(matching, test::constantRaw16(120, 0));
    // One byte too many for what its header describes: the address and index pair match the link,
    // so the source is the one to refuse it.
    std::vector<uint8_t> wrongLength = good;
    wrongLength.push_back(0);

    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        sockaddr_in from;
        bool remoteEnabled;
        // Counting and logging are separate: a packet the source rejects is counted for the link
        // and still logged, as no source took it.
        bool counted;
        bool logged;
    };
    const Case cases[] = {
        { "the link's address, port and pair", good, kPeer, true, true, false },
        { "same address, other port", good, loopbackAddress(40001), true, false, true },
        { "the pair not swapped", test::makeAudioPacket(swapped, test::constantRaw16(120, 0)), kPeer, true, false, true },
        { "rejected by the source", wrongLength, kPeer, true, true, true },
        { "disabled remote", good, kPeer, false, false, false },
    };
    for (const auto& c : cases) {
        Station station;
        const auto remote = station.addRemote("A", c.remoteEnabled);
        remote->setGroupAddr4(kPeer);
        remote->setSourceIndex(1);
        remote->setDestinationIndex(2);
        station.addSource(remote);
        station.receive(c.packet, c.from);
        const auto lines = station.delegate->takeLogLines();
        EXPECT_EQ(lines, c.logged ? std::vector<std::string> { line } : std::vector<std::string> {}) << c.name;
        EXPECT_EQ(remote->receiveBytesAccumulator(), c.counted ? int32_t(c.packet.size() + 28) : 0) << c.name;
    }

    // The throttle is shared with unhandled probes.
    Station station;
    // Without a remote or source, nothing can take this packet, so it logs the audio line and
    // starts the 10 s window.
    station.receive(test::makeAudioPacket(raw16Fields(), test::constantRaw16(120, 0)), kPeer);
    station.clock.advance(5.0);
    station.receive(pokeFrom("X", 1), kPeer);
    // Only the audio line is there: the unknown probe at 5 s came from the same address and was
    // held back.
    EXPECT_EQ(station.delegate->takeLogLines(), std::vector<std::string> { line });
    // Now 10 s after the audio line, so the next unknown probe is logged; the one held back did
    // not extend the window.
    station.clock.advance(5.0);
    station.receive(pokeFrom("X", 1), kPeer);
    EXPECT_EQ(station.delegate->takeLogLines().size(), 1u);
}

// Peaks of channels that are not routed anywhere are measured just for the source selected by its
// GUID.
TEST(ReceiveDispatcher, OnlyTheSelectedSourceMetersItsUnroutedChannels)
{
    Station station;
    const auto remote = station.addRemote("A");
    remote->setGroupAddr4(kPeer);
    const auto watched = station.addSource(remote);
    const auto unwatched = station.addSource(remote);
    station.dispatcher.setIncomingGuidSelected(watched->privateGuid());
    EXPECT_EQ(station.dispatcher.incomingGuidSelected(), watched->privateGuid());

    station.receive(test::makeAudioPacket(raw16Fields(), test::raw16Samples({ 16384 })), kPeer);
    float peaks[64];
    // Reading also resets the peaks, so the 0 found at the end means that nothing was measured
    // after the selection was cleared.
    watched->getMaxSignalsAndReset(peaks);
    EXPECT_FLOAT_EQ(peaks[0], 16384 / 32767.0f);
    unwatched->getMaxSignalsAndReset(peaks);
    EXPECT_EQ(peaks[0], 0.0f);

    station.dispatcher.setIncomingGuidSelected(std::nullopt);
    station.receive(test::makeAudioPacket(raw16Fields(), test::raw16Samples({ 16384 })), kPeer);
    watched->getMaxSignalsAndReset(peaks);
    EXPECT_EQ(peaks[0], 0.0f);
}

} // namespace
} // namespace sorvel
