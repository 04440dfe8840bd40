// sorvel-test-labels: tsan
#include "services/CheckPortForwarding.h"
#include "services/ZRMHalvekBackupToCloud.h"

#include "platform/Dispatch.h"

#include "support/LogCapture.h"
#include "support/QueueGate.h"
#include "support/WebServiceFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

using namespace sorvel;
using sorvel::test::ScriptedHttpResponse;
using sorvel::test::WebServiceFixture;

namespace {

// Holds the three arguments of one delegate call by value, so the test thread can look at them
// after the call has returned.
struct PortResult {
    bool result;
    int32_t status;
    std::string errorString;
};

// Keeps results for a test thread that may be running while a result is delivered. The mutex
// guards the list in the callback, in the copy and in the wait, so a new method that reads
// `results` has to take it too.
class RecordingPortDelegate final : public PortForwardingProtocol {
public:
    void checkPortForwardingResult_withStatus_withErrorString(bool result, int32_t status,
                                                              const std::string& errorString) override
    {
        std::lock_guard lock(mutex);
        results.push_back({ result, status, errorString });
        // Waiters test the size of the list under this same mutex. A result that comes before the
        // wait starts is therefore seen at once and needs no further signal.
        changed.notify_all();
    }

    // Returns a copy made under the lock, so the caller can walk through it while later results
    // are still being added to the member.
    std::vector<PortResult> all()
    {
        std::lock_guard lock(mutex);
        return results;
    }

    // Waits until `count` results have arrived; false after `timeoutSeconds`.
    bool waitForResults(size_t count, double timeoutSeconds = 30.0)
    {
        // The wait needs a lock it can release while sleeping, which `lock_guard` does not allow.
        // The predicate is checked before the first sleep and after each wake-up, so spurious
        // wake-ups do no harm.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                [&] { return results.size() >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PortResult> results;
};

// Copies the text without a terminating zero, so an empty text gives an empty buffer.
platform::Bytes bytesOf(std::string_view text)
{
    return platform::Bytes(text.begin(), text.end());
}

} // namespace

TEST(CheckPortForwarding, AsksForTheUdpPortAndReportsEachAnswerOnce)
{
    struct Case {
        const char* name;
        ScriptedHttpResponse response;
        PortResult expected;
        bool messageIsPrefix; // transport errors carry a description after the prefix
    };
    // `result` tells whether a status could be read, not whether the port is open: the body
    // {"status":2} still expects true, with 2 as the status. The value is false when the media
    // type, the JSON or the exchange itself gives no status, and then the status is 0 and the text
    // says why.
    const Case cases[] = {
        { "reachable", ScriptedHttpResponse::make(200, "application/json", R"({"status":0})"), { true, 0, "" }, false },
        { "not forwarded", ScriptedHttpResponse::make(200, "application/json", R"({"status":2})"), { true, 2, "" }, false },
        { "media type with parameters", ScriptedHttpResponse::make(200, "application/json; charset=utf-8",
                                                                   R"({"status":3,"extra":"x"})"),
          { true, 3, "" }, false },
        { "JSON verdict whatever the HTTP status", ScriptedHttpResponse::make(503, "application/json",
                                                                              R"({"status":1})"),
          { true, 1, "" }, false },
        { "HTML error page", ScriptedHttpResponse::make(500, "text/html", "<html>down</html>"),
          { false, 0, "Bad response type, type is text/html" }, false },
        { "no media type", ScriptedHttpResponse::make(200, "", R"({"status":0})"),
          { false, 0, "Bad response type, type is " }, false },
        { "garbled JSON", ScriptedHttpResponse::make(200, "application/json", R"({"status":)"),
          { false, 0, "JSON parse error, error is " }, true },
        { "JSON array", ScriptedHttpResponse::make(200, "application/json", "[0]"),
          { false, 0, "JSON general format error" }, false },
        { "object without status", ScriptedHttpResponse::make(200, "application/json", R"({"state":0})"),
          { false, 0, "Status not found in response" }, false },
        { "empty body", ScriptedHttpResponse::make(200, "application/json", ""),
          { false, 0, "Empty JSON data" }, false },
        { "not HTTP", ScriptedHttpResponse::rawBytes("SSH-2.0-server\r\n\r\n"),
          { false, 0, "Error checking port forwarding, error is " }, true },
        { "no answer", ScriptedHttpResponse::noAnswer(), { false, 0, "Error checking port forwarding, error is " },
          true },
    };
    for (const auto& c : cases) {
        // Only the cases that end in a transport failure may meet the
        // time-out, however busy the machine.
        WebServiceFixture fixture(c.messageIsPrefix ? 0.5 : 30.0);
        // The answer is scripted before the check starts, so the server has it ready when the
        // request comes in.
        fixture.server.respondWith(c.response);
        // Declared before the client and after the fixture. Destruction runs the other way, so the
        // client goes first, while its delegate and the HTTPS client still exist.
        RecordingPortDelegate delegate;
        CheckPortForwarding check(&delegate, fixture.defaults, fixture.https);
        check.checkPortForwarding(20102);
        // A fatal check, because the lines below index the first result.
        ASSERT_TRUE(delegate.waitForResults(1)) << c.name;

        const auto results = delegate.all();
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0].result, c.expected.result) << c.name;
        EXPECT_EQ(results[0].status, c.expected.status) << c.name;
        if (c.messageIsPrefix) {
            // The description after the prefix comes from the parser or the transport and may
            // vary, so the test fixes the prefix and then demands at least one more character.
            EXPECT_TRUE(results[0].errorString.starts_with(c.expected.errorString)) << c.name << ": "
                                                                                    << results[0].errorString;
            EXPECT_GT(results[0].errorString.size(), c.expected.errorString.size()) << c.name;
        } else {
            EXPECT_EQ(results[0].errorString, c.expected.errorString) << c.name;
        }
        const auto requests = fixture.server.requests();
        // A fresh fixture per case makes this count start at zero, so a repeated request would
        // show up here as 2.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].method, "GET") << c.name;
        EXPECT_EQ(requests[0].target, "/port_open_checker.php?port=20102&type=UDP") << c.name;
    }
}

