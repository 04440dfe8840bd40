// sorvel-test-labels: e2e
// Two stations with encryption on, through the impairment relay, under
// forged traffic:
// - a third party sprays probe answers at both: each carries the link hash
//   that every poke sends in clear and a key offer of its own, and echoes a
//   stamp that answers no recent poke of the station (random ones, and stamps
//   of pokes long gone);
// - pokes forged from a copy of a real one, from a third address or from the
//   peer's own (the relay speaks with the peer's voice), with the forger's
//   key or the peer's, with or without a new label indicator;
// - floods of sealed packets that fail to open and of garbage audio, and
//   "loss" datagrams that would echo between the stations or back into the
//   station itself.
// The encrypted audio keeps flowing at its rate in both directions, neither
// link is re-keyed or moved, and the log stays short. A peer that really
// restarts (new key) or really moves (a NAT rebinding its port) is followed
// once it has been silent at its old address for a few seconds.

#include "support/LoopbackUdp.h"
#include "support/SpoofedUdp.h"
#include "support/StationPair.h"

#include "engine/LinkPacket.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel;
using namespace sorvel::test;

namespace {

// The packet counts of the next `count` 2-s statistics reports for `stream`
// from line `from` on ("report stats NAME ENABLED TX RX PACKETS LOST JITTER";
// the name may hold spaces, so the fields are read from the end).
std::vector<int> packetCounts(StationProcess& station, const std::string& stream, size_t from, size_t count)
{
    std::vector<int> counts;
    const std::string prefix = "report stats " + stream + " ";
    while (counts.size() < count) {
        const auto at = station.waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, 10.0,
                                            from);
        if (!at)
            break;
        int enabled = 0, transmit = 0, receive = 0, packets = 0, lost = 0;
        double jitter = 0;
        std::sscanf(station.lines()[*at].c_str() + prefix.size(), "%d %d %d %d %d %lf", &enabled, &transmit,
                    &receive, &packets, &lost, &jitter);
        counts.push_back(packets);
        from = *at + 1;
    }
    return counts;
}

struct LinkCounters {
    unsigned long long rejected = 0;
    unsigned long long authenticationFailures = 0;
    unsigned derivations = 0;
    unsigned sendPort = 0;
};

// The station's counters for its one remote ("link NAME rejected N
// authfailures M derivations K sendport P").
std::optional<LinkCounters> linkCounters(StationProcess& station)
{
    const auto line = station.ask("links", "link ");
    if (!line)
        return std::nullopt;
    const size_t at = line->find(" rejected ");
    LinkCounters counters;
    if (at == std::string::npos
        || std::sscanf(line->c_str() + at, " rejected %llu authfailures %llu derivations %u sendport %u",
                       &counters.rejected, &counters.authenticationFailures, &counters.derivations,
                       &counters.sendPort)
               != 4)
        return std::nullopt;
    return counters;
}

// Sprays forged probe answers at both stations from a socket of its own until stopped.
class AnswerSprayer {
public:
    AnswerSprayer(uint16_t portA, uint16_t portB, uint32_t seed)
        : random(seed)
    {
        // To A, an answer seems to come from B: it carries B's hash, and the other way round.
        targets.push_back({ portA, LinkPacket::linkHash(StationPair::stationName('B'), StationPair::kLinkPassword),
                            LinkPacket::linkHash(StationPair::stationName('A'), StationPair::kLinkPassword) });
        targets.push_back({ portB, LinkPacket::linkHash(StationPair::stationName('A'), StationPair::kLinkPassword),
                            LinkPacket::linkHash(StationPair::stationName('B'), StationPair::kLinkPassword) });
        uint8_t secret[32];
        crypto_kx_keypair(key, secret);
        worker = std::thread([this] { run(); });
    }

    ~AnswerSprayer()
    {
        stop = true;
        worker.join();
    }

    uint64_t sent() const { return sentCount.load(); }

private:
    struct Target {
        uint16_t port;
        LinkHash answererHash;
        LinkHash targetHash;
    };

