// sorvel-test-labels: tsan
#include "services/ZRMHalvekBackupToCloud.h"

#include "platform/DateFormatting.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

#include "support/BackupLists.h"
#include "support/LogCapture.h"
#include "support/QueueGate.h"
#include "support/WebServiceFixture.h"

#include "services/CheckPortForwarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <variant>

using namespace sorvel;
using sorvel::test::ScriptedHttpResponse;
using sorvel::test::WebServiceFixture;

namespace {

// Serves both for what the delegate received and for what a table of cases expects.
struct UploadResult {
    bool success;
    int32_t status;
    std::string errorString;
};
// The array is optional so that "no backups stored" (present but empty) differs from a failed
// request (absent).
struct ListResult {
    bool success;
    std::optional<std::vector<ZRMHalvekFileInfo>> array;
    std::string errorString;
};
struct FileResult {
    bool success;
    std::optional<ConfigurationDictionary> dictionary;
    std::string errorString;
};
using AnyResult = std::variant<UploadResult, ListResult, FileResult>;

// Keeps the results of all three operations in one list in order of arrival. A test names the kind
// it expects with std::get, which throws on any other, so a result delivered through the wrong
// callback fails the test.
class RecordingBackupDelegate final : public HalvekBackupProtocol {
public:
    void halvekBackupResult_withStatus_withErrorString(bool success, int32_t status,
                                                       const std::string& errorString) override
    {
        record(UploadResult { success, status, errorString });
    }
    void halvekBackupListResult_withArray_withErrorString(bool success,
                                                          const std::optional<std::vector<ZRMHalvekFileInfo>>& array,
                                                          const std::string& errorString) override
    {
        record(ListResult { success, array, errorString });
    }
    void halvekRestoreFileResult_withDictionary_withErrorString(bool success,
                                                                const std::optional<ConfigurationDictionary>& dictionary,
                                                                const std::string& errorString) override
    {
        record(FileResult { success, dictionary, errorString });
    }

    // A copy, so the references tests take into it stay valid even if another result arrives and
    // the original vector grows.
    std::vector<AnyResult> all()
    {
        std::lock_guard lock(mutex);
        return results;
    }

    // Waits until `count` results have arrived; false after `timeoutSeconds`.
    bool waitForResults(size_t count, double timeoutSeconds = 30.0)
    {
        std::unique_lock lock(mutex);
        // Results already recorded count at once. The condition is "at least", so tests follow it
        // with an exact size check to catch duplicates.
        return changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                [&] { return results.size() >= count; });
    }

private:
    void record(AnyResult result)
    {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
        // Sent under the lock, so that a test which has seen its last result cannot destroy this
        // object before the notification has been made.
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AnyResult> results;
};

platform::Bytes bytesOf(std::string_view text)
{
    return platform::Bytes(text.begin(), text.end());
}

// A JSON answer signed the way the service signs: the signature of the exact body.
ScriptedHttpResponse signedAnswer(const std::string& body, int status = 200,
                                  const std::string& signingKey = WebServiceFixture::kSigningKey,
                                  const std::string& contentType = "application/json")
{
    // The signature covers the body alone. Status and media type can therefore be varied freely
    // while the signature stays valid, which is what lets a case reach the checks that come after
    // verification.
    return ScriptedHttpResponse::make(status, contentType, body,
                                      { { "X-Tavro-Signature", hmacForKeyAndData(signingKey, bytesOf(body)) } });
}

const ConfigurationDictionary& sampleDictionary()
{
    // Static, so the returned reference stays valid for the whole run and each call compares
    // against the same contents. The entries cover an empty value, the byte values 0 and 255, and
    // a value that is itself an archive.
    static const ConfigurationDictionary dictionary = {
        { "Preferences", { 1, 2, 3, 0, 255 } },
        { "Sources", {} },
        { "Destinations", { 9 } },
        { "ChannelDescriptions", platform::archiveStringArray({ "Left", "Right" }) },
        { "Remotes", { 4, 5 } },
    };
    return dictionary;
}

std::string fetchBody(const ConfigurationDictionary& dictionary)
{
    // Plain concatenation is enough here: the base64 alphabet has no character that JSON would
    // need escaped.
    return R"({"payload":{"content":")" + platform::base64Encode(platform::archiveDataDictionary(dictionary))
        + "\"}}";
}

enum class Operation { List, Fetch };

// Lets one table of answers be run against both signed downloads. Uploads are left out because
// their answers are judged by other rules.
void start(ZRMHalvekBackupToCloud& client, Operation operation)
{
    if (operation == Operation::List)
        client.retrieveBackupList();
    else
        client.restoreBackupFile("20240131_2359");
}

