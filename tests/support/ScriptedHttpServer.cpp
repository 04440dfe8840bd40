#include "support/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace sorvel::test {

namespace {

constexpr size_t kMaxRequestBytes = 1 << 20;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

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
        if (ready < 0 || (fds[1].revents & POLLIN))
            return false;
        if (fds[0].revents)
            return true;
    }
}

// Reads one request; none when the peer closes early or sends too much.
std::optional<RecordedHttpRequest> readRequest(int fd, int stopFd)
{
    std::string data;
    size_t headerEnd = std::string::npos;
    std::optional<size_t> bodyLength;
    char buffer[4096];
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                bodyLength = 0;
                size_t lineStart = data.find("\r\n") + 2;
                while (lineStart < headerEnd) {
                    const size_t lineEnd = data.find("\r\n", lineStart);
                    const std::string_view line(data.data() + lineStart, lineEnd - lineStart);
                    const size_t colon = line.find(':');
                    if (colon != std::string_view::npos && equalsIgnoringCase(trim(line.substr(0, colon)), "Content-Length"))
                        bodyLength = std::strtoul(std::string(trim(line.substr(colon + 1))).c_str(), nullptr, 10);
                    lineStart = lineEnd + 2;
                }
            }
        }
        if (bodyLength && data.size() >= headerEnd + 4 + *bodyLength)
            break;
        if (data.size() > kMaxRequestBytes || !waitReadable(fd, stopFd))
            return std::nullopt;
        const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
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
    request.body = data.substr(headerEnd + 4, *bodyLength);
    return request;
}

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

void sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written <= 0)
            return;
        sent += static_cast<size_t>(written);
    }
}

} // namespace

std::optional<std::string> RecordedHttpRequest::header(std::string_view name) const
{
    for (const auto& [fieldName, value] : headerFields)
        if (equalsIgnoringCase(fieldName, name))
            return value;
    return std::nullopt;
}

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

ScriptedHttpServer::ScriptedHttpServer()
{
    if (pipe(stopPipe) != 0)
        throw std::runtime_error("pipe failed");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    listenPort = ntohs(address.sin_port);
    respondWith(ScriptedHttpResponse::make(404, "text/plain", "not found"));
    acceptor = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = write(stopPipe[1], &stop, 1);
    acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex);
        threads.swap(connections);
    }
    for (auto& thread : threads)
        thread.join();
    close(listener);
    close(stopPipe[0]);
    close(stopPipe[1]);
}

std::string ScriptedHttpServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(listenPort);
}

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
        if (connection < 0)
            continue;
        std::lock_guard lock(mutex);
        connections.emplace_back([this, connection] { serve(connection); });
    }
}

void ScriptedHttpServer::serve(int connection)
{
    if (auto request = readRequest(connection, stopPipe[0])) {
        Handler current;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(*request);
            current = handler;
        }
        changed.notify_all();
        const ScriptedHttpResponse response = current(*request);
        if (response.hang) {
            // Hold the connection until the client closes it or the server stops.
            char byte;
            while (waitReadable(connection, stopPipe[0]) && recv(connection, &byte, 1, 0) > 0) {
            }
        } else {
            sendAll(connection, serialize(response));
            shutdown(connection, SHUT_WR);
        }
    }
    close(connection);
}

} // namespace sorvel::test
