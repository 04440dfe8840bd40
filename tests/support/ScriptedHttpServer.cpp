/*
 * Runs a small HTTP/1.1 server on the loopback interface, with or without TLS, that records
 * requests and answers them from a replaceable handler. The constructor sets up the listener and
 * starts the accept thread, which gives each connection its own thread in serve(). There one
 * request is read, recorded, passed to the handler and answered, and the connection is closed. The
 * mutex guards the handler, the recorded requests, the handshake count and the thread list. A byte
 * in the stop pipe ends the waits in poll(), and the destructor then joins the threads.
 */
#include "support/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace sorvel::test {

namespace {

// Checked before each read, so the buffer can pass 1 MiB by at most one 4096-byte read. A request
// that is complete by then is still accepted.
constexpr size_t kMaxRequestBytes = 1 << 20;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Waits until `fd` is readable or the server stops. False when stopping.
bool waitReadable(int fd, int stopFd)
{
    pollfd fds[2] = { { fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
    for (;;) {
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The stop byte is looked at but never read, so it stays in the pipe and wakes each thread
        // that waits here, now or later. Stopping wins over data that is ready.
        if (ready < 0 || (fds[1].revents & POLLIN))
            return false;
        // Also true for a hang-up or an error. The read that follows then reports it, where
        // testing only for POLLIN would loop without pause.
        if (fds[0].revents)
            return true;
    }
}

// One accepted connection, plain or inside TLS.
struct Connection {
    // Neither handle is released by this struct; serve() frees both.
    int fd = -1;
    SSL* tls = nullptr;

    // Like recv(): bytes read, 0 at the end, below 0 on an error.
    ssize_t receive(char* buffer, size_t size)
    {
        if (!tls)
            return recv(fd, buffer, size, 0);
        const int read = SSL_read(tls, buffer, static_cast<int>(size));
        // Only a proper TLS close counts as the end. Other failures, including a receive time-out,
        // become -1.
        return read > 0 ? read : (SSL_get_error(tls, read) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }

    // Bytes already decrypted and waiting, which poll() cannot see.
    bool hasBuffered() const { return tls && SSL_pending(tls) > 0; }

    // Repeats after partial writes and gives up quietly when the client has gone. MSG_NOSIGNAL
    // keeps a plain send from raising SIGPIPE.
    void sendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t written = tls
                ? SSL_write(tls, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (written <= 0)
                return;
            sent += static_cast<size_t>(written);
        }
    }
};

// Reads one request; none when the peer closes early or sends too much.
std::optional<RecordedHttpRequest> readRequest(Connection& connection, int stopFd)
{
    std::string data;
    size_t headerEnd = std::string::npos;
    // Empty until the header is complete, which keeps the check for a finished request from
    // running too early.
    std::optional<size_t> bodyLength;
    char buffer[4096];
    for (;;) {
        if (headerEnd == std::string::npos) {
            // Searches the whole buffer again after each read, so a blank line split between two
            // reads is still found.
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                // Without a Content-Length field the request ends with its header. If the field is
                // repeated, the last one counts.
                bodyLength = 0;
                size_t lineStart = data.find("\r\n") + 2;
                while (lineStart < headerEnd) {
                    // Always finds an end, since the last field line ends where the blank-line
                    // sequence begins.
                    const size_t lineEnd = data.find("\r\n", lineStart);
                    const std::string_view line(data.data() + lineStart, lineEnd - lineStart);
                    const size_t colon = line.find(':');
                    if (colon != std::string_view::npos && equalsIgnoringCase(trim(line.substr(0, colon)), "Content-Length"))
                        bodyLength = std::strtoul(std::string(trim(line.substr(colon + 1))).c_str(), nullptr, 10);
                    lineStart = lineEnd + 2;
                }
            }
        }
        // For "GET / HTTP/1.1" with the single field "Content-Length: 5", headerEnd is 33, so the
        // request is complete at 33 + 4 + 5 = 42 bytes.
        if (bodyLength && data.size() >= headerEnd + 4 + *bodyLength)
            break;
        // Buffered TLS bytes have already left the socket, so waiting in poll() for them could
        // block although the data is here.
        if (data.size() > kMaxRequestBytes || (!connection.hasBuffered() && !waitReadable(connection.fd, stopFd)))
            return std::nullopt;
        const ssize_t received = connection.receive(buffer, sizeof buffer);
        if (received <= 0)
            return std::nullopt;
        data.append(buffer, static_cast<size_t>(received));
    }

    RecordedHttpRequest request;
    const size_t requestLineEnd = data.find("\r\n");
    const std::string_view requestLine(data.data(), requestLineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = std::string(requestLine.substr(0, firstSpace));
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4.
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    size_t lineStart = requestLineEnd + 2;
    while (lineStart < headerEnd) {
        const size_t lineEnd = data.find("\r\n", lineStart);
        const std::string_view line(data.data() + lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headerFields.emplace_back(std::string(trim(line.substr(0, colon))),
                                              std::string(trim(line.substr(colon + 1))));
        lineStart = lineEnd + 2;
    }
    // Bytes beyond the declared body are dropped, as each connection serves one request.
    request.body = data.substr(headerEnd + 4, *bodyLength);
    return request;
}

// Raw bytes go out untouched. Otherwise the length and "Connection: close" are added here, so a
// handler need not supply them.
std::string serialize(const ScriptedHttpResponse& response)
{
    if (response.raw)
        return *response.raw;
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headerFields)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    return text + response.body;
}

} // namespace

std::optional<std::string> RecordedHttpRequest::header(std::string_view name) const
{
    for (const auto& [fieldName, value] : headerFields)
        if (equalsIgnoringCase(fieldName, name))
            return value;
    return std::nullopt;
}

// An empty contentType leaves the field out. Statuses other than 200 get the reason "Status", so
// 404 starts with "HTTP/1.1 404 Status".
ScriptedHttpResponse ScriptedHttpResponse::make(int status, std::string contentType, std::string body,
                                                std::vector<std::pair<std::string, std::string>> extraFields)
{
    ScriptedHttpResponse response;
    response.status = status;
    response.reason = status == 200 ? "OK" : "Status";
    if (!contentType.empty())
        response.headerFields.emplace_back("Content-Type", std::move(contentType));
    for (auto& field : extraFields)
        response.headerFields.push_back(std::move(field));
    response.body = std::move(body);
    return response;
}

// Lets a test send malformed or cut-off answers, since serialize() uses no other field once raw is
// set.
ScriptedHttpResponse ScriptedHttpResponse::rawBytes(std::string bytes)
{
    ScriptedHttpResponse response;
    response.raw = std::move(bytes);
    return response;
}

ScriptedHttpResponse ScriptedHttpResponse::noAnswer()
{
    ScriptedHttpResponse response;
    response.hang = true;
    return response;
}

ScriptedHttpServer::ScriptedHttpServer(std::optional<TlsIdentity> tls)
{
    if (tls) {
        // A null tlsContext means plain HTTP from here on; baseUrl() and serve() decide by it.
        tlsContext = SSL_CTX_new(TLS_server_method());
        if (!tlsContext || SSL_CTX_use_certificate_chain_file(tlsContext, tls->certificateFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(tlsContext, tls->privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(tlsContext);
            throw std::runtime_error("cannot load the TLS identity " + tls->certificateFile);
        }
    }
    if (pipe(stopPipe) != 0)
        throw std::runtime_error("pipe failed");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // getsockname() overwrites the address, which puts the port chosen by the system in place of
    // the 0.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    listenPort = ntohs(address.sin_port);
    // Set before the thread starts, because a connection may arrive at once and calling an empty
    // handler would throw.
    respondWith(ScriptedHttpResponse::make(404, "text/plain", "not found"));
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = write(stopPipe[1], &stop, 1);
    // Joined first, so that no connection thread can be added once the list is taken.
    acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex);
        // The threads are joined outside the lock because serve() needs the same mutex to finish.
        // The descriptors are closed only after that, since the threads still poll them.
        threads.swap(connections);
    }
    for (auto& thread : threads)
        thread.join();
    close(listener);
    close(stopPipe[0]);
    close(stopPipe[1]);
    SSL_CTX_free(tlsContext);
}

std::string ScriptedHttpServer::baseUrl() const
{
    return (tlsContext ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(listenPort);
}

size_t ScriptedHttpServer::handshakeCount() const
{
    std::lock_guard lock(mutex);
    return handshakes;
}

// Applies to requests recorded after the change; one already being answered keeps the handler it
// copied.
void ScriptedHttpServer::setHandler(Handler newHandler)
{
    std::lock_guard lock(mutex);
    handler = std::move(newHandler);
}

void ScriptedHttpServer::respondWith(const ScriptedHttpResponse& response)
{
    setHandler([response](const RecordedHttpRequest&) { return response; });
}

std::vector<RecordedHttpRequest> ScriptedHttpServer::requests() const
{
    std::lock_guard lock(mutex);
    return recorded;
}

size_t ScriptedHttpServer::requestCount() const
{
    std::lock_guard lock(mutex);
    return recorded.size();
}

// The count is the total since the start, so requests that arrived before the call are included.
// False means that the time ran out.
bool ScriptedHttpServer::waitForRequests(size_t count, double timeoutSeconds)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                            [&] { return recorded.size() >= count; });
}

void ScriptedHttpServer::acceptLoop()
{
    while (waitReadable(listener, stopPipe[0])) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The client may have gone between poll() and accept4(), so a failure here does not end
        // the loop.
        if (connection < 0)
            continue;
        // Held while the thread is created and stored. Finished threads stay in the list until the
        // destructor joins them.
        std::lock_guard lock(mutex);
        connections.emplace_back([this, connection] { serve(connection); });
    }
}

