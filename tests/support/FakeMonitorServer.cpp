/*
 * One reader thread polls a wake pipe, the listening socket and the current client, cuts the
 * incoming bytes into frames at each ';' and queues a decoded Message for every frame. The test's
 * thread takes messages from that queue and writes its answers to the same socket, so both sides
 * work under one mutex, and the condition variable wakes the waiting calls on a new message,
 * connection or disconnect. Sealed traffic depends on an earlier "pk" from the client, from which
 * the session keys are derived.
 */
#include "support/FakeMonitorServer.h"

#include "engine/CryptoWrapper.h"
#include "platform/Text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace sorvel::test {

namespace {

constexpr auto kPatience = std::chrono::seconds(10);   // only reached when something is broken
// Checked before a read is appended, so pending can exceed 1 MiB by at most one 4096-byte read.
constexpr size_t kMaxPendingBytes = 1 << 20;

std::vector<uint8_t> bytesOf(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// send may accept only part of the data, hence the loop. A negative descriptor sends nothing, so
// callers need not check for a client. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a signal that would end the test process.
void sendAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0 && fd >= 0) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;   // the client went away; the reader thread notices
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
}

} // namespace

FakeMonitorServer::FakeMonitorServer(std::vector<uint8_t> additionalData)
    : additionalData(std::move(additionalData))
{
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    crypto_kx_keypair(serverPublicKey.data(), serverSecretKey.data());

    // The address keeps port 0, so the system picks a free port and getsockname writes it back
    // into address.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listenFd, 4) != 0
        || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::pipe2(wakePipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("the fake monitor server cannot listen");
    }
    listenPort = ntohs(address.sin_port);
    // Started last: the thread uses the sockets, the pipe and the keys without checking that they
    // are ready.
    thread = std::thread([this] { run(); });
}

FakeMonitorServer::~FakeMonitorServer()
{
    {
        std::lock_guard guard(mutex);
        stopping = true;
    }
    // The reader polls without a time-out, so the flag alone would not wake it. Descriptors are
    // closed only after the join, when nothing polls them any more.
    const char wake = 1;
    (void)::write(wakePipe[1], &wake, 1);
    thread.join();
    if (clientFd >= 0) {
        ::close(clientFd);
    }
    ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
}

void FakeMonitorServer::run()
{
    for (;;) {
        int client;
        {
            // The lock covers only this copy. Holding it during poll would block every call from
            // the test's thread until the next network event.
            std::lock_guard guard(mutex);
            if (stopping) {
                return;
            }
            client = clientFd;
        }
        pollfd entries[3] = { { wakePipe[0], POLLIN, 0 }, { listenFd, POLLIN, 0 }, { client, POLLIN, 0 } };
        const nfds_t count = client >= 0 ? 3 : 2;
        if (::poll(entries, count, -1) < 0) {
            continue;
        }
        if (entries[1].revents & POLLIN) {
            acceptClient();
        }
        // Any event counts, not only POLLIN: a hang-up or error must reach recv, which then
        // reports the end of the connection.
        if (count == 3 && entries[2].revents != 0) {
            readClient();
        }
    }
}

void FakeMonitorServer::acceptClient()
{
    const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        return;
    }
    std::lock_guard guard(mutex);
    if (clientFd >= 0) {
        ::close(clientFd);
    }
    clientFd = accepted;
    connected = true;
    ++connections;
    // A half-received frame and the old session keys belong to the previous connection. Messages
    // already queued stay, told apart by their connection number.
    pending.clear();
    keyed = false;
    changed.notify_all();
}

void FakeMonitorServer::readClient()
{
    char buffer[4096];
    int client;
    {
        std::lock_guard guard(mutex);
        client = clientFd;
    }
    // Received without the lock, which works because only this thread closes or replaces clientFd.
    const ssize_t length = ::recv(client, buffer, sizeof buffer, 0);
    std::lock_guard guard(mutex);
    // Zero is an orderly end and a negative length an error. Both, like too much data without a
    // ';', drop the client, and clientFd at -1 turns later sends into no-ops.
    if (length <= 0 || pending.size() > kMaxPendingBytes) {
        ::close(clientFd);
        clientFd = -1;
        connected = false;
        changed.notify_all();
        return;
    }
    pending.append(buffer, static_cast<size_t>(length));
    // One read may hold several frames or part of one: "Axx;By" handles "Axx;" and leaves "By" for
    // the next read.
    for (size_t end = pending.find(';'); end != std::string::npos; end = pending.find(';')) {
        const std::string frame = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        handleFrame(frame);
    }
}