TEST(CheckPortForwarding, LogsTheMediaTypeOfANonJsonAnswer)
{
    // Installed before the client exists, so a line logged at any point of the check is captured.
    sorvel::test::LogCapture log;
    WebServiceFixture fixture;
    fixture.server.respondWith(ScriptedHttpResponse::make(404, "text/html", "<html>missing</html>"));
    RecordingPortDelegate delegate;
    CheckPortForwarding check(&delegate, fixture.defaults, fixture.https);
    // The highest port number there is. Passed through a signed 16-bit value it would turn up as
    // -1 in the query, which the last expectation would catch.
    check.checkPortForwarding(65535);
    // The line is written before the delegate hears of the answer.
    ASSERT_TRUE(delegate.waitForResults(1));
    EXPECT_EQ(log.count("text/html"), 1u);
    // `at(0)` throws when no request was recorded, where indexing an empty list would be
    // undefined.
    EXPECT_EQ(fixture.server.requests().at(0).target, "/port_open_checker.php?port=65535&type=UDP");
}

TEST(CheckPortForwarding, StatusIsTheIntegerValueOfANumericStatus)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        const char* body;
        CheckPortForwarding::Result expected;
    };
    // The two 64-bit rows tell clamping from bit truncation. 18446744073709551615 has all 64 bits
    // set, so keeping the low 32 would give -1 instead of the maximum. -9223372036854775808 has 32
    // zero bits at the low end and would give 0 instead of the minimum.
    const Case cases[] = {
        { R"({"status":0})", { true, 0, "" } },
        { R"({"status":6})", { true, 6, "" } },
        { R"({"status":-1})", { true, -1, "" } },
        { R"({"status":2.9})", { true, 2, "" } },
        { R"({"status":-1.5})", { true, -1, "" } },
        { R"({"status":1e12})", { true, kMax, "" } },
        { R"({"status":-1e300})", { true, kMin, "" } },
        { R"({"status":18446744073709551615})", { true, kMax, "" } },
        { R"({"status":-9223372036854775808})", { true, kMin, "" } },
        { R"({"status":true})", { false, 0, "Status not found in response" } },
        { R"({"status":"0"})", { false, 0, "Status not found in response" } },
        { R"({"status":null})", { false, 0, "Status not found in response" } },
        { R"({"status":[0]})", { false, 0, "Status not found in response" } },
        { R"({})", { false, 0, "Status not found in response" } },
        { R"("status")", { false, 0, "JSON general format error" } },
        { R"(0)", { false, 0, "JSON general format error" } },
        { "", { false, 0, "Empty JSON data" } },
    };
    for (const auto& c : cases) {
        // The parsing step is a static function, so the number rules can be tried without a
        // server, a delegate or a queue.
        const auto result = CheckPortForwarding::processResponseData(bytesOf(c.body));
        EXPECT_EQ(result.result, c.expected.result) << c.body;
        EXPECT_EQ(result.status, c.expected.status) << c.body;
        EXPECT_EQ(result.errorString, c.expected.errorString) << c.body;
    }
    // The status in front of the stray comma is readable, but the text as a whole is not valid
    // JSON, so no part of it is used.
    const auto garbled = CheckPortForwarding::processResponseData(bytesOf("{\"status\":0,}"));
    EXPECT_FALSE(garbled.result);
    EXPECT_TRUE(garbled.errorString.starts_with("JSON parse error, error is ")) << garbled.errorString;
}

