// sorvel-test-labels: tsan
#include "services/HalvekMonitor.h"

#include "engine/Preferences.h"
#include "platform/KeyedArchive.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "services/HalvekMonitorProtocol.h"
#include "support/FakeMonitorServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

using namespace sorvel;
using sorvel::test::FakeMonitorServer;
using sorvel::test::waitFor;
using Json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// One fixed zone for the whole process (abbreviation "XYZ", UTC+3, no
// daylight saving), set before any thread starts.
const bool kZoneFixed = [] {
    // POSIX counts the offset westwards, so "XYZ-3" lies three hours east of Greenwich. The last
    // argument replaces a TZ value inherited from the environment.
    setenv("TZ", "XYZ-3", 1);
    // Makes the C library read TZ again; not every local time function does so by itself.
    tzset();
    return true;
}();

constexpr auto kPatience = 10s;   // only reached when something is broken
// Its UTF-8 bytes sum to 1 modulo 10, so "127.0.0.%d" names 127.0.0.1.
constexpr const char* kAccountKey = "key-C";
// Goes with status callbacks, while the longer text below answers a test alert. Both are compared
// in full, so a change of wording must be made here too.
constexpr const char* kConnectionFailed = "Connection failed to remote Halvek monitoring service.";
constexpr const char* kTestCannotConnect =
    "Tavro Server cannot connect to the remote Halvek monitoring service.\n\n"
    "Please check your internet connection and/or your network firewall rules.";

std::vector<uint8_t> defaultAdditionalData()
{
    // Dereferenced without a check, which relies on the constant being valid base64.
    return *platform::base64Decode(HalvekMonitor::kDefaultAdditionalDataBase64);
}

// Encodes the body as it stands, so a test can wrap text that is not valid JSON. Frames with
// broken base64 have to be written out by hand.
std::string frame(char letter, std::string_view body)
{
    return letter + platform::base64Encode(reinterpret_cast<const uint8_t*>(body.data()), body.size()) + ";";
}

// The counterpart for sealed bodies, whose bytes are not text.
std::string frame(char letter, const std::vector<uint8_t>& body)
{
    return letter + platform::base64Encode(body) + ";";
}

// Stored times are points in time, not clock readings. The monitor turns them into local time, so
// in the zone above 06:30 here appears as 09:30.
platform::Date utc(year_month_day day, minutes timeOfDay)
{
    return sys_days(day) + timeOfDay;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one in `bind`; `getsockname` then
    // reads back which it was.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Has to hold the size of the buffer beforehand, since `getsockname` reads it and then
    // overwrites it.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The address holds the port in network byte order.
    return ntohs(address.sin_port);
}

// The status starts at -1, so an answer that was not filled in differs from the 0 these tests
// expect. The equality lets whole lists be compared, which checks order and number at once.
struct Answer {
    bool success = false;
    int32_t status = -1;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// Used by GoogleTest to print the values when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    return out << "{" << answer.success << ", " << answer.status << ", \"" << answer.text << "\"}";
}

// Status and test results go into separate lists but share one mutex and one condition variable. A
// waiter can therefore be woken by the other kind of result and goes back to sleep through its
// predicate.
class RecordingDelegate final : public HalvekMonitorProtocol {
public:
    void halvekMonitorStatus_withStatus_withErrorString(bool success, int32_t status, const std::string& text) override
    {
        std::lock_guard guard(mutex);
        statuses.push_back({ success, status, text });
        changed.notify_all();
    }

    void halvekMonitorTestResult_withStatus_withErrorString(bool success, int32_t status,
                                                            const std::string& text) override
    {
        std::lock_guard guard(mutex);
        tests.push_back({ success, status, text });
        changed.notify_all();
    }

    // Must agree with "machinename" in the expected configuration.
    std::string halvekGetOurMachineName() override { return "Studio A"; }

