/*
 * Runs HTTP and HTTPS exchanges through libcurl's multi interface on one transfer thread. send()
 * checks and configures a request on the caller's thread, puts it in the waiting list under the
 * mutex and wakes the transfer thread, which moves it to its own table and drives it to the end.
 * Results, early refusals included, reach the completion on a separate callback queue, so a slow
 * completion does not hold up other transfers. The waiting list and the stopping flag are the
 * state that the mutex guards between the threads.
 */
#include "HttpsClientCurl.h"

#include "platform/Dispatch.h"
#include "platform/Version.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace sorvel::platform {

namespace {

constexpr long kMaxRedirects = 5;
// How long the transfer thread sleeps at most when nothing happens; send()
// and the destructor wake it earlier.
constexpr int kIdlePollMilliseconds = 1000;

// The result is kept, so if the first initialisation fails, later clients fail as well without
// trying again.
bool ensureCurlGlobal()
{
    // The function-local static makes the one global initialisation safe even
    // when the first clients are made on several threads at once.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Independent of the locale, unlike tolower; bytes outside A to Z pass unchanged.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Line ends are cut at the back only, since libcurl hands over header lines with their CR LF. The
// blank line that ends a header block becomes empty.
std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Drops the parameters and lowers the case: "Text/HTML; charset=utf-8" gives "text/html". A
// missing content type gives an empty string.
std::string mediaTypeOf(const char* contentType)
{
    if (!contentType)
        return {};
    std::string_view value(contentType);
    value = trimBlanks(value.substr(0, value.find(';')));
    std::string type(value);
    std::transform(type.begin(), type.end(), type.begin(), lowerAscii);
    return type;
}

// Parsed with libcurl's own URL parser, so the check and the later transfer agree on what the
// scheme and host are. No flags are passed, so no scheme is guessed: "example.org/a" is refused.
bool isHttpOrHttpsUrl(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    bool usable = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
            && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            usable = (equalsIgnoringAsciiCase(scheme, "https") || equalsIgnoringAsciiCase(scheme, "http"))
                && host[0] != '\0';
        }
        // Both strings are allocated by libcurl and belong to the caller. Either may still be null
        // here, which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return usable;
}

// A line break inside a field would end it early: the value "1\r\nX-B: 2" would go out as two
// fields. A colon in the name would move the split between name and value.
bool isSendableHeaderField(const std::pair<std::string, std::string>& field)
{
    const auto hasBreak = [](const std::string& text) {
        // The explicit length 3 keeps the NUL in the search set; a plain literal would end before
        // it.
        return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    return !field.first.empty() && field.first.find(':') == std::string::npos && !hasBreak(field.first)
        && !hasBreak(field.second);
}

// Maps libcurl's many codes to the few errors callers see. The two flags come from the callbacks
// and tell apart cases that share one code.
HttpError classify(CURLcode code, bool responseTooLarge, bool sawStatusLine)
{
    // Tested first, because stopping in onBody reaches here as a plain write error, which would
    // otherwise become Other.
    if (responseTooLarge)
        return HttpError::ResponseTooLarge;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        // URLs are checked before sending, so this is either a redirect to a
        // refused scheme (after a status line) or an answer without a status
        // line (HTTP/0.9, which is never accepted).
        return sawStatusLine ? HttpError::UnsupportedUrl : HttpError::BadServerResponse;
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError::UnsupportedUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::CannotResolveHost;
    case CURLE_COULDNT_CONNECT:
        return HttpError::CannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpError::SecureConnectionFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpError::BadServerResponse;
    default:
        return HttpError::Other;
    }
}

// The description joins the general text and the detail, as in "the request timed out: " followed
// by libcurl's own message.
HttpResult failure(HttpError error, std::string_view detail)
{
    HttpResult result;
    result.error = error;
    result.errorDescription = std::string(toText(error)) + ": " + std::string(detail);
    return result;
}

} // namespace

