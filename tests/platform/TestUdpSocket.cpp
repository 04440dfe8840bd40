// sorvel-test-labels: tsan
#include "platform/UdpSocketAsio.h"

#include "platform/Dispatch.h"
#include "support/LogCapture.h"
#include "support/LoopbackUdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace sorvel::platform;
using sorvel::test::loopbackAddress;
using namespace std::chrono_literals;

namespace {

// The waits in Recorder return as soon as their condition holds, so a passing run does not pay for
// this long limit.
constexpr auto kPatience = 10s;   // only reached when something is broken

sockaddr_in localAddressOf(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Two addresses are compared through this text, so just host and port count and a failed
// expectation prints them readably. The port is held in network byte order and needs ntohs first.
std::string text(const sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// Room for a few hundred small datagrams on any kernel, whatever its default
// buffer size (the kernel caps the value at its maximum and doubles it).
void enlargeReceiveBuffer(int fd)
{
    // 1 << 20 is 1048576 bytes. Tests call this before they send, because a datagram that meets a
    // full receive buffer is dropped and cannot be recovered by enlarging it later.
    const int bytes = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Byte i is seed + 7 * i, cut to eight bits: seed 250 gives 250, 1, 8. As 7 is odd, the sequence
// passes through all 256 values before it repeats, so shifted or swapped content shows in a
// comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// A plain descriptor on 127.0.0.1, to send from a known address.
class PlainSender {
public:
    PlainSender()
        : fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        const sockaddr_in any = loopbackAddress(0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        // The bind to port 0 lets the kernel choose a free port, so the address can be read back
        // only after it. Tests compare it with the sender a delegate is told about.
        address = localAddressOf(fd);
    }
    ~PlainSender() { ::close(fd); }
    // The destructor closes the descriptor; a copy would close the same number a second time,
    // possibly after the kernel has given it to another socket.
    PlainSender(const PlainSender&) = delete;
    PlainSender& operator=(const PlainSender&) = delete;

    // Takes the port in host byte order, as localPort returns it. ASSERT_EQ needs a void function
    // and leaves just this one, so after a failed send the test goes on until a later wait or
    // check fails.
    void send(const std::vector<uint8_t>& bytes, uint16_t port) const
    {
        const sockaddr_in to = loopbackAddress(port);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    int fd;
    sockaddr_in address {};
};

struct Received {
    std::vector<uint8_t> bytes;
    sockaddr_in from {};
};

// Collects what a socket reports on the delegate queue so that the test's thread can wait for it
// and look at it. The mutex guards both lists, and the accessors hand out copies, so a test may
// walk a result while more datagrams arrive.
class Recorder final : public UdpSocketDelegate {
public:
    void udpSocketDidReceiveData(const uint8_t* bytes, size_t length, const sockaddr_in& from) override
    {
        std::lock_guard lock(mutex);
        // The bytes are copied within the callback, so the record does not depend on the socket's
        // buffer afterwards. A length of 0 gives an empty vector and still counts as a datagram.
        received.push_back({ std::vector<uint8_t>(bytes, bytes + length), from });
        // The hook runs with the mutex held, so it must not call this recorder's own methods,
        // which lock the same mutex. In return, a waiting test cannot see the datagram until the
        // hook has finished.
        if (afterEachDatagram)
            afterEachDatagram();
        changed.notify_all();
    }

    void udpSocketDidClose(const std::optional<std::string>& error) override
    {
        std::lock_guard lock(mutex);
        // An empty optional stands for a close that was asked for, a text for one caused by an
        // error.
        closes.push_back(error);
        changed.notify_all();
    }

    // The count is the total since the recorder was made, not since the last wait, and datagrams
    // that came before the call satisfy it at once. More than count is accepted too, so tests that
    // need an exact number check the size afterwards. False means the time ran out.
    bool waitForDatagrams(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return received.size() >= count; });
    }

    bool waitForCloses(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return closes.size() >= count; });
    }

    std::vector<Received> datagrams()
    {
        std::lock_guard lock(mutex);
        return received;
    }

    std::vector<std::optional<std::string>> closeCalls()
    {
        std::lock_guard lock(mutex);
        return closes;
    }

    // Runs on the delegate queue after each datagram is recorded.
    std::function<void()> afterEachDatagram;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> received;
    std::vector<std::optional<std::string>> closes;
};

// Every test runs twice: with a socket queue that shares the pool (reading
// hops there from the shared reactor) and with one that has a thread of its
// own (waiting and reading both happen on it).
class UdpSocketTest : public ::testing::TestWithParam<bool> {
protected:
    // A second socket made by a test shares both queues with the first one, so a single
    // drainDelegateQueue covers the callbacks of both.
    std::unique_ptr<UdpSocketAsio> makeSocket(Recorder& delegate)
    {
        return std::make_unique<UdpSocketAsio>(delegate, delegateQueue, socketQueue);
    }