    // Returns the whole list once it has `count` entries, or whatever is there when the patience
    // runs out; the caller's comparison then fails. With 0 it returns at once, which suits checks
    // that nothing was told, provided the caller has made sure the work is finished.
    std::vector<Answer> statusesAfter(size_t count) { return waitFor(statuses, count); }
    std::vector<Answer> testsAfter(size_t count) { return waitFor(tests, count); }

private:
    // The list is passed by reference but read only under the lock, and the returned copy is made
    // before the guard is released. Inside this class the name hides the free function `waitFor`.
    std::vector<Answer> waitFor(const std::vector<Answer>& list, size_t count)
    {
        std::unique_lock guard(mutex);
        changed.wait_for(guard, kPatience, [&] { return list.size() >= count; });
        return list;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> statuses;
    std::vector<Answer> tests;
};

// The settings record every test stores, and the configuration message it gives.
void storePreferences(platform::UserDefaults& defaults, const std::string& extraEmail = {})
{
    // A new record, so settings not touched below keep their initial values, and
    // `expectedConfiguration` takes those texts from another new record.
    Preferences preferences;
    std::vector<std::string> emails = { "ops@example.org", "Night.Desk@example.org" };
    if (!extraEmail.empty())
        emails.push_back(extraEmail);
    preferences.emailArray()->replaceAll(emails);
    // The message carries the digits and a leading plus sign and drops the rest: "+1 (555)
    // 123-4567" becomes "+15551234567", and the dots vanish from the second number.
    preferences.phoneArray()->replaceAll({ "+1 (555) 123-4567", "00.44.20.7946.0000" });
    preferences.setHalvekRepeat(15);
    preferences.setHalvekRepeatTimes(3);
    preferences.setHalvekSubjectError("Studio A fault");
    preferences.setHalvekContentRecovered("Back on air");
    preferences.setMondayBlackout(true);
    // Only the local clock time reaches the message, not the date. Saturday's start below shows
    // this: 22:15 plus three hours passes midnight and is sent as "01:15", still under "saturday".
    preferences.setMondayStartTime(utc(2021y / January / 4, 6h + 30min));   // 09:30 in XYZ
    preferences.setMondayStopTime(utc(2021y / January / 4, 20h + 45min));   // 23:45
    preferences.setSaturdayBlackout(true);
    preferences.setSaturdayStartTime(utc(2021y / January / 9, 22h + 15min));   // 01:15 the next day
    preferences.setSaturdayStopTime(utc(2021y / January / 9, 23h));            // 02:00
    // A fatal assertion needs a function that returns void. It leaves this helper only, and the
    // calling test goes on with the failure recorded.
    ASSERT_TRUE(defaults.setData(platform::archiveRecord(preferences), "Preferences"));
}

Json expectedConfiguration()
{
    // Supplies the texts `storePreferences` leaves alone, so a change of the default wording does
    // not break the comparison.
    const Preferences defaults;
    const auto day = [](bool enabled, const char* start, const char* stop) {
        return Json { { "enabled", enabled }, { "start", start }, { "stop", stop } };
    };
    // The JSON library reads a list of pairs that start with a text as an object, and a list of
    // plain texts as an array, which is why "emails" and "phones" come out as arrays.
    return Json {
        { "type", "cf" },
        { "licensekey", kAccountKey },
        { "machinename", "Studio A" },
        { "timezone", "XYZ" },
        { "emails", { "ops@example.org", "Night.Desk@example.org" } },
        { "phones", { "+15551234567", "00442079460000" } },
        { "repeat_minutes", 15 },
        { "repeat_times", 3 },
        { "lost", { { "subject", defaults.halvekSubjectLost() }, { "content", defaults.halvekContentLost() } } },
        { "error", { { "subject", "Studio A fault" }, { "content", defaults.halvekContentError() } } },
        { "recovered", { { "subject", defaults.halvekSubjectRecovered() }, { "content", "Back on air" } } },
        // Unset days keep the record's initial time, midnight local time.
        { "sunday", day(false, "00:00", "00:00") },
        { "monday", day(true, "09:30", "23:45") },
        { "tuesday", day(false, "00:00", "00:00") },
        { "wednesday", day(false, "00:00", "00:00") },
        { "thursday", day(false, "00:00", "00:00") },
        { "friday", day(false, "00:00", "00:00") },
        { "saturday", day(true, "01:15", "02:00") },
    };
}

// Gives the short form the tests compare, such as "A:pk" for a plain key message or "B:st" for a
// sealed status. A message without a readable type gets a marker instead of throwing, so it fails
// the comparison and shows up in the output.
std::string typeOf(const FakeMonitorServer::Message& message)
{
    const bool typed = message.json.is_object() && message.json.contains("type") && message.json["type"].is_string();
    return std::string(1, message.letter) + ":" + (typed ? message.json["type"].get<std::string>() : "<unreadable>");
}

// Reads the first 8 bytes as a little-endian counter: the bytes 2, 0, 0 and so on give 2, and 1,
// 1, 0 and so on give 257.
uint64_t nonceValue(const FakeMonitorServer::Message& message)
{
    uint64_t value = 0;
    // The index is unsigned, so it is tested before it is lowered: the body sees 7 down to 0 and
    // the loop ends without wrapping round.
    for (size_t i = 8; i-- > 0;)
        value = (value << 8) | message.nonce[i];
    return value;
}

// Sets up a monitor whose settings lead to a fake service on this machine. Creating it makes no
// connection; a tick or a test alert does that. Tests therefore can still change settings or the
// server's behaviour first.
class HalvekMonitorTest : public ::testing::Test {
protected:
    HalvekMonitorTest()
        : defaults(folder.file("defaults.plist"))
        , server(defaultAdditionalData())
    {
        defaults.setString(kAccountKey, HalvekMonitor::kAccountKeyDefaultsKey);
        defaults.setString("127.0.0.%d", HalvekMonitor::kHostPatternDefaultsKey);
        defaults.setInteger(server.port(), HalvekMonitor::kPortDefaultsKey);
        storePreferences(defaults);
        // Made last, when the account key, host pattern, port and settings record are in place.
        monitor = std::make_unique<HalvekMonitor>(delegate, defaults);
    }

