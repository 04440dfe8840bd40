// sorvel-test-labels: tsan
#include "send/DatagramBatch.h"

#include "support/RecordingDatagramSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <latch>
#include <set>
#include <thread>

using namespace sorvel;
using sorvel::test::RecordingDatagramSender;

namespace {

// Builds a loopback address whose port tells the receiving checks which thread or call sent a
// datagram.
sockaddr_in port(uint16_t number)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(number);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Counts the calls that reach the socket, and what each carried.
class CountingSender final : public DatagramSender {
public:
    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override
    {
        single++;
        recorder.sendData(data, length, address);
    }
    // Records straight into the recorder instead of through sendData, so that single counts only
    // the datagrams that bypassed the batch.
    void sendDatagrams(const platform::OutgoingDatagram* datagrams, size_t count) override
    {
        batches.push_back(count);
        for (size_t i = 0; i < count; ++i)
            recorder.sendData(datagrams[i].bytes, datagrams[i].length, datagrams[i].to);
    }

    // Atomic because datagrams that find no free slot are sent from the sending threads
    // themselves, several at a time.
    std::atomic<int> single { 0 };
    std::vector<size_t> batches;   // touched by flush() alone
    RecordingDatagramSender recorder;
};

} // namespace

TEST(DatagramBatch, ConcurrentSendersReachTheSocketInOneCallAndOverflowGoesStraightThrough)
{
    // Eight threads send 6 datagrams each into 32 slots: 32 wait for the
    // flush, 16 go straight through, none is lost or mixed up, and the
    // caller's buffer is free again the moment sendData returns.
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    CountingSender socket;
    DatagramBatch batch(32, 64);
    batch.setTarget(&socket);
    // The second round reuses the same batch, which shows that a flush frees all 32 slots for new
    // datagrams.
    for (int round = 0; round < 2; ++round) {
        socket.recorder.clear();
        socket.single = 0;
        socket.batches.clear();
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kEach; ++i) {
                    uint8_t bytes[40];
                    // The fill byte names thread and datagram: t = 3, i = 5 gives 53. It stays
                    // unique while kEach is at most 16, and the largest here is 117.
                    std::fill(std::begin(bytes), std::end(bytes), static_cast<uint8_t>(t * 16 + i));
                    // Lengths run from 1 to 40, so they fit both the buffer and a 64-byte slot,
                    // and bytes[0] can be read back from each datagram.
                    batch.sendData(bytes, 1 + static_cast<size_t>(t * kEach + i) % 40, port(static_cast<uint16_t>(1000 + t)));
                    // Had the batch kept only the pointer, the checks below would find 0xEE
                    // instead of the tag.
                    std::fill(std::begin(bytes), std::end(bytes), 0xEE);
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(batch.pending(), 32u);
        batch.flush();
        EXPECT_EQ(batch.pending(), 0u);
        // The braces make a list with the one element 32: a single call that carried 32 datagrams.
        EXPECT_EQ(socket.batches, std::vector<size_t> { 32 });
        EXPECT_EQ(socket.single.load(), kThreads * kEach - 32);

        std::set<int> seen;
        for (const auto& sent : socket.recorder.datagrams()) {
            // Undoes the tag: 53 gives t = 3 and i = 5, so the length must be 24 and the port
            // 1003.
            const int t = sent.bytes[0] / 16;
            const int i = sent.bytes[0] % 16;
            EXPECT_EQ(sent.bytes.size(), 1 + static_cast<size_t>(t * kEach + i) % 40);
            for (uint8_t b : sent.bytes)
                EXPECT_EQ(b, sent.bytes[0]);
            EXPECT_EQ(ntohs(sent.address.sin_port), 1000 + t);
            // A datagram sent twice fails here, a lost one leaves the set short of 48 below.
            EXPECT_TRUE(seen.insert(t * kEach + i).second);
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    }
}

TEST(DatagramBatch, OversizedDatagramsAndAnEmptyFlushNeverTouchTheSlots)
{
    CountingSender socket;
    DatagramBatch batch(4, 16);
    batch.flush();   // nothing target-less or empty is sent
    EXPECT_TRUE(socket.batches.empty());
    batch.setTarget(&socket);
    batch.flush();
    EXPECT_TRUE(socket.batches.empty());

    // One byte more than a slot holds; the 16-byte send further down shows that the limit itself
    // still fits.
    std::vector<uint8_t> large(17, 7);
    batch.sendData(large.data(), large.size(), port(5));
    EXPECT_EQ(socket.single.load(), 1);
    EXPECT_EQ(batch.pending(), 0u);
    batch.sendData(large.data(), 16, port(6));
    EXPECT_EQ(batch.pending(), 1u);
    batch.flush();
    // Stops the test here if a datagram is absent, since the next line indexes the second one. The
    // oversized datagram went out at once and so comes first.
    ASSERT_EQ(socket.recorder.count(), 2u);
    EXPECT_EQ(socket.recorder.datagrams()[1].bytes, std::vector<uint8_t>(16, 7));
}
