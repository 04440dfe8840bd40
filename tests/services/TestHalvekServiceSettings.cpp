// sorvel-test-labels: tsan
#include "services/HalvekServiceSettings.h"

#include "services/CheckPortForwarding.h"
#include "services/ServiceConfigurationFile.h"
#include "services/ZRMHalvekBackupToCloud.h"

#include "platform/Dispatch.h"

#include "support/LogCapture.h"
#include "support/TestCertificates.h"
#include "support/WebServiceFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

using namespace sorvel;
using sorvel::test::LogCapture;
using sorvel::test::ScriptedHttpResponse;
using sorvel::test::TempDir;
using sorvel::test::WebServiceFixture;

namespace {

ServiceConfigurationFile fileWith(const TempDir& dir, const std::string& text)
{
    const std::string path = dir.file("services.conf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Without that, read() could open the path before the text is on disk.
    std::ofstream(path) << text;
    return ServiceConfigurationFile::read(path);
}

// Every result of the three backup operations and the port check, as
// (success, message).
class RecordingDelegate final : public HalvekBackupProtocol, public PortForwardingProtocol {
public:
    // The status is dropped here and in the port check's callback. The tests using this class
    // compare success and message only.
    void halvekBackupResult_withStatus_withErrorString(bool success, int32_t, const std::string& message) override
    {
        record(success, message);
    }
    void halvekBackupListResult_withArray_withErrorString(bool success,
                                                          const std::optional<std::vector<ZRMHalvekFileInfo>>&,
                                                          const std::string& message) override
    {
        record(success, message);
    }
    void halvekRestoreFileResult_withDictionary_withErrorString(bool success,
                                                                const std::optional<ConfigurationDictionary>&,
                                                                const std::string& message) override
    {
        record(success, message);
    }
    void checkPortForwardingResult_withStatus_withErrorString(bool success, int32_t,
                                                              const std::string& message) override
    {
        record(success, message);
    }

    // Returns a copy made under the lock, so a test can walk the results while a late callback is
    // still adding to the original.
    std::vector<std::pair<bool, std::string>> all()
    {
        std::lock_guard lock(mutex);
        return results;
    }

    // Waits until `count` results have arrived; false after `timeoutSeconds`.
    bool waitForResults(size_t count, double timeoutSeconds = 30.0)
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait and after each wake-up, so results that
        // came before the call count and a spurious wake-up does not end the wait. It asks for at
        // least `count`; a test that needs exactly that many compares the size afterwards.
        return changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                [&] { return results.size() >= count; });
    }

private:
    void record(bool success, const std::string& message)
    {
        std::lock_guard lock(mutex);
        results.emplace_back(success, message);
        // Notifying while the lock is held keeps a waiting test from seeing the new result,
        // returning and destroying the condition variable before this call is made.
        changed.notify_all();
    }

    // Guards `results`, which callbacks fill while the test's own thread waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<bool, std::string>> results;
};

} // namespace

// One settings object is asked again after each change of the stored text, so the test also holds
// the getter to reading the user's defaults at every call, not once at construction.
TEST(HalvekServiceSettings, BaseURLMustKeepTheAccountKeyOffTheWire)
{
    TempDir dir;
    platform::UserDefaults defaults(dir.file("defaults.plist"));
    // An empty operator file, so a refused user setting has no second source that could hide the
    // refusal.
    const ServiceConfigurationFile noFile;
    HalvekServiceSettings settings(defaults, noFile);
    struct Case {
        const char* stored;
        const char* expected;   // null: refused
    };
    const Case cases[] = {
        { "https://backup.example.net", "https://backup.example.net" },
        { "https://backup.example.net/", "https://backup.example.net" },
        { "HTTPS://Backup.Example.net", "HTTPS://Backup.Example.net" },
        // Plain http only where the traffic never leaves the computer.
        { "http://127.0.0.1:8080//", "http://127.0.0.1:8080" },
        { "http://127.1.2.3/api", "http://127.1.2.3/api" },
        { "http://[::1]:8080", "http://[::1]:8080" },
        { "http://localhost", "http://localhost" },
        { "http://backup.example.net", nullptr },
        { "http://127.0.0.1.example.net", nullptr },
        { "http://127.0.0.1@backup.example.net", nullptr },
        { "http://[::2]", nullptr },
        { "ftp://backup.example.net", nullptr },
        { "backup.example.net", nullptr },
        { "https://", nullptr },
    };
    for (const auto& c : cases) {
        defaults.setString(c.stored, "halvekServiceBaseURL");
        const auto url = settings.halvekServiceBaseURL();
        // A refusal must leave `value` empty, so that a caller who overlooks the flag has no
        // address to send to, and its message must tell the user which scheme is wanted.
        if (c.expected) {
            EXPECT_TRUE(url) << c.stored << ": " << url.problem;
            EXPECT_EQ(url.value, c.expected) << c.stored;
        } else {
            EXPECT_FALSE(url) << c.stored;
            EXPECT_EQ(url.value, "") << c.stored;
            EXPECT_NE(url.problem.find("https://"), std::string::npos) << url.problem;
        }
    }
}

