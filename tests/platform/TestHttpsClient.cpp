// sorvel-test-labels: tsan
#include "platform/Dispatch.h"
#include "platform/HttpsClient.h"

#include "support/ScriptedHttpServer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace sorvel::platform;
using sorvel::test::ScriptedHttpResponse;
using sorvel::test::ScriptedHttpServer;
using sorvel::test::TestCertificates;

namespace {

// Collects completions and where they ran.
class Completions {
public:
    // The closure holds a bare pointer to this object, so the object must outlive each completion
    // made from it. The queue is held by shared pointer and stays valid for the isCurrent check
    // even if the client has let go of it.
    HttpCompletion make(const std::shared_ptr<SerialQueue>& queue)
    {
        return [this, queue](const HttpResult& result) {
            // Both vectors grow under one lock, so entry i of each belongs to the same completion.
            // Notifying with the lock still held keeps a waiter from returning, and perhaps
            // destroying this object, while notify_all is still using the condition variable.
            std::lock_guard lock(mutex);
            results.push_back(result);
            ranOnCompletionQueue.push_back(queue->isCurrent());
            changed.notify_all();
        };
    }

    // Returns true once at least count completions have arrived in total, not count new ones: a
    // test that sends a second request waits for 2. The predicate is checked before sleeping, so a
    // completion that came earlier is not missed. On time-out the result is false.
    bool waitFor(size_t count, double timeoutSeconds = 20.0)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                [&] { return results.size() >= count; });
    }

    // Hands out a copy, so a test can read the results without the lock while a later completion
    // may still append.
    std::vector<HttpResult> all()
    {
        std::lock_guard lock(mutex);
        return results;
    }

    // With no completion recorded this returns true, so it proves something only after waitFor has
    // succeeded.
    bool allOnCompletionQueue()
    {
        std::lock_guard lock(mutex);
        for (bool onQueue : ranOnCompletionQueue)
            if (!onQueue)
                return false;
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HttpResult> results;
    // Parallel to results: whether the completion at that position ran on the queue given to make.
    std::vector<bool> ranOnCompletionQueue;
};

HttpsClient::Options testOptions()
{
    HttpsClient::Options options;
    // Applies to requests that set no time-out of their own, and equals the default wait of
    // Completions::waitFor.
    options.defaultTimeoutSeconds = 20.0;
    options.useProxyFromEnvironment = false; // loopback only, whatever the environment says
    return options;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
uint16_t closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname takes the buffer size through this variable and writes the real size back, so it
    // cannot be a constant.
    socklen_t length = sizeof address;
    // The port is still zero from the value initialisation, which makes the kernel choose a free
    // one; getsockname then reads back which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Leaves the method at its default, which the first test sees arrive as GET; the POST tests set it
// themselves.
HttpRequest get(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

} // namespace

TEST(HttpsClient, GetDeliversStatusFieldsAndBodyOnTheCompletionQueue)
{
    ScriptedHttpServer server;
    // The explicit length 12 covers 7 bytes of JSON, the NUL and the 4 bytes of tail. Built from
    // the bare literal, the string would end at the NUL and the test could not show that bodies
    // are binary-clean.
    const std::string body("{\"a\":1}\0tail", 12);
    server.respondWith(ScriptedHttpResponse::make(201, "Application/JSON; charset=utf-8", body,
                                                  { { "X-Part", "one" }, { "x-part", "two" } }));
    auto client = HttpsClient::create(testOptions());
    Completions completions;

    HttpRequest request = get(server.baseUrl() + "/list.php?key=a%20b");
    request.headerFields = { { "X-Asked", "yes" } };
    client->send(request, completions.make(client->completionQueue()));

    ASSERT_TRUE(completions.waitFor(1));
    const HttpResult result = completions.all().at(0);
    ASSERT_TRUE(result) << result.errorDescription;
    EXPECT_EQ(result.errorDescription, "");
    EXPECT_EQ(result.response.statusCode, 201);
    // The MIME type is lower-cased and loses its parameters, while the header lookup two checks
    // below still returns the field exactly as sent.
    EXPECT_EQ(result.response.mimeType, "application/json");
    // Field names match without regard to case, and repeated fields are joined with a comma and a
    // space in the order received.
    EXPECT_EQ(result.response.valueForHeaderField("X-PART"), "one, two");
    EXPECT_EQ(result.response.valueForHeaderField("content-type"), "Application/JSON; charset=utf-8");
    EXPECT_EQ(result.response.valueForHeaderField("X-Missing"), std::nullopt);
    EXPECT_EQ(std::string(result.response.body.begin(), result.response.body.end()), body);
    EXPECT_TRUE(completions.allOnCompletionQueue());

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "GET");
    // The escape %20 must reach the server as written: neither decoded nor escaped a second time
    // to %2520.
    EXPECT_EQ(recorded[0].target, "/list.php?key=a%20b");
    EXPECT_EQ(recorded[0].header("X-Asked"), "yes");
    EXPECT_EQ(recorded[0].body, "");
}