// The success flag and message of a list or fetch result, whichever it is.
std::pair<bool, std::string> outcome(const AnyResult& result)
{
    if (const auto* list = std::get_if<ListResult>(&result)) {
        // Checked in passing for each result: the array is there exactly when the list succeeded,
        // so a failure cannot carry half-read data.
        EXPECT_EQ(list->array.has_value(), list->success);
        return { list->success, list->errorString };
    }
    // Throws if the result is an upload's, which no caller of this function expects.
    const auto& file = std::get<FileResult>(result);
    EXPECT_EQ(file.dictionary.has_value(), file.success);
    return { file.success, file.errorString };
}

} // namespace

// Fixed expected texts tie the signature to the service's format. The other tests build their
// signatures with the same function the client uses, so they alone would not notice if both
// changed together.
TEST(ZRMHalvekBackupToCloud, SignatureIsBase64OfHmacSha256UnderTheKeyText)
{
    // Computed independently: base64(HMAC-SHA256("sorvel-placeholder", data)).
    EXPECT_EQ(hmacForKeyAndData("sorvel-placeholder", bytesOf(R"({"payload":[]})")),
              "ETt3DuBrI6p4vcxaQXYX03yfKeIJX0lZc4eAAxp1h1Q=");
    // No data still gives a full signature, not an empty one. The verification cases rely on this
    // when they sign an empty body.
    EXPECT_EQ(hmacForKeyAndData("sorvel-placeholder", {}), "6Tf6kjvjT0VsDWO+77ThW1JaTx47dTvX9jiHeJrOvxg=");
}

TEST(ZRMHalvekBackupToCloud, UploadPostsTheSignedBodyExactly)
{
    WebServiceFixture fixture;
    // The space and the ampersand must reach the JSON body unchanged. The same key is
    // percent-encoded only where it goes into a URL, as the list test shows.
    fixture.defaults.setString("acct key&1", "halvekBackupKey");
    fixture.defaults.setString("0123456789abcdefgh", "halvekSigningKey");
    fixture.server.respondWith(ScriptedHttpResponse::make(200, "text/plain", "ok"));
    RecordingBackupDelegate delegate;
    ZRMHalvekBackupToCloud::Options options;
    // The two escaped bytes are a lower-case e with acute accent in UTF-8. Upper-casing has to
    // turn them into C3 89, so a conversion limited to ASCII would fail here.
    options.machineIdentifier = "c02x \xC3\xA9/1";
    ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https, options);
    EXPECT_EQ(client.thisMacID(), "C02X \xC3\x89/1");

    client.halvekBackupToCloud(sampleDictionary());
    // Waits on the HTTPS client, not on the delegate, so the size check below would also notice a
    // completion that gave no result. This relies on an upload's result being delivered within
    // that completion; lists and fetches are waited for through the delegate instead.
    ASSERT_TRUE(fixture.https->waitForCompletions(1));

    const auto results = delegate.all();
    ASSERT_EQ(results.size(), 1u);
    const auto& upload = std::get<UploadResult>(results[0]);
    EXPECT_TRUE(upload.success);
    // Success is reported as status 0, not as the HTTP code 200.
    EXPECT_EQ(upload.status, 0);
    EXPECT_EQ(upload.errorString, "");

    const auto requests = fixture.server.requests();
    // Stops the test when nothing arrived, since the next line takes the first request by index.
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/halvek_backup.php");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Archiving the same dictionary again must give the same bytes, because the body is compared
    // as text. That comparison also fixes the order of the members: serial, content, key. The
    // serial is percent-encoded inside the JSON, so "C02X É/1" becomes "C02X%20%C3%89%2F1".
    const std::string content = platform::base64Encode(platform::archiveDataDictionary(sampleDictionary()));
    EXPECT_EQ(request.body,
              R"({"payload":{"serial":"C02X%20%C3%89%2F1","content":")" + content + R"(","key":"acct key&1"}})");
    const auto signature = request.header("X-Tavro-Signature");
    ASSERT_TRUE(signature);
    // An HMAC-SHA256 is 32 bytes, and base64 turns each started group of 3 into 4 characters: 11
    // groups make 44.
    EXPECT_EQ(signature->size(), 44u);
    // Computed over the bytes the server received, so any change to the body after signing would
    // show.
    EXPECT_EQ(*signature, hmacForKeyAndData("0123456789abcdefgh", bytesOf(request.body)));
    const auto archive = platform::base64Decode(content);
    ASSERT_TRUE(archive);
    // Decodes what was sent, to show that the upload holds everything needed to restore the
    // configuration.
    EXPECT_EQ(platform::unarchiveDataDictionary(*archive), sampleDictionary());
}

namespace {

// Uploads the sample configuration and checks the one result it gives.
void expectOneUploadResult(WebServiceFixture& fixture, const char* name, const UploadResult& expected,
                           bool messageIsPrefix)
{
    RecordingBackupDelegate delegate;
    ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https);
    client.halvekBackupToCloud(sampleDictionary());
    // A failed ASSERT leaves only this function. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would carry on after it.
    ASSERT_TRUE(fixture.https->waitForCompletions(1)) << name;