TEST(HalvekServiceSettings, UserSettingThenOperatorFileThenNothing)
{
    TempDir dir;
    platform::UserDefaults defaults(dir.file("defaults.plist"));
    const ServiceConfigurationFile noFile;
    // The text mixes what the reader has to cope with: a comment, a blank line, spaces before the
    // name and after the value, and an equals sign with and without spaces. The URL's trailing
    // slash shows that file values are normalised the same way as the user's own.
    const auto file = fileWith(dir, "# operator's endpoints\n"
                                    "\n"
                                    "  service_base_url = https://services.example.net/  \n"
                                    "signing_key=abcdefghijklmnopqr\n"
                                    "monitor_host_pattern = monitor%d.example.net\n"
                                    "monitor_port = 30116\n"
                                    "ca_certificates = /etc/ssl/example.pem\n");

    // Set nowhere: refused, and the message names what to set where.
    HalvekServiceSettings bare(defaults, noFile);
    // These three have no usable default, so each must come back as a refusal with a reason. The
    // port falls back to a constant and the account key to empty text, and neither carries a
    // problem.
    for (const auto& setting : { bare.halvekServiceBaseURL(), bare.signingKey(), bare.monitorHostPattern() }) {
        EXPECT_FALSE(setting);
        EXPECT_NE(setting.problem.find("set "), std::string::npos) << setting.problem;
        EXPECT_NE(setting.problem.find(ServiceConfigurationFile::standardPath()), std::string::npos) << setting.problem;
    }
    EXPECT_EQ(bare.monitorPort(), HalvekServiceSettings::kDefaultMonitorPort);
    EXPECT_EQ(bare.accountKey(), "");

    // The defaults are still empty here, so each value checked below can only have come from the
    // file.
    HalvekServiceSettings configured(defaults, file);
    EXPECT_EQ(configured.halvekServiceBaseURL().value, "https://services.example.net");
    EXPECT_EQ(configured.signingKey().value, "abcdefghijklmnopqr");
    EXPECT_EQ(configured.monitorHostPattern().value, "monitor%d.example.net");
    EXPECT_EQ(configured.monitorPort(), 30116);
    EXPECT_EQ(file.value(ServiceConfigurationFile::kCaCertificates), "/etc/ssl/example.pem");

    // The user's own settings come first; an empty one does not count.
    defaults.setString("https://mine.example.net", "halvekServiceBaseURL");
    defaults.setString("", "halvekSigningKey");
    defaults.setInteger(40116, "halvekMonitorPort");
    defaults.setString("my-account", "halvekBackupKey");
    // `configured` was built before these settings were stored, so the new values must be picked
    // up by an existing object. The signing key stored as empty text falls through to the file's
    // value instead of hiding it.
    EXPECT_EQ(configured.halvekServiceBaseURL().value, "https://mine.example.net");
    EXPECT_EQ(configured.signingKey().value, "abcdefghijklmnopqr");
    EXPECT_EQ(configured.monitorPort(), 40116);
    EXPECT_EQ(configured.accountKey(), "my-account");
}