const char* toText(HttpError error)
{
    switch (error) {
    case HttpError::None: return "no error";
    case HttpError::UnsupportedUrl: return "unsupported URL";
    case HttpError::InvalidRequest: return "invalid request";
    case HttpError::CannotResolveHost: return "cannot find host";
    case HttpError::CannotConnect: return "cannot connect to host";
    case HttpError::TimedOut: return "the request timed out";
    case HttpError::SecureConnectionFailed: return "secure connection failed";
    case HttpError::ResponseTooLarge: return "response too large";
    case HttpError::BadServerResponse: return "bad server response";
    case HttpError::Other: return "network error";
    }
    return "network error";
}

// Repeated fields are joined in the order they arrived: values "a" and "b" give "a, b". An absent
// field gives nullopt, while a field present without a value gives an empty string.
std::optional<std::string> HttpResponse::valueForHeaderField(std::string_view name) const
{
    std::optional<std::string> value;
    for (const auto& [fieldName, fieldValue] : headerFields) {
        if (!equalsIgnoringAsciiCase(fieldName, name))
            continue;
        if (value)
            *value += ", " + fieldValue;
        else
            value = fieldValue;
    }
    return value;
}

// One exchange. Made and configured on the sending thread, then owned and
// driven by the transfer thread alone.
struct HttpsClientCurl::Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpRequest request;
    HttpCompletion completion;
    HttpResponse response;
    size_t maxBodyBytes = 0;
    bool bodyTooLarge = false;
    bool sawStatusLine = false;
    // libcurl writes here during the exchange, so the buffer must stay at one address for as long
    // as the easy handle is in use.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The easy handle goes first, since it still refers to the header list. The handle must have
    // left the multi handle by then; runTransfers sees to that.
    ~Transfer()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    // Called by libcurl once per header line, status lines included. Returning any other number
    // than the length received would abort the exchange.
    static size_t onHeader(char* buffer, size_t size, size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        const std::string_view raw(buffer, length);
        const std::string_view line = trimBlanks(raw);
        auto& fields = transfer.response.headerFields;
        if (raw.starts_with("HTTP/")) {
            // A new response begins (after a redirect or an interim 1xx):
            // only the final one's fields and body are delivered.
            fields.clear();
            transfer.response.body.clear();
            transfer.sawStatusLine = true;
        } else if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
            // A line that starts with a blank continues the previous field, so its text is joined
            // to that value with one space.
            if (!fields.empty() && !line.empty())
                fields.back().second += " " + std::string(line);
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            // Split at the first colon only, so "Date: 10:30" keeps "10:30" as its value.
            fields.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                                std::string(trimBlanks(line.substr(colon + 1))));
        }
        return length;
    }

    static size_t onBody(char* buffer, size_t size, size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        auto& body = transfer.response.body;
        // Compares with the room left instead of adding, so the sum cannot overflow. The body
        // never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and 8 bytes
        // held, 2 more are accepted and 3 are refused.
        if (length > transfer.maxBodyBytes - body.size()) {
            transfer.bodyTooLarge = true;
            return 0; // anything but `length` aborts the exchange
        }
        body.insert(body.end(), buffer, buffer + length);
        return length;
    }

    // The request must already be in place, because libcurl is given pointers into this object:
    // the body, the error buffer and the callback target. After this call the Transfer must not
    // move in memory; only the unique_ptr to it is handed on.
    bool configure(const HttpsClient::Options& options)
    {
        easy = curl_easy_init();
        if (!easy)
            return false;
        maxBodyBytes = options.maxResponseBytes;

        // An absent, zero or negative request timeout falls back to the client's default.
        const double totalSeconds = request.timeoutSeconds.value_or(0.0) > 0.0 ? *request.timeoutSeconds
                                                                               : options.defaultTimeoutSeconds;
        // Capped at one day to keep the conversion in range, and at least 1 because libcurl reads
        // 0 as "no limit" or "use the default". So 0.0002 seconds, which rounds to 0, becomes 1
        // ms.
        const auto toMilliseconds = [](double seconds) {
            return std::max(1L, static_cast<long>(std::lround(std::min(seconds, 86400.0) * 1000.0)));
        };
        const long totalMilliseconds = toMilliseconds(totalSeconds);
        // Connecting may not outlast the whole exchange: a total of 5 s with a connect limit of 10
        // s gives 5000 ms for both.
        const long connectMilliseconds = std::min(totalMilliseconds, toMilliseconds(options.connectTimeoutSeconds));

        static const std::string userAgent = "Sorvel/" + shortVersionString();
        bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
        // After the first refused option the rest are skipped and configure() returns false.
        // curl_easy_setopt is variadic, so each value must already have the exact type its option
        // expects, hence 1L rather than 1.
        const auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
        };
        // Worker threads must not get signals (time-outs use none).
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_TIMEOUT_MS, totalMilliseconds);
        set(CURLOPT_CONNECTTIMEOUT_MS, connectMilliseconds);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect may never downgrade to plain http. A POST follows none:
        // libcurl would resend it as a bodiless GET after 301/302/303, and the
        // answer from elsewhere would pass for the service's.
        set(CURLOPT_FOLLOWLOCATION, request.method == HttpRequest::Method::Post ? 0L : 1L);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        // The request's file wins over the client's. When either is given, the certificate
        // directory is cleared too, so that file replaces the default directory instead of adding
        // to it.
        const std::string& authorities = request.caCertificatesFile.empty() ? options.caCertificatesFile
                                                                            : request.caCertificatesFile;
        if (!authorities.empty()) {
            set(CURLOPT_CAINFO, authorities.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_ERRORBUFFER, errorBuffer);
        set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_USERAGENT, userAgent.c_str());
        if (!options.useProxyFromEnvironment)
            set(CURLOPT_PROXY, "");

        bool hasContentType = false;
        for (const auto& [name, value] : request.headerFields) {
            hasContentType = hasContentType || equalsIgnoringAsciiCase(name, "Content-Type");
            headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
        }
        // No "Expect: 100-continue" round trip before a body.
        headerList = curl_slist_append(headerList, "Expect:");
        if (request.method == HttpRequest::Method::Post) {
            // libcurl adds a form content type to a POST by itself. A name with nothing after the
            // colon removes that header, so the request claims no type the caller did not give.
            if (!hasContentType)
                headerList = curl_slist_append(headerList, "Content-Type:");
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // The body lives in this transfer until the exchange ends.
            set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
        } else {
            set(CURLOPT_HTTPGET, 1L);
        }
        set(CURLOPT_HTTPHEADER, headerList);
        return ok && headerList;
    }

    // Called once the exchange has ended, while the easy handle still exists: the content type
    // pointer belongs to that handle. The collected response is moved out, so a second call would
    // find it empty.
    HttpResult result(CURLcode code)
    {
        // Only transport failures count as errors. A 404 comes back as a normal response with that
        // status, whereas a failed exchange drops the part of the body already received.
        if (code != CURLE_OK)
            return failure(classify(code, bodyTooLarge, sawStatusLine),
                           errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        HttpResult done;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const char* contentType = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
        done.response = std::move(response);
        done.response.statusCode = static_cast<int32_t>(status);
        done.response.mimeType = mediaTypeOf(contentType);
        return done;
    }
};

