/*
 * Runs a TCP client connection on a shared asio reactor and reports its events to a delegate on a
 * serial queue. A connect resolves the host, tries the endpoints in order until one accepts, then
 * starts the reads and writes queued meanwhile. Reads are cut at a terminator and answered in
 * order from one buffer; writes go out one at a time. A failed attempt, a timeout, a broken
 * connection and a disconnect share one closing path, which drops queued requests. The public
 * object forwards to a shared core, which queued deliveries may keep alive after that object is
 * gone.
 */
#include "platform/TcpSocketAsio.h"

#include "AsioReactor.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <mutex>

#include "platform/Dispatch.h"

namespace sorvel::platform {

namespace {

using asio::ip::tcp;

// Bytes asked of the system per receive; also how far past a read's bound the
// unread bytes may reach before the bound is checked.
constexpr size_t kReceiveChunkBytes = 4096;

// Asio reports an orderly close by the peer as the error `eof`, which gets its own wording here.
std::string describe(const std::error_code& error)
{
    if (error == asio::error::eof) {
        return "Socket closed by remote peer";
    }
    return error.message();
}

struct ReadRequest {
    std::vector<uint8_t> terminator;
    // Counts the terminator too: with a bound of 8 and a two-byte terminator, at most six bytes
    // may come before it.
    size_t maxLength = 0;
    int64_t tag = 0;
};

struct WriteRequest {
    std::vector<uint8_t> data;
    // Bytes the system has taken so far; a single write may accept only part of `data`.
    size_t written = 0;
    int64_t tag = 0;
};

} // namespace

// Everything below `lock` is guarded by it. Every call into the asio objects
// is made under it, from whichever thread, and every completion takes it
// first; completions carry the attempt number they were started for, so one
// that belongs to an earlier connection does nothing. Completions hold only a
// weak reference, so the owner's destructor is never held up by them.
struct TcpSocketAsio::Core : std::enable_shared_from_this<Core> {
    Core(TcpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue)
        : delegate(delegate)
        , delegateQueue(std::move(delegateQueue))
        , resolver(AsioReactor::shared().context())
        , socket(AsioReactor::shared().context())
        , connectTimer(AsioReactor::shared().context())
    {
    }

    TcpSocketDelegate& delegate;
    const std::shared_ptr<SerialQueue> delegateQueue;

    mutable std::mutex lock;
    TcpSocketState state = TcpSocketState::Disconnected;
    uint64_t attempt = 0;   // raised by every connect and every close
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer connectTimer;
    std::vector<tcp::endpoint> endpoints;
    std::string lastConnectError;

    std::deque<ReadRequest> reads;
    std::vector<uint8_t> received;   // read from the system, not yet delivered
    size_t scanned = 0;              // bytes of `received` known not to start the terminator
    // At most one receive is in flight, since every receive fills the same `chunk`.
    bool receiving = false;
    std::array<uint8_t, kReceiveChunkBytes> chunk {};

    std::deque<WriteRequest> writes;
    // Unsent bytes over all of `writes`, including the rest of a partly sent one.
    size_t pendingWriteBytes = 0;
    bool writing = false;

    // Held by each delivery on the delegate queue; the owner's destructor
    // takes it to set `detached`, so no callback runs once it has returned.
    std::mutex deliveryLock;
    bool detached = false;

    // Callers hold `lock`, so the delegate is called from a queued task instead of directly; a
    // callback can then use the socket without deadlocking. The task's strong reference keeps the
    // core alive until it has run.
    template <class Call>
    void deliver(Call call)
    {
        delegateQueue->async([core = shared_from_this(), call = std::move(call)] {
            std::lock_guard guard(core->deliveryLock);
            if (!core->detached) {
                call(core->delegate);
            }
        });
    }