    const auto results = delegate.all();
    ASSERT_EQ(results.size(), 1u) << name;
    const auto& upload = std::get<UploadResult>(results[0]);
    EXPECT_EQ(upload.success, expected.success) << name;
    EXPECT_EQ(upload.status, expected.status) << name;
    // Used where the message ends in the transport's own error text, which is not fixed here.
    if (messageIsPrefix) {
        EXPECT_TRUE(upload.errorString.starts_with(expected.errorString)) << name << ": " << upload.errorString;
    } else {
        EXPECT_EQ(upload.errorString, expected.errorString) << name;
    }
}

} // namespace

TEST(ZRMHalvekBackupToCloud, UploadResultFollowsMediaTypeAndStatus)
{
    struct Case {
        const char* name;
        ScriptedHttpResponse response;
        UploadResult expected;
        bool messageIsPrefix;
    };
    // The media type is judged before the status. A 403 sent as text/html gives the type message
    // with status 0, while a 403 sent as text/plain gives status 403 and no message. Parameters
    // after the type are ignored, so "text/plain; charset=utf-8" still counts as stored, and so
    // does an empty body.
    const Case cases[] = {
        { "stored", ScriptedHttpResponse::make(200, "text/plain", ""), { true, 0, "" }, false },
        { "stored, with charset", ScriptedHttpResponse::make(200, "text/plain; charset=utf-8", "ok"),
          { true, 0, "" }, false },
        { "refused", ScriptedHttpResponse::make(403, "text/plain", "no"), { false, 403, "" }, false },
        { "server error", ScriptedHttpResponse::make(500, "text/plain", ""), { false, 500, "" }, false },
        { "JSON answer", ScriptedHttpResponse::make(200, "application/json", "{}"),
          { false, 0, "Bad response type, error is application/json" }, false },
        { "HTML refusal", ScriptedHttpResponse::make(403, "text/html", "<html/>"),
          { false, 0, "Bad response type, error is text/html" }, false },
        { "no answer", ScriptedHttpResponse::noAnswer(), { false, 0, "Error sending backup, error is " }, true },
    };
    for (const auto& c : cases) {
        // Only the silent server should meet the time-out, however busy the machine.
        WebServiceFixture fixture(c.response.hang ? 0.5 : 30.0);
        fixture.defaults.setString("account", "halvekBackupKey");
        fixture.server.respondWith(c.response);
        // The macro ends the whole test at the first case whose result never came, so later cases
        // do not run on a broken setup.
        ASSERT_NO_FATAL_FAILURE(expectOneUploadResult(fixture, c.name, c.expected, c.messageIsPrefix));
    }
}

TEST(ZRMHalvekBackupToCloud, RedirectedUploadFailsAndNothingElseIsAsked)
{
    // Where the redirect leads answers "stored": following it would report a
    // backup that was never stored.
    for (const int status : { 301, 302, 303, 307, 308 }) {
        // A fresh fixture for each status keeps the request count below at one per round. The
        // codes are covered one by one because HTTP clients commonly treat them differently when
        // they follow: after 301, 302 or 303 a POST is often repeated as a GET, while 307 and 308
        // repeat it as it was.
        WebServiceFixture fixture(30.0);
        fixture.defaults.setString("account", "halvekBackupKey");
        fixture.server.setHandler([&](const sorvel::test::RecordedHttpRequest& request) {
            if (request.target == "/elsewhere")
                return ScriptedHttpResponse::make(200, "text/plain", "");
            return ScriptedHttpResponse::make(status, "text/plain", "", { { "Location", "/elsewhere" } });
        });
        // Kept in a variable because the helper takes a plain character pointer, which must stay
        // valid throughout the call.
        const std::string name = "HTTP " + std::to_string(status);
        ASSERT_NO_FATAL_FAILURE(expectOneUploadResult(
            fixture, name.c_str(),
            { false, status, "Upload redirected (HTTP " + std::to_string(status) + "), not followed: the backup was not stored" },
            false));
        // A second request would mean that the redirect was followed. The check is fatal because
        // the next line takes the first request by index.
        ASSERT_EQ(fixture.server.requestCount(), 1u) << name;
        EXPECT_EQ(fixture.server.requests()[0].method, "POST") << name;
    }
}