    // The next message the server received, or an empty one after a failure.
    FakeMonitorServer::Message next()
    {
        auto message = server.nextMessage();
        if (!message) {
            // Records the failure without leaving the function. The fatal macros cannot be used in
            // a function that returns a value.
            ADD_FAILURE() << "no message arrived";
            return {};
        }
        return *message;
    }

    // Takes exactly `count` messages. A surplus one stays in the server's list and spoils the next
    // read, so it does not go unnoticed.
    std::vector<std::string> nextTypes(size_t count)
    {
        std::vector<std::string> types;
        for (size_t i = 0; i < count; ++i)
            types.push_back(typeOf(next()));
        return types;
    }

    // Every frame the server sent before this has been handled by the client:
    // a "kr" is answered with "pk", and frames are handled in order.
    void syncWithClient()
    {
        server.sendPlain({ { "type", "kr" } });
        // Doubles as a check for silence: whatever the client sent unasked before this would be
        // read in place of the "pk".
        EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:pk" })) << "something came before the answer to kr";
    }

    // Connect, agree keys, and take the first poll's "cf" (returned) and "st".
    Json keyUp()
    {
        // One tick is enough for the whole sequence, as the server answers the key by itself.
        // Afterwards nonces 0 and 1 are used up and the "cf" is still unacknowledged, so the next
        // tick sends it again unless the test answers "co" first.
        monitor->sendStatusToMonitor(0);
        EXPECT_EQ(typeOf(next()), "A:pk");
        const auto configuration = next();
        EXPECT_EQ(typeOf(configuration), "B:cf");
        EXPECT_EQ(typeOf(next()), "B:st");
        return configuration.json;
    }

    // Members are destroyed in reverse order. The monitor goes first, while the delegate, server
    // and settings it uses still exist, and the log capture goes last.
    test::LogCapture log;
    test::TempDir folder;
    platform::UserDefaults defaults;
    FakeMonitorServer server;
    RecordingDelegate delegate;
    std::unique_ptr<HalvekMonitor> monitor;
};

} // namespace

TEST(HalvekMonitorHost, DigitIsTheUnsignedByteSumModuloTen)
{
    // The sum is taken over the whole key before the remainder: nine times 122 plus two times 68
    // is 1234, which gives 4.
    const struct {
        std::string key;
        int digit;
    } cases[] = {
        { "", 0 },
        { "key-C", 1 },
        { "zzzzzzzzzDD", 4 },             // bytes sum to 1234
        { "\xC3\xA9", 4 },                // "é": 195 + 169 = 364, not negative as signed bytes
        { std::string(1000, '\xFF'), 0 }, // 255000: long keys do not overflow
    };
    for (const auto& row : cases)
        EXPECT_EQ(HalvekMonitor::hostDigitForKey(row.key), row.digit) << "key bytes: " << row.key.size();
}

TEST(HalvekMonitorHost, PatternNeedsExactlyOneDecimalPlaceholder)
{
    // The digit passed in is 4. A per cent sign outside the one plain %d spoils the pattern, even
    // a field width, an escaped %% or a lone sign at the end, so the stored text has no chance to
    // act as a format string.
    const struct {
        const char* pattern;
        std::optional<std::string> host;
    } cases[] = {
        { "monitor%d.sorvel.invalid", "monitor4.sorvel.invalid" },
        { "%d.example", "4.example" },
        { "example%d", "example4" },
        { "monitor.example", std::nullopt },     // no placeholder
        { "m%d.n%d.example", std::nullopt },     // two
        { "%s.example", std::nullopt },          // another conversion: never a format string
        { "m%5d.example", std::nullopt },
        { "m%%d.example", std::nullopt },
        { "m%d.example%", std::nullopt },
    };
    for (const auto& row : cases)
        EXPECT_EQ(HalvekMonitor::hostNameFromPattern(row.pattern, 4), row.host) << row.pattern;
    // The pattern is fine here and the number is not: 10 has two digits.
    EXPECT_EQ(HalvekMonitor::hostNameFromPattern("m%d", 10), std::nullopt);
}

TEST_F(HalvekMonitorTest, FirstTickKeysThenSendsConfigurationAndStatusInOnePoll)
{
    monitor->sendStatusToMonitor(1);

    const auto publicKey = next();
    ASSERT_EQ(typeOf(publicKey), "A:pk");
    // A missing key or one that is not base64 ends up as size 0 here and fails the comparison
    // without an exception.
    EXPECT_EQ(platform::base64Decode(publicKey.json.value("key", "")).value_or(std::vector<uint8_t>()).size(), 32u);
    const auto configuration = next();
    EXPECT_EQ(typeOf(configuration), "B:cf");
    EXPECT_EQ(nonceValue(configuration), 0u) << "the first sealed frame carries the zero nonce";
    const auto status = next();
    EXPECT_EQ(typeOf(status), "B:st");
    EXPECT_EQ(status.json.value("status", -1), 1);
    // Messages share one counter, so the status sent right after the configuration has the next
    // value.
    EXPECT_EQ(nonceValue(status), 1u);

    // Reachable only once the service acknowledges; told once per change.
    monitor->waitForQueuedWork();
    EXPECT_TRUE(delegate.statusesAfter(0).empty());
    server.sendSealed({ { "type", "so" } });
    EXPECT_EQ(delegate.statusesAfter(1), std::vector<Answer>({ { true, 0, "" } }));
    server.sendSealed({ { "type", "co" } });
    // Without this the count could be read before the "co" was handled, and a second report would
    // be missed.
    syncWithClient();
    EXPECT_EQ(delegate.statusesAfter(1).size(), 1u);
}

