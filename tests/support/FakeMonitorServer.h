#pragma once

// A scripted stand-in for the Halvek monitoring service on 127.0.0.1 (port 0,
// so each test gets a free port). It speaks the service's side of the
// protocol: it reads the client's frames, keeps its own X25519 key pair (the
// server role of the key exchange), opens the client's sealed frames and
// records every message in arrival order; the test then sends the answers it
// wants, plain or sealed, or raw bytes of its own making.
//
// Only the key exchange is automatic (while answersKeys is on): a "pk" from
// the client is answered at once with the server's "pk".
//
// One connection at a time; a new one replaces the old. Runs on its own
// thread; every operation may be called from the test's thread. Waits give up
// after a patience far longer than any healthy run needs, so a broken client
// fails a test instead of hanging it.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvel::test {

class FakeMonitorServer {
public:
    struct Message {
        char letter = 0;                    // 'A' or 'B'
        nlohmann::json json;                // null when the body could not be read or opened
        std::array<uint8_t, 12> nonce {};   // of a sealed frame
        size_t connection = 0;              // 1 for the first accepted connection
    };

    // `additionalData`: the 16 bytes both sides seal with.
    explicit FakeMonitorServer(std::vector<uint8_t> additionalData);
    ~FakeMonitorServer();
    FakeMonitorServer(const FakeMonitorServer&) = delete;
    FakeMonitorServer& operator=(const FakeMonitorServer&) = delete;

    uint16_t port() const { return listenPort; }

    // Whether a client "pk" is answered with the server's "pk" at once (on by default).
    void setAnswersKeys(bool answers);
    // A fresh server key pair; the next "pk" sent carries it.
    void renewKeys();

    // The oldest message not yet taken, waiting for one to arrive.
    std::optional<Message> nextMessage();
    // Messages received and not yet taken, without waiting.
    size_t pendingMessages();
    // Accepted connections so far.
    size_t connectionCount();
    bool waitForConnectionCount(size_t count);
    // Waits until the current connection has been closed (by either side).
    bool waitForDisconnect();
    // The client's public key from its last "pk".
    std::vector<uint8_t> clientPublicKey();

    void sendPlain(const nlohmann::json& message);
    // Sealed with the server's transmit key and its own nonce counter.
    void sendSealed(const nlohmann::json& message);
    void sendPublicKey();
    void sendRaw(std::string_view bytes);
    // Closes the current connection from the server's side.
    void closeConnection();

private:
    void run();
    void acceptClient();
    void readClient();
    void handleFrame(const std::string& frame);
    void sendFrameLocked(char letter, std::span<const uint8_t> body);
    void deriveKeysLocked();

    std::vector<uint8_t> additionalData;
    int listenFd = -1;
    uint16_t listenPort = 0;
    int wakePipe[2] = { -1, -1 };

    std::mutex mutex;   // guards everything below
    std::condition_variable changed;
    bool stopping = false;
    int clientFd = -1;
    size_t connections = 0;
    bool connected = false;
    std::string pending;   // bytes read and not yet ended by ';'
    std::deque<Message> messages;
    bool answersKeys = true;
    std::array<uint8_t, 32> serverPublicKey {};
    std::array<uint8_t, 32> serverSecretKey {};
    std::array<uint8_t, 32> clientKey {};
    std::array<uint8_t, 32> receiveKey {};
    std::array<uint8_t, 32> transmitKey {};
    bool keyed = false;
    std::array<uint8_t, 12> sendNonce {};

    std::thread thread;
};

} // namespace sorvel::test