TEST(HttpsClient, PostSendsTheExactBodyAndOnlyTheHeadersGiven)
{
    ScriptedHttpServer server;
    server.respondWith(ScriptedHttpResponse::make(200, "text/plain", "stored"));
    auto client = HttpsClient::create(testOptions());
    Completions completions;

    // Larger than the size at which HTTP libraries like to ask "Expect:
    // 100-continue" first, and binary.
    std::vector<uint8_t> body(5000);
    // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats, so the
    // body holds NUL, CR and LF as well.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    HttpRequest typed;
    typed.method = HttpRequest::Method::Post;
    typed.url = server.baseUrl() + "/upload.php";
    typed.headerFields = { { "X-Signature", "c2ln" }, { "Content-Type", "application/json" } };
    typed.body = body;
    client->send(typed, completions.make(client->completionQueue()));
    // Waiting here before the second send fixes the order of the recorded requests, which the
    // checks on recorded[0] and recorded[1] depend on.
    ASSERT_TRUE(completions.waitFor(1));

    // The same request again with no header fields and a one-byte body, to see what the client
    // would add on its own.
    HttpRequest untyped = typed;
    untyped.headerFields = {};
    untyped.body = { 'x' };
    client->send(untyped, completions.make(client->completionQueue()));
    ASSERT_TRUE(completions.waitFor(2));

    for (const auto& result : completions.all())
        EXPECT_TRUE(result) << result.errorDescription;
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/upload.php");
    EXPECT_EQ(recorded[0].body, std::string(body.begin(), body.end()));
    EXPECT_EQ(recorded[0].header("X-Signature"), "c2ln");
    EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
    EXPECT_EQ(recorded[0].header("Expect"), std::nullopt);
    EXPECT_EQ(recorded[1].body, "x");
    // HTTP libraries may add a form content type to a POST that names none; the service must see
    // the field missing instead.
    EXPECT_EQ(recorded[1].header("Content-Type"), std::nullopt);
}

TEST(HttpsClient, FailuresCompleteOnceWithTheirKind)
{
    // One way for an exchange to fail, with the error kind it must be reported as and whether the
    // server gets to see a request.
    struct Case {
        const char* name;
        ScriptedHttpResponse response;
        std::string path;        // appended to the server's base URL unless `url` is set
        std::string url;
        HttpHeaderFields headerFields;
        // An empty value gives the request no time-out of its own. The row that waits for a silent
        // server sets 0.3 seconds to keep the test short.
        std::optional<double> timeoutSeconds;
        size_t maxResponseBytes;
        HttpError expected;
        bool reachesServer;
    };
    // 16 MiB, far above the bodies used here, so the size limit decides only the row that lowers
    // it to 1000 bytes for a body of 5000.
    const size_t kLimit = 16 * 1024 * 1024;
    // The rows fall into three groups: the server answers badly or not at all, the connection
    // cannot be made, or the client refuses the request before sending. The two header rows are
    // addressed to the running server on purpose, so that a request count of zero shows the
    // refusal came first.
    const Case cases[] = {
        { "no answer within the time-out", ScriptedHttpResponse::noAnswer(), "/slow", "", {}, 0.3, kLimit,
          HttpError::TimedOut, true },
        { "not HTTP", ScriptedHttpResponse::rawBytes("garbage without a status line\r\n\r\n"), "/", "", {}, {},
          kLimit, HttpError::BadServerResponse, true },
        { "closed without a byte", ScriptedHttpResponse::rawBytes(""), "/", "", {}, {}, kLimit,
          HttpError::BadServerResponse, true },
        { "body over the limit", ScriptedHttpResponse::make(200, "text/plain", std::string(5000, 'x')), "/", "",
          {}, {}, 1000, HttpError::ResponseTooLarge, true },
        { "nothing listening", {}, "", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", {}, {}, kLimit,
          HttpError::CannotConnect, false },
        { "ftp scheme", {}, "", "ftp://127.0.0.1/file", {}, {}, kLimit, HttpError::UnsupportedUrl, false },
        { "file scheme", {}, "", "file:///etc/hostname", {}, {}, kLimit, HttpError::UnsupportedUrl, false },
        { "no scheme", {}, "", "127.0.0.1/port_open_checker.php", {}, {}, kLimit, HttpError::UnsupportedUrl,
          false },
        { "line break in a header value", {}, "/", "", { { "X-Key", "a\r\nInjected: 1" } }, {}, kLimit,
          HttpError::InvalidRequest, false },
        { "colon in a header name", {}, "/", "", { { "X:Key", "a" } }, {}, kLimit, HttpError::InvalidRequest,
          false },
    };
    for (const auto& c : cases) {
        // A new server and client for each row keep the request count and the results free of what
        // earlier rows did.
        ScriptedHttpServer server;
        server.respondWith(c.response);
        HttpsClient::Options options = testOptions();
        options.maxResponseBytes = c.maxResponseBytes;
        auto client = HttpsClient::create(options);
        Completions completions;
        HttpRequest request = get(c.url.empty() ? server.baseUrl() + c.path : c.url);
        request.headerFields = c.headerFields;
        request.timeoutSeconds = c.timeoutSeconds;
        client->send(request, completions.make(client->completionQueue()));

        ASSERT_TRUE(completions.waitFor(1)) << c.name;
        // Destroying the client drains its completion queue, so a second completion would be in
        // the results before they are copied below.
        client.reset(); // nothing may follow the one completion
        const auto results = completions.all();
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0].error, c.expected) << c.name << ": " << results[0].errorDescription;
        EXPECT_FALSE(results[0]) << c.name;
        EXPECT_FALSE(results[0].errorDescription.empty()) << c.name;
        EXPECT_EQ(server.requestCount(), c.reachesServer ? 1u : 0u) << c.name;
        EXPECT_TRUE(completions.allOnCompletionQueue()) << c.name;
    }
}

