#pragma once

// A small plain-HTTP server on 127.0.0.1 (port 0, so the kernel picks a free
// one) for driving the HTTP clients in tests. Every connection carries one
// request: the server reads it (header and Content-Length body), records it,
// asks the handler for the answer, sends that and closes the connection.
// An answer may also be raw bytes (garbled or header-less replies) or no
// answer at all (the connection is held open until the client gives up or the
// server stops), for time-out tests.
//
// Each connection is served on its own thread, so one held connection does not
// delay the others. The destructor closes everything and joins the threads.
//
// Given a TLS identity (a certificate and its private key, PEM files), the
// server speaks HTTPS instead: each connection starts with a TLS handshake
// under that identity, and one that fails (the client refused the
// certificate) is closed without a request being recorded.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace sorvel::test {

struct RecordedHttpRequest {
    std::string method;
    std::string target; // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headerFields;
    std::string body;

    // The first field of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedHttpResponse {
    int status = 200;
    std::string reason = "OK";
    // Sent as given; Content-Length and "Connection: close" are added.
    std::vector<std::pair<std::string, std::string>> headerFields;
    std::string body;
    // When set, these bytes are sent instead of the fields above.
    std::optional<std::string> raw;
    // When set, nothing is sent and the connection is held open.
    bool hang = false;

    static ScriptedHttpResponse make(int status, std::string contentType, std::string body,
                                     std::vector<std::pair<std::string, std::string>> extraFields = {});
    static ScriptedHttpResponse rawBytes(std::string bytes);
    static ScriptedHttpResponse noAnswer();
};

class ScriptedHttpServer {
public:
    using Handler = std::function<ScriptedHttpResponse(const RecordedHttpRequest&)>;

    struct TlsIdentity {
        std::string certificateFile;   // PEM, the server's certificate (chain)
        std::string privateKeyFile;    // PEM
    };

    // Starts listening; every request gets a 404 until a handler is set.
    // Throws when the TLS identity cannot be loaded.
    explicit ScriptedHttpServer(std::optional<TlsIdentity> tls = std::nullopt);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t port() const { return listenPort; }
    // "http://127.0.0.1:<port>" ("https://" when serving TLS)
    std::string baseUrl() const;
    // Finished TLS handshakes (failed ones are not counted).
    size_t handshakeCount() const;

    // Called on a connection thread for every request from now on.
    void setHandler(Handler handler);
    // The same answer to every request from now on.
    void respondWith(const ScriptedHttpResponse& response);

    std::vector<RecordedHttpRequest> requests() const;
    size_t requestCount() const;
    // Waits until `count` requests have been recorded; false after `timeoutSeconds`.
    bool waitForRequests(size_t count, double timeoutSeconds = 10.0);

private:
    void acceptLoop();
    void serve(int connection);

    int listener = -1;
    int stopPipe[2] = { -1, -1 };
    uint16_t listenPort = 0;
    SSL_CTX* tlsContext = nullptr;

    mutable std::mutex mutex; // guards the members below it
    std::condition_variable changed;
    Handler handler;
    std::vector<RecordedHttpRequest> recorded;
    size_t handshakes = 0;
    std::vector<std::thread> connections;

    std::thread acceptor;
};

} // namespace sorvel::test
