// sorvel-test-labels: e2e
// Two stations with encryption on, through the impairment relay, while a
// third party sprays probe answers at both: each carries the link hash that
// every poke sends in clear and a key offer of its own, and echoes a stamp
// that answers no recent poke of the station (random ones, and stamps of
// pokes long gone). The encrypted audio keeps flowing at its rate in both
// directions, neither link is re-keyed, and each station counts the answers
// it dropped.

#include "support/LoopbackUdp.h"
#include "support/StationPair.h"

#include "engine/LinkPacket.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
};

// The station's counters for its one remote ("link NAME rejected N authfailures M derivations K").
std::optional<LinkCounters> linkCounters(StationProcess& station)
{
    const auto line = station.ask("links", "link ");
    if (!line)
        return std::nullopt;
    const size_t at = line->find(" rejected ");
    LinkCounters counters;
    if (at == std::string::npos
        || std::sscanf(line->c_str() + at, " rejected %llu authfailures %llu derivations %u", &counters.rejected,
                       &counters.authenticationFailures, &counters.derivations)
               != 3)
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