    // Runs everything the socket queued for its delegate so far.
    void drainDelegateQueue() { delegateQueue->sync([] {}); }

    // The order of these members matters. The socket's initializer uses the recorder and both
    // queues, so they come before it, and destruction in reverse order removes the socket while
    // the delegate and the queues it refers to still exist.
    Recorder recorder;
    std::shared_ptr<SerialQueue> delegateQueue =
        SerialQueue::create("test.socketdelegatequeue", QueuePriority::UserInitiatedMinusOne);
    std::shared_ptr<SerialQueue> socketQueue =
        GetParam() ? SerialQueue::createWithThread("test.socketqueue", QueuePriority::UserInitiatedMinusOne)
                   : SerialQueue::create("test.socketqueue", QueuePriority::UserInitiatedMinusOne);
    std::unique_ptr<UdpSocketAsio> socket = makeSocket(recorder);
};

} // namespace

// The generator replaces the index in the test names, so a failure under SharedPool (false) can be
// told from one under OwnThread (true).
INSTANTIATE_TEST_SUITE_P(SocketQueues, UdpSocketTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OwnThread") : std::string("SharedPool");
                         });

TEST_P(UdpSocketTest, EveryDescriptorCarriesTheTypeOfServiceByte)
{
    // The option belongs to the kernel descriptor and goes away with it, so setting it once per
    // object would pass round 0 and fail round 1.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(socket->bindToPort(0), std::nullopt) << "round " << round;
        int tos = 0;
        socklen_t length = sizeof tos;
        ASSERT_EQ(getsockopt(socket->nativeHandle(), IPPROTO_IP, IP_TOS, &tos, &length), 0);
        EXPECT_EQ(tos, 0xB8) << "round " << round;
        EXPECT_EQ(socket->typeOfServiceError(), std::nullopt);
        socket->close();   // the second round checks the descriptor made by a rebind
    }
}

TEST_P(UdpSocketTest, EveryDescriptorAsksForRoomForABusyStation)
{
    // The system grants at most its own maximum; within that, the whole request.
    const auto systemMaximum = [](const char* path) {
        // If the file cannot be read, value stays 0, the wanted size becomes 0 and the comparison
        // below holds for whatever the kernel granted.
        std::ifstream file(path);
        long value = 0;
        file >> value;
        return value;
    };
    // Example: with a system maximum of 212992 and a larger request, the wanted size is 212992.
    // The kernel then reports 425984, and half of that just meets the expectation.
    const long receiveWanted =
        std::min<long>(UdpSocket::kReceiveBufferBytes, systemMaximum("/proc/sys/net/core/rmem_max"));
    const long sendWanted = std::min<long>(UdpSocket::kSendBufferBytes, systemMaximum("/proc/sys/net/core/wmem_max"));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(socket->bindToPort(0), std::nullopt) << "round " << round;
        int receive = 0;
        int send = 0;
        socklen_t length = sizeof receive;
        ASSERT_EQ(getsockopt(socket->nativeHandle(), SOL_SOCKET, SO_RCVBUF, &receive, &length), 0);
        // getsockopt overwrites length with the size it returned, so it is set again before the
        // next call.
        length = sizeof send;
        ASSERT_EQ(getsockopt(socket->nativeHandle(), SOL_SOCKET, SO_SNDBUF, &send, &length), 0);
        // Linux reports twice what it keeps for data.
        EXPECT_GE(receive / 2, receiveWanted) << "round " << round;
        EXPECT_GE(send / 2, sendWanted) << "round " << round;
        socket->close();
    }
}