    void run()
    {
        // Stamps of pokes sent 20 s to 10 min ago on this machine's clock
        // (what someone who saw an old poke would echo), and random ones.
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::uniform_real_distribution<double> pastSeconds(20.0, 600.0);
        uint8_t answer[LinkPacket::kPokeWithKeyOfferLength];
        while (!stop) {
            for (int burst = 0; burst < 4; ++burst) {
                for (const auto& target : targets) {
                    const uint32_t stamp = (random() & 1) ? LinkPacket::probeClock(now - pastSeconds(random))
                                                          : static_cast<uint32_t>(random());
                    LinkPacket::writePoke(answer, stamp, 0, target.answererHash, target.targetHash, key);
                    answer[LinkPacket::kPacketTypeOffset] = static_cast<uint8_t>(PacketType::pokeResponse);
                    socket.sendTo(target.port, answer, sizeof answer);
                    sentCount.fetch_add(1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    LoopbackUdpPeer socket;
    std::mt19937 random;
    std::vector<Target> targets;
    uint8_t key[32];
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> sentCount { 0 };
    std::thread worker;
};

} // namespace

TEST(StationsForgedAnswers, EncryptedAudioKeepsFlowingWhileAThirdPartySpraysProbeAnswers)
{
    PairConfig config;
    config.encryption = true;
    config.relay = true;
    config.seed = 19;
    config.aToBImpairment = { 0.0, 0.002, 0.001, 0.0 };
    config.bToAImpairment = { 0.0, 0.002, 0.001, 0.0 };
    StationPair pair(config);
    ASSERT_TRUE(pair.waitUntilFlowing(30.0));

    const std::string nameA = StationPair::stationName('A');
    const std::string nameB = StationPair::stationName('B');
    const auto beforeA = linkCounters(pair.a());
    const auto beforeB = linkCounters(pair.b());
    ASSERT_TRUE(beforeA && beforeB);
    // Two whole reports without the spray (the first one may be partial).
    const size_t quietFromB = pair.b().lineCount();
    const size_t quietFromA = pair.a().lineCount();
    const auto quietAtB = packetCounts(pair.b(), nameA, quietFromB, 3);
    const auto quietAtA = packetCounts(pair.a(), nameB, quietFromA, 3);
    ASSERT_EQ(quietAtB.size(), 3u);
    ASSERT_EQ(quietAtA.size(), 3u);

    const uint32_t seed = 1913;
    std::vector<int> sprayedAtB;
    std::vector<int> sprayedAtA;
    uint64_t sprayed = 0;
    {
        const size_t fromB = pair.b().lineCount();
        const size_t fromA = pair.a().lineCount();
        AnswerSprayer sprayer(pair.portA(), pair.portB(), seed);
        sprayedAtB = packetCounts(pair.b(), nameA, fromB, 4);
        sprayedAtA = packetCounts(pair.a(), nameB, fromA, 4);
        sprayed = sprayer.sent();
    }
    SCOPED_TRACE("spray seed " + std::to_string(seed) + ", " + std::to_string(sprayed) + " answers sprayed");
    ASSERT_EQ(sprayedAtB.size(), 4u);
    ASSERT_EQ(sprayedAtA.size(), 4u);
    EXPECT_GT(sprayed, 4000u);

    // Every report during the spray carries about what the quiet ones did.
    const int steadyAtB = std::min(quietAtB[1], quietAtB[2]);
    const int steadyAtA = std::min(quietAtA[1], quietAtA[2]);
    ASSERT_GT(steadyAtB, 0);
    ASSERT_GT(steadyAtA, 0);
    for (size_t i = 1; i < sprayedAtB.size(); ++i) {
        EXPECT_GE(sprayedAtB[i], steadyAtB * 9 / 10) << "report " << i << " at B";
        EXPECT_GE(sprayedAtA[i], steadyAtA * 9 / 10) << "report " << i << " at A";
    }

    const auto afterA = linkCounters(pair.a());
    const auto afterB = linkCounters(pair.b());
    ASSERT_TRUE(afterA && afterB);
    EXPECT_EQ(afterA->derivations, beforeA->derivations) << "A's link was re-keyed";
    EXPECT_EQ(afterB->derivations, beforeB->derivations) << "B's link was re-keyed";
    EXPECT_GT(afterA->rejected, beforeA->rejected + 1000);
    EXPECT_GT(afterB->rejected, beforeB->rejected + 1000);
    EXPECT_EQ(afterA->authenticationFailures, beforeA->authenticationFailures);
    EXPECT_EQ(afterB->authenticationFailures, beforeB->authenticationFailures);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// What both stations' channels took in (opened and decoded, "totals ...
// taken N") up to one moment; the report counts come before the opening, so
// they would also count packets sealed under a key that is no longer the
// peer's.
struct Taken {
    uint64_t atA = 0;
    uint64_t atB = 0;
};

std::optional<uint64_t> takenBy(StationProcess& station)
{
    const auto line = station.ask("totals", "totals ");
    unsigned long long channels = 0, taken = 0;
    if (!line || std::sscanf(line->c_str(), "totals channels %llu taken %llu", &channels, &taken) != 2)
        return std::nullopt;
    return taken;
}

// Both stations' totals, read as A's next statistics report comes out: the
// samples thus lie one 2-s period apart.
std::optional<Taken> atNextReport(StationPair& pair)
{
    const std::string prefix = "report stats " + StationPair::stationName('B') + " ";
    if (!pair.a().waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, 10.0,
                              pair.a().lineCount()))
        return std::nullopt;
    const auto atA = takenBy(pair.a());
    const auto atB = takenBy(pair.b());
    if (!atA || !atB)
        return std::nullopt;
    return Taken { *atA, *atB };
}

// The packets each station took in one period, and how that compares with
// the quiet running (100 = all of it).
struct Period {
    int atA = 0;
    int atB = 0;
};

Period periodBetween(const Taken& from, const Taken& to)
{
    return { static_cast<int>(to.atA - from.atA), static_cast<int>(to.atB - from.atB) };
}

bool keeps(const Period& period, const Period& quiet)
{
    return period.atA >= quiet.atA * 9 / 10 && period.atB >= quiet.atB * 9 / 10;
}

// The smaller of two whole quiet periods at each station.
Period quietPeriod(StationPair& pair)
{
    std::optional<Taken> samples[3];
    for (auto& sample : samples)
        if (!(sample = atNextReport(pair)))
            return {};
    const Period first = periodBetween(*samples[0], *samples[1]);
    const Period second = periodBetween(*samples[1], *samples[2]);
    return { std::min(first.atA, second.atA), std::min(first.atB, second.atB) };
}

// Waits, period after period, until both stations take in at least 90 % of
// the quiet count again; returns the sample that ends that period, or none
// after `timeoutSeconds`.
std::optional<Taken> backToQuiet(StationPair& pair, const Period& quiet, double timeoutSeconds,
                                 std::optional<Taken> last = std::nullopt)
{
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (SteadyClock::now() < deadline) {
        const auto sample = atNextReport(pair);
        if (!sample)
            continue;   // a station not answering yet (restarting)
        if (last && keeps(periodBetween(*last, *sample), quiet))
            return sample;
        last = sample;
    }
    return std::nullopt;
}

// A poke of `type` with a key offer, as it crossed the relay from B to A.
bool isKeyedPoke(const uint8_t* data, size_t length)
{
    return length == LinkPacket::kPokeWithKeyOfferLength && data[0] == LinkPacket::kHeaderMarker0
        && data[1] == LinkPacket::kHeaderMarker1
        && data[LinkPacket::kPacketTypeOffset] == static_cast<uint8_t>(PacketType::poke);
}

bool isSealedAudio(const uint8_t* data, size_t length)
{
    return length > LinkPacket::kHeaderLength + 28 && data[0] == LinkPacket::kHeaderMarker0
        && data[1] == LinkPacket::kHeaderMarker1
        && (data[LinkPacket::kPacketTypeOffset] == static_cast<uint8_t>(PacketType::audioOpus)
            || data[LinkPacket::kPacketTypeOffset] == static_cast<uint8_t>(PacketType::audioRaw))
        && (data[LinkPacket::kPayloadModeOffset] & LinkPacket::kEncryptedFlag) != 0;
}

// The last datagram from B to A that `keep` picks, within a few seconds.
std::vector<uint8_t> copyFromB(ImpairmentRelay& relay, bool (*keep)(const uint8_t*, size_t))
{
    relay.setCapture(keep);
    std::vector<uint8_t> copy;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(6);
    while (copy.empty() && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        copy = relay.lastCapturedBtoA();
    }
    relay.setCapture({});
    return copy;
}

// One kind of forged poke aimed at station A, made from a copy of a real poke of B.
struct PokeForgery {
    const char* what;
    bool spoofed;            // from B's address as A knows it, else from a third socket
    int perSecond;
    bool peerKey;            // keeps B's own key offer, else offers the forger's
    bool changedIndicator;   // a new label indicator in every poke
};

// Sends `forgery` pokes until stopped, each with a fresh probe-clock stamp.
class PokeForger {
public:
    PokeForger(StationPair& pair, const PokeForgery& forgery, std::vector<uint8_t> realPoke)
        : pair(pair), forgery(forgery), poke(std::move(realPoke))
    {
        uint8_t secret[32];
        crypto_kx_keypair(key, secret);
        worker = std::thread([this] { run(); });
    }

    ~PokeForger()
    {
        stop = true;
        worker.join();
    }

    uint64_t sent() const { return sentCount.load(); }

private:
    void run()
    {
        const auto period = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(1.0 / forgery.perSecond));
        auto next = SteadyClock::now();
        uint8_t indicator = poke[LinkPacket::kLabelChangeIndicatorOffset];
        while (!stop) {
            const double now = std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
            const uint32_t stamp = LinkPacket::probeClock(now);
            for (size_t i = 0; i < 4; ++i)
                poke[LinkPacket::kTimeStampOffset + i] = static_cast<uint8_t>(stamp >> (24 - 8 * i));
            if (!forgery.peerKey)
                std::copy(key, key + sizeof key, poke.begin() + LinkPacket::kKeyOfferKeyOffset);
            if (forgery.changedIndicator) {
                indicator = static_cast<uint8_t>(indicator % 255 + 1);
                poke[LinkPacket::kLabelChangeIndicatorOffset] = indicator;
            }
            if (forgery.spoofed)
                pair.relay()->sendToA(poke.data(), poke.size());
            else
                third.sendTo(pair.portA(), poke.data(), poke.size());
            sentCount.fetch_add(1);
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    StationPair& pair;
    const PokeForgery forgery;
    std::vector<uint8_t> poke;
    LoopbackUdpPeer third;
    uint8_t key[32];
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> sentCount { 0 };
    std::thread worker;
};

PairConfig encryptedPairThroughRelay(uint32_t seed)
{
    PairConfig config;
    config.encryption = true;
    config.relay = true;
    config.seed = seed;
    return config;
}

} // namespace

// One encrypted pair for the attacks below, made by the first test that needs it.
class StationsUnderForgery : public ::testing::Test {
protected:
    static void TearDownTestSuite() { shared.reset(); }

    static StationPair* pair()
    {
        if (!shared) {
            shared = std::make_unique<StationPair>(encryptedPairThroughRelay(23));
            if (!shared->waitUntilFlowing(30.0)) {
                shared.reset();
                return nullptr;
            }
            quiet = quietPeriod(*shared);
        }
        return shared.get();
    }

    static inline std::unique_ptr<StationPair> shared;
    static inline Period quiet;
};

TEST_F(StationsUnderForgery, ForgedPokesNeitherMoveNorReKeyNorStormALinkWhosePeerKeepsTalking)
{
    StationPair* stations = pair();
    ASSERT_NE(stations, nullptr);
    ASSERT_GT(quiet.atA, 0);
    ASSERT_GT(quiet.atB, 0);
    const std::vector<uint8_t> realPoke = copyFromB(*stations->relay(), isKeyedPoke);
    ASSERT_EQ(realPoke.size(), LinkPacket::kPokeWithKeyOfferLength);

    const PokeForgery rows[] = {
        { "third address, 1/s", false, 1, false, false },
        { "third address, 100/s", false, 100, false, false },
        { "spoofed from the peer, 1/s", true, 1, false, false },
        { "spoofed from the peer, 100/s", true, 100, false, false },
        { "spoofed from the peer, peer's key, new label indicator, 100/s", true, 100, true, true },
    };
    std::optional<Taken> last;
    bool lastKept = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!lastKept) {
            // A row that did harm must not spoil the next one.
            last = backToQuiet(*stations, quiet, 45.0, last);
            ASSERT_TRUE(last);
        }
        const auto before = linkCounters(stations->a());
        ASSERT_TRUE(before);
        const size_t fromA = stations->a().lineCount();
        Period periods[2];
        std::optional<uint32_t> movedTo;
        const auto started = SteadyClock::now();
        {
            PokeForger forger(*stations, row, realPoke);
            for (auto& period : periods) {
                const auto sample = atNextReport(*stations);
                ASSERT_TRUE(sample);
                period = periodBetween(*last, *sample);
                last = sample;
                const auto during = linkCounters(stations->a());
                ASSERT_TRUE(during);
                if (during->sendPort != before->sendPort)
                    movedTo = during->sendPort;
            }
        }
        const double seconds = secondsSince(started);
        const auto after = linkCounters(stations->a());
        ASSERT_TRUE(after);
        const size_t labels = stations->a().countLines(
            [](const std::string& line) { return line.rfind("report labels ", 0) == 0; }, fromA);
        std::printf("[ forgery  ] %s: kept %d%% / %d%% at A, %d%% / %d%% at B; re-keyed %u times; link %s; "
                    "%zu label transfers in %.1f s\n",
                    row.what, periods[0].atA * 100 / quiet.atA, periods[1].atA * 100 / quiet.atA,
                    periods[0].atB * 100 / quiet.atB, periods[1].atB * 100 / quiet.atB,
                    after->derivations - before->derivations, movedTo ? "moved" : "kept", labels, seconds);
        lastKept = true;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(keeps(periods[i], quiet)) << "period " << i << ": " << periods[i].atA << " at A, "
                                                  << periods[i].atB << " at B";
            lastKept = lastKept && keeps(periods[i], quiet);
        }
        EXPECT_EQ(after->derivations, before->derivations) << "A's link was re-keyed";
        EXPECT_FALSE(movedTo) << "A's link moved";
        // At most one transfer per 2 s, and one more at each end (the genuine
        // poke after the last forged one asks again).
        EXPECT_LE(labels, static_cast<size_t>(seconds / 2.0) + 2) << "label requests storm";
    }
}

TEST_F(StationsUnderForgery, FloodsOfSealedPacketsThatFailAndOfGarbageAudioWriteAHandfulOfLines)
{
    StationPair* stations = pair();
    ASSERT_NE(stations, nullptr);
    std::vector<uint8_t> sealed = copyFromB(*stations->relay(), isSealedAudio);
    ASSERT_FALSE(sealed.empty());
    sealed.back() ^= 0x01;   // the tag no longer verifies

    const size_t from = stations->a().lineCount();
    std::mt19937 random(2323);
    std::vector<uint8_t> garbage(600);
    constexpr int kPackets = 50000;
    for (int i = 0; i < 2 * kPackets; ++i) {
        if (i < kPackets) {
            stations->relay()->sendToA(sealed.data(), sealed.size());
        } else {
            // An audio header with random fields and random bytes behind it.
            const size_t length = LinkPacket::kHeaderLength + random() % (garbage.size() - LinkPacket::kHeaderLength);
            for (auto& byte : garbage)
                byte = static_cast<uint8_t>(random());
            garbage[0] = LinkPacket::kHeaderMarker0;
            garbage[1] = LinkPacket::kHeaderMarker1;
            garbage[LinkPacket::kPacketTypeOffset] =
                static_cast<uint8_t>(random() & 1 ? PacketType::audioOpus : PacketType::audioRaw);
            garbage[LinkPacket::kPayloadOffsetOffset] = LinkPacket::kPayloadOffset;
            garbage[LinkPacket::kSourceIndexOffset] = 0;
            garbage[LinkPacket::kDestinationIndexOffset] = 0;
            garbage[LinkPacket::kChannelOffset] = static_cast<uint8_t>(random() % 2);
            LinkPacket::setPayloadLength(garbage.data(), static_cast<uint16_t>(length - LinkPacket::kHeaderLength));
            stations->relay()->sendToA(garbage.data(), length);
        }
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // within the station's socket buffer
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto counters = linkCounters(stations->a());
    ASSERT_TRUE(counters);
    std::vector<std::string> logged;
    const auto lines = stations->a().lines();
    for (size_t i = from; i < lines.size(); ++i) {
        // The playback side's own lines about a ring run dry are not the
        // packets' doing: a machine too busy to play in time writes them too.
        const bool playback =
            lines[i].find("syslog Emptied ") == 0 || lines[i].find(" empty buffer, last time was ") != std::string::npos;
        if ((lines[i].rfind("syslog ", 0) == 0 || lines[i].rfind("report log ", 0) == 0) && !playback)
            logged.push_back(lines[i]);
    }
    std::printf("[ flood    ] %llu sealed payloads failed to open, %zu log lines\n",
                counters->authenticationFailures, logged.size());
    EXPECT_GT(counters->authenticationFailures, 25000u) << "the flood did not reach the cipher";
    std::string shown;
    for (size_t i = 0; i < logged.size() && i < 20; ++i)
        shown += "\n" + logged[i];
    EXPECT_LE(logged.size(), 8u) << shown;
}

TEST_F(StationsUnderForgery, LossDatagramsStopEchoingWithinTheLimit)
{
    StationPair* stations = pair();
    ASSERT_NE(stations, nullptr);
    static std::atomic<uint64_t> relayedLoss { 0 };
    relayedLoss = 0;
    stations->relay()->setCapture([](const uint8_t* data, size_t length) {
        if (length >= 4 && std::memcmp(data, "loss", 4) == 0)
            relayedLoss.fetch_add(1);
        return false;
    });

    // B takes it for A's: the echo goes back through the relay to A, whose
    // echo goes to B, and so on.
    const char loss[] = "loss bounce";
    stations->relay()->sendToB(reinterpret_cast<const uint8_t*>(loss), sizeof loss - 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t firstSecond = relayedLoss.load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t secondSecond = relayedLoss.load() - firstSecond;
    stations->relay()->setCapture({});
    std::printf("[ loss     ] bounce between the stations: %llu echoes in the first second, %llu in the next\n",
                static_cast<unsigned long long>(firstSecond), static_cast<unsigned long long>(secondSecond));
    EXPECT_LE(firstSecond, 12u);
    EXPECT_EQ(secondSecond, 0u);

    // One from the station's own address and port.
    SpoofedUdpSender spoofer;
    if (!spoofer.available()) {
        std::printf("[ loss     ] no raw socket here (CAP_NET_RAW): own-address echo left to the unit test\n");
        return;
    }
    const auto cpuSeconds = [&] {
        const auto line = stations->a().ask("usage", "usage ");
        double cpu = 0;
        if (line)
            std::sscanf(line->c_str(), "usage cpu %lf", &cpu);
        return cpu;
    };
    const double quietStart = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double quietCpu = cpuSeconds() - quietStart;
    const sockaddr_in own = loopbackAddress(stations->portA());
    const char self[] = "loss self";
    ASSERT_TRUE(spoofer.send(own, own, reinterpret_cast<const uint8_t*>(self), sizeof self - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double loopStart = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double loopCpu = cpuSeconds() - loopStart;
    std::printf("[ loss     ] own address: %.3f s of CPU in the second after, %.3f s in a quiet one\n", loopCpu,
                quietCpu);
    EXPECT_LT(loopCpu, quietCpu + 0.3) << "the station still echoes to itself";
}

TEST(StationsGenuineChanges, APeerThatMovesOrRestartsIsFollowedOnceItsOldSelfFallsSilent)
{
    StationPair pair(encryptedPairThroughRelay(29));
    ASSERT_TRUE(pair.waitUntilFlowing(30.0));
    const Period quiet = quietPeriod(pair);
    ASSERT_GT(quiet.atA, 0);
    ASSERT_GT(quiet.atB, 0);

    const auto waitForLink = [&](const std::function<bool(const LinkCounters&)>& done, double timeoutSeconds) {
        const auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (SteadyClock::now() < deadline) {
            const auto counters = linkCounters(pair.a());
            if (counters && done(*counters))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };

    // A NAT in front of B rebinds: A hears B from a new port and loses what
    // it sends to the old one.
    const auto beforeMove = linkCounters(pair.a());
    ASSERT_TRUE(beforeMove);
    const auto moved = SteadyClock::now();
    const uint16_t newPort = pair.relay()->moveA();
    ASSERT_TRUE(waitForLink([&](const LinkCounters& c) { return c.sendPort == newPort; }, 20.0));
    const double moveSeconds = secondsSince(moved);
    ASSERT_TRUE(backToQuiet(pair, quiet, 12.0)) << "audio did not resume after the move";
    const double moveResumedSeconds = secondsSince(moved);
    const auto afterMove = linkCounters(pair.a());
    ASSERT_TRUE(afterMove);
    EXPECT_EQ(afterMove->derivations, beforeMove->derivations) << "a move is no new key";

    // B restarts on the same port with new keys.
    const auto restarted = SteadyClock::now();
    pair.restart('B');
    ASSERT_TRUE(waitForLink([&](const LinkCounters& c) { return c.derivations > afterMove->derivations; }, 25.0));
    const double restartSeconds = secondsSince(restarted);
    ASSERT_TRUE(backToQuiet(pair, quiet, 15.0)) << "audio did not resume after the restart";
    const double restartResumedSeconds = secondsSince(restarted);
    std::printf("[ genuine  ] move followed after %.1f s, audio back by %.1f s; restart followed after %.1f s, "
                "audio back by %.1f s\n",
                moveSeconds, moveResumedSeconds, restartSeconds, restartResumedSeconds);
    // The old self must have been silent for the standing bound (5 s), and
    // the next probe of the new one comes within a probe period (2 s).
    EXPECT_LE(moveSeconds, 9.0);
    EXPECT_LE(restartSeconds, 11.0);
}
