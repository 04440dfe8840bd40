#pragma once

// A UDP relay between two stations that impairs what it carries: random loss,
// fixed delay, jitter (which also reorders), duplication. Seeded, so a run can
// be repeated. Station A sends to portA() and the relay forwards from portB()
// to station B; B's datagrams to portB() go back to A from portA(). Each
// station therefore configures the relay's port facing it as its peer.
//
// Runs on its own thread; all settings may be changed while it runs.
//
// For tests of forged traffic it can also speak with the voice of either side
// (sendToA: A receives a datagram from the port it knows as B's), keep a copy
// of the last datagram of each direction that a filter picks (a real packet to
// copy), and move its A-facing socket to a new port, as a NAT does when it
// rebinds: A then hears B from the new port, and what A sends to the old one
// is lost.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace sorvel::test {

struct Impairment {
    double lossProbability = 0.0;        // 0..1, per datagram
    double delaySeconds = 0.0;           // added to every datagram
    double jitterSeconds = 0.0;          // uniform extra delay in [-jitter, +jitter], floored at 0 total
    double duplicateProbability = 0.0;   // 0..1, the copy follows the original
};

struct RelayCounters {
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t forwarded = 0;
    uint64_t duplicated = 0;
};

class ImpairmentRelay {
public:
    // stationA / stationB: where each station listens (host byte order port).
    ImpairmentRelay(uint16_t stationAPort, uint16_t stationBPort, uint32_t seed);
    ~ImpairmentRelay();
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    uint16_t portA() const;   // station A sends here
    uint16_t portB() const;   // station B sends here

    // Impairment of each direction.
    void setAtoB(const Impairment& impairment);
    void setBtoA(const Impairment& impairment);

    RelayCounters countersAtoB() const;
    RelayCounters countersBtoA() const;

    // One datagram to station A from the port A sends to (A takes it for B's),
    // or to station B from the port B sends to. Not impaired, not counted.
    void sendToA(const uint8_t* data, size_t length);
    void sendToB(const uint8_t* data, size_t length);

    // From now on keeps a copy of the last datagram of each direction that
    // `keep` accepts (called on the relay's thread).
    void setCapture(std::function<bool(const uint8_t* data, size_t length)> keep);
    std::vector<uint8_t> lastCapturedAtoB() const;
    std::vector<uint8_t> lastCapturedBtoA() const;

    // Rebinds the socket that faces A to a new port and returns it; the old
    // port is closed.
    uint16_t moveA();

private:
    struct State;
    std::unique_ptr<State> state;
    std::thread worker;
};

} // namespace sorvel::test
