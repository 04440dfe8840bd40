#include "platform/UdpSocketAsio.h"

#include "AsioReactor.h"
#include "DispatchAsio.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/LogThrottle.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SystemLog.h"

namespace sorvel::platform {

namespace {

std::string errnoText(const char* call, int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in `buffer`.
    return std::string(call) + ": " + strerror_r(error, buffer, sizeof buffer);
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAnyInterface(std::string_view name)
{
    // "Any" is plain ASCII and no other character folds to one of its letters,
    // so a comparison without regard to ASCII case is exact here.
    return name.empty()
        || std::equal(name.begin(), name.end(), UdpSocket::kAnyInterface.begin(), UdpSocket::kAnyInterface.end(),
                      [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

// A reader-writer lock in which a waiting writer goes ahead of new readers.
// Senders are the readers and may be many and busy; with the default
// (reader-preferring) kind a close could wait for as long as sending goes on.
class WriterPreferringLock {
public:
    WriterPreferringLock()
    {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&rwlock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~WriterPreferringLock() { pthread_rwlock_destroy(&rwlock); }
    WriterPreferringLock(const WriterPreferringLock&) = delete;
    WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;

    void lock() { pthread_rwlock_wrlock(&rwlock); }
    void unlock() { pthread_rwlock_unlock(&rwlock); }
    void lock_shared() { pthread_rwlock_rdlock(&rwlock); }
    void unlock_shared() { pthread_rwlock_unlock(&rwlock); }

private:
    pthread_rwlock_t rwlock;
};

struct ReceivedDatagram {
    size_t offset = 0;
    size_t length = 0;
    sockaddr_in from {};
};

// The datagrams of one readiness event, stored back to back. Batches return to
// a pool after delivery and keep their capacity, so steady receiving allocates
// nothing per datagram.
struct DatagramBatch {
    std::vector<uint8_t> bytes;
    std::vector<ReceivedDatagram> datagrams;
};

class BatchPool {
public:
    std::shared_ptr<DatagramBatch> acquire()
    {
        std::lock_guard guard(lock);
        if (free.empty()) {
            auto batch = std::make_shared<DatagramBatch>();
            batch->datagrams.reserve(UdpSocket::kMaxDatagramsPerReadinessEvent);
            return batch;
        }
        auto batch = std::move(free.back());
        free.pop_back();
        return batch;
    }

    void release(std::shared_ptr<DatagramBatch> batch)
    {
        batch->bytes.clear();
        batch->datagrams.clear();
        std::lock_guard guard(lock);
        // A few batches cover the delegate queue falling a few events behind;
        // beyond that, memory is given back.
        if (free.size() < kMaxFreeBatches) {
            free.push_back(std::move(batch));
        }
    }

private:
    static constexpr size_t kMaxFreeBatches = 4;
    std::mutex lock;
    std::vector<std::shared_ptr<DatagramBatch>> free;
};

} // namespace

struct UdpSocketAsio::Core : std::enable_shared_from_this<Core> {
    Core(UdpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue,
         std::shared_ptr<SerialQueue> socketQueue)
        : delegate(delegate)
        , delegateQueue(std::move(delegateQueue))
        , socketQueue(std::move(socketQueue))
        , readingLoop(ioContextOf(*this->socketQueue))
        , reactor(readingLoop ? nullptr : &AsioReactor::shared())
    {
    }

    UdpSocketDelegate& delegate;
    const std::shared_ptr<SerialQueue> delegateQueue;
    const std::shared_ptr<SerialQueue> socketQueue;
    // A socket queue with a thread of its own waits for readiness and reads on
    // that thread; otherwise the shared reactor waits and the reading hops to
    // the socket queue. Declared before `descriptor`, so they outlive it.
    asio::io_context* const readingLoop;
    AsioReactor* const reactor;

    // Guards everything below up to `sendLock`. Held by binding, pausing,
    // closing and by one readiness event's reading; never while waiting for a queue.
    mutable std::mutex stateLock;
    std::optional<asio::posix::stream_descriptor> descriptor;   // present while bound
    bool receiving = false;
    uint16_t boundPort = 0;
    // Raised by every pause and close so a wake-up armed before it does nothing.
    uint64_t generation = 0;
    std::optional<std::string> tosError;
    // Read area of one recvmmsg call (touched under stateLock only).
    static constexpr size_t kReadChunk = 16;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(kReadChunk * kMaxDatagramBytes);
    std::array<mmsghdr, kReadChunk> readHeaders {};
    std::array<iovec, kReadChunk> readPieces {};
    std::array<sockaddr_in, kReadChunk> readFrom {};
    // Senders decide how much arrives: the line about data left for the next
    // event is written once per 10 s, with the count held back.
    LogThrottle extraDataLog;

    // The descriptor as sends see it. Sends hold the lock shared for the
    // sendto call; closing holds it exclusively, so a send never reaches a
    // descriptor number that the system has already handed to something else.
    mutable WriterPreferringLock sendLock;
    int sendDescriptor = -1;

    // Held by each delivery on the delegate queue; the owner's destructor takes
    // it to set `detached`, so no callback runs once the destructor returns.
    std::mutex deliveryLock;
    bool detached = false;

    BatchPool batches;

    std::optional<std::string> bind(uint16_t port, std::string_view interfaceName)
    {
        std::lock_guard guard(stateLock);
        if (descriptor) {
            return std::string("Socket is already bound");
        }
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!isAnyInterface(interfaceName)) {
            const auto address = ipv4AddressOfInterface(interfaceName);
            if (!address) {
                return "Interface '" + std::string(interfaceName) + "' has no IPv4 address";
            }
            local.sin_addr = *address;
        }

        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return errnoText("socket", errno);
        }
        // No SO_REUSEADDR or SO_REUSEPORT: a port another socket holds must fail here.
        const int tos = kTypeOfService;
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
            tosError = "Error setting TOS (setsockopt)";
        } else {
            tosError.reset();
        }
        setBufferSizes(fd);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int error = errno;
            ::close(fd);
            return errnoText("bind", error);
        }
        sockaddr_in bound {};
        socklen_t boundLength = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
            const int error = errno;
            ::close(fd);
            return errnoText("getsockname", error);
        }

        std::error_code error;
        descriptor.emplace(readingLoop ? *readingLoop : reactor->context());
        descriptor->assign(fd, error);
        if (error) {
            descriptor.reset();
            ::close(fd);
            return "Cannot watch the socket: " + error.message();
        }
        boundPort = ntohs(bound.sin_port);
        std::lock_guard sendGuard(sendLock);
        sendDescriptor = fd;
        return std::nullopt;
    }