TEST(HttpsClient, HttpsUrlsNeverFallBackToPlainHttp)
{
    // A plain server behind an https URL: the TLS handshake cannot succeed and
    // no HTTP request may reach it in the clear.
    ScriptedHttpServer server;
    server.respondWith(ScriptedHttpResponse::make(200, "text/plain", "plain"));
    auto client = HttpsClient::create(testOptions());
    Completions completions;
    HttpRequest request = get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    // A plain server may just wait for the rest of what it takes for a request, so the short
    // time-out bounds the handshake. The check below therefore accepts whatever kind of failure
    // results.
    request.timeoutSeconds = 0.5;
    client->send(request, completions.make(client->completionQueue()));
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_FALSE(completions.all()[0]);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpsClient, RedirectsAreNotFollowedToPlainHttp)
{
    ScriptedHttpServer server;
    // The target is an absolute http URL on the same server, so following it would show up as a
    // second recorded request. The first request may use plain http; a redirect to it may not.
    const std::string target = server.baseUrl() + "/elsewhere";
    server.respondWith(ScriptedHttpResponse::make(302, "text/plain", "", { { "Location", target } }));
    auto client = HttpsClient::create(testOptions());
    Completions completions;
    client->send(get(server.baseUrl() + "/start"), completions.make(client->completionQueue()));
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.all()[0].error, HttpError::UnsupportedUrl);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/start");
}

TEST(HttpsClient, PostFollowsNoRedirectAndDeliversTheRedirectItself)
{
    // Following would lose the body (301/302/303 become a GET) or send it to
    // another place (307/308); either way the answer would not be the service's.
    for (const int status : { 301, 302, 303, 307, 308 }) {
        ScriptedHttpServer server;
        // The handler holds status by reference, which works because the server is declared inside
        // the loop body and is gone before the next value. The 200 for /elsewhere makes a followed
        // redirect visible both in the status and in the request count.
        server.setHandler([&](const sorvel::test::RecordedHttpRequest& request) {
            if (request.target == "/elsewhere")
                return ScriptedHttpResponse::make(200, "text/plain", "stored");
            return ScriptedHttpResponse::make(status, "text/plain", "", { { "Location", "/elsewhere" } });
        });
        auto client = HttpsClient::create(testOptions());
        Completions completions;
        HttpRequest request = get(server.baseUrl() + "/upload");
        request.method = HttpRequest::Method::Post;
        request.body = { 'x' };
        client->send(request, completions.make(client->completionQueue()));
        ASSERT_TRUE(completions.waitFor(1)) << status;
        const HttpResult result = completions.all()[0];
        // A redirect status still counts as a completed exchange: the result is true and the
        // caller has to look at statusCode.
        ASSERT_TRUE(result) << status << ": " << result.errorDescription;
        EXPECT_EQ(result.response.statusCode, status);
        EXPECT_EQ(result.response.valueForHeaderField("Location"), "/elsewhere") << status;
        ASSERT_EQ(server.requestCount(), 1u) << status;
        EXPECT_EQ(server.requests()[0].target, "/upload") << status;
    }
}

