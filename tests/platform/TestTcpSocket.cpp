// sorvel-test-labels: tsan
#include "platform/TcpSocket.h"

#include "platform/Dispatch.h"
#include "support/LoopbackUdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace sorvel::platform;
using sorvel::test::loopbackAddress;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;   // only reached when something is broken
// The same ten seconds in the unit poll() takes.
constexpr int kPatienceMilliseconds = 10000;

std::vector<uint8_t> bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string text(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() { reset(); }
    // The source is left with -1, so exactly one object closes the descriptor. This is what lets
    // accept() and connect() hand an Fd to their caller.
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // The descriptor held so far is closed first; overwriting it would leak it.
        reset();
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    int get() const { return fd; }
    void reset()
    {
        // -1 stands for "no descriptor". Because reset() leaves -1 behind, a later reset() or the
        // destructor does not close a number the system may have given out again.
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

// A listening socket on 127.0.0.1, port chosen by the system.
class Listener {
public:
    explicit Listener(int backlog = 4)
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Port 0 asks the system for a free port. getsockname() then overwrites `address` with the
        // one chosen, which is the only way to learn it.
        sockaddr_in address = loopbackAddress(0);
        socklen_t length = sizeof address;
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd.get(), backlog);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    // The next connection, or an empty descriptor when none comes.
    Fd accept()
    {
        // The listening socket blocks, so accept4() alone would hang the test when no connection
        // comes. The poll limits that wait to kPatienceMilliseconds.
        pollfd entry { fd.get(), POLLIN, 0 };
        if (::poll(&entry, 1, kPatienceMilliseconds) != 1)
            return Fd();
        Fd accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Without TCP_NODELAY the system may hold back and join small sends. Rows that send a
        // frame byte by byte rely on the pieces leaving separately.
        const int on = 1;
        setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return accepted;
    }

    Fd fd;
    uint16_t port = 0;
};

void sendText(const Fd& fd, std::string_view data)
{
    while (!data.empty()) {
        // send() may take only part of the data, so the loop drops what went out and goes on with
        // the rest. MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would
        // end the test program.
        const ssize_t sent = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        data.remove_prefix(static_cast<size_t>(sent));
    }
}

// Reads exactly `count` bytes, or fewer when the peer closes or goes silent.
std::string receiveText(const Fd& fd, size_t count)
{
    std::string received;
    char buffer[65536];
    while (received.size() < count) {
        // The time limit applies to each wait for more data, not to the whole transfer, so a large
        // but steady stream is not cut short.
        pollfd entry { fd.get(), POLLIN, 0 };
        if (::poll(&entry, 1, kPatienceMilliseconds) != 1)
            break;
        // Asks for no more than is still missing, so bytes after `count` stay in the socket for a
        // later call.
        const ssize_t length = ::recv(fd.get(), buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (length <= 0)
            break;
        received.append(buffer, static_cast<size_t>(length));
    }
    return received;
}

// What the delegate was told, in order of arrival within each list. An entry in `closed` without a
// value is a close without an error, as after disconnect().
struct Events {
    std::vector<std::string> opened;   // "host:port"
    std::vector<std::pair<std::string, int64_t>> frames;
    std::vector<int64_t> written;
    std::vector<std::optional<std::string>> closed;
};

// Turns callbacks into data the test thread can wait for: each callback appends to `events`
// through record(), under the mutex, and wakes waitFor(). Tests get copies, so they can examine a
// result while further callbacks arrive.
class RecordingDelegate final : public TcpSocketDelegate {
public:
    void connectionOpenedToHost_port(const std::string& host, uint16_t port) override
    {
        record([&](Events& e) { e.opened.push_back(host + ":" + std::to_string(port)); });
    }
    void frameReceived_withTag(const std::vector<uint8_t>& data, int64_t tag) override
    {
        record([&](Events& e) { e.frames.emplace_back(text(data), tag); });
        // Called after record() has released the mutex, so the hook may use this delegate or
        // destroy the socket without a deadlock on it.
        if (onFrame)
            onFrame();
    }
    void dataWrittenWithTag(int64_t tag) override
    {
        record([&](Events& e) { e.written.push_back(tag); });
    }
    void connectionClosedWithError(const std::optional<std::string>& error) override
    {
        record([&](Events& e) { e.closed.push_back(error); });
    }

    // The events once `done` holds for them (or after the patience ran out).
    template <class Predicate>
    Events waitFor(Predicate done)
    {
        std::unique_lock guard(mutex);
        // The predicate runs with the mutex held, so it must not call back into the delegate. When
        // time runs out the events are returned as they are, and the caller's own checks then
        // report what is missing.
        changed.wait_for(guard, kPatience, [&] { return done(events); });
        return events;
    }

    Events snapshot()
    {
        std::lock_guard guard(mutex);
        return events;
    }

    // Callbacks still queued would be recorded after this. A test that goes on to another
    // connection calls drain() first where such a callback is possible.
    void clear()
    {
        std::lock_guard guard(mutex);
        events = {};
    }

    std::function<void()> onFrame;   // set before connecting

private:
    template <class Change>
    void record(Change change)
    {
        std::lock_guard guard(mutex);
        change(events);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    Events events;
};

class TcpSocketTest : public ::testing::Test {
protected:
    TcpSocketTest()
        : queue(SerialQueue::create("org.sorvel.test.tcpqueue"))
        , socket(TcpSocket::create(delegate, queue))
    {
    }

    // Connects to the listener and returns the server's end.
    Fd connect()
    {
        // An empty result means that the attempt has started, not that it has succeeded; success
        // is reported later through the delegate.
        EXPECT_EQ(socket->connectToHost("127.0.0.1", listener.port, 5.0), std::nullopt);
        Fd server = listener.accept();
        // Waiting for the opened event as well as for accept() means that callers start with both
        // ends connected, and with that event already recorded.
        const auto events = delegate.waitFor([](const Events& e) { return !e.opened.empty(); });
        EXPECT_EQ(events.opened.back(), "127.0.0.1:" + std::to_string(listener.port));
        return server;
    }

    // Every callback queued so far has run.
    void drain() { queue->sync([] {}); }

    // The order matters: the socket is created from the delegate and the queue, so both are
    // declared before it. Members are destroyed in reverse, so the socket goes first, while the
    // delegate and the queue still exist.
    Listener listener;
    RecordingDelegate delegate;
    std::shared_ptr<SerialQueue> queue;
    std::unique_ptr<TcpSocket> socket;
};

} // namespace

TEST_F(TcpSocketTest, ReadsUpToTheTerminatorWithinTheBound)
{
    // The bound counts the terminator too: with maxLength 8, "1234567;" fits exactly, while
    // "12345678;" is 9 bytes and closes the connection. In the last row the bound of 7 takes in
    // "\r" but not "\n", so the terminator is not complete within it.
    const struct {
        const char* name;
        std::vector<std::string> packets;   // sent one by one by the server
        std::string terminator;
        size_t maxLength;
        size_t reads;
        std::vector<std::string> frames;
        bool overLong;
    } cases[] = {
        { "one frame, one packet", { "hello;" }, ";", 64, 1, { "hello;" }, false },
        { "one frame, byte by byte", { "h", "e", "l", "l", "o", ";" }, ";", 64, 1, { "hello;" }, false },
        { "two frames, one packet", { "a;b;" }, ";", 64, 2, { "a;", "b;" }, false },
        { "terminator split between packets", { "ab\r", "\ncd\r", "\n" }, "\r\n", 64, 2, { "ab\r\n", "cd\r\n" }, false },
        { "a lone terminator byte is not enough", { "a\rb\r\n" }, "\r\n", 64, 1, { "a\rb\r\n" }, false },
        { "frame exactly at the bound", { "1234567;" }, ";", 8, 1, { "1234567;" }, false },
        { "first frame within the bound, rest waiting", { "12;" + std::string(40, 'x') }, ";", 8, 1, { "12;" }, false },
        { "one byte over the bound", { "12345678;" }, ";", 8, 1, {}, true },
        { "bound passed across packets", { "1234", "5678", "9" }, ";", 8, 1, {}, true },
        { "terminator straddles the bound", { "123456\r\n" }, "\r\n", 7, 1, {}, true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Fd server = connect();
        // The reads are queued before any data is sent, and each takes one frame in turn. The
        // index serves as the tag, which shows below that frames and reads are paired in order.
        for (size_t i = 0; i < row.reads; ++i)
            socket->readToTerminator(bytes(row.terminator), row.maxLength, static_cast<int64_t>(i));
        for (const auto& packet : row.packets)
            sendText(server, packet);

        // Over-long rows expect no frames, so the frame count alone would be satisfied at once;
        // for them the wait must go on until the close is recorded.
        const auto events = delegate.waitFor([&](const Events& e) {
            return e.frames.size() >= row.frames.size() && (!row.overLong || !e.closed.empty());
        });
        std::vector<std::string> frames;
        for (size_t i = 0; i < events.frames.size(); ++i) {
            frames.push_back(events.frames[i].first);
            EXPECT_EQ(events.frames[i].second, static_cast<int64_t>(i)) << "tags follow the reads";
        }
        EXPECT_EQ(frames, row.frames);
        if (row.overLong) {
            ASSERT_EQ(events.closed.size(), 1u);
            EXPECT_EQ(events.closed[0], "No terminator within " + std::to_string(row.maxLength) + " bytes");
            EXPECT_TRUE(socket->isDisconnected());
        } else {
            socket->disconnect();
            // A close the program asked for is reported once, without an error text.
            EXPECT_EQ(delegate.waitFor([](const Events& e) { return !e.closed.empty(); }).closed,
                      std::vector<std::optional<std::string>>({ std::nullopt }));
        }
        // The same socket and delegate serve every row. Callbacks still queued must run before the
        // clear, or they would be counted in the next row.
        drain();
        delegate.clear();
    }
}

TEST_F(TcpSocketTest, ReadsAndWritesIssuedWhileConnectingWaitForTheConnection)
{
    ASSERT_EQ(socket->connectToHost("127.0.0.1", listener.port, 5.0), std::nullopt);
    // Nothing has been accepted or sent by the server yet. The read and the write must be kept,
    // with their tags 7 and 3, and carried out once the connection is open.
    socket->readToTerminator(bytes(";"), 64, 7);
    socket->write(bytes("early;"), 3);
    // The refusal comes back as the return value and must leave the first attempt, with its queued
    // read and write, untouched; the checks below depend on them.
    EXPECT_NE(socket->connectToHost("127.0.0.1", listener.port, 5.0), std::nullopt) << "one attempt at a time";

    Fd server = listener.accept();
    EXPECT_EQ(receiveText(server, 6), "early;");
    sendText(server, "late;");
    const auto events = delegate.waitFor([](const Events& e) { return !e.frames.empty() && !e.written.empty(); });
    EXPECT_EQ(events.frames, (std::vector<std::pair<std::string, int64_t>> { { "late;", 7 } }));
    EXPECT_EQ(events.written, std::vector<int64_t>({ 3 }));
    EXPECT_EQ(socket->connectToHost("127.0.0.1", listener.port, 5.0), "Already connected or connecting; disconnect first");
}

TEST_F(TcpSocketTest, WritesArriveInOrderAndReportTheirTags)
{
    Fd server = connect();
    std::string expected;
    constexpr int kWrites = 400;
    for (int i = 0; i < kWrites; ++i) {
        // Sizes from empty to several kilobytes, so some writes go out in parts.
        const std::string block = std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 37 % 1500), 'a' + i % 26) + "|";
        // Each block starts with its own number, so a lost or swapped write shows in the
        // comparison as well as in the tags.
        expected += block;
        socket->write(bytes(block), i);
    }
    // An empty write adds nothing to the stream, but its tag, 400, must still be reported in its
    // place.
    socket->write({}, kWrites);
    // Larger than the socket buffers: written in many parts.
    const std::string large(400000, 'L');
    expected += large;
    socket->write(bytes(large), kWrites + 1);

    // The server has to read before the tags are awaited: the large block does not fit the socket
    // buffers, so its write cannot finish until the peer takes data out.
    EXPECT_EQ(receiveText(server, expected.size()), expected);
    const auto events = delegate.waitFor([&](const Events& e) { return e.written.size() == kWrites + 2; });
    // Tags 0 to 401: the 400 blocks, the empty write and the large one.
    std::vector<int64_t> tags(kWrites + 2);
    std::iota(tags.begin(), tags.end(), 0);
    EXPECT_EQ(events.written, tags);
}

TEST_F(TcpSocketTest, WritesBeyondThePendingBoundCloseTheConnection)
{
    Fd server = connect();
    // One byte more than may be pending. The write is refused as a whole: the connection closes
    // with an error and tag 1 is never reported as written.
    socket->write(std::vector<uint8_t>(TcpSocket::kMaxPendingWriteBytes + 1, 'x'), 1);
    const auto events = delegate.waitFor([](const Events& e) { return !e.closed.empty(); });
    ASSERT_EQ(events.closed.size(), 1u);
    EXPECT_NE(events.closed[0]->find("wait to be written"), std::string::npos) << *events.closed[0];
    EXPECT_TRUE(events.written.empty());
}

TEST_F(TcpSocketTest, ConnectFailuresEndWithAnError)
{
    // A listener that accepts nothing more: its one-place queue is taken by a
    // filler, so the system drops further connection requests unanswered.
    Listener full(0);
    std::vector<Fd> fillers;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, so connect() returns at once. A blocking connect() that gets no answer
        // would hold up the test here.
        Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopbackAddress(full.port);
        (void)::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // The descriptors must stay open until the test ends; closing a filler would abandon the
        // connection that keeps the queue full.
        fillers.push_back(std::move(filler));
    }
    Listener closed;
    const uint16_t closedPort = closed.port;
    // The port was noted first. Once its listener is closed, nothing accepts there and a
    // connection attempt is refused.
    closed.fd.reset();

    const struct {
        const char* name;
        uint16_t port;
        double timeoutSeconds;
        std::string error;
    } cases[] = {
        { "nothing listens", closedPort, 5.0, "Connection refused" },
        { "no answer within the time-out", full.port, 0.2, "Connection attempt timed out" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        delegate.clear();
        // Both failures come after a successful start, so they arrive as a close event with no
        // opened event before it.
        ASSERT_EQ(socket->connectToHost("127.0.0.1", row.port, row.timeoutSeconds), std::nullopt);
        const auto events = delegate.waitFor([](const Events& e) { return !e.closed.empty(); });
        EXPECT_TRUE(events.opened.empty());
        EXPECT_EQ(events.closed, std::vector<std::optional<std::string>>({ row.error }));
        EXPECT_TRUE(socket->isDisconnected());
    }
    EXPECT_EQ(socket->connectToHost("", listener.port, 1.0), "No host to connect to");
    drain();
    // The one close left is that of the last row, since each row starts with a clear. The empty
    // host is reported by the return value alone; drain() gives a stray callback the chance to
    // show up first.
    EXPECT_TRUE(delegate.snapshot().closed.size() == 1) << "a connect that never started is not reported";
}

TEST_F(TcpSocketTest, PeerCloseEndsTheConnectionAndTheSocketConnectsAgain)
{
    Fd server = connect();
    socket->readToTerminator(bytes(";"), 64, 0);
    sendText(server, "last;partial");
    // Closes the server's end after the data, so the client can still receive all of
    // "last;partial" before it meets the end of the stream.
    server.reset();
    auto events = delegate.waitFor([](const Events& e) { return !e.frames.empty(); });
    EXPECT_EQ(events.frames.size(), 1u);
    // The close is noticed by the next read; the unterminated rest is never delivered.
    socket->readToTerminator(bytes(";"), 64, 1);
    events = delegate.waitFor([](const Events& e) { return e.closed.size() == 1; });
    EXPECT_EQ(events.frames.size(), 1u);
    EXPECT_EQ(events.closed, std::vector<std::optional<std::string>>({ "Socket closed by remote peer" }));

    // The same object again, with nothing left over from the first connection.
    delegate.clear();
    // If "partial" had survived in the buffer, the read below would deliver "partialfresh;" and
    // not "fresh;".
    Fd second = connect();
    socket->readToTerminator(bytes(";"), 64, 2);
    sendText(second, "fresh;");
    events = delegate.waitFor([](const Events& e) { return !e.frames.empty(); });
    EXPECT_EQ(events.frames, (std::vector<std::pair<std::string, int64_t>> { { "fresh;", 2 } }));
}

TEST_F(TcpSocketTest, NoCallbackAfterDestructionEvenFromInsideOne)
{
    // Destroys the socket from within its own frame callback, the hardest moment for it: the
    // second read is queued and its data may already have been received.
    delegate.onFrame = [this] { socket.reset(); };
    Fd server = connect();
    socket->readToTerminator(bytes(";"), 64, 0);
    socket->readToTerminator(bytes(";"), 64, 1);
    sendText(server, "one;two;");
    auto events = delegate.waitFor([](const Events& e) { return !e.frames.empty(); });
    // A callback for "two;" might still be queued when the first frame is seen. Only after the
    // queue has run dry does a count of one prove that none came.
    drain();
    events = delegate.snapshot();
    EXPECT_EQ(events.frames.size(), 1u);
    // Destruction is silent: unlike disconnect(), it reports no close.
    EXPECT_TRUE(events.closed.empty());
    EXPECT_EQ(receiveText(server, 1), "") << "the connection was closed by the destruction";
}