    // Failures only cost headroom, so they are logged and the socket is used
    // all the same.
    static void setBufferSizes(int fd)
    {
        const int receive = kReceiveBufferBytes;
        const int send = kSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
        // Linux reports twice the size it keeps for the data (the rest is its
        // own book-keeping), so the report is compared with twice the request.
        int granted = 0;
        socklen_t length = sizeof granted;
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted / 2 < receive)
            logFormat("UDP receive buffer is %d bytes, less than the %d asked for; raise net.core.rmem_max "
                      "for stations with many channels",
                      granted / 2, receive);
    }

    std::optional<std::string> beginReceiving()
    {
        std::lock_guard guard(stateLock);
        if (!descriptor) {
            return std::string("Socket is not bound");
        }
        if (!receiving) {
            receiving = true;
            ++generation;
            armReadinessWait();
        }
        return std::nullopt;
    }

    void pauseReceiving()
    {
        std::lock_guard guard(stateLock);
        if (!receiving) {
            return;
        }
        receiving = false;
        ++generation;
        std::error_code ignored;
        descriptor->cancel(ignored);
    }

    // Closes the descriptor under stateLock. Returns whether one was open.
    bool closeDescriptor()
    {
        if (!descriptor) {
            return false;
        }
        receiving = false;
        ++generation;
        boundPort = 0;
        {
            std::lock_guard sendGuard(sendLock);
            std::error_code ignored;
            descriptor->close(ignored);   // cancels the readiness wait too
            sendDescriptor = -1;
        }
        descriptor.reset();
        return true;
    }

    void close(std::optional<std::string> error)
    {
        std::lock_guard guard(stateLock);
        closeLocked(std::move(error));
    }

    void closeLocked(std::optional<std::string> error)
    {
        if (closeDescriptor()) {
            postClosed(std::move(error));
        }
    }

    void armReadinessWait()
    {
        descriptor->async_wait(
            asio::posix::descriptor_base::wait_read,
            [weakCore = weak_from_this(), weakQueue = std::weak_ptr<SerialQueue>(socketQueue),
             armedGeneration = generation, directRead = readingLoop != nullptr](const std::error_code& error) {
                if (error == asio::error::operation_aborted) {
                    return;
                }
                if (directRead) {
                    if (auto core = weakCore.lock()) {
                        core->readReadyDatagrams(armedGeneration, error);
                    }
                    return;
                }
                // The reading happens on the socket queue, not on the reactor thread.
                if (auto queue = weakQueue.lock()) {
                    queue->async([weakCore, armedGeneration, error] {
                        if (auto core = weakCore.lock()) {
                            core->readReadyDatagrams(armedGeneration, error);
                        }
                    });
                }
            });
    }

