/*
 * Uploads the configuration to the backup service, and fetches the list of backups or a single
 * one, with results going to the delegate through delegateSlot. The upload is a signed POST,
 * judged by status and type on the HTTP client's completion queue. Both retrievals share
 * sendSignedGet: the answer moves to answerQueue, verifySignedResponse checks it before any
 * parsing, and a process method turns the body into a result. Callbacks hold the slot and copies
 * of what they need, not this object, so they may outlive it. Without an account key all three
 * calls return without telling the delegate.
 */
#include "services/ZRMHalvekBackupToCloud.h"

#include "DelegateSlot.h"
#include "ServiceResponse.h"

#include "platform/DateFormatting.h"
#include "platform/Dispatch.h"
#include "platform/MachineIdentifier.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>

namespace sorvel {

namespace {

constexpr const char* kSignatureHeader = "X-Tavro-Signature";
constexpr std::string_view kListFailurePrefix = "Error retrieving backup list, error is ";
constexpr std::string_view kFetchFailurePrefix = "Error retrieving backup file, error is ";

bool isUnreservedOrSubDelimiter(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes every byte outside the URL host character set (RFC 3986
// unreserved characters, sub-delimiters, ":", "[" and "]").
std::string percentEncodeHost(std::string_view text, std::string_view alsoEncoded = {})
{
    // Upper-case digits are the form RFC 3986 recommends for percent-encoding.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char ch : text) {
        // A plain char may be negative for bytes from 0x80 up, and the shift below would then give
        // a negative index into kDigits.
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreservedOrSubDelimiter(c) && alsoEncoded.find(ch) == std::string_view::npos) {
            encoded += ch;
        } else {
            encoded += '%';
            // The high half of the byte comes first: a space, 0x20, gives digits 2 and 0 and so
            // "%20".
            encoded += kDigits[c >> 4];
            encoded += kDigits[c & 0x0F];
        }
    }
    return encoded;
}

// A value in the query: the host set, except the characters a query parser
// reads as structure ("&" and "=" split pairs, "+" means a space), which would
// otherwise cut or change the value.
std::string percentEncodeQueryValue(std::string_view text)
{
    // For example "a+b=c" becomes "a%2Bb%3Dc". A '%' is outside the host set as well, so it turns
    // into "%25" and text that looks encoded already is decoded back to itself.
    return percentEncodeHost(text, "&=+");
}

// The moment a listed name stands for: "yyyyMMdd_HHmm" in UTC, digits only,
// a real calendar date and time of day.
std::optional<platform::Date> parseBackupFileName(std::string_view name)
{
    // The exact length is checked first, so the fixed positions read below are all inside the
    // name.
    if (name.size() != 13 || name[8] != '_')
        return std::nullopt;
    // Each character must be a digit, so signs and blanks are refused. With at most four digits
    // the value cannot overflow an int.
    const auto number = [&](size_t from, size_t count) -> std::optional<int> {
        int value = 0;
        for (size_t i = from; i < from + count; ++i) {
            if (name[i] < '0' || name[i] > '9')
                return std::nullopt;
            value = value * 10 + (name[i] - '0');
        }
        return value;
    };
    // The name "20240307_1405" gives year 2024, month 3, day 7, hour 14 and minute 5; position 8
    // is the underscore.
    const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const auto hour = number(9, 2), minute = number(11, 2);
    if (!year || !month || !day || !hour || !minute || *hour > 23 || *minute > 59)
        return std::nullopt;
    const std::chrono::year_month_day date { std::chrono::year(*year),
                                             std::chrono::month(static_cast<unsigned>(*month)),
                                             std::chrono::day(static_cast<unsigned>(*day)) };
    // Month and day were only known to be two digits each until here; this refuses month 13 or 30
    // February.
    if (!date.ok())
        return std::nullopt;
    // The clock holds nanoseconds, so it reaches only from 1677 to 2262: a
    // listed year outside that would overflow the conversion.
    using std::chrono::days;
    using std::chrono::system_clock;
    const std::chrono::sys_days first = std::chrono::ceil<days>(system_clock::time_point::min());
    // The last day is left out because the clock's range ends partway through it, and the hours
    // and minutes added below could pass that end.
    const std::chrono::sys_days last = std::chrono::floor<days>(system_clock::time_point::max()) - days(1);
    if (std::chrono::sys_days(date) < first || std::chrono::sys_days(date) > last)
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute);
}

// Compares without stopping at the first difference, so the time taken does not tell how many
// leading characters of a signature were right. Only a difference in length ends it early.
bool equalInConstantTime(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Reads a list answer ({"payload": [names]}) in one pass without building it:
// the first `maxNames` texts of the payload are kept, later ones only counted,
// and entries that are not texts skipped. The whole body is still checked, so
// a malformed answer fails as it would when parsed whole; a "payload" given
// twice counts as the last one, as in a parsed object.
class BackupListReader final : public nlohmann::json::json_sax_t {
public:
    // Missing and NotAnArray are kept apart because processBackupListData reports them with
    // different messages.
    enum class Payload { Missing, Array, NotAnArray };

    explicit BackupListReader(size_t maxNames) : maxNames(maxNames) {}

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }

    bool string(string_t& text) override
    {
        // Depth 2 means directly inside the payload array, itself directly inside the top object.
        // With maxNames 1, {"payload": ["a", 7, ["b"], "c"]} keeps "a" and counts 2: 7 is no text
        // and "b" sits at depth 3. The count goes on past the limit so that the caller can log the
        // true total.
        if (inPayload && depth == 2 && nameCount++ < maxNames)
            names.push_back(text);
        return value();
    }

    bool start_object(std::size_t) override
    {
        // Depth is still 0 only for the outermost value, so this records that the body as a whole
        // is an object.
        if (depth == 0)
            isObject = true;
        // Must come before the depth is raised, because value() recognises a payload of the wrong
        // type by depth 1.
        value();
        ++depth;
        return true;
    }

    bool key(string_t& name) override
    {
        // Set anew for every key, so the flag holds just for the value that directly follows. A
        // "payload" key in a nested object has a greater depth and is ignored.
        payloadIsNext = depth == 1 && name == "payload";
        return true;
    }

    bool end_object() override
    {
        --depth;
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (payloadIsNext && depth == 1) {
            // Cleared before value() is called below, which would otherwise mark this array as
            // NotAnArray.
            payloadIsNext = false;
            payload = Payload::Array;
            inPayload = true;
            // Drops what an earlier "payload" member collected, so that the last one counts.
            names.clear();
            nameCount = 0;
        }
        value();
        ++depth;
        return true;
    }

    bool end_array() override
    {
        --depth;
        // Back at depth 1 the payload array itself has closed; arrays nested in it end at depth 2
        // or more and leave inPayload set.
        if (depth == 1)
            inPayload = false;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override
    {
        parseError = error.what();
        // Returning false stops the parser; the stored text is what tells the caller of the
        // failure.
        return false;
    }

    bool isObject = false;
    Payload payload = Payload::Missing;
    std::vector<std::string> names;
    size_t nameCount = 0;   // texts in the payload, kept or not
    std::string parseError;

private:
    // Any value begins: one right after the "payload" key that is not an
    // array makes the payload unusable.
    bool value()
    {
        if (payloadIsNext && depth == 1) {
            payloadIsNext = false;
            payload = Payload::NotAnArray;
            names.clear();
            nameCount = 0;
        }
        return true;
    }

    const size_t maxNames;
    size_t depth = 0;
    bool payloadIsNext = false;
    bool inPayload = false;
};
} // namespace

// The MAC covers the exact bytes given, so a body has to be signed in its final form, after
// serialising. The same function signs uploads and computes the signature expected on answers.
std::string hmacForKeyAndData(const std::string& key, const platform::Bytes& data)
{
    const auto mac = platform::hmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), data.data(),
                                          data.size());
    return platform::base64Encode(mac);
}

