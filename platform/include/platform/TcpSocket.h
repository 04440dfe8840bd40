#pragma once

// An asynchronous TCP client socket whose callbacks run on a serial queue.
//
// One object makes one connection at a time and may connect again after it
// has disconnected. Reads and writes are queued requests served in the order
// they were issued:
//  - a read asks for the bytes up to and including a terminator, at most
//    `maxLength` bytes in all; a peer that sends more than that without the
//    terminator is an error that closes the connection (the socket never
//    holds more than the bound plus one receive chunk of unread bytes);
//  - a write hands a block of bytes to the system in full, in order; the bytes
//    waiting to be written are bounded too (kMaxPendingWriteBytes), and a
//    connection whose peer stops reading for that long is closed.
// Reads and writes issued while connecting wait for the connection; those
// issued while disconnected are dropped. Neither has a time-out.
//
// Bytes that arrive while no read is queued wait in the system's buffer, so a
// peer's close is noticed by the next read.
//
// Callbacks (TcpSocketDelegate), all on the delegate queue, in the order the
// events happened: connectionOpenedToHost_port once the connection stands;
// frameReceived_withTag per finished read; dataWrittenWithTag per finished
// write; connectionClosedWithError once per connect attempt that got under
// way, when the connection ends or the attempt fails or times out. Reads
// finished before a close are delivered before it.
//
// Thread safety: every operation may be called from any thread, the delegate
// queue included (even from a callback). Destroying the object closes the
// connection without a callback; callbacks still queued are dropped, and one
// running on another thread is waited for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::platform {

class SerialQueue;

// Receives a TcpSocket's callbacks, always on its delegate queue.
class TcpSocketDelegate {
public:
    virtual ~TcpSocketDelegate() = default;

    // The connection stands. `host` is the numeric address connected to.
    virtual void connectionOpenedToHost_port(const std::string& host, uint16_t port) = 0;
    // One read finished: the bytes up to and including its terminator.
    virtual void frameReceived_withTag(const std::vector<uint8_t>& data, int64_t tag) = 0;
    // One write has been handed to the system in full.
    virtual void dataWrittenWithTag(int64_t tag) = 0;
    // The connection ended, or a connect attempt failed or timed out. `error`
    // is empty when the end was asked for with disconnect().
    virtual void connectionClosedWithError(const std::optional<std::string>& error) = 0;
};

enum class TcpSocketState {
    Disconnected,
    Connecting,   // resolving the host or waiting for the connection
    Connected,
};

class TcpSocket {
public:
    // Bytes that may wait to be written before the connection counts as stuck.
    static constexpr size_t kMaxPendingWriteBytes = 1 << 20;

    // A socket backed by asio. `delegate` must outlive the socket.
    static std::unique_ptr<TcpSocket> create(TcpSocketDelegate& delegate,
                                             std::shared_ptr<SerialQueue> delegateQueue);

    virtual ~TcpSocket() = default;

    virtual TcpSocketState state() const = 0;
    bool isConnected() const { return state() == TcpSocketState::Connected; }
    bool isDisconnected() const { return state() == TcpSocketState::Disconnected; }

    // Starts connecting to `host` (a name or a numeric IPv4 or IPv6 address;
    // names are resolved off the caller's thread, thread-safely) on `port`.
    // Every address the name resolves to is tried in turn. The attempt ends
    // with connectionClosedWithError when it fails or when `timeoutSeconds`
    // pass first (0 or less: no time-out). Returns the error text, and starts
    // nothing, when the attempt cannot begin: already connecting or connected,
    // or an empty host.
    [[nodiscard]] virtual std::optional<std::string> connectToHost(const std::string& host, uint16_t port,
                                                                   double timeoutSeconds) = 0;

    // Queues a read of the bytes up to and including `terminator`, at most
    // `maxLength` bytes with it. An empty terminator or a bound shorter than
    // the terminator closes the connection with an error.
    virtual void readToTerminator(std::vector<uint8_t> terminator, size_t maxLength, int64_t tag) = 0;

    // Queues `data` to be written after every earlier write.
    virtual void write(std::vector<uint8_t> data, int64_t tag) = 0;

    // Ends the connection or the connect attempt; the delegate then hears
    // connectionClosedWithError with no error. Does nothing while disconnected.
    virtual void disconnect() = 0;
};

} // namespace sorvel::platform
