// The socket's share of a datagram's cost: loopback send and receive through
// the reactor, the socket queue and the delegate queue, per datagram.
#include "platform/Dispatch.h"
#include "platform/UdpSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace sorvel::platform;

namespace {

class CountingDelegate final : public UdpSocketDelegate {
public:
    void udpSocketDidReceiveData(const uint8_t*, size_t, const sockaddr_in&) override
    {
        std::lock_guard lock(mutex);
        ++received;
        changed.notify_all();
    }
    void udpSocketDidClose(const std::optional<std::string>&) override {}

    // False when the datagrams did not all come (a full receive buffer drops them).
    bool waitFor(uint64_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return received >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
};

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Sends bursts of `burst` datagrams of `size` bytes and waits until all were
// delivered to the delegate (bursts stay inside a default receive buffer).
void BM_SendAndReceive(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const int burst = static_cast<int>(state.range(1));
    CountingDelegate receiverDelegate;
    CountingDelegate senderDelegate;
    auto receiver = UdpSocket::create(receiverDelegate, SerialQueue::create("bench.socketdelegatequeue"),
                                      SerialQueue::create("bench.socketqueue"));
    auto sender = UdpSocket::create(senderDelegate, SerialQueue::create("bench.senderdelegatequeue"),
                                    SerialQueue::create("bench.senderqueue"));
    if (receiver->bindToPort(0, "lo") || receiver->beginReceiving() || sender->bindToPort(0, "lo")) {
        state.SkipWithError("cannot bind on the loopback");
        return;
    }
    const sockaddr_in to = loopback(receiver->localPort());
    const std::vector<uint8_t> bytes(size, 0x5A);
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i)
            sender->sendData(bytes.data(), bytes.size(), to);
        sent += static_cast<uint64_t>(burst);
        if (!receiverDelegate.waitFor(sent)) {
            state.SkipWithError("datagrams were lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}
BENCHMARK(BM_SendAndReceive)->Args({ 1200, 1 })->Args({ 1200, 32 })->Args({ 2929, 16 })->Args({ 200, 16 })->UseRealTime();

// The system's own floor under a station's raw traffic: plain descriptors,
// no engine, the same pacing as 64 raw 24-bit channels at 2.5-ms frames (a
// sendmmsg of 64 datagrams of 381 bytes every 2.5 ms, drained with recvmmsg
// by a thread that sleeps in poll). Reports the process's CPU share of one
// core: what sending and receiving alone cost on this machine, next to which
// the stations' figures are read.
double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_KernelFloorOfRawTraffic(benchmark::State& state)
{
    constexpr size_t kChannels = 64;
    constexpr size_t kBytes = 21 + 360;
    constexpr auto kPeriod = std::chrono::microseconds(2500);
    constexpr double kSeconds = 3.0;
    for (auto _ : state) {
        const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = loopback(0);
        socklen_t length = sizeof local;
        ::bind(receiver, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length);
        const int bufferBytes = 1 << 21;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);

        std::atomic<bool> stop { false };
        std::atomic<uint64_t> received { 0 };
        std::thread reader([&] {
            std::vector<uint8_t> area(kChannels * 9216);
            std::array<mmsghdr, kChannels> headers {};
            std::array<iovec, kChannels> pieces {};
            while (!stop.load()) {
                pollfd entry { receiver, POLLIN, 0 };
                if (::poll(&entry, 1, 50) <= 0)
                    continue;
                for (size_t i = 0; i < kChannels; ++i) {
                    pieces[i] = { area.data() + i * 9216, 9216 };
                    headers[i] = {};
                    headers[i].msg_hdr.msg_iov = &pieces[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                const int count = ::recvmmsg(receiver, headers.data(), kChannels, MSG_DONTWAIT, nullptr);
                if (count > 0)
                    received += static_cast<uint64_t>(count);
            }
        });

        std::vector<uint8_t> payload(kChannels * kBytes, 0x5A);
        std::array<mmsghdr, kChannels> headers {};
        std::array<iovec, kChannels> pieces {};
        const double cpuBegin = processCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        auto next = begin;
        uint64_t sent = 0;
        while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(kSeconds)) {
            for (size_t i = 0; i < kChannels; ++i) {
                pieces[i] = { payload.data() + i * kBytes, kBytes };
                headers[i] = {};
                headers[i].msg_hdr.msg_name = &local;
                headers[i].msg_hdr.msg_namelen = sizeof local;
                headers[i].msg_hdr.msg_iov = &pieces[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int count = ::sendmmsg(sender, headers.data(), kChannels, 0);
            sent += count > 0 ? static_cast<uint64_t>(count) : 0;
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = processCpuSeconds() - cpuBegin;
        stop = true;
        reader.join();
        ::close(sender);
        ::close(receiver);
        state.counters["core_share"] = cpu / elapsed;
        state.counters["datagrams_per_s"] = static_cast<double>(sent) / elapsed;
        state.counters["received_share"] = sent ? static_cast<double>(received.load()) / static_cast<double>(sent) : 0;
    }
}
BENCHMARK(BM_KernelFloorOfRawTraffic)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