TEST_F(HalvekMonitorTest, ConfigurationMessageCarriesTheStoredSettings)
{
    const Json configuration = keyUp();
    // Checked apart from the contents: 11 general members and 7 days. The full comparison below
    // does not depend on the order of members.
    EXPECT_EQ(configuration.size(), 18u);
    EXPECT_EQ(configuration, expectedConfiguration()) << configuration.dump(1);
}

TEST_F(HalvekMonitorTest, ConfigurationIsResentUntilAcknowledgedAndAgainOnRequest)
{
    // Leaves the first "cf" without an answer, so the next tick has to repeat it.
    keyUp();
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(2), std::vector<std::string>({ "B:cf", "B:st" }));

    server.sendSealed({ { "type", "co" } });
    // The tick must not overtake the "co", or the configuration would still be due and go out once
    // more.
    syncWithClient();
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "B:st" }));
    syncWithClient();

    server.sendSealed({ { "type", "cr" } });
    // Also shows that "cr" sends nothing by itself: it marks the configuration as due, and the
    // next tick carries it.
    syncWithClient();
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(2), std::vector<std::string>({ "B:cf", "B:st" }));
}

TEST_F(HalvekMonitorTest, ChangeMadeBeforeAnAcknowledgementIsStillSent)
{
    keyUp();
    // The settings change while the service has not yet answered the last "cf":
    // its "co" acknowledges the old configuration only.
    storePreferences(defaults, "late@example.org");
    // Called after the new record is stored. The "co" that follows must not clear this mark, since
    // it belongs to the configuration sent earlier.
    monitor->makeConfigDirty();
    server.sendSealed({ { "type", "co" } });
    syncWithClient();

    monitor->sendStatusToMonitor(0);
    const auto configuration = next();
    ASSERT_EQ(typeOf(configuration), "B:cf");
    // The late address proves that the settings were read again for this message and the earlier
    // text was not reused.
    EXPECT_EQ(configuration.json.value("emails", Json::array()),
              Json({ "ops@example.org", "Night.Desk@example.org", "late@example.org" }));
    EXPECT_EQ(typeOf(next()), "B:st");
}

TEST_F(HalvekMonitorTest, SealedFrameBeforeKeysIsAnsweredWithKeyRequest)
{
    // The server keeps its own key back, so the client stays without session keys.
    server.setAnswersKeys(false);
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:pk" }));

    // 40 bytes are more than the 28 a sealed body needs, so the missing keys are the cause of the
    // answer and not the length. The "kr" goes out as a plain frame, the one kind possible without
    // keys.
    server.sendRaw(frame('B', std::vector<uint8_t>(40, 7)));
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:kr" }));
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:pk" })) << "still unkeyed: only the key goes out";
}

TEST_F(HalvekMonitorTest, SecondServiceKeyReplacesSessionKeysWithoutPollAndNonceCountsOn)
{
    keyUp();   // nonces 0 and 1
    const auto clientKey = server.clientPublicKey();
    // Gives the server a new key, which the client learns through the next call. Both are needed:
    // the test of the service without a valid answer leaves out the second on purpose.
    server.renewKeys();
    server.sendPublicKey();
    syncWithClient();   // nothing was polled in between

    monitor->sendStatusToMonitor(0);
    const auto configuration = next();
    const auto status = next();
    EXPECT_EQ(typeOf(configuration), "B:cf") << "opens only under the new keys";
    EXPECT_EQ(typeOf(status), "B:st");
    // The counter is not set back by new keys.
    EXPECT_EQ(nonceValue(configuration), 2u);
    EXPECT_EQ(nonceValue(status), 3u);
    EXPECT_EQ(server.clientPublicKey(), clientKey) << "the client's key pair lasts for the object's life";
}