TEST(ServiceConfigurationFile, BadLinesAreReportedWithoutTheirValues)
{
    TempDir dir;
    // Has to exist before the file is read, because the complaints about bad lines are logged
    // during reading.
    LogCapture log;
    const auto file = fileWith(dir, "signing_key = secret-value-123456\n"
                                    "sigining_key = another-secret-value\n"
                                    "just some words\n"
                                    "monitor_port = 20116\n");
    EXPECT_EQ(file.value("signing_key"), "secret-value-123456");
    EXPECT_EQ(file.value("monitor_port"), "20116");
    EXPECT_EQ(file.value("sigining_key"), "");
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // Complaints come in file order and count lines from 1, which is how an operator finds them in
    // an editor.
    EXPECT_NE(lines[0].find("line 2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("line 3"), std::string::npos) << lines[1];
    // Both stored values contain "secret", so this one search covers them. The value on the
    // misspelt line matters most: it may well be a real key under a mistyped name.
    for (const auto& line : lines)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // Too long to be a settings file: nothing of it is used.
    const auto huge = fileWith(dir, "monitor_port = 20116\n" + std::string(ServiceConfigurationFile::kMaxFileBytes, '#'));
    // The file exceeds the bound by the 21 bytes of its first line, and that line is a valid
    // setting well inside the bound. An empty value therefore shows that the whole file is
    // dropped, not just the part past the limit.
    EXPECT_EQ(huge.value("monitor_port"), "");
    EXPECT_EQ(log.count("is longer than"), 1u);
    log.take();

    // A missing file is an empty configuration, silently.
    EXPECT_EQ(ServiceConfigurationFile::read(dir.file("absent.conf")).value("signing_key"), "");
    EXPECT_EQ(log.take().size(), 0u);
}

// Refusal is decided before anything goes out, yet each request still gives its own failed result,
// so a caller waiting for an answer is not left hanging.
TEST(HalvekServiceSettings, RefusedEndpointsSendNothingAndEachRequestFailsOnce)
{
    struct Case {
        const char* name;
        const char* baseURL;   // null: the fixture's loopback server
        const char* signingKey;
        const char* problem;   // in the log line and in each result's message
    };
    // The first case gives four results, because the port check uses the same refused address. The
    // second gives three, because the port check needs no signing key and is not started.
    const Case cases[] = {
        { "http to another computer", "http://backup.example.net", "abcdefghijklmnopqr", "must start with https://" },
        { "no signing key", nullptr, "", "no signing key is set" },
    };
    for (const auto& c : cases) {
        WebServiceFixture fixture;
        LogCapture log;
        fixture.defaults.setString("account", "halvekBackupKey");
        if (c.baseURL)
            fixture.defaults.setString(c.baseURL, "halvekServiceBaseURL");
        fixture.defaults.setString(c.signingKey, "halvekSigningKey");
        // An upload that did get through would be answered as stored, so a failed result cannot be
        // blamed on the server's answer.
        fixture.server.respondWith(ScriptedHttpResponse::make(200, "text/plain", ""));
        RecordingDelegate delegate;
        // An empty settings file of this run's own: the problem names it, so
        // the line is this run's even when the test is repeated (the refusal
        // line is throttled for the whole process).
        const auto file = fileWith(fixture.dir, "");
        {
            // Both clients must live until the results have arrived, which is why the wait stands
            // inside this block: results for a client that is gone are dropped.
            ZRMHalvekBackupToCloud backup(&delegate, fixture.defaults, fixture.https, {}, file);
            CheckPortForwarding port(&delegate, fixture.defaults, fixture.https, file);
            backup.halvekBackupToCloud(ConfigurationDictionary { { "Preferences", { 1 } } });
            backup.retrieveBackupList();
            backup.restoreBackupFile("20240131_2359");
            if (c.baseURL)   // the port check needs no signing key
                port.checkPortForwarding(20102);
            // Results come later, as any other would.
            ASSERT_TRUE(delegate.waitForResults(c.baseURL ? 4u : 3u)) << c.name;
        }
        // The two counts look at different ends: the first shows that the client was never asked
        // to send, the second that nothing arrived.
        EXPECT_EQ(fixture.https->sentCount(), 0u) << c.name;
        EXPECT_EQ(fixture.server.requestCount(), 0u) << c.name;
        const auto results = delegate.all();
        // The wait above is satisfied by more results than asked for, so the exact count is
        // checked here to catch a request that fails twice.
        EXPECT_EQ(results.size(), c.baseURL ? 4u : 3u) << c.name;
        for (const auto& [success, message] : results) {
            EXPECT_FALSE(success) << c.name;
            EXPECT_TRUE(message.starts_with("Online services are not configured: ")) << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
        }
        // One line for the problem, however many requests it refused.
        EXPECT_EQ(log.count("Online services are not configured: "), 1u) << c.name;
    }
}

TEST(HalvekServiceSettings, EveryRequestTrustsTheOperatorsAuthoritiesWhicheverClientSendsIt)
{
    // A client made without any authority of its own, as a caller may pass
    // in: the operator's setting alone decides whom the services trust.
    sorvel::test::TestCertificates certificates;
    // The certificate is issued for the loopback address the client connects to, so the name
    // matches and the unknown authority is the one thing left to fail on.
    sorvel::test::ScriptedHttpServer server(certificates.signedIdentity("service", "IP:127.0.0.1"));
    // Each path gets an answer its client takes as success, the list with a valid signature. A
    // failure in the untrusted round must then come from the connection itself.
    server.setHandler([](const sorvel::test::RecordedHttpRequest& request) {
        if (request.target.starts_with("/halvek_backup.php"))
            return ScriptedHttpResponse::make(200, "text/plain", "");
        if (request.target.starts_with("/port_open_checker.php"))
            return ScriptedHttpResponse::make(200, "application/json", R"({"status":1})");
        const std::string list = R"({"payload":["20240131_2359"]})";
        return ScriptedHttpResponse::make(
            200, "application/json", list,
            { { "X-Tavro-Signature", hmacForKeyAndData(WebServiceFixture::kSigningKey,
                                                       platform::Bytes(list.begin(), list.end())) } });
    });
    TempDir dir;
    platform::UserDefaults defaults(dir.file("defaults.plist"));
    defaults.setString(server.baseUrl(), "halvekServiceBaseURL");
    defaults.setString(WebServiceFixture::kSigningKey, "halvekSigningKey");
    defaults.setString("account", "halvekBackupKey");
    // Made once and used in both rounds, so the change from refused to trusted has to travel with
    // each request and cannot be a property of the client.
    const auto https = platform::HttpsClient::create(WebServiceFixture::options(10.0));

    // The untrusted round has to come first. The server's request count is never reset, so the
    // expected counts of 0 and then 3 hold only in this order.
    for (const bool trusted : { false, true }) {
        // Both rounds write the same path. The second text replaces the first, and the settings
        // and both clients are built anew from the file just read.
        const auto file = fileWith(dir, trusted ? "ca_certificates = " + certificates.authorityFile() + "\n" : "");
        const HalvekServiceSettings settings(defaults, file);
        EXPECT_EQ(settings.caCertificatesFile(), trusted ? certificates.authorityFile() : "");
        RecordingDelegate delegate;
        ZRMHalvekBackupToCloud backup(&delegate, defaults, https, {}, file);
        CheckPortForwarding port(&delegate, defaults, https, file);
        backup.halvekBackupToCloud(ConfigurationDictionary { { "Preferences", { 1 } } });
        backup.retrieveBackupList();
        port.checkPortForwarding(20102);
        ASSERT_TRUE(delegate.waitForResults(3)) << "trusted: " << trusted;
        for (const auto& [success, message] : delegate.all()) {
            EXPECT_EQ(success, trusted) << message;
            // The message is checked too, so that a time-out or a refused address cannot pass for
            // a rejected certificate.
            if (!trusted) {
                EXPECT_NE(message.find("secure connection failed"), std::string::npos) << message;
            }
        }
        // Nothing reaches a service whose certificate is not trusted.
        EXPECT_EQ(server.requestCount(), trusted ? 3u : 0u) << "trusted: " << trusted;
    }
}