void FakeMonitorServer::handleFrame(const std::string& frame)
{
    Message message;
    message.letter = frame.front();
    message.connection = connections;
    // Strips the letter and the ';': "Ae30=;" has size 6, so four characters, "e30=", are decoded
    // to "{}".
    const auto body = platform::base64Decode(std::string_view(frame).substr(1, frame.size() - 2));
    std::optional<std::vector<uint8_t>> json;
    if (body && message.letter == 'A') {
        json = body;
    } else if (body && message.letter == 'B' && keyed && body->size() >= CryptoWrapper::kOverheadLength) {
        // The nonce is copied out for the test to inspect; decryption still gets the whole body,
        // nonce included.
        std::copy(body->begin(), body->begin() + 12, message.nonce.begin());
        json = CryptoWrapper::aes256GCMDecrypt_additionalData_key(*body, additionalData, receiveKey);
    }
    if (json) {
        // Parsing without exceptions matters here, since one escaping the reader thread would
        // terminate the process. Invalid JSON becomes null instead.
        message.json = nlohmann::json::parse(json->begin(), json->end(), nullptr, false);
        if (message.json.is_discarded()) {
            message.json = nullptr;
        }
    }
    if (message.letter == 'A' && message.json.is_object() && message.json.value("type", "") == "pk") {
        const auto key = platform::base64Decode(message.json.value("key", ""));
        if (key && key->size() == clientKey.size()) {
            std::copy(key->begin(), key->end(), clientKey.begin());
            // Derived even when automatic answers are off, so the client's sealed frames can be
            // opened once the test sends the key itself.
            deriveKeysLocked();
            if (answersKeys) {
                nlohmann::json answer = { { "type", "pk" },
                                          { "key", platform::base64Encode(serverPublicKey.data(), 32) } };
                sendFrameLocked('A', bytesOf(answer.dump()));
            }
        }
    }
    // Unreadable frames are queued too, with null json, so a test can see that something arrived.
    messages.push_back(std::move(message));
    changed.notify_all();
}

// The caller holds the mutex. keyed turns false when libsodium rejects the client's key, and
// sealed frames then stay unopened.
void FakeMonitorServer::deriveKeysLocked()
{
    keyed = crypto_kx_server_session_keys(receiveKey.data(), transmitKey.data(), serverPublicKey.data(),
                                          serverSecretKey.data(), clientKey.data())
        == 0;
}

// The caller holds the mutex, which keeps an automatic key answer and a frame from the test's
// thread from mixing on the wire.
void FakeMonitorServer::sendFrameLocked(char letter, std::span<const uint8_t> body)
{
    const std::string frame = letter + platform::base64Encode(body.data(), body.size()) + ";";
    sendAll(clientFd, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

void FakeMonitorServer::setAnswersKeys(bool answers)
{
    std::lock_guard guard(mutex);
    answersKeys = answers;
}

void FakeMonitorServer::renewKeys()
{
    std::lock_guard guard(mutex);
    crypto_kx_keypair(serverPublicKey.data(), serverSecretKey.data());
    // The new keys apply at once although nothing is sent. Until the client learns the new public
    // key, frames it seals with the old keys cannot be opened.
    deriveKeysLocked();
}

std::optional<FakeMonitorServer::Message> FakeMonitorServer::nextMessage()
{
    std::unique_lock guard(mutex);
    if (!changed.wait_for(guard, kPatience, [this] { return !messages.empty(); })) {
        return std::nullopt;
    }
    Message message = std::move(messages.front());
    messages.pop_front();
    return message;
}

size_t FakeMonitorServer::pendingMessages()
{
    std::lock_guard guard(mutex);
    return messages.size();
}

size_t FakeMonitorServer::connectionCount()
{
    std::lock_guard guard(mutex);
    return connections;
}

// Counts connections ever accepted, so waiting for 1 succeeds even if that client has already
// left.
bool FakeMonitorServer::waitForConnectionCount(size_t count)
{
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kPatience, [&] { return connections >= count; });
}

// Returns true at once when no client has connected yet, so wait for the connection first.
bool FakeMonitorServer::waitForDisconnect()
{
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kPatience, [this] { return !connected; });
}

std::vector<uint8_t> FakeMonitorServer::clientPublicKey()
{
    std::lock_guard guard(mutex);
    return std::vector<uint8_t>(clientKey.begin(), clientKey.end());
}

void FakeMonitorServer::sendPlain(const nlohmann::json& message)
{
    std::lock_guard guard(mutex);
    sendFrameLocked('A', bytesOf(message.dump()));
}

// Call only after the client's "pk" has arrived, because transmitKey comes from it.
void FakeMonitorServer::sendSealed(const nlohmann::json& message)
{
    std::lock_guard guard(mutex);
    const auto sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(bytesOf(message.dump()), additionalData,
                                                                                 sendNonce, transmitKey);
    // Each sealed frame needs a fresh nonce under the same key. The counter runs on across
    // connections and key renewals: the first frame uses all zeros, the second has 1 in its first
    // byte.
    sodium_increment(sendNonce.data(), sendNonce.size());
    sendFrameLocked('B', sealed);
}

void FakeMonitorServer::sendPublicKey()
{
    std::lock_guard guard(mutex);
    nlohmann::json message = { { "type", "pk" }, { "key", platform::base64Encode(serverPublicKey.data(), 32) } };
    sendFrameLocked('A', bytesOf(message.dump()));
}

void FakeMonitorServer::sendRaw(std::string_view bytes)
{
    std::lock_guard guard(mutex);
    sendAll(clientFd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void FakeMonitorServer::closeConnection()
{
    std::lock_guard guard(mutex);
    // The reader thread sees the end and releases the descriptor itself, so it
    // never polls a number that has been handed to something else.
    if (clientFd >= 0) {
        ::shutdown(clientFd, SHUT_RDWR);
    }
}

} // namespace sorvel::test