TEST_F(HalvekMonitorTest, ServerCloseIsReportedAndTheNextTickReconnectsWithNonceCountingOn)
{
    keyUp();
    server.sendSealed({ { "type", "so" } });
    // The report of a lost connection is a change only if the service was reported reachable
    // before, so that report has to be in first.
    ASSERT_EQ(delegate.statusesAfter(1).size(), 1u);

    server.closeConnection();
    EXPECT_EQ(delegate.statusesAfter(2), std::vector<Answer>({ { true, 0, "" }, { false, 0, kConnectionFailed } }));
    // The log line and the delegate call are not tied to each other in time, so the line is waited
    // for.
    EXPECT_TRUE(waitFor([&] { return log.count("Monitor disconnected, error is 'Socket closed by remote peer'") == 1; }));

    monitor->sendStatusToMonitor(0);
    const auto publicKey = next();
    EXPECT_EQ(typeOf(publicKey), "A:pk");
    // Connections are numbered from 1, so this is the first one after the loss.
    EXPECT_EQ(publicKey.connection, 2u);
    const auto configuration = next();
    EXPECT_EQ(typeOf(configuration), "B:cf") << "a new connection makes the configuration due again";
    // The client's key pair lasts for the life of the object, so a new connection could arrive at
    // the same session keys. AES-GCM must not meet a nonce twice under one key, and counting on
    // rules that out.
    EXPECT_EQ(nonceValue(configuration), 2u);
    EXPECT_EQ(typeOf(next()), "B:st");

    // A "co" is as good as a "so" for showing that the service is reachable.
    server.sendSealed({ { "type", "co" } });
    EXPECT_EQ(delegate.statusesAfter(3),
              std::vector<Answer>({ { true, 0, "" }, { false, 0, kConnectionFailed }, { true, 0, "" } }));
}

TEST_F(HalvekMonitorTest, TestAlertGoesOutWithMonitoringOffAndIsAnswered)
{
    monitor->setEnabled(false);
    monitor->sendStatusToMonitor(0);   // no tick while off
    // Lets the ignored tick run its course before the connections are counted.
    monitor->waitForQueuedWork();
    EXPECT_EQ(server.connectionCount(), 0u);

    // Opens the connection by itself, without a tick. The request then waits for the keys and goes
    // out between configuration and status.
    monitor->testConfiguration(2);
    EXPECT_EQ(nextTypes(2), std::vector<std::string>({ "A:pk", "B:cf" }));
    const auto test = next();
    EXPECT_EQ(typeOf(test), "B:ts");
    // The argument is handed on unchanged as "which".
    EXPECT_EQ(test.json.value("which", -1), 2);
    EXPECT_EQ(typeOf(next()), "B:st");

    server.sendSealed({ { "type", "to" } });
    EXPECT_EQ(delegate.testsAfter(1), std::vector<Answer>({ { true, 0, "" } }));
}

// The parameter says whether the server completes the key exchange.
class HalvekMonitorOutstandingTest : public HalvekMonitorTest, public ::testing::WithParamInterface<bool> {};

// Whether the test request is still waiting for keys or went out unanswered,
// losing the connection answers it.
TEST_P(HalvekMonitorOutstandingTest, DisconnectAnswersTheTestWithFailure)
{
    const bool keyed = GetParam();
    server.setAnswersKeys(keyed);
    monitor->testConfiguration(1);
    if (keyed)
        EXPECT_EQ(nextTypes(4), std::vector<std::string>({ "A:pk", "B:cf", "B:ts", "B:st" }));
    else
        EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:pk" }));

    server.closeConnection();
    EXPECT_EQ(delegate.testsAfter(1), std::vector<Answer>({ { false, 0, kTestCannotConnect } }));
    server.sendSealed({ { "type", "to" } });   // too late: nobody listens
    // The single answer is counted after the client's queue has run dry, so a second one caused by
    // the late "to" would be seen.
    monitor->waitForQueuedWork();
    EXPECT_EQ(delegate.testsAfter(1).size(), 1u);
}

// Runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(KeyedOrNot, HalvekMonitorOutstandingTest, ::testing::Bool());

// Switching off sends "hu" if the connection has keys. What is not sent cannot be waited for, so
// the test asks for a test alert after a switch-off and looks at what arrives before the alert's
// own messages.
TEST_F(HalvekMonitorTest, HangupGoesOutOnceAndOnlyWhenKeyed)
{
    // Disconnected: nothing to tell.
    monitor->setEnabled(false);
    monitor->setEnabled(true);
    monitor->waitForQueuedWork();
    EXPECT_EQ(server.connectionCount(), 0u);

    // Connected without keys: nothing sealed can go out.
    server.setAnswersKeys(false);
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:pk" }));
    monitor->setEnabled(false);
    // Works as a marker: without keys this request makes the client send "pk" again, and a "hu"
    // from the line above would have come before it.
    monitor->testConfiguration(0);
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "A:pk" }));
    // Switched on again so that the switch-off further down is a real change.
    monitor->setEnabled(true);

    // Keyed: one "hu", however often the switch is set off.
    server.sendPublicKey();
    // The "ts" is the request made while there were no keys; it waited for them and goes out as
    // soon as the server's key arrives.
    EXPECT_EQ(nextTypes(3), std::vector<std::string>({ "B:cf", "B:ts", "B:st" }));
    monitor->setEnabled(false);
    // The switch is off already, so this call must add nothing to the list below.
    monitor->setEnabled(false);
    monitor->testConfiguration(0);
    // The "cf" comes again because no "co" has been sent in this test.
    EXPECT_EQ(nextTypes(4), std::vector<std::string>({ "B:hu", "B:cf", "B:ts", "B:st" }));
}