TEST(ZRMHalvekBackupToCloud, ListAndFetchAnswersAreVerifiedBeforeTheirBodyIsUsed)
{
    const std::string list = R"({"payload":["20240131_2359"]})";
    struct Case {
        const char* name;
        ScriptedHttpResponse response;
        std::string expected; // for "no answer": the start of the message
    };
    // The cases fix the order of the checks: header fields, signature, media type, status, body.
    // An unsigned 500 sent as text/html is reported for its missing signature, not for its type or
    // status; once signed, a 404 sent as text/plain is reported for its type, and only a signed
    // answer of the right type gets as far as "HTTP error code 500". Repeating the signature field
    // fails even though both copies are correct.
    const Case cases[] = {
        { "no signature", ScriptedHttpResponse::make(200, "application/json", list),
          "Can't get content signature from HTTP header" },
        { "unsigned HTML error page", ScriptedHttpResponse::make(500, "text/html", "<html/>"),
          "Can't get content signature from HTTP header" },
        { "signature of other bytes",
          ScriptedHttpResponse::make(200, "application/json", list,
                                     { { "X-Tavro-Signature", hmacForKeyAndData(WebServiceFixture::kSigningKey, bytesOf("{}")) } }),
          "Content signature does not verify, may be a spoofed license host" },
        { "signed with another key", signedAnswer(list, 200, "another-key-18chars"),
          "Content signature does not verify, may be a spoofed license host" },
        { "signature repeated",
          ScriptedHttpResponse::make(200, "application/json", list,
                                     { { "X-Tavro-Signature", hmacForKeyAndData(WebServiceFixture::kSigningKey, bytesOf(list)) },
                                       { "X-Tavro-Signature", hmacForKeyAndData(WebServiceFixture::kSigningKey, bytesOf(list)) } }),
          "Content signature does not verify, may be a spoofed license host" },
        { "signed HTML", signedAnswer(list, 200, WebServiceFixture::kSigningKey, "text/html"),
          "Bad response type, error is text/html" },
        { "signed server error", signedAnswer(list, 500), "HTTP error code 500" },
        { "signed, wrong type and status", signedAnswer(list, 404, WebServiceFixture::kSigningKey,
                                                        "text/plain"),
          "Bad response type, error is text/plain" },
        { "no header fields", ScriptedHttpResponse::rawBytes("HTTP/1.1 200 OK\r\n\r\n" + list),
          "Can't get HTTP header fields from response" },
        { "empty body, empty signature",
          ScriptedHttpResponse::make(200, "application/json", "", { { "X-Tavro-Signature", "" } }),
          "Empty JSON data" },
        { "empty body, signature of no bytes",
          ScriptedHttpResponse::make(200, "application/json", "",
                                     { { "X-Tavro-Signature", hmacForKeyAndData(WebServiceFixture::kSigningKey, {}) } }),
          "Content signature does not verify, may be a spoofed license host" },
        { "no answer", ScriptedHttpResponse::noAnswer(), "" },
    };
    // The two operations share one table because they must give the same message for the same bad
    // answer. Only the text for a lost connection names the operation.
    for (const auto operation : { Operation::List, Operation::Fetch }) {
        for (const auto& c : cases) {
            const std::string name = std::string(operation == Operation::List ? "list: " : "fetch: ") + c.name;
            // Only the silent server should meet the time-out, however busy the machine.
            WebServiceFixture fixture(c.response.hang ? 0.5 : 30.0);
            fixture.defaults.setString("account", "halvekBackupKey");
            fixture.server.respondWith(c.response);
            RecordingBackupDelegate delegate;
            ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https);
            start(client, operation);
            // Waits for the delegate, not the HTTPS client: these answers are handled on a queue
            // of their own, so the client's completion can come before the result.
            ASSERT_TRUE(delegate.waitForResults(1)) << name;

            const auto results = delegate.all();
            // Exactly one, so an answer that fails several checks is still reported once.
            ASSERT_EQ(results.size(), 1u) << name;
            const auto [success, message] = outcome(results[0]);
            EXPECT_FALSE(success) << name;
            if (c.response.hang) {
                const std::string prefix = operation == Operation::List ? "Error retrieving backup list, error is "
                                                                        : "Error retrieving backup file, error is ";
                EXPECT_TRUE(message.starts_with(prefix)) << name << ": " << message;
                // The prefix alone would tell the user nothing, so some error text has to follow
                // it.
                EXPECT_GT(message.size(), prefix.size()) << name;
            } else {
                EXPECT_EQ(message, c.expected) << name;
            }
        }
    }
}