TEST_P(UdpSocketTest, APortInUseFailsTheBindAndLeavesTheSocketClosed)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    const uint16_t port = socket->localPort();
    ASSERT_NE(port, 0);

    Recorder otherRecorder;
    auto other = makeSocket(otherRecorder);
    for (const char* interfaceName : { "", "lo" }) {
        const auto error = other->bindToPort(port, interfaceName);
        ASSERT_TRUE(error.has_value()) << "interface '" << interfaceName << "'";
        // The system's own wording has to be part of the message, so that whoever reads it learns
        // why the bind failed; the text around it is left open.
        EXPECT_NE(error->find(std::strerror(EADDRINUSE)), std::string::npos) << *error;
        EXPECT_TRUE(other->isClosed());
        EXPECT_FALSE(other->isBound());
        EXPECT_EQ(other->localPort(), 0);
    }

    // The owner keeps working, and binding a bound socket again is refused.
    EXPECT_TRUE(socket->bindToPort(port).has_value());
    EXPECT_TRUE(socket->isBound());

    // Once the owner closes, the port is free for the other socket.
    socket->close();
    // This socket has failed two binds by now, so success here also shows that those left no
    // descriptor or state behind.
    EXPECT_EQ(other->bindToPort(port), std::nullopt);
}

TEST_P(UdpSocketTest, InterfaceNamesChooseTheBoundAddress)
{
    // The four spellings show that letter case does not matter for the wildcard name, and
    // "Anything" that the whole name is compared and not just its beginning.
    const struct {
        const char* interfaceName;
        const char* boundHost;   // nullptr: the bind must fail
    } cases[] = {
        { "", "0.0.0.0" },
        { "Any", "0.0.0.0" },
        { "any", "0.0.0.0" },
        { "ANY", "0.0.0.0" },
        { "aNy", "0.0.0.0" },
        { "lo", "127.0.0.1" },
        { "Anything", nullptr },
        { "sorvel-none0", nullptr },
    };
    for (const auto& row : cases) {
        const auto error = socket->bindToPort(0, row.interfaceName);
        if (row.boundHost == nullptr) {
            EXPECT_TRUE(error.has_value()) << row.interfaceName;
            EXPECT_TRUE(socket->isClosed()) << row.interfaceName;
            // A failed bind leaves the socket closed, so the next row can bind at once. A
            // successful one has to be closed at the end of the loop, because binding a bound
            // socket is refused.
            continue;
        }
        ASSERT_EQ(error, std::nullopt) << row.interfaceName;
        // The kernel is asked here, so the check does not rest on what the socket object believes
        // about itself.
        const sockaddr_in bound = localAddressOf(socket->nativeHandle());
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
        EXPECT_STREQ(host, row.boundHost) << row.interfaceName;
        socket->close();
    }
}

TEST_P(UdpSocketTest, DeliversEachDatagramWithItsSenderCutAtTheReadLimit)
{
    // An empty datagram is valid in UDP and must be delivered like the others. 65507 is the
    // largest payload IPv4 allows: 65535 less 20 bytes of IP header and 8 of UDP header.
    const size_t sizes[] = { 0, 1, 53, 2929, 9215, 9216, 9217, 20000, 65507 };
    ASSERT_EQ(socket->bindToPort(0, "lo"), std::nullopt);
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    EXPECT_TRUE(socket->isReceiving());
    PlainSender sender;

    size_t expectedCount = 0;
    for (const size_t size : sizes) {
        // The seed is the size modulo 256, so neighbouring sizes differ in content as well: 9215,
        // 9216 and 9217 start with 255, 0 and 1.
        const auto bytes = pattern(size, static_cast<uint8_t>(size));
        sender.send(bytes, socket->localPort());
        // One at a time, so the large ones never overflow the receive buffer.
        ASSERT_TRUE(recorder.waitForDatagrams(++expectedCount)) << "size " << size;
        const Received got = recorder.datagrams().back();
        // A datagram above the limit is expected as its first kMaxDatagramBytes bytes, and the
        // comparison below covers just that kept part.
        const size_t kept = std::min(size, UdpSocket::kMaxDatagramBytes);
        EXPECT_EQ(got.bytes.size(), kept) << "size " << size;
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), bytes.begin())) << "size " << size;
        EXPECT_EQ(text(got.from), text(sender.address)) << "size " << size;
    }
}