// A tick without an account key passes in silence and does not count as an unreachable service. A
// test alert is something the user waits for, so it gets a failure with a text.
TEST_F(HalvekMonitorTest, WithoutAccountKeyNothingIsSentAndATestIsRefused)
{
    defaults.removeObjectForKey(HalvekMonitor::kAccountKeyDefaultsKey);
    monitor->sendStatusToMonitor(0);
    monitor->testConfiguration(0);
    const auto tests = delegate.testsAfter(1);
    // Fatal, because the next lines read the first entry.
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_FALSE(tests[0].success);
    EXPECT_FALSE(tests[0].text.empty());
    monitor->waitForQueuedWork();
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_TRUE(delegate.statusesAfter(0).empty());
}

TEST_F(HalvekMonitorTest, MalformedFramesAreDroppedAndReadingGoesOn)
{
    keyUp();
    const std::string zeroKey = platform::base64Encode(std::vector<uint8_t>(32, 0));
    // These are 11 frames, below the limit of 16 unusable ones per connection, so the connection
    // has to survive them. A row added here counts towards that limit.
    const std::string frames[] = {
        ";",                                                       // too short
        "A!!!!;",                                                  // not base64
        frame('A', "not json"),
        frame('A', R"(["type","so"])"),                            // not an object
        frame('A', R"({"type":5})"),
        frame('A', R"({"type":"pk","key":"AAAA"})"),               // 3-byte key
        frame('A', R"({"type":"pk","key":")" + zeroKey + R"("})"), // key the exchange refuses
        frame('A', R"({"type":"to"})"),                            // no test was sent
        frame('B', std::vector<uint8_t>(27, 1)),                   // shorter than nonce and tag
        frame('B', std::vector<uint8_t>(60, 1)),                   // does not authenticate
        frame('C', R"({"type":"so"})"),                            // unknown letter
    };
    for (const auto& bad : frames)
        server.sendRaw(bad);
    // Still connected, still under the same keys: the refused key replaced nothing.
    server.sendSealed({ { "type", "so" } });
    EXPECT_EQ(delegate.statusesAfter(1), std::vector<Answer>({ { true, 0, "" } }));
    // A reason is logged once per connection. The rows fail for different reasons, so the number
    // of lines equals the number of frames; two rows with the same reason would break this.
    EXPECT_EQ(log.count("Monitor ignored a frame"), std::size(frames));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(delegate.testsAfter(0).empty());
}

TEST_F(HalvekMonitorTest, OverLongFrameDropsTheConnectionAndTheNextTickReconnects)
{
    keyUp();
    // 20001 bytes without a ';' exceed the 8192 a frame may have. With no terminator in sight the
    // client cannot tell where the next frame starts, so it gives up the connection.
    server.sendRaw("A" + std::string(20000, 'Q'));
    EXPECT_TRUE(server.waitForDisconnect());
    EXPECT_EQ(delegate.statusesAfter(1), std::vector<Answer>({ { false, 0, kConnectionFailed } }));
    EXPECT_TRUE(waitFor([&] { return log.count("No terminator within 8192 bytes") == 1; }));

    monitor->sendStatusToMonitor(0);
    const auto publicKey = next();
    EXPECT_EQ(typeOf(publicKey), "A:pk");
    EXPECT_EQ(publicKey.connection, 2u);
}

TEST_F(HalvekMonitorTest, JunkFloodCostsAFewLinesAndTheConnection)
{
    keyUp();
    // Empties the capture, so the lines counted below come from the flood alone.
    log.take();
    // Frames that are not base64 and sealed frames that do not open, as fast
    // as the socket takes them.
    std::string junk;
    // Even numbers give sealed frames of 40 bytes, long enough to reach the cipher; odd ones give
    // frames that are not base64. Two reasons thus take turns, and the limit is passed after 17
    // frames.
    for (int i = 0; i < 20000; ++i)
        junk += i % 2 ? std::string("A!!!!;") : frame('B', std::vector<uint8_t>(40, static_cast<uint8_t>(i)));
    server.sendRaw(junk);
    EXPECT_TRUE(server.waitForDisconnect());
    EXPECT_EQ(delegate.statusesAfter(1), std::vector<Answer>({ { false, 0, kConnectionFailed } }));
    EXPECT_TRUE(waitFor([&] {
        return log.count("Monitor disconnected, error is 'more than 16 frames from the monitoring service could not "
                         "be used'")
            == 1;
    }));
    // One "ignored" line per reason, one cipher line per frame that reached
    // the cipher before the close, one disconnect line.
    const auto lines = log.take();
    size_t ignored = 0;
    // Adds 1 for a matching line and 0 otherwise.
    for (const auto& line : lines)
        ignored += line.starts_with("Monitor ignored a frame: ");
    EXPECT_EQ(ignored, 2u);
    // The bound is 2 + 16 + 1 + 1 = 20 lines: the two reasons, up to 17 frames that reached the
    // cipher, and the disconnect. It does not grow with the 20000 frames sent.
    EXPECT_LE(lines.size(), 2u + HalvekMonitor::kMaxBadFramesPerConnection + 1u + 1u);

    // The next tick makes a new connection.
    monitor->sendStatusToMonitor(0);
    const auto publicKey = next();
    EXPECT_EQ(typeOf(publicKey), "A:pk");
    EXPECT_EQ(publicKey.connection, 2u);
}