    // A refusal comes back as a message, without a delegate call. Otherwise nothing is returned
    // and the outcome arrives through the delegate.
    std::optional<std::string> connect(const std::string& host, uint16_t port, double timeoutSeconds)
    {
        std::lock_guard guard(lock);
        if (state != TcpSocketState::Disconnected) {
            return std::string("Already connected or connecting; disconnect first");
        }
        if (host.empty()) {
            return std::string("No host to connect to");
        }
        state = TcpSocketState::Connecting;
        const uint64_t current = ++attempt;
        endpoints.clear();
        lastConnectError.clear();
        // One timer spans the name lookup and all endpoints tried. A timeout of zero or less sets
        // none.
        if (timeoutSeconds > 0) {
            // Capped at a day, far beyond any real attempt, so the conversion cannot overflow.
            connectTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::min(timeoutSeconds, 86400.0))));
            connectTimer.async_wait([weak = weak_from_this(), current](const std::error_code& error) {
                if (error == asio::error::operation_aborted) {
                    return;
                }
                if (auto core = weak.lock()) {
                    core->connectTimedOut(current);
                }
            });
        }
        // The port is already a number, so numeric_service spares a lookup of service names.
        resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                               [weak = weak_from_this(), current, host](const std::error_code& error,
                                                                        const tcp::resolver::results_type& results) {
                                   if (auto core = weak.lock()) {
                                       core->resolved(current, host, error, results);
                                   }
                               });
        return std::nullopt;
    }

    // An expiry already on its way when the timer is cancelled still gets here; the attempt number
    // and the state turn it away.
    void connectTimedOut(uint64_t current)
    {
        std::lock_guard guard(lock);
        if (current == attempt && state == TcpSocketState::Connecting) {
            closeLocked("Connection attempt timed out");
        }
    }

    void resolved(uint64_t current, const std::string& host, const std::error_code& error,
                  const tcp::resolver::results_type& results)
    {
        std::lock_guard guard(lock);
        if (current != attempt || state != TcpSocketState::Connecting) {
            return;
        }
        if (error || results.empty()) {
            closeLocked("Cannot resolve host '" + host + "': "
                        + (error ? error.message() : std::string("no address")));
            return;
        }
        // Copied into the core because later completions refer to endpoints by index, when these
        // results are gone.
        for (const auto& entry : results) {
            endpoints.push_back(entry.endpoint());
        }
        tryEndpoint(current, 0);
    }

    // Called under the lock. Each failure overwrites lastConnectError, so when the endpoints run
    // out the delegate hears the reason the last one failed.
    void tryEndpoint(uint64_t current, size_t index)
    {
        if (index >= endpoints.size()) {
            closeLocked(lastConnectError.empty() ? std::string("Connection failed") : lastConnectError);
            return;
        }
        std::error_code ignored;
        // The socket may still be open from the previous endpoint, perhaps for another address
        // family, and opening an open socket fails.
        socket.close(ignored);
        std::error_code error;
        socket.open(endpoints[index].protocol(), error);
        if (error) {
            lastConnectError = error.message();
            tryEndpoint(current, index + 1);
            return;
        }
        socket.async_connect(endpoints[index], [weak = weak_from_this(), current, index](const std::error_code& error) {
            // Closing the socket aborts the operation, and whoever closed it has already dealt
            // with the state.
            if (error == asio::error::operation_aborted) {
                return;
            }
            if (auto core = weak.lock()) {
                core->connected(current, index, error);
            }
        });
    }

    void connected(uint64_t current, size_t index, const std::error_code& error)
    {
        std::lock_guard guard(lock);
        // The timeout or a disconnect may have ended the attempt after this completion was queued,
        // even if the connection itself succeeded.
        if (current != attempt || state != TcpSocketState::Connecting) {
            return;
        }
        if (error) {
            lastConnectError = error.message();
            tryEndpoint(current, index + 1);
            return;
        }
        state = TcpSocketState::Connected;
        connectTimer.cancel();
        std::error_code ignored;
        // Small messages that each stand alone: send them at once.
        socket.set_option(tcp::no_delay(true), ignored);
        // Copied, since a close may clear `endpoints` before the delivery runs.
        const tcp::endpoint remote = endpoints[index];
        deliver([host = remote.address().to_string(), port = remote.port()](TcpSocketDelegate& delegate) {
            delegate.connectionOpenedToHost_port(host, port);
        });
        // Starts what was queued while connecting. The opening was delivered first, so the serial
        // queue reports it before any read or write result.
        serveReads();
        writeNext();
    }

    // Under the lock: ends the connection or attempt and forgets every queued
    // request. Returns whether there was one to end.
    bool closeQuietly()
    {
        if (state == TcpSocketState::Disconnected) {
            return false;
        }
        state = TcpSocketState::Disconnected;
        // Completions already queued for the old connection no longer match, even if a new connect
        // follows at once.
        ++attempt;
        resolver.cancel();
        connectTimer.cancel();
        // After close returns the reactor touches neither `chunk` nor a write's
        // bytes again, so the buffers may be released below.
        std::error_code ignored;
        socket.close(ignored);
        endpoints.clear();
        reads.clear();
        received.clear();
        scanned = 0;
        // An aborted completion returns without touching this flag or `writing`. Left set, they
        // would keep the next connection from starting a receive or a newly queued write.
        receiving = false;
        writes.clear();
        pendingWriteBytes = 0;
        writing = false;
        return true;
    }

    // Called under the lock. The end is reported once: a second close finds the state Disconnected
    // and delivers nothing.
    void closeLocked(std::optional<std::string> error)
    {
        if (closeQuietly()) {
            deliver([error = std::move(error)](TcpSocketDelegate& delegate) {
                delegate.connectionClosedWithError(error);
            });
        }
    }

    // ---- Reading ------------------------------------------------------------

    void queueRead(std::vector<uint8_t> terminator, size_t maxLength, int64_t tag)
    {
        std::lock_guard guard(lock);
        // A read queued without a connection or attempt is dropped, and no callback follows for
        // its tag.
        if (state == TcpSocketState::Disconnected) {
            return;
        }
        // A bound shorter than the terminator could never be met, and the scan arithmetic in
        // serveReads needs a terminator of at least one byte.
        if (terminator.empty() || maxLength < terminator.size()) {
            closeLocked("A read needs a terminator and a bound at least as long");
            return;
        }
        reads.push_back(ReadRequest { std::move(terminator), maxLength, tag });
        if (state == TcpSocketState::Connected) {
            serveReads();
        }
    }

    // Under the lock, connected: finishes every queued read the received bytes
    // allow, then asks the system for more if a read still waits.
    void serveReads()
    {
        while (!reads.empty()) {
            const ReadRequest& request = reads.front();
            const std::vector<uint8_t>& terminator = request.terminator;
            // The whole frame must lie within the bound, so a terminator further on in `received`
            // doesn't count.
            const size_t window = std::min(received.size(), request.maxLength);
            const auto searchFrom = received.begin() + static_cast<std::ptrdiff_t>(std::min(scanned, window));
            const auto windowEnd = received.begin() + static_cast<std::ptrdiff_t>(window);
            const auto found = std::search(searchFrom, windowEnd, terminator.begin(), terminator.end());
            if (found != windowEnd) {
                const auto frameEnd = found + static_cast<std::ptrdiff_t>(terminator.size());
                std::vector<uint8_t> frame(received.begin(), frameEnd);
                received.erase(received.begin(), frameEnd);
                // The bytes after the frame are unsearched, and the next request may have another
                // terminator.
                scanned = 0;
                // `request` refers into the deque, so its tag is copied before pop_front destroys
                // it.
                deliver([frame = std::move(frame), tag = request.tag](TcpSocketDelegate& delegate) {
                    delegate.frameReceived_withTag(frame, tag);
                });
                reads.pop_front();
                continue;
            }
            // The full window was searched in vain, so further bytes could not complete this read.
            if (received.size() >= request.maxLength) {
                closeLocked("No terminator within " + std::to_string(request.maxLength) + " bytes");
                return;
            }
            // The last terminator-length-minus-one bytes may start a terminator
            // that the next chunk completes; everything before them is done.
            scanned = window >= terminator.size() ? window - (terminator.size() - 1) : 0;
            // A read queued during a receive also gets here; the completion of that receive will
            // call serveReads again.
            if (!receiving) {
                receive();
            }
            return;
        }
    }

    // Called under the lock, and only while a read waits. With none queued, further bytes stay
    // with the system, which slows a peer that sends too fast.
    void receive()
    {
        receiving = true;
        socket.async_read_some(asio::buffer(chunk),
                               [weak = weak_from_this(), current = attempt](const std::error_code& error, size_t length) {
                                   if (error == asio::error::operation_aborted) {
                                       return;
                                   }
                                   if (auto core = weak.lock()) {
                                       core->receivedChunk(current, error, length);
                                   }
                               });
    }

    void receivedChunk(uint64_t current, const std::error_code& error, size_t length)
    {
        std::lock_guard guard(lock);
        if (current != attempt || state != TcpSocketState::Connected) {
            return;
        }
        receiving = false;
        if (error) {
            closeLocked(describe(error));
            return;
        }
        // Copied out before serveReads, which may start another receive into the same `chunk`.
        received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length));
        serveReads();
    }

    // ---- Writing ------------------------------------------------------------

    void queueWrite(std::vector<uint8_t> data, int64_t tag)
    {
        std::lock_guard guard(lock);
        if (state == TcpSocketState::Disconnected) {
            return;
        }
        // Comparing with the room left avoids a sum that could wrap. This check keeps
        // pendingWriteBytes within the limit, so the subtraction cannot wrap either.
        if (data.size() > kMaxPendingWriteBytes - pendingWriteBytes) {
            closeLocked("More than " + std::to_string(kMaxPendingWriteBytes)
                        + " bytes wait to be written; the peer is not reading");
            return;
        }
        pendingWriteBytes += data.size();
        writes.push_back(WriteRequest { std::move(data), 0, tag });
        // While a write is in flight, its completion moves on to this one; while connecting,
        // connected() starts it.
        if (state == TcpSocketState::Connected && !writing) {
            writeNext();
        }
    }

    // Under the lock, connected: starts the next write, finishing empty ones at once.
    void writeNext()
    {
        // An empty write has nothing to send, but its tag is still reported in turn, after the
        // writes queued before it.
        while (!writes.empty() && writes.front().data.empty()) {
            deliver([tag = writes.front().tag](TcpSocketDelegate& delegate) { delegate.dataWrittenWithTag(tag); });
            writes.pop_front();
        }
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        // The system reads straight from this request's bytes, so it must stay at the front until
        // the completion. Adding to the end of a deque leaves references to its elements valid.
        const WriteRequest& request = writes.front();
        socket.async_write_some(asio::buffer(request.data.data() + request.written, request.data.size() - request.written),
                                [weak = weak_from_this(), current = attempt](const std::error_code& error, size_t length) {
                                    if (error == asio::error::operation_aborted) {
                                        return;
                                    }
                                    if (auto core = weak.lock()) {
                                        core->wroteBytes(current, error, length);
                                    }
                                });
    }

    void wroteBytes(uint64_t current, const std::error_code& error, size_t length)
    {
        std::lock_guard guard(lock);
        if (current != attempt || state != TcpSocketState::Connected) {
            return;
        }
        if (error) {
            closeLocked(describe(error));
            return;
        }
        // The front is still the request this write was started for: only a close could have
        // removed it, and that raises the attempt number.
        WriteRequest& request = writes.front();
        request.written += length;
        pendingWriteBytes -= length;
        // If 600 of 1000 bytes were taken, the request stays in front and writeNext sends the
        // remaining 400 from offset 600.
        if (request.written == request.data.size()) {
            deliver([tag = request.tag](TcpSocketDelegate& delegate) { delegate.dataWrittenWithTag(tag); });
            writes.pop_front();
        }
        writeNext();
    }
};