// The handle may be null if libcurl cannot create it; the client then starts no thread.
struct HttpsClientCurl::Multi {
    CURLM* handle = curl_multi_init();
    ~Multi()
    {
        if (handle)
            curl_multi_cleanup(handle);
    }
};

std::shared_ptr<HttpsClient> HttpsClient::create(const Options& options)
{
    return std::make_shared<HttpsClientCurl>(options);
}

// Made on first use with the default options; later calls return the same client.
std::shared_ptr<HttpsClient> HttpsClient::shared()
{
    static const std::shared_ptr<HttpsClient> client = create();
    return client;
}

HttpsClientCurl::HttpsClientCurl(const Options& options)
    : options(options)
    , queue(SerialQueue::createWithThread("org.sorvel.https.callbackqueue"))
{
    if (ensureCurlGlobal())
        multi = std::make_unique<Multi>();
    // A joinable worker therefore means that libcurl is ready, which is what send() and the
    // destructor test.
    if (multi && multi->handle)
        worker = std::thread([this] { runTransfers(); });
}

HttpsClientCurl::~HttpsClientCurl()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    if (worker.joinable()) {
        // Without the wake-up, the join could wait for up to a full idle poll. The flag is set
        // beforehand, so the woken thread sees it on its next pass.
        curl_multi_wakeup(multi->handle);
        worker.join();
    }
    // Transfers that never reached the thread go without a completion.
    waiting.clear();
}