// A connection that was accepted is not enough: the client needs an answer that opens under the
// agreed keys before its deadline. Until then it waits, and afterwards it drops the connection,
// reports the service as lost and answers the pending test.
TEST_F(HalvekMonitorTest, ServiceThatGivesNoValidAnswerIsLostWithinTheDeadline)
{
    enum class Server { Silent, PlainAcknowledgements, BadTag, WrongKey };
    const std::pair<Server, const char*> cases[] = {
        { Server::Silent, "accepts, never answers" },
        { Server::PlainAcknowledgements, "skips the key exchange and acknowledges in plain frames" },
        { Server::BadTag, "answers with a sealed frame that does not authenticate" },
        { Server::WrongKey, "seals its answer under keys the client never agreed" },
    };
    HalvekMonitor::Options options;
    // Short, since each of the four cases has to sit it out. The value also appears in the log
    // text checked below.
    options.answerDeadlineSeconds = 0.5;
    for (const auto& [kind, name] : cases) {
        SCOPED_TRACE(name);
        // Each case has a server and a client of its own, so no connection or reported state is
        // carried over. The fixture's monitor stays idle.
        FakeMonitorServer service(defaultAdditionalData());
        // Set before the client connects, so that it finds this server and not the fixture's.
        defaults.setInteger(service.port(), HalvekMonitor::kPortDefaultsKey);
        const bool unkeyed = kind == Server::Silent || kind == Server::PlainAcknowledgements;
        service.setAnswersKeys(!unkeyed);
        RecordingDelegate answers;
        HalvekMonitor client(answers, defaults, options);
        // Removes the lines of the case before, so the count of 1 at the end belongs to this case.
        log.take();

        client.testConfiguration(1);
        if (unkeyed) {
            // The key's arrival shows that the connection is up, so the plain frames below have a
            // client to go to.
            const auto publicKey = service.nextMessage();
            ASSERT_TRUE(publicKey);
            if (kind == Server::PlainAcknowledgements) {
                // The right words in plain frames must count for nothing: neither "so" may report
                // the service as reachable nor "to" answer the test.
                for (const char* type : { "co", "so", "to" })
                    service.sendPlain({ { "type", type } });
            }
        } else {
            std::vector<std::string> types;
            // Read from this case's server; `nextTypes` would ask the fixture's.
            for (int i = 0; i < 4; ++i) {
                const auto message = service.nextMessage();
                ASSERT_TRUE(message);
                types.push_back(typeOf(*message));
            }
            EXPECT_EQ(types, std::vector<std::string>({ "A:pk", "B:cf", "B:ts", "B:st" }));
            if (kind == Server::BadTag) {
                // 60 bytes pass the length check, so the frame fails at its authentication tag.
                service.sendRaw(frame('B', std::vector<uint8_t>(60, 7)));
            } else {
                // The new key is not sent to the client, which goes on with the old one and cannot
                // open the "to".
                service.renewKeys();
                service.sendSealed({ { "type", "to" } });
            }
        }
        // Not reachable, and the test answered, instead of waiting for ever.
        EXPECT_EQ(answers.testsAfter(1), std::vector<Answer>({ { false, 0, kTestCannotConnect } }));
        EXPECT_EQ(answers.statusesAfter(1), std::vector<Answer>({ { false, 0, kConnectionFailed } }));
        EXPECT_TRUE(service.waitForDisconnect());
        EXPECT_TRUE(waitFor([&] {
            return log.count("Monitor disconnected, error is 'no valid answer from the monitoring service within "
                             "0.5 s'")
                == 1;
        }));
    }
}

TEST_F(HalvekMonitorTest, UnreachableServiceIsReportedOnlyOnChange)
{
    // The monitor exists already, so this works because the port is read when it connects.
    defaults.setInteger(closedPort(), HalvekMonitor::kPortDefaultsKey);
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(delegate.statusesAfter(1), std::vector<Answer>({ { false, 0, kConnectionFailed } }));
    // The second failure is logged like the first, which is why the log count reaches 2, but the
    // delegate already knows and is not told again.
    monitor->sendStatusToMonitor(0);
    EXPECT_TRUE(waitFor([&] { return log.count("Monitor disconnected, error is 'Connection refused'") == 2; }));
    // Makes sure that a second report, if there were one, has been delivered before the list is
    // counted.
    monitor->waitForQueuedWork();
    EXPECT_EQ(delegate.statusesAfter(1).size(), 1u);
}