    // On the socket queue: one readiness event.
    void readReadyDatagrams(uint64_t armedGeneration, const std::error_code& waitError)
    {
        std::lock_guard guard(stateLock);
        if (armedGeneration != generation || !receiving || !descriptor) {
            return;   // paused or closed since the wait was armed
        }
        if (waitError) {
            closeLocked("Waiting for socket data failed: " + waitError.message());
            return;
        }
        const int fd = descriptor->native_handle();
        std::shared_ptr<DatagramBatch> batch = batches.acquire();
        std::optional<std::string> failure;
        // Up to kReadChunk datagrams per system call, each into its own
        // slice of the scratch area, then packed back to back in the batch.
        while (!failure && batch->datagrams.size() < kMaxDatagramsPerReadinessEvent) {
            const size_t wanted = std::min(kReadChunk, kMaxDatagramsPerReadinessEvent - batch->datagrams.size());
            for (size_t i = 0; i < wanted; ++i) {
                readPieces[i] = { scratch.data() + i * kMaxDatagramBytes, kMaxDatagramBytes };
                readHeaders[i] = {};
                readHeaders[i].msg_hdr.msg_name = &readFrom[i];
                readHeaders[i].msg_hdr.msg_namelen = sizeof readFrom[i];
                readHeaders[i].msg_hdr.msg_iov = &readPieces[i];
                readHeaders[i].msg_hdr.msg_iovlen = 1;
            }
            const int count = ::recvmmsg(fd, readHeaders.data(), static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
            if (count < 0) {
                const int error = errno;
                if (error == EINTR) {
                    continue;
                }
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    break;
                }
                // Reports of earlier sends that could not be delivered; the socket is fine.
                if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH) {
                    continue;
                }
                failure = errnoText("recvmmsg", error);
                break;
            }
            for (int i = 0; i < count; ++i) {
                ReceivedDatagram datagram;
                datagram.from = readFrom[static_cast<size_t>(i)];
                datagram.offset = batch->bytes.size();
                // A longer datagram was cut at the read limit (its rest discarded).
                datagram.length = std::min<size_t>(readHeaders[static_cast<size_t>(i)].msg_len, kMaxDatagramBytes);
                const uint8_t* start = scratch.data() + static_cast<size_t>(i) * kMaxDatagramBytes;
                batch->bytes.insert(batch->bytes.end(), start, start + datagram.length);
                batch->datagrams.push_back(datagram);
            }
            if (static_cast<size_t>(count) < wanted) {
                break;   // nothing more waiting
            }
        }
        if (!failure && batch->datagrams.size() == kMaxDatagramsPerReadinessEvent
            && (pollEvents(fd) & POLLIN) != 0) {
            extraDataLog.logFormat(0, 0, "SOCKET ignoring extra incoming socket data");
        }
        // A shut-down socket stays ready without ever giving a datagram again;
        // waiting on it would spin, so it counts as closed by the system.
        if (!failure && batch->datagrams.empty() && (pollEvents(fd) & POLLHUP) != 0) {
            failure = "The socket was shut down";
        }
        if (batch->datagrams.empty()) {
            batches.release(std::move(batch));
        } else {
            postDelivery(std::move(batch));
        }
        if (failure) {
            closeLocked(std::move(failure));
        } else {
            armReadinessWait();
        }
    }

    static short pollEvents(int fd)
    {
        pollfd entry { fd, POLLIN, 0 };
        return ::poll(&entry, 1, 0) > 0 ? entry.revents : 0;
    }

    void postDelivery(std::shared_ptr<DatagramBatch> batch)
    {
        delegateQueue->async([core = shared_from_this(), batch = std::move(batch)]() mutable {
            {
                std::lock_guard guard(core->deliveryLock);
                // Checked per datagram: a callback may destroy the socket.
                for (size_t i = 0; i < batch->datagrams.size() && !core->detached; ++i) {
                    const ReceivedDatagram& datagram = batch->datagrams[i];
                    core->delegate.udpSocketDidReceiveData(batch->bytes.data() + datagram.offset,
                                                           datagram.length, datagram.from);
                }
            }
            core->batches.release(std::move(batch));
        });
    }

    void postClosed(std::optional<std::string> error)
    {
        delegateQueue->async([core = shared_from_this(), error = std::move(error)] {
            std::lock_guard guard(core->deliveryLock);
            if (!core->detached) {
                core->delegate.udpSocketDidClose(error);
            }
        });
    }

    void send(const uint8_t* bytes, size_t length, const sockaddr_in& to) const
    {
        std::shared_lock guard(sendLock);
        if (sendDescriptor < 0) {
            return;
        }
        // Fire and forget: a full buffer or an unreachable peer drops this one datagram.
        (void)::sendto(sendDescriptor, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void sendBatch(const OutgoingDatagram* datagrams, size_t count) const
    {
        // One system call for up to kChunk datagrams; the headers live on the stack.
        constexpr size_t kChunk = 64;
        std::array<mmsghdr, kChunk> headers;
        std::array<iovec, kChunk> pieces;
        std::array<sockaddr_in, kChunk> addresses;
        std::shared_lock guard(sendLock);
        if (sendDescriptor < 0) {
            return;
        }
        for (size_t done = 0; done < count;) {
            const size_t chunk = std::min(kChunk, count - done);
            for (size_t i = 0; i < chunk; ++i) {
                const OutgoingDatagram& datagram = datagrams[done + i];
                addresses[i] = datagram.to;
                pieces[i] = { const_cast<uint8_t*>(datagram.bytes), datagram.length };
                headers[i] = {};
                headers[i].msg_hdr.msg_name = &addresses[i];
                headers[i].msg_hdr.msg_namelen = sizeof addresses[i];
                headers[i].msg_hdr.msg_iov = &pieces[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            size_t sent = 0;
            while (sent < chunk) {
                const int result = ::sendmmsg(sendDescriptor, headers.data() + sent, static_cast<unsigned>(chunk - sent),
                                              MSG_DONTWAIT | MSG_NOSIGNAL);
                if (result > 0) {
                    sent += static_cast<size_t>(result);
                } else if (result < 0 && errno == EINTR) {
                    continue;
                } else {
                    // Fire and forget, as for one datagram: the one that failed
                    // (full buffer, unreachable peer) is dropped, the rest still go.
                    ++sent;
                }
            }
            done += chunk;
        }
    }
};

std::unique_ptr<UdpSocket> UdpSocket::create(UdpSocketDelegate& delegate,
                                             std::shared_ptr<SerialQueue> delegateQueue,
                                             std::shared_ptr<SerialQueue> socketQueue)
{
    return std::make_unique<UdpSocketAsio>(delegate, std::move(delegateQueue), std::move(socketQueue));
}

UdpSocketAsio::UdpSocketAsio(UdpSocketDelegate& delegate, std::shared_ptr<SerialQueue> delegateQueue,
                             std::shared_ptr<SerialQueue> socketQueue)
    : core(std::make_shared<Core>(delegate, std::move(delegateQueue), std::move(socketQueue)))
{
}

UdpSocketAsio::~UdpSocketAsio()
{
    {
        std::lock_guard guard(core->stateLock);
        core->closeDescriptor();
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

bool UdpSocketAsio::isClosed() const
{
    std::lock_guard guard(core->stateLock);
    return !core->descriptor.has_value();
}

bool UdpSocketAsio::isBound() const
{
    std::lock_guard guard(core->stateLock);
    return core->descriptor.has_value();
}

bool UdpSocketAsio::isReceiving() const
{
    std::lock_guard guard(core->stateLock);
    return core->receiving;
}

uint16_t UdpSocketAsio::localPort() const
{
    std::lock_guard guard(core->stateLock);
    return core->boundPort;
}

std::optional<std::string> UdpSocketAsio::bindToPort(uint16_t port, std::string_view interfaceName)
{
    return core->bind(port, interfaceName);
}

std::optional<std::string> UdpSocketAsio::beginReceiving()
{
    return core->beginReceiving();
}

void UdpSocketAsio::pauseReceiving()
{
    core->pauseReceiving();
}

void UdpSocketAsio::close()
{
    core->close(std::nullopt);
}

void UdpSocketAsio::sendData(const uint8_t* bytes, size_t length, const sockaddr_in& to)
{
    core->send(bytes, length, to);
}

void UdpSocketAsio::sendDatagrams(const OutgoingDatagram* datagrams, size_t count)
{
    core->sendBatch(datagrams, count);
}

std::optional<std::string> UdpSocketAsio::typeOfServiceError() const
{
    std::lock_guard guard(core->stateLock);
    return core->tosError;
}

int UdpSocketAsio::nativeHandle() const
{
    std::shared_lock guard(core->sendLock);
    return core->sendDescriptor;
}

} // namespace sorvel::platform