// Completions run one at a time on the callback queue's thread, never inside send(), even when a
// request is refused at once.
void HttpsClientCurl::complete(HttpCompletion completion, HttpResult result)
{
    queue->async([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

void HttpsClientCurl::send(HttpRequest request, HttpCompletion completion)
{
    if (!worker.joinable()) {
        complete(std::move(completion), failure(HttpError::Other, "the HTTP library could not be initialised"));
        return;
    }
    if (!isHttpOrHttpsUrl(request.url)) {
        complete(std::move(completion), failure(HttpError::UnsupportedUrl, "only http and https URLs are used"));
        return;
    }
    if (!std::all_of(request.headerFields.begin(), request.headerFields.end(), isSendableHeaderField)) {
        complete(std::move(completion), failure(HttpError::InvalidRequest, "a header field cannot be sent"));
        return;
    }
    // Held by pointer so that its address stays the same on the way from here through the waiting
    // list to the transfer thread's table.
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    if (!transfer->configure(options)) {
        complete(std::move(completion), failure(HttpError::Other, "the request could not be prepared"));
        return;
    }
    transfer->completion = std::move(completion);
    {
        std::lock_guard lock(mutex);
        // Once the client is stopping, the request is dropped without a completion, as are those
        // still waiting.
        if (stopping)
            return;
        waiting.push_back(std::move(transfer));
    }
    // One of the few libcurl multi calls allowed from another thread. It interrupts the poll, so
    // the new transfer starts without waiting for the idle time to pass.
    curl_multi_wakeup(multi->handle);
}

// The body of the transfer thread. Each pass takes in new transfers, lets libcurl do what it can
// without blocking, delivers the finished ones and then sleeps until something happens. The table
// of active transfers is local to this thread and needs no lock.
void HttpsClientCurl::runTransfers()
{
    CURLM* handle = multi->handle;
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> arrived;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
            // Swapping empties the list in one short step, so senders are not held up while
            // handles are added.
            arrived.swap(waiting);
        }
        for (auto& transfer : arrived) {
            if (curl_multi_add_handle(handle, transfer->easy) != CURLM_OK) {
                complete(std::move(transfer->completion),
                         failure(HttpError::Other, "the request could not be started"));
                continue;
            }
            // The key is read before the move; libcurl's messages name only the easy handle, and
            // the table leads from it back to the transfer.
            CURL* easy = transfer->easy;
            active.emplace(easy, std::move(transfer));
        }

        int running = 0;
        curl_multi_perform(handle, &running);
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(handle, &pending)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message is invalid once its handle is removed: read it first.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto found = active.find(easy);
            if (found == active.end())
                continue;
            // Ownership is taken out of the table before the entry goes. Otherwise erasing it
            // would clean up the easy handle while it is still attached to the multi handle.
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            active.erase(found);
            curl_multi_remove_handle(handle, easy);
            complete(std::move(transfer->completion), transfer->result(code));
        }
        // Returns early on socket activity, when a libcurl timer is due or on a wake-up. A wake-up
        // sent before the poll begins is remembered and ends it at once, so a transfer queued
        // since the swap is not left waiting.
        curl_multi_poll(handle, nullptr, 0, kIdlePollMilliseconds, nullptr);
    }
    // Exchanges cut off by the shutdown end without a completion. Their handles are detached here,
    // before the table is destroyed and cleans them up.
    for (auto& [easy, transfer] : active)
        curl_multi_remove_handle(handle, easy);
}

} // namespace sorvel::platform