// The options parameter has been moved from by the time the answer queue is set up, hence
// this->options there. Members are initialised in the order the class declares them, so options
// must stay declared before answerQueue. A null HTTP client means the shared one.
ZRMHalvekBackupToCloud::ZRMHalvekBackupToCloud(HalvekBackupProtocol* delegate, platform::UserDefaults& defaults,
                                               std::shared_ptr<platform::HttpsClient> httpsClient, Options options,
                                               const ServiceConfigurationFile& file)
    : settings(defaults, file)
    , httpsClient(httpsClient ? std::move(httpsClient) : platform::HttpsClient::shared())
    , options(std::move(options))
    , answerQueue(service_response::answerQueue(this->options.answerQueue, "org.sorvel.halvek.backupqueue"))
    , delegateSlot(std::make_shared<DelegateSlot<HalvekBackupProtocol>>(delegate))
{
}

ZRMHalvekBackupToCloud::~ZRMHalvekBackupToCloud()
{
    // Requests in flight share ownership of the slot and may finish after this object is gone;
    // clearing it detaches the delegate from them.
    delegateSlot->clear();
}

// An identifier given in the options replaces the machine's own and is upper-cased first;
// kUnknownMachineIdentifier stands in when the machine has none to give.
std::string ZRMHalvekBackupToCloud::thisMacID() const
{
    if (options.machineIdentifier)
        return platform::uppercaseFull(*options.machineIdentifier);
    return platform::machineIdentifier().value_or(kUnknownMachineIdentifier);
}