TEST_F(HalvekMonitorTest, UnusableOrMissingHostPatternNeverConnectsAndSaysSo)
{
    struct Case {
        const char* pattern;
        const char* reason;
    };
    const Case cases[] = {
        { "%s.example.invalid", "needs exactly one %d" },
        { "127.0.0.%d%d", "needs exactly one %d" },
        { "127.0.0.1", "needs exactly one %d" },
        // Set nowhere (no operator file in this test): no placeholder host.
        { "", "no monitoring host is set (set monitor_host_pattern in " },
    };
    // The delegate is shared by the cases and its list grows, so each turn waits for one more
    // entry and looks at the last.
    size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        defaults.setString(c.pattern, HalvekMonitor::kHostPatternDefaultsKey);
        monitor->testConfiguration(0);
        monitor->waitForQueuedWork();
        // The cause is logged in one of two forms, with or without the words about the host
        // pattern. The sum of 1 means that exactly one line of either form was written.
        EXPECT_EQ(log.count(std::string("Can't connect to halvek monitor, error is 'the monitoring host pattern ")
                            + c.reason) + log.count(std::string("Can't connect to halvek monitor, error is '")
                                                    + c.reason),
                  1u);
        // The first three cases share a reason, so old lines would be counted again without this.
        log.take();
        // The pending test is answered at once, not left waiting.
        const auto tests = delegate.testsAfter(++answered);
        ASSERT_EQ(tests.size(), answered);
        EXPECT_EQ(tests.back(), (Answer { false, 0, kTestCannotConnect }));
    }
    EXPECT_EQ(server.connectionCount(), 0u);
    // Not reachable, told once (only changes are told).
    EXPECT_EQ(delegate.statusesAfter(1), std::vector<Answer>({ { false, 0, kConnectionFailed } }));
}

TEST_F(HalvekMonitorTest, UnreadableStoredSettingsSkipTheConfigurationUntilRepaired)
{
    defaults.removeObjectForKey("Preferences");
    monitor->sendStatusToMonitor(0);
    // The status does not depend on the stored settings, so it goes out although the configuration
    // cannot be built.
    EXPECT_EQ(nextTypes(2), std::vector<std::string>({ "A:pk", "B:st" }));
    syncWithClient();
    EXPECT_EQ(log.count("Can't load user preference for monitor, exception no stored settings"), 1u);

    // Present this time, but three bytes that are no archive, so the failure comes from reading
    // the record and not from its absence.
    defaults.setData({ 1, 2, 3 }, "Preferences");
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(1), std::vector<std::string>({ "B:st" }));
    syncWithClient();
    // The shorter text also matches the line from the first tick, which makes 2 in total.
    EXPECT_EQ(log.count("Can't load user preference for monitor, exception"), 2u);

    // No `makeConfigDirty` is needed after the repair: the configuration was not sent, so it is
    // still due at the next tick.
    storePreferences(defaults);
    monitor->sendStatusToMonitor(0);
    EXPECT_EQ(nextTypes(2), std::vector<std::string>({ "B:cf", "B:st" }));
}

TEST(HalvekMonitorSettings, AdditionalDataComesFromTheSettingWhenItIsSixteenBytes)
{
    const std::vector<uint8_t> custom(16, 0x5A);
    // A stored value of the wrong length, such as the 15 bytes in the last row, is passed over and
    // the default is used as if nothing were set.
    const struct {
        std::optional<std::vector<uint8_t>> stored;
        std::vector<uint8_t> used;
    } cases[] = {
        { std::nullopt, defaultAdditionalData() },
        { custom, custom },
        { std::vector<uint8_t>(15, 0x5A), defaultAdditionalData() },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.stored ? row.stored->size() : 0);
        test::LogCapture log;
        test::TempDir folder;
        platform::UserDefaults defaults(folder.file("defaults.plist"));
        // The server gets the additional data the client is expected to use. If the client took
        // other bytes, its sealed frames would not authenticate here and no "B:cf" could be read.
        FakeMonitorServer server(row.used);
        defaults.setString(kAccountKey, HalvekMonitor::kAccountKeyDefaultsKey);
        defaults.setString("127.0.0.%d", HalvekMonitor::kHostPatternDefaultsKey);
        defaults.setInteger(server.port(), HalvekMonitor::kPortDefaultsKey);
        if (row.stored)
            defaults.setData(*row.stored, HalvekMonitor::kAdditionalDataDefaultsKey);
        storePreferences(defaults);
        // Declared before the monitor, which refers to it, and so destroyed after it.
        RecordingDelegate delegate;
        HalvekMonitor monitor(delegate, defaults);

        monitor.sendStatusToMonitor(0);
        std::vector<std::string> types;
        for (int i = 0; i < 3; ++i) {
            const auto message = server.nextMessage();
            // A missing message becomes a marker in the list, so the comparison shows how far the
            // exchange came.
            types.push_back(message ? typeOf(*message) : "<none>");
        }
        EXPECT_EQ(types, std::vector<std::string>({ "A:pk", "B:cf", "B:st" })) << "sealed frames open on the server";
    }
}
