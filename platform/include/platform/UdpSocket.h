#pragma once

// The UDP socket the engine sends and receives its datagrams on: IPv4 only,
// non-blocking, asynchronous on two serial queues.
//
// - The socket queue runs the socket's own work: binding, reading, closing.
// - The delegate queue runs every callback: one per received datagram, in the
//   order the datagrams were read, and one when the socket closes.
//
// Lifecycle: a new object holds no descriptor and reports isClosed(). bindToPort
// creates the descriptor (type-of-service byte 0xB8 and the buffer sizes below
// are set on it at once) and binds it; beginReceiving starts continuous receiving; pauseReceiving stops it
// until the next beginReceiving; close releases the descriptor. A closed object
// may be bound again: the next bindToPort creates a fresh descriptor.
//
// Buffers: the system's receive buffer is asked to hold kReceiveBufferBytes
// (the default holds well under a millisecond of a busy station's traffic, so
// one late wake-up of the reading thread would lose datagrams) and the send
// buffer kSendBufferBytes. The system caps both (net.core.rmem_max and
// wmem_max); a smaller receive buffer than asked is logged once per bind.
//
// Limits: at most kMaxDatagramBytes are read of one datagram (the rest of a
// longer one is lost); one readiness event reads at most
// kMaxDatagramsPerReadinessEvent datagrams and leaves the rest for the next
// event, logging "SOCKET ignoring extra incoming socket data".
//
// Thread safety: every operation may be called from any thread, sendData from
// many at once. Binding, pausing and closing run on the calling thread under
// the socket's lock (held briefly, also by the read work) and never wait for a
// queue, so they may be called from the delegate queue, even from a callback.

#include "platform/OutgoingDatagram.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::platform {

class SerialQueue;

// Receives the socket's callbacks, always on the delegate queue.
class UdpSocketDelegate {
public:
    virtual ~UdpSocketDelegate() = default;

    // One received datagram and its sender. The bytes belong to the socket and
    // are valid only during the call; copy what must be kept.
    virtual void udpSocketDidReceiveData(const uint8_t* bytes, size_t length,
                                         const sockaddr_in& from) = 0;

    // The socket has closed. `error` is empty when the close was asked for with
    // close(); otherwise it describes why the socket failed. Datagrams read
    // before the close are delivered before this call.
    virtual void udpSocketDidClose(const std::optional<std::string>& error) = 0;
};

class UdpSocket {
public:
    // Bytes read of one datagram; longer datagrams are cut to this length.
    static constexpr size_t kMaxDatagramBytes = 9216;
    // Datagrams read per readiness event; the rest wait for the next event.
    static constexpr size_t kMaxDatagramsPerReadinessEvent = 100;
    // The type-of-service byte given to every descriptor (DSCP EF, expedited forwarding).
    static constexpr int kTypeOfService = 0xB8;
    // Asked of the system for every descriptor: 4 MiB holds about 20 ms of
    // 512 channels of 2.5-ms raw frames.
    static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
    static constexpr int kSendBufferBytes = 1024 * 1024;

    // The interface name that means "all interfaces" (compared without regard to case).
    static constexpr std::string_view kAnyInterface = "Any";

    // A Linux socket. `delegate` must outlive the socket; callbacks still queued
    // when the socket is destroyed are dropped.
    static std::unique_ptr<UdpSocket> create(UdpSocketDelegate& delegate,
                                             std::shared_ptr<SerialQueue> delegateQueue,
                                             std::shared_ptr<SerialQueue> socketQueue);

    virtual ~UdpSocket() = default;

    // True when the object holds no open descriptor (new, closed, or after a failed bind).
    virtual bool isClosed() const = 0;
    virtual bool isBound() const = 0;
    // True between a successful beginReceiving and the next pauseReceiving or close.
    virtual bool isReceiving() const = 0;
    // The bound port (useful after binding port 0), or 0 when not bound.
    virtual uint16_t localPort() const = 0;

    // Creates the descriptor and binds it to `port` on all interfaces, or on
    // the IPv4 address of the interface named `interfaceName` (an empty name or
    // "Any" in any letter case means all interfaces). Returns the error text on
    // failure: a port in use fails (addresses are never reused), as does a
    // socket that is already bound. After a failure the object holds no descriptor.
    [[nodiscard]] virtual std::optional<std::string> bindToPort(uint16_t port,
                                                                std::string_view interfaceName = {}) = 0;

    // Starts continuous receiving; each datagram goes to the delegate. Returns
    // the error text on failure (not bound). Calling it while receiving does nothing.
    [[nodiscard]] virtual std::optional<std::string> beginReceiving() = 0;

    // Stops reading datagrams; they wait in the system's buffer until the next
    // beginReceiving. Datagrams already read are still delivered.
    virtual void pauseReceiving() = 0;

    // Closes the descriptor. When one was open, the delegate gets
    // udpSocketDidClose without an error. Closing an object that holds no
    // descriptor does nothing.
    virtual void close() = 0;

    // Sends one datagram, fire and forget: the bytes are handed to the system
    // before the call returns, so the caller may reuse its buffer at once.
    // Errors (no descriptor, buffer full, unreachable) are ignored.
    virtual void sendData(const uint8_t* bytes, size_t length, const sockaddr_in& to) = 0;

    // Sends `count` datagrams, each as sendData would (one that cannot be
    // sent is dropped and the rest still go), in as few system calls as the
    // system allows.
    virtual void sendDatagrams(const OutgoingDatagram* datagrams, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            sendData(datagrams[i].bytes, datagrams[i].length, datagrams[i].to);
    }

    // "Error setting TOS (setsockopt)" when the type-of-service byte could not
    // be set on the current descriptor (the socket is used all the same).
    virtual std::optional<std::string> typeOfServiceError() const = 0;
};

} // namespace sorvel::platform
