/*
 * Passes UDP datagrams between two loopback stations while losing, doubling and delaying them as
 * configured. A worker thread receives on one socket per station, decides the fate of each
 * datagram on arrival and puts the surviving copies in a queue ordered by due time, from which
 * they leave through the opposite socket. The test's thread changes settings, reads counters and
 * injects datagrams through the shared State, whose mutex guards whatever both threads change.
 * Replacing the socket that faces A is split between the threads: the caller swaps it and the
 * worker closes the old one.
 */
#include "support/ImpairmentRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace sorvel::test {

namespace {

using Clock = std::chrono::steady_clock;

int openLoopbackSocket()
{
    // Non-blocking, because receive reads until recv fails; a blocking socket would hang the
    // worker there and hold up the datagrams that are due.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("relay: socket failed");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("relay: bind failed");
    // A loaded machine may leave the relay unscheduled for a while: give the
    // socket room so the relay itself never adds loss (the forced size needs
    // privileges; the plain one is capped by the system).
    const int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

uint16_t boundPort(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

struct Pending {
    Clock::time_point due;
    uint64_t order;   // keeps equal deadlines in arrival order
    bool towardB;     // sent from the socket facing B (read when sent: it may move)
    sockaddr_in to;
    std::vector<uint8_t> bytes;
    // With std::greater the queue keeps its smallest entry on top. Of entries due at 5 ms with
    // orders 3 and 4, order 3 leaves first, but one due at 4 ms with order 9 goes before both.
    bool operator>(const Pending& other) const
    {
        return due != other.due ? due > other.due : order > other.order;
    }
};

} // namespace

struct ImpairmentRelay::State {
    int fdA = -1;   // faces station A
    int fdB = -1;   // faces station B
    sockaddr_in stationA {};
    sockaddr_in stationB {};
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stop { false };

    // Guards the fields below and changes to fdA. fdB, the station addresses and the pipe are set
    // before the worker starts and stay fixed, so they are read without it.
    mutable std::mutex mutex;
    Impairment aToB;
    Impairment bToA;
    RelayCounters countA;
    RelayCounters countB;
    // Both directions draw from this one generator, so the same seed repeats a run's decisions
    // only if datagrams arrive in the same order.
    std::mt19937_64 random;

    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    uint64_t arrivals = 0;
    std::function<bool(const uint8_t*, size_t)> keep;
    std::vector<uint8_t> capturedAtoB;
    std::vector<uint8_t> capturedBtoA;
    std::vector<int> retiredFdA;   // closed by the relay's thread

    void receive(int inFd, const sockaddr_in& to, bool fromA)
    {
        // Larger than any UDP payload, so nothing is cut short.
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t length = recv(inFd, buffer.data(), buffer.size(), 0);
            // Only a negative length ends the loop; an empty datagram has length 0 and is relayed
            // like the rest.
            if (length < 0)
                return;
            std::lock_guard lock(mutex);
            const Impairment& impairment = fromA ? aToB : bToA;
            RelayCounters& counters = fromA ? countA : countB;
            counters.received++;
            // Runs before the loss decision, so a datagram that is then dropped can still be
            // captured. The predicate is called under the mutex: calling a relay method that locks
            // it from there would deadlock.
            if (keep && keep(buffer.data(), static_cast<size_t>(length)))
                (fromA ? capturedAtoB : capturedBtoA).assign(buffer.begin(), buffer.begin() + length);
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            // The draw lies in [0, 1), so probability 0 drops nothing and 1 drops everything.
            if (unit(random) < impairment.lossProbability) {
                counters.dropped++;
                continue;
            }
            const int copies = unit(random) < impairment.duplicateProbability ? 2 : 1;
            if (copies == 2)
                counters.duplicated++;
            // Each copy draws its own jitter, so the two can leave at different times and other
            // datagrams can come between them.
            for (int copy = 0; copy < copies; ++copy) {
                double delay = impairment.delaySeconds;
                // Jitter spreads evenly to both sides of the delay: with 0.020 s delay, 0.005 s
                // jitter and a draw of 0.25, the result is 0.020 - 0.0025 = 0.0175 s. Jitter above
                // the delay can make it negative, which is raised to zero.
                if (impairment.jitterSeconds > 0)
                    delay += (unit(random) * 2.0 - 1.0) * impairment.jitterSeconds;
                delay = std::max(0.0, delay);
                pending.push(Pending {
                    Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)),
                    arrivals++, fromA, to,
                    std::vector<uint8_t>(buffer.begin(), buffer.begin() + length) });
            }
        }
    }

    // Sends what is due; returns the milliseconds until the next deadline (-1: none).
    int sendDue()
    {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        while (!pending.empty() && pending.top().due <= now) {
            // A reference into the queue, so the pop has to stay the last step.
            const Pending& next = pending.top();
            // The socket is chosen now, not on arrival, so datagrams queued for A before a move
            // leave from the new port.
            sendto(next.towardB ? fdB : fdA, next.bytes.data(), next.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
            (next.towardB ? countA : countB).forwarded++;
            pending.pop();
        }
        if (pending.empty())
            return -1;
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(pending.top().due - now).count();
        // Rounded up: 2300 microseconds give 3 ms. Rounding down would turn 300 into 0 and make
        // the worker spin until the deadline.
        return static_cast<int>(wait / 1000) + (wait % 1000 ? 1 : 0);
    }

    void run()
    {
        while (!stop.load()) {
            const int timeout = sendDue();
            int socketA;
            {
                std::lock_guard lock(mutex);
                socketA = fdA;
            }
            pollfd fds[3] = { { socketA, POLLIN, 0 }, { fdB, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
            // The cap of 100 ms also applies when nothing is queued, so stop is checked regularly.
            poll(fds, 3, timeout < 0 ? 100 : std::min(timeout, 100));
            if (fds[2].revents & POLLIN) {
                char bytes[16];
                [[maybe_unused]] const ssize_t ignored = read(wakeRead, bytes, sizeof bytes);
                std::lock_guard lock(mutex);
                // Closed here because this thread is the only one that polls or reads these
                // sockets, and it is doing neither now. Datagrams still unread on them are lost.
                for (const int old : retiredFdA)
                    close(old);
                retiredFdA.clear();
                // Skips the reads below, since socketA may be one of the descriptors just closed.
                continue;   // fdA may have moved
            }
            if (fds[0].revents & POLLIN)
                receive(socketA, stationB, true);
            if (fds[1].revents & POLLIN)
                receive(fdB, stationA, false);
        }
    }

    void wake() const
    {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = write(wakeWrite, &byte, 1);
    }
};

ImpairmentRelay::ImpairmentRelay(uint16_t stationAPort, uint16_t stationBPort, uint32_t seed)
    : state(std::make_unique<State>())
{
    state->fdA = openLoopbackSocket();
    state->fdB = openLoopbackSocket();
    state->stationA = loopback(stationAPort);
    state->stationB = loopback(stationBPort);
    state->random.seed(seed);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("relay: pipe failed");
    state->wakeRead = pipeFds[0];
    state->wakeWrite = pipeFds[1];
    // Started last, once every field it reads without the lock has been set.
    worker = std::thread([this] { state->run(); });
}

ImpairmentRelay::~ImpairmentRelay()
{
    // Set before the wake-up, so the worker finds it when it returns from poll. Datagrams not yet
    // due are discarded unsent.
    state->stop = true;
    state->wake();
    worker.join();
    close(state->fdA);
    close(state->fdB);
    for (const int old : state->retiredFdA)
        close(old);
    close(state->wakeRead);
    close(state->wakeWrite);
}

uint16_t ImpairmentRelay::portA() const
{
    // moveA can replace fdA at any moment; portB needs no lock because fdB never changes.
    std::lock_guard lock(state->mutex);
    return boundPort(state->fdA);
}
uint16_t ImpairmentRelay::portB() const { return boundPort(state->fdB); }

void ImpairmentRelay::setAtoB(const Impairment& impairment)
{
    // Affects datagrams received from now on; those already queued keep their due time.
    std::lock_guard lock(state->mutex);
    state->aToB = impairment;
}

void ImpairmentRelay::setBtoA(const Impairment& impairment)
{
    std::lock_guard lock(state->mutex);
    state->bToA = impairment;
}

RelayCounters ImpairmentRelay::countersAtoB() const
{
    std::lock_guard lock(state->mutex);
    return state->countA;
}

RelayCounters ImpairmentRelay::countersBtoA() const
{
    std::lock_guard lock(state->mutex);
    return state->countB;
}

// Bypasses impairment and counters, but leaves from the socket that faces A, so A sees the same
// sender as for relayed traffic.
void ImpairmentRelay::sendToA(const uint8_t* data, size_t length)
{
    std::lock_guard lock(state->mutex);
    sendto(state->fdA, data, length, 0, reinterpret_cast<const sockaddr*>(&state->stationA), sizeof state->stationA);
}

void ImpairmentRelay::sendToB(const uint8_t* data, size_t length)
{
    sendto(state->fdB, data, length, 0, reinterpret_cast<const sockaddr*>(&state->stationB), sizeof state->stationB);
}

void ImpairmentRelay::setCapture(std::function<bool(const uint8_t* data, size_t length)> keep)
{
    // An empty function stops capturing, while the datagrams captured last remain readable.
    std::lock_guard lock(state->mutex);
    state->keep = std::move(keep);
}

std::vector<uint8_t> ImpairmentRelay::lastCapturedAtoB() const
{
    std::lock_guard lock(state->mutex);
    return state->capturedAtoB;
}

std::vector<uint8_t> ImpairmentRelay::lastCapturedBtoA() const
{
    std::lock_guard lock(state->mutex);
    return state->capturedBtoA;
}

uint16_t ImpairmentRelay::moveA()
{
    // Opened while the old socket is still bound, so the system has to choose a different port.
    const int moved = openLoopbackSocket();
    {
        // The relay's thread may be polling the old socket: it wakes, closes
        // it and polls the new one.
        std::lock_guard lock(state->mutex);
        state->retiredFdA.push_back(state->fdA);
        state->fdA = moved;
    }
    // Without this the old socket would stay open until the relay is destroyed, because the worker
    // closes retired sockets only after a wake-up.
    state->wake();
    return boundPort(moved);
}

} // namespace sorvel::test