std::unique_ptr<TcpSocket> TcpSocket::create(TcpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue)
{
    return std::make_unique<TcpSocketAsio>(delegate, std::move(delegateQueue));
}

TcpSocketAsio::TcpSocketAsio(TcpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue)
    : core(std::make_shared<Core>(delegate, std::move(delegateQueue)))
{
}

// Closes without telling the delegate, then bars later deliveries. Off the delegate queue it waits
// for a running callback to finish, so the delegate may go away once this returns.
TcpSocketAsio::~TcpSocketAsio()
{
    {
        // Released before the delivery lock is taken: a running callback may be waiting for `lock`
        // in a method of this socket, and holding both would deadlock.
        std::lock_guard guard(core->lock);
        core->closeQuietly();
    }
    // On the delegate queue itself (destroyed from a callback) the delivery
    // lock is already held by this thread's running task.
    if (core->delegateQueue->isCurrent()) {
        core->detached = true;
    } else {
        std::lock_guard guard(core->deliveryLock);
        core->detached = true;
    }
}

TcpSocketState TcpSocketAsio::state() const
{
    // The result is a snapshot; the reactor may change the state as soon as the lock is released.
    std::lock_guard guard(core->lock);
    return core->state;
}

std::optional<std::string> TcpSocketAsio::connectToHost(const std::string& host, uint16_t port, double timeoutSeconds)
{
    return core->connect(host, port, timeoutSeconds);
}

void TcpSocketAsio::readToTerminator(std::vector<uint8_t> terminator, size_t maxLength, int64_t tag)
{
    core->queueRead(std::move(terminator), maxLength, tag);
}

void TcpSocketAsio::write(std::vector<uint8_t> data, int64_t tag)
{
    core->queueWrite(std::move(data), tag);
}

void TcpSocketAsio::disconnect()
{
    std::lock_guard guard(core->lock);
    // The missing error tells the delegate that the close was requested.
    core->closeLocked(std::nullopt);
}

} // namespace sorvel::platform