TEST(CheckPortForwarding, AnswersAfterTheClientIsGoneAreDropped)
{
    // The short time-out ends the unanswered exchange soon after the client is destroyed.
    WebServiceFixture fixture(0.3);
    fixture.server.respondWith(ScriptedHttpResponse::noAnswer());
    RecordingPortDelegate delegate;
    {
        CheckPortForwarding check(&delegate, fixture.defaults, fixture.https);
        check.checkPortForwarding(20102);
        // The request must have reached the server before the scope ends. Otherwise the client
        // could be gone before there was an exchange to outlive it.
        ASSERT_TRUE(fixture.server.waitForRequests(1));
    }
    // The exchange times out after the client is gone; its completion runs
    // and finds no delegate.
    ASSERT_TRUE(fixture.https->waitForCompletions(1));
    // An empty list proves something only because the completion has already run at this point.
    EXPECT_TRUE(delegate.all().empty());

    // A client without a delegate checks all the same and calls nobody.
    CheckPortForwarding silent(nullptr, fixture.defaults, fixture.https);
    silent.checkPortForwarding(1);
    // The HTTPS client counts completions over its whole life, so 2 stands for the earlier
    // exchange plus this one.
    EXPECT_TRUE(fixture.https->waitForCompletions(2));
    EXPECT_EQ(fixture.server.requestCount(), 2u);
}

TEST(CheckPortForwarding, LargeAnswerIsParsedWithoutHoldingUpOtherResults)
{
    // The check's answer queue is held on purpose: the upload's result, which
    // comes through the same HTTPS client, must arrive all the same.
    WebServiceFixture fixture;
    fixture.defaults.setString("account", "halvekBackupKey");
    // The padding alone is 8 * 1024 * 1024 = 8388608 bytes. The status stands in front of it, yet
    // the parser has to go through the whole text before the answer is valid.
    const std::string answer = R"({"status":1,"padding":")" + std::string(8 * 1024 * 1024, 'x') + "\"}";
    fixture.server.setHandler([&](const sorvel::test::RecordedHttpRequest& request) {
        // Both clients talk to the same server, so the path decides: the port check gets the large
        // JSON, and other requests get an empty 200, which the upload reports as success.
        if (request.target.starts_with("/port_open_checker.php"))
            return ScriptedHttpResponse::make(200, "application/json", answer);
        return ScriptedHttpResponse::make(200, "text/plain", "");
    });
    // Only the upload result matters here, so the other two callbacks do nothing. A promise
    // accepts one value, and a second upload result would make `set_value` throw.
    struct UploadResults final : HalvekBackupProtocol {
        std::promise<bool> stored;
        void halvekBackupResult_withStatus_withErrorString(bool success, int32_t, const std::string&) override
        {
            stored.set_value(success);
        }
        void halvekBackupListResult_withArray_withErrorString(bool, const std::optional<std::vector<ZRMHalvekFileInfo>>&,
                                                              const std::string&) override
        {
        }
        void halvekRestoreFileResult_withDictionary_withErrorString(bool, const std::optional<ConfigurationDictionary>&,
                                                                    const std::string&) override
        {
        }
    } uploadResults;
    auto stored = uploadResults.stored.get_future();

    const auto answers = platform::SerialQueue::createWithThread("test.port.answers");
    // The gate is in place before the check starts, so the answer cannot be parsed early.
    sorvel::test::QueueGate gate(*answers);
    RecordingPortDelegate delegate;
    CheckPortForwarding check(&delegate, fixture.defaults, fixture.https, ServiceConfigurationFile::standard(),
                              answers);
    // This client is not given the held queue, so its result has a way through while the check's
    // answer waits.
    ZRMHalvekBackupToCloud backup(&uploadResults, fixture.defaults, fixture.https);

    check.checkPortForwarding(20102);
    // The whole answer has come and been handed over.
    ASSERT_TRUE(fixture.https->waitForCompletions(1));
    backup.halvekBackupToCloud(ConfigurationDictionary { { "Preferences", { 1 } } });
    // Asserted before `get()`, which would otherwise block without limit if the upload's result
    // were held up too.
    ASSERT_EQ(stored.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(stored.get());
    EXPECT_TRUE(delegate.all().empty()) << "the answer is parsed only once its queue is free";

    // From here the queue runs again, and the answer that has been waiting on it is parsed and
    // reported.
    gate.open();
    ASSERT_TRUE(delegate.waitForResults(1));
    const auto results = delegate.all();
    EXPECT_TRUE(results[0].result) << results[0].errorString;
    EXPECT_EQ(results[0].status, 1);
}