TEST(ZRMHalvekBackupToCloud, ListsStoredBackupsWithTheirLocalTimes)
{
    WebServiceFixture fixture;
    // Holds the characters that would break a query if sent as they are. An unescaped "&" would
    // end the key early, and "+" could be read back as a space.
    fixture.defaults.setString("a&b=c+d e/\xC3\xA9", "halvekBackupKey");
    fixture.server.respondWith(signedAnswer(R"({"payload":["20240131_2359","20231201_0000"]})"));
    RecordingBackupDelegate delegate;
    ZRMHalvekBackupToCloud::Options options;
    options.displayLocale = "en_US";
    // The names are read as UTC times, so 23:59 on January 31 becomes 05:29 on February 1 in this
    // zone. A date shown without conversion would still say January.
    options.displayTimeZone = "Asia/Kolkata"; // UTC+5:30: the date moves on
    ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https, options);
    client.retrieveBackupList();
    ASSERT_TRUE(delegate.waitForResults(1));

    const auto requests = fixture.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // A space goes out as "%20" and not as "+", and the accented letter as its two UTF-8 bytes.
    EXPECT_EQ(requests[0].target, "/halvek_restore_list.php?key=a%26b%3Dc%2Bd%20e%2F%C3%A9");
    EXPECT_EQ(requests[0].body, "");

    const auto results = delegate.all();
    ASSERT_EQ(results.size(), 1u);
    const auto& list = std::get<ListResult>(results[0]);
    // Fatal, because the checks below look into the array, which is absent on failure.
    ASSERT_TRUE(list.success) << list.errorString;
    EXPECT_EQ(list.errorString, "");
    ASSERT_TRUE(list.array);
    ASSERT_EQ(list.array->size(), 2u);
    using namespace std::chrono;
    // Built from calendar parts in UTC, apart from the parser under test, so a misread name cannot
    // also shift the expected value.
    const platform::Date first = sys_days(year(2024) / January / 31) + hours(23) + minutes(59);
    const platform::Date second = sys_days(year(2023) / December / 1);
    EXPECT_EQ((*list.array)[0].fileName, "20240131_2359");
    EXPECT_EQ((*list.array)[0].fileDateString, platform::localizedMediumDateShortTime(first, "en_US", "Asia/Kolkata"));
    // The line above compares against the same formatter the client uses. These fragments are
    // written out by hand, so an error in the time zone handling cannot cancel itself out.
    EXPECT_NE((*list.array)[0].fileDateString.find("Feb 1, 2024"), std::string::npos) << (*list.array)[0].fileDateString;
    EXPECT_NE((*list.array)[0].fileDateString.find("5:29"), std::string::npos) << (*list.array)[0].fileDateString;
    EXPECT_EQ((*list.array)[1].fileName, "20231201_0000");
    EXPECT_EQ((*list.array)[1].fileDateString, platform::localizedMediumDateShortTime(second, "en_US", "Asia/Kolkata"));
}

TEST(ZRMHalvekBackupToCloud, ListBodiesParseAsTheServiceSendsThem)
{
    // Locale and zone are fixed so that the texts do not depend on the machine running the test.
    ZRMHalvekBackupToCloud::Options options;
    options.displayLocale = "en_US";
    options.displayTimeZone = "UTC";
    using namespace std::chrono;
    // Computed once because most cases that succeed use the same name. Here the zone is UTC, so
    // the displayed time is the one in the name.
    const std::string lastMinute = platform::localizedMediumDateShortTime(
        sys_days(year(2024) / January / 31) + hours(23) + minutes(59), "en_US", "UTC");
    struct Case {
        const char* body;
        bool success;
        std::vector<ZRMHalvekFileInfo> files;
        std::string errorString;
    };
    // The mixed list has eight entries and keeps five: the number, the null and the object go. Of
    // the five, four keep their raw name as display text, because February 30 does not exist, a
    // minute of 60 is out of range, the underscore is one place too early, or a hyphen stands in
    // its place. A missing payload and a payload of the wrong kind have different messages, and
    // the empty body is caught before any parsing.
    const Case cases[] = {
        { R"({"payload":[]})", true, {}, "" },
        { R"({"payload":["20240131_2359"],"other":1})", true, { { "20240131_2359", lastMinute } }, "" },
        // Names that are no time stamps are shown as they are; entries that
        // are not texts are skipped.
        { R"({"payload":["20240230_1200",7,null,"20240131_2360","2024013_23590","20240131-2359",{"a":1},"20240131_2359"]})",
          true,
          { { "20240230_1200", "20240230_1200" }, { "20240131_2360", "20240131_2360" },
            { "2024013_23590", "2024013_23590" }, { "20240131-2359", "20240131-2359" },
            { "20240131_2359", lastMinute } },
          "" },
        // Dates the clock cannot hold are no time stamps either.
        { R"({"payload":["99991231_2359","00010101_0000"]})", true,
          { { "99991231_2359", "99991231_2359" }, { "00010101_0000", "00010101_0000" } }, "" },
        { "", false, {}, "Empty JSON data" },
        { "[]", false, {}, "JSON general format error" },
        { R"("payload")", false, {}, "JSON general format error" },
        { R"({"files":[]})", false, {}, "Payload not found in response" },
        { R"({"payload":"20240131_2359"})", false, {}, "JSON general format error" },
        { R"({"payload":{"0":"20240131_2359"}})", false, {}, "JSON general format error" },
        // Read as a parsed object would be: the last "payload" counts, one
        // inside another member is none, and lists inside the list are skipped.
        { R"({"payload":["20240131_2359"],"payload":{"a":1}})", false, {}, "JSON general format error" },
        { R"({"payload":5,"payload":["20240131_2359"]})", true, { { "20240131_2359", lastMinute } }, "" },
        { R"({"other":{"payload":["20240131_2359"]}})", false, {}, "Payload not found in response" },
        { R"({"payload":[["20240101_0000"],{"name":"20240101_0000"},"20240131_2359"]})", true,
          { { "20240131_2359", lastMinute } }, "" },
    };
    for (const auto& c : cases) {
        // The parser is called directly, with no client, server or signature, so each row tests
        // the body rules alone.
        const auto result = ZRMHalvekBackupToCloud::processBackupListData(bytesOf(c.body), options);
        EXPECT_EQ(result.success, c.success) << c.body;
        EXPECT_EQ(result.errorString, c.errorString) << c.body;
        // An empty list must still give an array. This is what separates `{"payload":[]}` from a
        // failure.
        EXPECT_EQ(result.array.has_value(), c.success) << c.body;
        if (result.array) {
            EXPECT_EQ(*result.array, c.files) << c.body;
        }
    }
    // Names past the bound are not kept, but the body is still checked to its end.
    std::string cutShort = sorvel::test::backupListBody(ZRMHalvekBackupToCloud::kMaxListedBackups + 5);
    // Without its last character the body is no longer complete JSON, and the damage lies beyond
    // the last name that is kept. A parser that stopped at the bound would wrongly report success.
    cutShort.pop_back();
    // One array is never closed, one complete object is followed by stray text, and one list is
    // cut off past the bound. All three must fail as a whole, with no names handed out from the
    // part that did parse.
    for (const std::string& body : { std::string(R"({"payload":[)"), std::string(R"({"payload":[]} x)"), cutShort }) {
        const auto garbled = ZRMHalvekBackupToCloud::processBackupListData(bytesOf(body), options);
        // Only the first 40 characters are printed, since the cut list holds more than a thousand
        // names.
        EXPECT_FALSE(garbled.success) << body.substr(0, 40);
        EXPECT_FALSE(garbled.array) << body.substr(0, 40);
        EXPECT_TRUE(garbled.errorString.starts_with("JSON parse error, error is ")) << garbled.errorString;
    }
}