TEST(HttpsClient, TlsPeersAreVerifiedAgainstTheConfiguredAuthority)
{
    TestCertificates certificates;
    struct Case {
        const char* name;
        ScriptedHttpServer::TlsIdentity identity;
        // When false, caCertificatesFile stays unset and the test authority is unknown to the
        // client.
        bool trustTestAuthority;
        bool succeeds;
        const char* messageFragment;   // in the error description of a failure
    };
    // Each failing row changes one thing from the good one: the trust in the authority, the
    // signer, or the name in the certificate. The server is reached by its address, so a
    // certificate for other.example fails although its signature is valid.
    const Case cases[] = {
        { "signed by the trusted authority", certificates.signedIdentity("good", "IP:127.0.0.1,DNS:localhost"), true,
          true, "" },
        { "signed, but the authority is not trusted", certificates.signedIdentity("untrusted", "IP:127.0.0.1"), false,
          false, "certificate" },
        { "self-signed", certificates.selfSignedIdentity("self", "IP:127.0.0.1"), true, false, "self-signed" },
        { "for another host", certificates.signedIdentity("other", "DNS:other.example"), true, false,
          "127.0.0.1" },
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server(c.identity);
        server.respondWith(ScriptedHttpResponse::make(200, "text/plain", "over TLS"));
        HttpsClient::Options options = testOptions();
        if (c.trustTestAuthority)
            options.caCertificatesFile = certificates.authorityFile();
        auto client = HttpsClient::create(options);
        Completions completions;
        client->send(get(server.baseUrl() + "/"), completions.make(client->completionQueue()));
        ASSERT_TRUE(completions.waitFor(1)) << c.name;
        const HttpResult result = completions.all()[0];
        if (c.succeeds) {
            ASSERT_TRUE(result) << c.name << ": " << result.errorDescription;
            EXPECT_EQ(std::string(result.response.body.begin(), result.response.body.end()), "over TLS");
            EXPECT_EQ(server.requestCount(), 1u) << c.name;
        } else {
            EXPECT_EQ(result.error, HttpError::SecureConnectionFailed) << c.name << ": " << result.errorDescription;
            // The prefix is fixed by the client, while the fragment below shows that the cause of
            // the failure is passed on too.
            EXPECT_TRUE(result.errorDescription.starts_with("secure connection failed: ")) << result.errorDescription;
            EXPECT_NE(result.errorDescription.find(c.messageFragment), std::string::npos)
                << c.name << ": " << result.errorDescription;
            EXPECT_EQ(server.requestCount(), 0u) << c.name << ": nothing may be sent to an unverified peer";
        }
    }
}

TEST(HttpsClient, TlsRedirectToPlainHttpIsRefused)
{
    TestCertificates certificates;
    ScriptedHttpServer secure(certificates.signedIdentity("good", "IP:127.0.0.1"));
    ScriptedHttpServer plain;
    plain.respondWith(ScriptedHttpResponse::make(200, "application/json", "{}"));
    secure.respondWith(
        ScriptedHttpResponse::make(302, "text/plain", "", { { "Location", plain.baseUrl() + "/list" } }));
    HttpsClient::Options options = testOptions();
    // Without the trusted authority the first hop would already fail in the handshake, and the
    // redirect would never be tested.
    options.caCertificatesFile = certificates.authorityFile();
    auto client = HttpsClient::create(options);
    Completions completions;
    client->send(get(secure.baseUrl() + "/list"), completions.make(client->completionQueue()));
    ASSERT_TRUE(completions.waitFor(1));
    // The same error kind as for an unsupported scheme in the request itself. The counts below
    // show that the redirect was received and that the plain server was not contacted.
    EXPECT_EQ(completions.all()[0].error, HttpError::UnsupportedUrl) << completions.all()[0].errorDescription;
    EXPECT_EQ(secure.requestCount(), 1u);
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST(HttpsClient, SlowExchangeDoesNotHoldBackOthersAndDestructionDropsIt)
{
    ScriptedHttpServer server;
    server.setHandler([](const sorvel::test::RecordedHttpRequest& request) {
        return request.target == "/slow" ? ScriptedHttpResponse::noAnswer()
                                         : ScriptedHttpResponse::make(200, "text/plain", "quick");
    });
    auto client = HttpsClient::create(testOptions());
    Completions completions;
    HttpRequest slow = get(server.baseUrl() + "/slow");
    // Far longer than the 20 seconds the test waits, so a time-out of the slow request cannot be
    // mistaken for the quick completion.
    slow.timeoutSeconds = 600.0;
    client->send(slow, completions.make(client->completionQueue()));
    // The quick request goes out only once the server holds the slow one, so the two exchanges
    // really overlap.
    ASSERT_TRUE(server.waitForRequests(1));
    client->send(get(server.baseUrl() + "/quick"), completions.make(client->completionQueue()));

    ASSERT_TRUE(completions.waitFor(1));
    // The first result has to be the quick one, since /slow gets no answer and its time-out is far
    // away.
    EXPECT_TRUE(completions.all()[0]);
    EXPECT_EQ(completions.all()[0].response.statusCode, 200);

    // Destroying the client drains its completion queue, so any completion of
    // the held exchange would have run by now.
    client.reset();
    EXPECT_EQ(completions.all().size(), 1u);
}