// Archives, wraps and signs the dictionary, then posts it. A missing dictionary or account key
// ends the call with no result for the delegate; an archive failure or a refused configuration is
// reported as a failed backup with status 0.
void ZRMHalvekBackupToCloud::halvekBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary)
{
    if (!dictionary)
        return;
    const std::string serial = percentEncodeHost(thisMacID());
    std::optional<std::string> content;
    // An archive failure is only logged at this point. content stays empty, and the delegate hears
    // of it below if an account key is set.
    try {
        content = platform::base64Encode(platform::archiveDataDictionary(*dictionary));
    } catch (const std::exception& error) {
        platform::logFormat("Can't archive the configuration for an online backup: %s", error.what());
    }
    const std::string key = settings.accountKey();
    if (key.empty())
        return;
    const auto endpoint = serviceEndpoint();
    if (!content || !endpoint) {
        // Reported where every other result is, never inside the call.
        const std::string message = endpoint ? "Can't archive configuration" : endpoint.error;
        httpsClient->completionQueue()->async([slot = delegateSlot, message] {
            slot->notify([&](HalvekBackupProtocol& delegate) {
                delegate.halvekBackupResult_withStatus_withErrorString(false, 0, message);
            });
        });
        return;
    }

    // The ordered type writes members in the order they are added: serial, content, key. The plain
    // json type would sort them by name.
    nlohmann::ordered_json payload;
    payload["serial"] = serial;
    payload["content"] = *content;
    payload["key"] = key;
    nlohmann::ordered_json message;
    message["payload"] = std::move(payload);
    // Compact; a text that is not valid UTF-8 is sent with U+FFFD in place of
    // the bad bytes rather than failing.
    const std::string text = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    platform::HttpRequest request;
    request.method = platform::HttpRequest::Method::Post;
    request.url = endpoint.baseURL + "/halvek_backup.php";
    // The body must be filled before the header fields are built, because the signature is
    // computed over request.body as it will be sent.
    request.body.assign(text.begin(), text.end());
    request.headerFields = {
        { kSignatureHeader, hmacForKeyAndData(endpoint.signingKey, request.body) },
        { "Content-Type", "application/json" },
    };
    request.caCertificatesFile = settings.caCertificatesFile();
    // The answer is not parsed: its type and status decide, so it stays on
    // the completion queue.
    httpsClient->send(std::move(request), [slot = delegateSlot](const platform::HttpResult& answer) {
        bool success = false;
        int32_t status = 0;
        std::string message;
        const int32_t statusCode = answer.response.statusCode;
        // The order of these tests matters: a transport error comes first, as there is then no
        // answer to judge, and a redirect comes before the type test, as it could be text/plain
        // too.
        if (!answer) {
            message = "Error sending backup, error is " + answer.errorDescription;
        } else if (statusCode >= 300 && statusCode <= 399) {
            // The client follows no redirect for a POST: only the service's
            // own answer to this body can say it was stored.
            status = statusCode;
            message = "Upload redirected (HTTP " + std::to_string(statusCode)
                + "), not followed: the backup was not stored";
        } else if (answer.response.mimeType == "text/plain") {
            // Only 200 counts as stored and is reported as status 0. A text/plain answer with 503
            // gives failure, status 503 and an empty message.
            success = answer.response.statusCode == 200;
            status = success ? 0 : answer.response.statusCode;
        } else {
            // The status stays 0 here, so the delegate learns the reason from the message alone.
            message = "Bad response type, error is " + answer.response.mimeType;
        }
        slot->notify([&](HalvekBackupProtocol& delegate) {
            delegate.halvekBackupResult_withStatus_withErrorString(success, status, message);
        });
    });
}