TEST_P(UdpSocketTest, ABurstIsReadAHundredAtATimeAndNothingIsLost)
{
    // All queued before receiving begins: the first event finds 210 waiting,
    // reads 100 and leaves 110, the next reads 100 and leaves 10, the last reads 10.
    constexpr size_t kBurst = 210;
    // Installed before receiving begins, so that it is in place when the first reading event finds
    // more data than it takes.
    sorvel::test::LogCapture log;
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    enlargeReceiveBuffer(socket->nativeHandle());
    PlainSender sender;
    // The index travels in the payload, low byte first, so a lost, repeated or reordered datagram
    // shows at its position. Datagram 209, the last, carries 209 and 0.
    for (size_t i = 0; i < kBurst; ++i)
        sender.send({ static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8) }, socket->localPort());

    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    ASSERT_TRUE(recorder.waitForDatagrams(kBurst));
    const auto received = recorder.datagrams();
    ASSERT_EQ(received.size(), kBurst);
    for (size_t i = 0; i < kBurst; ++i) {
        const std::vector<uint8_t> expected { static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8) };
        EXPECT_EQ(received[i].bytes, expected) << "datagram " << i;
    }
    // Two events left data behind; the line says so once per 10 s.
    EXPECT_EQ(log.count("SOCKET ignoring extra incoming socket data"), 1u);
}

