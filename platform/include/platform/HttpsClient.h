#pragma once

// The HTTPS client of the online service clients: one GET or POST per request,
// with request headers and body, delivering the response's status, header
// fields and body (or a transport error) to a completion on a background
// serial queue.
//
// Safety rules every request obeys, whatever the caller asks:
//  - a time-out always applies: the whole exchange is bounded by the request's
//    time-out (or the client's default) and connecting by the connect time-out;
//  - TLS peers are verified (certificate chain and host name);
//  - only "https" and "http" URLs are accepted, and plain http only because
//    the URL itself says so (the services build their URLs from a configured
//    base URL); a GET follows redirects only to https, and a POST follows none:
//    its 3xx answer is delivered as the response (following one would send the
//    body elsewhere, or turn the POST into a bodiless GET whose answer looks
//    like the service's);
//  - a response body longer than the client's limit ends the exchange with an
//    error instead of growing without bound;
//  - header fields holding line breaks are refused (no header injection).
//
// Completions: each request gets exactly one completion, on the client's
// completion queue (a serial queue with a thread of its own, so a completion may
// block briefly without starving a pool), unless the client is destroyed
// first: destroying the client abandons the exchanges still under way without
// calling their completions (completions already queued still run).
//
// Thread safety: send() may be called from any thread, many requests may be
// under way at once, and their completions run one at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::platform {

class SerialQueue;

using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    enum class Method { Get, Post };

    Method method = Method::Get;
    std::string url;
    // Sent as given, in this order. A POST without "Content-Type" sends none.
    HttpHeaderFields headerFields;
    // Sent as the body of a POST; ignored for a GET.
    std::vector<uint8_t> body;
    // Bound on the whole exchange; none or not positive means the client's default.
    std::optional<double> timeoutSeconds;
    // A PEM file of the certificate authorities trusted for this exchange's TLS
    // peers, in place of the client's own setting; empty means the client's.
    std::string caCertificatesFile;
};

struct HttpResponse {
    // The HTTP status code of the final response (after the redirects a GET follows).
    int32_t statusCode = 0;
    // The media type of "Content-Type" without its parameters, lower-cased
    // ("text/plain" for "Text/Plain; charset=utf-8"); empty when absent.
    std::string mimeType;
    // The header fields of the final response, names and values as received
    // (values without surrounding blanks), in order.
    HttpHeaderFields headerFields;
    std::vector<uint8_t> body;

    // The value of the named header field, the name compared without regard to
    // case; a field that occurs several times gives its values joined by ", ".
    std::optional<std::string> valueForHeaderField(std::string_view name) const;
};

enum class HttpError {
    None,
    UnsupportedUrl,         // not an http or https URL, or malformed
    InvalidRequest,         // a header field that cannot be sent
    CannotResolveHost,
    CannotConnect,
    TimedOut,
    SecureConnectionFailed, // TLS handshake or peer verification failed
    ResponseTooLarge,
    BadServerResponse,      // no answer, or not a well-formed HTTP answer
    Other,
};

// An English name for the error kind ("timed out", ...).
const char* toText(HttpError error);

struct HttpResult {
    HttpError error = HttpError::None;
    // What went wrong, in English, for messages and logs; empty on success.
    // Never holds the request's URL (URLs may carry account keys).
    std::string errorDescription;
    HttpResponse response; // meaningful only when error is None

    explicit operator bool() const { return error == HttpError::None; }
};

// Gets the result to keep: it may move the body away rather than copy it.
using HttpCompletion = std::function<void(HttpResult)>;

class HttpsClient {
public:
    struct Options {
        // Bound on a whole exchange when the request gives none.
        double defaultTimeoutSeconds = 60.0;
        // Bound on connecting (name look-up, TCP and TLS handshakes).
        double connectTimeoutSeconds = 15.0;
        // Longest response body accepted.
        size_t maxResponseBytes = 16 * 1024 * 1024;
        // Whether the proxy named by the usual environment entries
        // (https_proxy, no_proxy, ...) is used; off means always direct.
        bool useProxyFromEnvironment = true;
        // A PEM file of the certificate authorities trusted for TLS peers, in
        // place of the system's bundle; empty means the system's bundle.
        std::string caCertificatesFile;
    };

    virtual ~HttpsClient() = default;

    // A client over libcurl with its own transfer thread and completion queue.
    static std::shared_ptr<HttpsClient> create(const Options& options);
    static std::shared_ptr<HttpsClient> create() { return create(Options {}); }
    // The process-wide client with the default options, made on first use.
    static std::shared_ptr<HttpsClient> shared();

    // Starts the exchange and returns at once; `completion` runs later on
    // completionQueue(), never inside this call. A URL or header that cannot
    // be used completes with an error without any network traffic.
    virtual void send(HttpRequest request, HttpCompletion completion) = 0;

    // The serial queue every completion of this client runs on.
    virtual const std::shared_ptr<SerialQueue>& completionQueue() const = 0;
};

} // namespace sorvel::platform