TEST(ZRMHalvekBackupToCloud, FetchReturnsTheStoredConfigurationDictionary)
{
    WebServiceFixture fixture;
    fixture.defaults.setString("account-7", "halvekBackupKey");
    fixture.server.respondWith(signedAnswer(fetchBody(sampleDictionary())));
    RecordingBackupDelegate delegate;
    ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https);
    client.restoreBackupFile("20240131_2359");
    // Started without waiting for the first fetch, so one client has to keep two requests apart.
    // The name holds a space, "&", "=" and "#"; unescaped, "#" would cut off the rest of the name
    // as a fragment.
    client.restoreBackupFile("x y&z=1#2");
    ASSERT_TRUE(delegate.waitForResults(2));

    std::vector<std::string> targets;
    for (const auto& request : fixture.server.requests())
        targets.push_back(request.target);
    // The two requests may reach the server in either order, so the targets are sorted before they
    // are compared.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string> { "/halvek_restore_file.php?key=account-7&file_name=20240131_2359",
                                                   "/halvek_restore_file.php?key=account-7&file_name=x%20y%26z%3D1%232" }));
    const auto results = delegate.all();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        const auto& file = std::get<FileResult>(result);
        EXPECT_TRUE(file.success) << file.errorString;
        EXPECT_EQ(file.errorString, "");
        // An absent dictionary compares unequal to a value, so this also checks that one was
        // delivered. Both fetches get the same answer, so the order of the results does not
        // matter.
        EXPECT_EQ(file.dictionary, sampleDictionary());
    }
}