TEST_P(UdpSocketTest, SendsFromEightThreadsAtOnceAllArrive)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 24;
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    enlargeReceiveBuffer(socket->nativeHandle());
    const sockaddr_in destination = loopbackAddress(socket->localPort());

    Recorder senderRecorder;
    auto sender = makeSocket(senderRecorder);
    ASSERT_EQ(sender->bindToPort(0, "lo"), std::nullopt);

    // The threads wait here until the eighth has arrived, so the sends really overlap and do not
    // run one thread after another.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                // The buffer is reused at once: sendData must have taken the bytes.
                uint8_t buffer[64];
                std::memset(buffer, t, sizeof buffer);
                // The buffer holds t everywhere except in byte 1, which holds i. Thread 3 in its
                // sixth pass sends 3, 5, 3, 3 and so on, so bytes 0 and 1 identify the datagram,
                // and unequal bytes 0 and 63 would show a mix of two buffers.
                buffer[1] = static_cast<uint8_t>(i);
                sender->sendData(buffer, sizeof buffer, destination);
            }
        });
    for (auto& thread : threads)
        thread.join();

    // Receiving begins after the threads have ended, so what was sent by then has waited in the
    // receive buffer enlarged above.
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    ASSERT_TRUE(recorder.waitForDatagrams(kThreads * kEach));
    std::set<std::pair<int, int>> seen;
    for (const Received& got : recorder.datagrams()) {
        ASSERT_EQ(got.bytes.size(), 64u);
        EXPECT_EQ(got.bytes[0], got.bytes[63]);
        // emplace reports false in second when the pair is already there. Without repeats, 8 * 24
        // = 192 different pairs mean that nothing is missing either.
        EXPECT_TRUE(seen.emplace(got.bytes[0], got.bytes[1]).second) << "duplicate";
        EXPECT_EQ(text(got.from), "127.0.0.1:" + std::to_string(sender->localPort()));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_P(UdpSocketTest, ABatchArrivesWholeAndInOrderAcrossSeveralSystemCalls)
{
    // 150 datagrams (more than one system call takes), sizes from 1 byte to
    // a sealed raw frame, every third one to a port nobody listens on: those
    // are dropped, the others arrive intact and in order.
    constexpr size_t kCount = 150;
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    enlargeReceiveBuffer(socket->nativeHandle());
    Recorder senderRecorder;
    auto sender = makeSocket(senderRecorder);
    ASSERT_EQ(sender->bindToPort(0, "lo"), std::nullopt);
    PlainSender unused;   // a bound port that never reads
    const uint16_t silentPort = ntohs(unused.address.sin_port);

    std::vector<std::vector<uint8_t>> payloads;
    // The entries point into the buffers of payloads, which is therefore filled completely first
    // and left unchanged while the batch is in use.
    std::vector<OutgoingDatagram> batch;
    for (size_t i = 0; i < kCount; ++i) {
        // Sizes stay between 1 and 2929 and jump about: index 30 gives 2911 and index 31 gives 79,
        // so long and short datagrams follow each other.
        payloads.push_back(pattern(1 + (i * 97) % 2929, static_cast<uint8_t>(i)));
        payloads.back()[0] = static_cast<uint8_t>(i);
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < kCount; ++i) {
        // Indexes 2, 5, 8 up to 149 go to the silent port, 50 in all. The remaining 100 are listed
        // in expected, where position 2 holds index 3, so order is checked across the gaps.
        const bool silent = i % 3 == 2;
        batch.push_back({ payloads[i].data(), payloads[i].size(), loopbackAddress(silent ? silentPort : socket->localPort()) });
        if (!silent)
            expected.push_back(i);
    }
    sender->sendDatagrams(batch.data(), batch.size());

    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    ASSERT_TRUE(recorder.waitForDatagrams(expected.size()));
    const auto received = recorder.datagrams();
    ASSERT_EQ(received.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(received[k].bytes, payloads[expected[k]]) << "datagram " << expected[k];
}

// The send calls return nothing to check, so what counts is that they come back and do not open
// the socket again.
TEST_P(UdpSocketTest, SendingWithoutADescriptorIsIgnored)
{
    const uint8_t bytes[] = { 1, 2, 3 };
    socket->sendData(bytes, sizeof bytes, loopbackAddress(9));   // never bound
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    socket->close();
    socket->sendData(bytes, sizeof bytes, loopbackAddress(9));   // closed
    const OutgoingDatagram batch[] = { { bytes, sizeof bytes, loopbackAddress(9) }, { bytes, 1, loopbackAddress(9) } };
    socket->sendDatagrams(batch, 2);
    EXPECT_TRUE(socket->isClosed());
}

TEST_P(UdpSocketTest, PausedSocketLeavesDatagramsWaitingUntilResumed)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    PlainSender sender;
    // This first delivery proves that reading works, so the silence after the pause can be put
    // down to the pause.
    sender.send({ 1 }, socket->localPort());
    ASSERT_TRUE(recorder.waitForDatagrams(1));

    socket->pauseReceiving();
    EXPECT_FALSE(socket->isReceiving());
    EXPECT_TRUE(socket->isBound());
    sender.send({ 2 }, socket->localPort());
    // A negative check: a socket that kept reading would deliver well within this.
    std::this_thread::sleep_for(300ms);
    // A datagram read in spite of the pause could still sit in the delegate queue. Running an
    // empty task through the queue lets it be recorded before the count is taken.
    drainDelegateQueue();
    EXPECT_EQ(recorder.datagrams().size(), 1u);

    // Pausing keeps the descriptor bound, so the kernel has held datagram 2 in the meantime and it
    // comes out now without being sent again.
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    ASSERT_TRUE(recorder.waitForDatagrams(2));
    EXPECT_EQ(recorder.datagrams()[1].bytes, std::vector<uint8_t> { 2 });
}

TEST_P(UdpSocketTest, AskedForCloseCallsBackOnceWithoutError)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    socket->close();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_FALSE(socket->isBound());
    EXPECT_FALSE(socket->isReceiving());
    EXPECT_EQ(socket->nativeHandle(), -1);
    ASSERT_TRUE(recorder.waitForCloses(1));
    EXPECT_EQ(recorder.closeCalls()[0], std::nullopt);

    // Nothing open, nothing to report: a second close, a never-bound socket,
    // a failed bind and beginReceiving without a bind.
    socket->close();
    Recorder otherRecorder;
    auto other = makeSocket(otherRecorder);
    other->close();
    EXPECT_TRUE(other->bindToPort(0, "sorvel-none0").has_value());
    EXPECT_TRUE(other->beginReceiving().has_value());
    // That something did not happen can be checked only once the queue has run what was put into
    // it before; otherwise a late callback would go unnoticed.
    drainDelegateQueue();
    EXPECT_EQ(recorder.closeCalls().size(), 1u);
    EXPECT_TRUE(otherRecorder.closeCalls().empty());
}

TEST_P(UdpSocketTest, DatagramsReadBeforeACloseArriveBeforeItsCallback)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    PlainSender sender;
    sender.send({ 7 }, socket->localPort());
    ASSERT_TRUE(recorder.waitForDatagrams(1));
    socket->close();
    ASSERT_TRUE(recorder.waitForCloses(1));
    EXPECT_EQ(recorder.datagrams().size(), 1u);
}