void ScriptedHttpServer::serve(int fd)
{
    Connection connection { fd, nullptr };
    if (tlsContext) {
        // OpenSSL writes with write(), which raises SIGPIPE when the client has
        // gone (as it does after refusing the certificate): keep that signal
        // off this thread, whose writes then just fail.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        // A client that stalls mid-handshake cannot hold the thread for long.
        const timeval patience { 10, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        connection.tls = SSL_new(tlsContext);
        if (!connection.tls || SSL_set_fd(connection.tls, fd) != 1 || SSL_accept(connection.tls) != 1) {
            // Leaves no stale entries in this thread's OpenSSL error queue. A failed handshake is
            // neither counted nor recorded as a request.
            ERR_clear_error();
            SSL_free(connection.tls);
            close(fd);
            return;
        }
        // Released at the end of this block, before the request is read, so a slow client does not
        // block the others.
        std::lock_guard lock(mutex);
        ++handshakes;
    }
    if (auto request = readRequest(connection, stopPipe[0])) {
        Handler current;
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so waitForRequests() can return while the answer
            // is still on its way.
            recorded.push_back(*request);
            current = handler;
        }
        changed.notify_all();
        // Called on a copy and without the lock, so a handler may use the server's own methods.
        // Handlers for different connections can run at the same time.
        const ScriptedHttpResponse response = current(*request);
        if (response.hang) {
            // Hold the connection until the client closes it or the server stops.
            char byte;
            // Whatever the client still sends is read and thrown away.
            while (waitReadable(fd, stopPipe[0]) && connection.receive(&byte, 1) > 0) {
            }
        } else {
            connection.sendAll(serialize(response));
            if (connection.tls)
                SSL_shutdown(connection.tls);
            // Ends the sending side, which tells the client where a raw answer without a length
            // stops.
            shutdown(fd, SHUT_WR);
        }
    }
    // SSL_free() accepts null, so plain connections pass through here too. It does not close a
    // descriptor given with SSL_set_fd(), hence the separate close.
    SSL_free(connection.tls);
    close(fd);
}

} // namespace sorvel::test