TEST(ZRMHalvekBackupToCloud, FetchBodiesParseAsTheServiceSendsThem)
{
    const std::string content = platform::base64Encode(platform::archiveDataDictionary(sampleDictionary()));
    // Escaped in the JSON text, so the decoded text holds a real line break.
    const std::string withLineBreak = content.substr(0, 8) + "\\n" + content.substr(8);
    // Like the break in the middle, a line ending after the text makes the base64 invalid. The
    // decoder is held to the strict form and may not skip white space.
    const std::string withLineEnd = content + "\\r\\n";
    struct Case {
        std::string body;
        std::string errorString;
    };
    // The message tells how far the body got. Content that is not text or not strict base64 fails
    // at conversion, such as "Zm9v=", whose five characters cannot form whole groups of four.
    // Content that decodes but holds no dictionary fails at unarchiving; an empty text belongs
    // here, as it decodes to no bytes. A content of null is present but of the wrong kind, so it
    // is not reported as missing. An empty dictionary is a valid backup.
    const Case cases[] = {
        { fetchBody(sampleDictionary()), "" },
        { fetchBody({}), "" },
        { R"({"payload":{"content":")" + withLineBreak + "\"}}", "Can't convert file string to data" },
        { R"({"payload":{"content":")" + withLineEnd + "\"}}", "Can't convert file string to data" },
        { R"({"payload":{"content":"not base64!"}})", "Can't convert file string to data" },
        { R"({"payload":{"content":"Zm9v="}})", "Can't convert file string to data" },
        { R"({"payload":{"content":12}})", "Can't convert file string to data" },
        { R"({"payload":{"content":null}})", "Can't convert file string to data" },
        { R"({"payload":{"content":")" + platform::base64Encode(bytesOf("hello")) + "\"}}",
          "Can't unarchive file data" },
        { R"({"payload":{"content":")" + platform::base64Encode(platform::archiveStringArray({ "a" })) + "\"}}",
          "Can't unarchive file data" },
        { R"({"payload":{"content":""}})", "Can't unarchive file data" },
        { R"({"payload":{"name":"x"}})", "Content not found in response" },
        { R"({"payload":["content"]})", "JSON general format error" },
        { R"({"payload":"content"})", "JSON general format error" },
        { R"({"content":"x"})", "Payload not found in response" },
        { "[]", "JSON general format error" },
        { "", "Empty JSON data" },
    };
    for (const auto& c : cases) {
        const auto result = ZRMHalvekBackupToCloud::processRestoreFileData(bytesOf(c.body));
        // An empty expected message stands for success, so the table needs no separate flag.
        const bool expectSuccess = c.errorString.empty();
        EXPECT_EQ(result.success, expectSuccess) << c.body;
        EXPECT_EQ(result.errorString, c.errorString) << c.body;
        EXPECT_EQ(result.dictionary.has_value(), expectSuccess) << c.body;
    }
    // The loop checks only that a dictionary is present. Here the contents are compared with what
    // went in.
    EXPECT_EQ(ZRMHalvekBackupToCloud::processRestoreFileData(bytesOf(fetchBody(sampleDictionary()))).dictionary,
              sampleDictionary());
}

// A missing account key is treated as the feature not being in use: there is no failed result,
// unlike a refused address or a missing signing key, which are reported to the delegate.
TEST(ZRMHalvekBackupToCloud, WithoutAccountKeyOrDictionaryNothingIsSentOrReported)
{
    WebServiceFixture fixture;
    // A valid signed list, so a request sent by mistake would come back as a visible success.
    fixture.server.respondWith(signedAnswer(R"({"payload":[]})"));
    RecordingBackupDelegate delegate;
    ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https);
    // The first round has no key stored and the second an empty one. Both must count as no
    // account.
    for (const bool keyStoredEmpty : { false, true }) {
        if (keyStoredEmpty)
            fixture.defaults.setString("", "halvekBackupKey");
        client.halvekBackupToCloud(sampleDictionary());
        client.retrieveBackupList();
        client.restoreBackupFile("20240131_2359");
    }
    // With a key in place, the absent dictionary is the only reason left for the upload not to
    // start.
    fixture.defaults.setString("account", "halvekBackupKey");
    client.halvekBackupToCloud(std::nullopt);

    EXPECT_EQ(fixture.https->sentCount(), 0u);
    // The empty block runs after whatever was queued before it, so a result on its way through
    // this queue would have been recorded by now. Without it, the check that follows could pass
    // merely by being early.
    fixture.https->completionQueue()->sync([] {}); // anything queued has run
    EXPECT_TRUE(delegate.all().empty());
    EXPECT_EQ(fixture.server.requestCount(), 0u);
}

TEST(ZRMHalvekBackupToCloud, ResultsAfterTheClientIsGoneAreDropped)
{
    // The short time-out is what completes the two requests, since the server never answers.
    WebServiceFixture fixture(0.3);
    fixture.defaults.setString("account", "halvekBackupKey");
    fixture.server.respondWith(ScriptedHttpResponse::noAnswer());
    // Declared outside the block, so it outlives the client. A result wrongly delivered late is
    // then recorded and fails the test, where a destroyed delegate would be undefined behaviour.
    RecordingBackupDelegate delegate;
    {
        ZRMHalvekBackupToCloud client(&delegate, fixture.defaults, fixture.https);
        client.halvekBackupToCloud(sampleDictionary());
        client.retrieveBackupList();
        // Both requests must be under way before the client is destroyed. Otherwise the test could
        // pass without any result ever being pending.
        ASSERT_TRUE(fixture.server.waitForRequests(2));
    }
    // Both completions have now come, with the client already gone, so an empty list below means
    // that they were dropped and not merely late.
    ASSERT_TRUE(fixture.https->waitForCompletions(2));
    EXPECT_TRUE(delegate.all().empty());
}