// The shutdown goes through the raw handle, past the socket's own methods, so the socket has to
// notice it while waiting or reading. Its callback must then carry a text, unlike after a
// requested close.
TEST_P(UdpSocketTest, ASocketShutDownUnderneathClosesWithAnError)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    ::shutdown(socket->nativeHandle(), SHUT_RDWR);
    ASSERT_TRUE(recorder.waitForCloses(1));
    const auto error = recorder.closeCalls()[0];
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    EXPECT_TRUE(socket->isClosed());
}

TEST_P(UdpSocketTest, AClosedSocketBindsAgainAndReceives)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    const uint16_t port = socket->localPort();
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    socket->close();
    ASSERT_TRUE(recorder.waitForCloses(1));

    // Binding the very same port again also shows that the first descriptor has let go of it.
    ASSERT_EQ(socket->bindToPort(port), std::nullopt);
    EXPECT_FALSE(socket->isReceiving());   // receiving is begun anew after each bind
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    PlainSender sender;
    sender.send({ 42 }, port);
    ASSERT_TRUE(recorder.waitForDatagrams(1));
    EXPECT_EQ(recorder.datagrams()[0].bytes, std::vector<uint8_t> { 42 });
}

TEST_P(UdpSocketTest, NoCallbackRunsAfterTheSocketIsDestroyed)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    enlargeReceiveBuffer(socket->nativeHandle());
    PlainSender sender;
    for (int i = 0; i < 150; ++i)
        sender.send({ static_cast<uint8_t>(i) }, socket->localPort());
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    // Waiting for one datagram out of 150 makes it likely that the destruction falls in the middle
    // of the deliveries, with callbacks still queued.
    ASSERT_TRUE(recorder.waitForDatagrams(1));
    socket.reset();
    // The count is taken after the destructor has returned. Callbacks left in the queue run during
    // the drain and must add nothing, and destruction itself is not reported as a close.
    const size_t deliveredBeforeDestruction = recorder.datagrams().size();
    drainDelegateQueue();
    EXPECT_EQ(recorder.datagrams().size(), deliveredBeforeDestruction);
    EXPECT_TRUE(recorder.closeCalls().empty());
}

TEST_P(UdpSocketTest, ASocketDestroyedInItsOwnCallbackDeliversNothingMore)
{
    ASSERT_EQ(socket->bindToPort(0), std::nullopt);
    enlargeReceiveBuffer(socket->nativeHandle());
    PlainSender sender;
    for (int i = 0; i < 50; ++i)
        sender.send({ static_cast<uint8_t>(i) }, socket->localPort());
    // The hook is set before receiving begins, so no callback can run while it is assigned. It
    // destroys the socket on the delegate queue, inside the call the socket is making, and the
    // other 49 datagrams must then stay undelivered.
    recorder.afterEachDatagram = [this] { socket.reset(); };
    ASSERT_EQ(socket->beginReceiving(), std::nullopt);
    ASSERT_TRUE(recorder.waitForDatagrams(1));
    drainDelegateQueue();
    EXPECT_EQ(recorder.datagrams().size(), 1u);
}

// Under ThreadSanitizer this shows that sends and closes agree on the descriptor.
TEST_P(UdpSocketTest, SendsRacingCloseAndRebindAreSafe)
{
    ASSERT_EQ(socket->bindToPort(0, "lo"), std::nullopt);
    const PlainSender sinkSocket;   // never read: once its buffer is full the datagrams are dropped
    const sockaddr_in sink = sinkSocket.address;
    std::atomic<bool> stop { false };
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            const uint8_t bytes[16] = {};
            while (!stop.load())
                socket->sendData(bytes, sizeof bytes, sink);
        });
    for (int round = 0; round < 50; ++round) {
        // Between close and the next bind the senders find no descriptor, and right after the bind
        // they find a new one, so the 50 rounds exercise both changes under running sends.
        socket->close();
        ASSERT_EQ(socket->bindToPort(0, "lo"), std::nullopt);
    }
    // The senders loop until they see this flag, so it has to be set before they are joined.
    stop = true;
    for (auto& thread : senders)
        thread.join();
    EXPECT_TRUE(socket->isBound());
}