// The result arrives later through the delegate's list callback. The flag true makes sendSignedGet
// treat the answer as a list.
void ZRMHalvekBackupToCloud::retrieveBackupList()
{
    const std::string key = settings.accountKey();
    if (key.empty())
        return;
    sendSignedGet("/halvek_restore_list.php?key=" + percentEncodeQueryValue(key), true);
}

void ZRMHalvekBackupToCloud::restoreBackupFile(const std::string& fileName)
{
    const std::string key = settings.accountKey();
    if (key.empty())
        return;
    // The listed names ("yyyyMMdd_HHmm") pass unchanged; anything else is
    // encoded so that it stays one query value.
    sendSignedGet("/halvek_restore_file.php?key=" + percentEncodeQueryValue(key)
                      + "&file_name=" + percentEncodeQueryValue(fileName),
                  false);
}

// Gathers what a request needs, or the reason it cannot be sent. Callers must test the endpoint
// before using it, since on a refusal the value that was found is still filled in.
ZRMHalvekBackupToCloud::Endpoint ZRMHalvekBackupToCloud::serviceEndpoint() const
{
    const auto baseURL = settings.halvekServiceBaseURL();
    const auto signingKey = settings.signingKey();
    Endpoint endpoint { baseURL.value, signingKey.value, {} };
    if (!baseURL || !signingKey) {
        // With both settings missing the base URL's problem is named, the same order as in
        // backupServiceProblem.
        const std::string& problem = !baseURL ? baseURL.problem : signingKey.problem;
        HalvekServiceSettings::logRefusal(problem);
        endpoint.error = "Online services are not configured: " + problem;
    }
    return endpoint;
}

// The request itself carries no signature header; it is the answer that must be signed. isList
// selects the failure prefix, the body parser and the delegate method, so a wrong flag would send
// the answer to the wrong callback.
void ZRMHalvekBackupToCloud::sendSignedGet(const std::string& pathAndQuery, bool isList)
{
    const auto endpoint = serviceEndpoint();
    // Runs on the answer queue: checking the signature and parsing cost as
    // much as the answer is long.
    const auto deliver = [slot = delegateSlot, isList, options = options](const std::optional<std::string>& failure,
                                                                           const platform::Bytes& body) {
        // A failure takes precedence and the body is then not looked at, which is why callers may
        // pass an empty or unverified body along with one.
        if (isList) {
            const BackupListResult result = failure ? BackupListResult { false, std::nullopt, *failure }
                                                    : processBackupListData(body, options);
            slot->notify([&](HalvekBackupProtocol& delegate) {
                delegate.halvekBackupListResult_withArray_withErrorString(result.success, result.array,
                                                                          result.errorString);
            });
        } else {
            const RestoreFileResult result = failure ? RestoreFileResult { false, std::nullopt, *failure }
                                                     : processRestoreFileData(body);
            slot->notify([&](HalvekBackupProtocol& delegate) {
                delegate.halvekRestoreFileResult_withDictionary_withErrorString(result.success, result.dictionary,
                                                                                result.errorString);
            });
        }
    };
    if (!endpoint) {
        // A refusal takes the same queue and the same deliver path as a real answer, so the
        // delegate gets both kinds of result in one way.
        answerQueue->async([deliver, error = endpoint.error] { deliver(error, {}); });
        return;
    }
    platform::HttpRequest request;
    request.url = endpoint.baseURL + pathAndQuery;
    request.caCertificatesFile = settings.caCertificatesFile();
    httpsClient->send(std::move(request),
                      service_response::handOverTo(answerQueue, [deliver, signingKey = endpoint.signingKey,
                                                                 isList](const platform::HttpResult& answer) {
                          // The check runs inside the queued task, since computing the MAC reads
                          // the whole body. The settings are not consulted again: the signing key
                          // captured here is the one read when the request was made.
                          deliver(verifySignedResponse(answer, signingKey,
                                                       isList ? kListFailurePrefix : kFetchFailurePrefix),
                                  answer.response.body);
                      }));
}