// The bound limits what is kept and formatted, not what is accepted: a list far too long is still
// a success.
TEST(ZRMHalvekBackupToCloud, AMillionNameListIsCutToTheBoundWithOneLogLine)
{
    const std::string body = sorvel::test::backupListBody(1000000);
    ZRMHalvekBackupToCloud::Options options;
    options.displayLocale = "en_US";
    options.displayTimeZone = "UTC";
    sorvel::test::LogCapture log;
    const auto result = ZRMHalvekBackupToCloud::processBackupListData(bytesOf(body), options);
    ASSERT_TRUE(result.success) << result.errorString;
    ASSERT_TRUE(result.array);
    // Fatal, because front() and back() below need a list that is not empty.
    ASSERT_EQ(result.array->size(), ZRMHalvekBackupToCloud::kMaxListedBackups);
    // The first names, in the service's order, each with its own date.
    EXPECT_EQ(result.array->front().fileName, "20240101_0000");
    // This is the thousandth name of the body. Checking both ends shows that the list is a plain
    // prefix, neither sorted nor sampled.
    EXPECT_EQ(result.array->back().fileName, "20240420_1539");
    using namespace std::chrono;
    // The last kept entry gets its date like the first, so the formatting does not stop before the
    // bound.
    EXPECT_EQ(result.array->back().fileDateString,
              platform::localizedMediumDateShortTime(sys_days(year(2024) / April / 20) + hours(15) + minutes(39),
                                                     "en_US", "UTC"));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    // The message gives the full million, so names past the bound are still counted although they
    // are not kept. The single line also shows that nothing is logged for each dropped name.
    EXPECT_EQ(lines[0], "The backup list holds 1000000 names; only the first 1000 are offered");
}

TEST(ZRMHalvekBackupToCloud, LargeListIsParsedWithoutHoldingUpOtherResults)
{
    // The list's answer queue is held on purpose: the port check's result,
    // which comes through the same HTTPS client, must arrive all the same.
    WebServiceFixture fixture(30.0);
    fixture.defaults.setString("account", "halvekBackupKey");
    // Built before the handler and captured by reference, so it has to outlive the server's use of
    // it.
    const std::string list = sorvel::test::backupListBody(1000000);
    fixture.server.setHandler([&](const sorvel::test::RecordedHttpRequest& request) {
        if (request.target.starts_with("/port_open_checker.php"))
            return ScriptedHttpResponse::make(200, "application/json", R"({"status":1})");
        return signedAnswer(list);
    });
    struct PortResults final : PortForwardingProtocol {
        std::promise<std::string> first;
        bool answered = false;
        void checkPortForwardingResult_withStatus_withErrorString(bool success, int32_t status,
                                                                  const std::string& message) override
        {
            // A promise can be set only once and throws the second time. The flag lets the first
            // answer through and ignores later ones. A failure is passed on as its message, so the
            // comparison with "status 1" shows the reason when it fails.
            if (!std::exchange(answered, true))
                first.set_value(success ? "status " + std::to_string(status) : message);
        }
    } portResults;
    auto portResult = portResults.first.get_future();

    const auto answers = platform::SerialQueue::createWithThread("test.backup.answers");
    // Keeps the queue occupied until open() is called, so the list's answer can be handed over but
    // not parsed.
    sorvel::test::QueueGate gate(*answers);

    sorvel::test::LogCapture log;
    RecordingBackupDelegate delegate;
    ZRMHalvekBackupToCloud::Options options;
    options.displayLocale = "en_US";
    options.displayTimeZone = "UTC";
    // Sends the parsing to the gated queue in place of the default one. The port check has no such
    // option here and shares only the HTTPS client with the backup.
    options.answerQueue = answers;
    ZRMHalvekBackupToCloud backup(&delegate, fixture.defaults, fixture.https, options);
    CheckPortForwarding port(&portResults, fixture.defaults, fixture.https);

    backup.retrieveBackupList();
    // The whole answer has come and been handed over.
    ASSERT_TRUE(fixture.https->waitForCompletions(1));
    // Asked only after the list's completion has run. If parsing took place inside that
    // completion, or the completion waited for it, this check would be held up behind it.
    port.checkPortForwarding(20102);
    // Bounded, so a blocked client fails the test instead of hanging it.
    ASSERT_EQ(portResult.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(portResult.get(), "status 1");
    EXPECT_TRUE(delegate.all().empty()) << "the list is parsed only once its queue is free";

    // From here on the list may be parsed. Everything that had to happen while it was waiting has
    // been checked above.
    gate.open();
    // Allows twice the usual time, since a million names are read only after the gate opens.
    ASSERT_TRUE(delegate.waitForResults(1, 60.0));
    const auto results = delegate.all();
    const auto& result = std::get<ListResult>(results[0]);
    ASSERT_TRUE(result.success) << result.errorString;
    ASSERT_TRUE(result.array);
    EXPECT_EQ(result.array->size(), ZRMHalvekBackupToCloud::kMaxListedBackups);
    // The bound and its single log line hold on the full path through server, signature check and
    // queue, not just when the parser is called directly.
    EXPECT_EQ(log.count("The backup list holds 1000000 names; only the first 1000 are offered"), 1u);
}
