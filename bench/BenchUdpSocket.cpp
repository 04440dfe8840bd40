// The socket's share of a datagram's cost: loopback send and receive through
// the reactor, the socket queue and the delegate queue, per datagram.
#include "platform/Dispatch.h"
#include "platform/UdpSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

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
BENCHMARK(BM_SendAndReceive)->Args({ 1200, 1 })->Args({ 1200, 32 })->Args({ 2929, 16 })->UseRealTime();

} // namespace

BENCHMARK_MAIN();