// Returns the first failure found, or nothing when the body may be parsed. The signature is tested
// before type and status, so an answer signed with another key is reported as such whatever else
// it claims.
std::optional<std::string> ZRMHalvekBackupToCloud::verifySignedResponse(const platform::HttpResult& answer,
                                                                        const std::string& signingKey,
                                                                        std::string_view transportFailurePrefix)
{
    if (!answer)
        return std::string(transportFailurePrefix) + answer.errorDescription;
    const auto& response = answer.response;
    if (response.headerFields.empty())
        return "Can't get HTTP header fields from response";
    const auto signature = response.valueForHeaderField(kSignatureHeader);
    if (!signature)
        return "Can't get content signature from HTTP header";
    const std::string expected = response.body.empty() ? std::string() : hmacForKeyAndData(signingKey, response.body);
    if (!equalInConstantTime(*signature, expected))
        return "Content signature does not verify, may be a spoofed license host";
    if (response.mimeType != "application/json")
        return "Bad response type, error is " + response.mimeType;
    // Any other status fails, even 204 or another success code, because the parsers need a
    // complete body.
    if (response.statusCode != 200)
        return "HTTP error code " + std::to_string(response.statusCode);
    return std::nullopt;
}

// Body and options come in as arguments because this runs from a callback that does not hold the
// object.
ZRMHalvekBackupToCloud::BackupListResult ZRMHalvekBackupToCloud::processBackupListData(const platform::Bytes& body,
                                                                                     const Options& options)
{
    if (body.empty())
        return { false, std::nullopt, "Empty JSON data" };
    BackupListReader reader(kMaxListedBackups);
    // The returned flag is not needed: a syntax error leaves its text in reader.parseError, which
    // is tested next and comes before every other check, as the reader's state is incomplete after
    // an error.
    nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
    if (!reader.parseError.empty())
        return { false, std::nullopt, "JSON parse error, error is " + reader.parseError };
    if (!reader.isObject || reader.payload == BackupListReader::Payload::NotAnArray)
        return { false, std::nullopt, "JSON general format error" };
    if (reader.payload == BackupListReader::Payload::Missing)
        return { false, std::nullopt, "Payload not found in response" };

    std::vector<ZRMHalvekFileInfo> files;
    files.reserve(reader.names.size());
    // One formatter for the whole list: making one costs far more than using it.
    const platform::MediumDateShortTimeFormatter formatter(options.displayLocale, options.displayTimeZone);
    for (auto& name : reader.names) {
        ZRMHalvekFileInfo info;
        info.fileName = std::move(name);
        // Parses info.fileName rather than name, which was moved from on the line above.
        const auto moment = parseBackupFileName(info.fileName);
        // A name that is no valid moment is still offered, shown as it stands, so that the backup
        // remains restorable. The file name itself is never reformatted, because restoreBackupFile
        // sends it back to the service.
        info.fileDateString = moment ? formatter.format(*moment) : info.fileName;
        files.push_back(std::move(info));
    }
    if (reader.nameCount > kMaxListedBackups) {
        platform::logFormat("The backup list holds %zu names; only the first %zu are offered", reader.nameCount,
                            kMaxListedBackups);
    }
    // An empty payload array is a success with an empty list, which differs from the failures
    // above, where the list is absent.
    return { true, std::move(files), "" };
}

// Unwraps the answer layer by layer: JSON object, "payload" object, "content" text, base64 bytes,
// archived dictionary. Each layer has its own failure text, so the message shows how far the
// answer could be read.
ZRMHalvekBackupToCloud::RestoreFileResult ZRMHalvekBackupToCloud::processRestoreFileData(const platform::Bytes& body)
{
    const auto parsed = service_response::parsePayload(body);
    if (const auto* failure = std::get_if<std::string>(&parsed))
        return { false, std::nullopt, *failure };
    const auto& payload = std::get<nlohmann::json>(parsed);
    if (!payload.is_object())
        return { false, std::nullopt, "JSON general format error" };
    const auto content = payload.find("content");
    if (content == payload.end())
        return { false, std::nullopt, "Content not found in response" };
    // A non-text "content" cannot be converted any more than bad base64.
    const auto bytes = content->is_string() ? platform::base64Decode(content->get_ref<const std::string&>())
                                            : std::nullopt;
    if (!bytes)
        return { false, std::nullopt, "Can't convert file string to data" };
    // The limit applies to the decoded bytes and is tested before unarchiving, so an oversized
    // configuration is never unpacked.
    if (bytes->size() > kMaxConfigurationBytes)
        return { false, std::nullopt, "Configuration too large" };
    // Unarchiving reports bad data by throwing. The exception must be caught here, as this runs in
    // a queued task with no caller waiting to handle it.
    try {
        return { true, platform::unarchiveDataDictionary(*bytes), "" };
    } catch (const std::exception&) {
        return { false, std::nullopt, "Can't unarchive file data" };
    }
}

} // namespace sorvel
