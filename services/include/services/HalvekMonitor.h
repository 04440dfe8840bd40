#pragma once

// HalvekMonitor: the client of the Halvek monitoring service. Over one TCP
// connection it agrees session keys with the service (X25519, client role),
// then sends, sealed with AES-256-GCM, the station's alert configuration, its
// status code and test requests, and takes the service's short answers. See
// services/src/README.md for the wire protocol.
//
// Settings, read from the user defaults given at creation:
//   "halvekBackupKey"              the account key; empty or absent: stay idle
//   "halvekMonitorHostPattern"     host name with one "%d", filled with the
//                                  digit chosen from the account key; else
//                                  the operator's file or the build's value
//                                  (HalvekServiceSettings). Set nowhere, or
//                                  unusable: no connection is tried, the
//                                  status is "not reachable", a pending test
//                                  fails, and the reason is logged
//   "halvekMonitorPort"            integer 1..65535 (else the file's, else 20116)
//   "halvekMonitorAdditionalData"  data, exactly 16 bytes: the additional
//                                  data of every sealed frame, the same in
//                                  the service (built in: "Sorvel monitor 1")
//   "Preferences"                  the stored settings record, decoded afresh
//                                  for every configuration message
//
// Threads: the public operations are called on the main thread (any thread
// will do); setEnabled, sendStatusToMonitor and testConfiguration hop to the
// object's serial queue, where all protocol work, every socket callback and
// every delegate call run, in the order the calls were made. makeConfigDirty
// and sendStatusToMonitor store atomically on the caller's thread.
//
// A broken or hostile service cannot flood the log or keep the state unknown:
// lines about its frames are throttled (one per reason per 10 s, with a count
// of those held back), a connection that brings more than
// kMaxBadFramesPerConnection frames the client cannot use is closed, and one
// that brings no valid frame within kAnswerDeadlineSeconds (15 s) of opening
// or of a request is closed too. A close is a lost connection like any other:
// status "not reachable", a pending test answered with failure, and the next
// tick connects again.
//
// Ownership: the application delegate owns the one instance for the life of
// the process; the delegate must outlive it. Destruction waits for work
// already queued, then closes the connection without telling the delegate.
//
// Secrets (the account key, the secret key and the session keys) are never
// logged; the key material is wiped when the object goes.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LogThrottle.h"
#include "platform/TcpSocket.h"
#include "services/HalvekServiceSettings.h"

namespace sorvel {

namespace platform {
class SerialQueue;
class UserDefaults;
} // namespace platform

class HalvekMonitorProtocol;

class HalvekMonitor final : public platform::TcpSocketDelegate {
public:
    static constexpr const char* kAccountKeyDefaultsKey = HalvekServiceSettings::kAccountKeyKey;
    static constexpr const char* kHostPatternDefaultsKey = HalvekServiceSettings::kMonitorHostPatternKey;
    static constexpr const char* kPortDefaultsKey = HalvekServiceSettings::kMonitorPortKey;
    static constexpr uint16_t kDefaultPort = HalvekServiceSettings::kDefaultMonitorPort;
    static constexpr const char* kAdditionalDataDefaultsKey = "halvekMonitorAdditionalData";
    static constexpr std::string_view kDefaultAdditionalDataBase64 = "U29ydmVsIG1vbml0b3IgMQ==";
    static constexpr const char* kPreferencesDefaultsKey = "Preferences";
    static constexpr double kConnectTimeoutSeconds = 10.0;
    // A healthy service answers within a second; one that takes this long after
    // the connection opened or after a request is treated as lost.
    static constexpr double kAnswerDeadlineSeconds = 15.0;
    // Frames dropped on one connection before the connection is closed.
    static constexpr int kMaxBadFramesPerConnection = 16;

    struct Options {
        double answerDeadlineSeconds = kAnswerDeadlineSeconds;
        int maxBadFramesPerConnection = kMaxBadFramesPerConnection;
    };

    // initWithDelegate: a new key pair, the ".monitorqueue" queue and the
    // connecting socket. `defaults` must outlive the object; tests pass a
    // store of their own, and limits of their own.
    HalvekMonitor(HalvekMonitorProtocol& delegate, platform::UserDefaults& defaults);
    HalvekMonitor(HalvekMonitorProtocol& delegate, platform::UserDefaults& defaults, const Options& options);
    explicit HalvekMonitor(HalvekMonitorProtocol& delegate);
    ~HalvekMonitor() override;
    HalvekMonitor(const HalvekMonitor&) = delete;
    HalvekMonitor& operator=(const HalvekMonitor&) = delete;

    // Monitoring on or off (the Halvek page's switch). Switching off while
    // keyed sends "hu" once. Work on the queue.
    void setEnabled(bool enabled);
    // The configuration message is due again (sent at the next poll). No hop.
    void makeConfigDirty();
    // The audio status for the service (0 working, 1 problem); while enabled,
    // a status tick runs on the queue.
    void sendStatusToMonitor(int32_t statusCode);
    // Asks the service for a test alert of text type 0 lost, 1 error or
    // 2 recovered, enabled or not. The answer comes through the delegate.
    void testConfiguration(int32_t alertType);
    // The account key, "" when absent. Any thread.
    std::string getBackupKey() const;

    // The digit 0..9 chosen by the account key: the sum of its UTF-8 bytes,
    // each unsigned, modulo 10.
    static int hostDigitForKey(std::string_view accountKey);
    // The pattern with its one "%d" replaced by `digit`; none when the pattern
    // holds no "%d", more than one, or any other "%" (it is never used as a
    // format string).
    static std::optional<std::string> hostNameFromPattern(std::string_view pattern, int digit);

    // Returns once every task queued on the monitor's queue before the call
    // has run. For tests and orderly shutdown; never call it on that queue.
    void waitForQueuedWork();

    // ---- Socket callbacks (monitor queue) -----------------------------------
    void connectionOpenedToHost_port(const std::string& host, uint16_t port) override;
    void connectionClosedWithError(const std::optional<std::string>& error) override;
    void frameReceived_withTag(const std::vector<uint8_t>& data, int64_t tag) override;
    void dataWrittenWithTag(int64_t tag) override;

private:
    using Key = std::array<uint8_t, 32>;

    void sendStatusToMonitorAsync();
    void sendPollMessages();
    void sendHalvekStatusIfNeeded(int32_t status);
    void handleFrame(const std::vector<uint8_t>& data);
    void handleResponse_withData(platform::TcpSocket& socket, const std::vector<uint8_t>& json);
    void takeServerPublicKey(const Key& serverKey);
    void sendKeyRequest(platform::TcpSocket& socket);
    void sendOurPublicKey(platform::TcpSocket& socket);
    void sendOurConfiguration(platform::TcpSocket& socket);
    void sendStatus(platform::TcpSocket& socket);
    void sendHangup(platform::TcpSocket& socket);
    void sendTest_withType(platform::TcpSocket& socket, int32_t alertType);
    std::string encryptData(const std::string& json);
    void sendPlain(platform::TcpSocket& socket, const std::string& json);
    void sendSealed(platform::TcpSocket& socket, const std::string& json);
    void writeFrame(platform::TcpSocket& socket, uint8_t letter, const std::string& base64Body);
    void readNextFrame();
    void answerOutstandingTest(bool success, const std::string& errorString);
    void refuseConnection(const std::string& problem, const std::string& pattern);
    // A frame the client cannot use: logged (throttled) and counted.
    void dropFrame(const std::string& reason);
    void countBadFrame();
    // Starts the wait for a valid frame, unless one is already running.
    void armAnswerDeadline();
    // Ends the connection from this side; `reason` goes into the disconnect line.
    void closeConnection(const std::string& reason);

    HalvekMonitorProtocol& delegate;
    platform::UserDefaults& defaults;
    HalvekServiceSettings settings;
    // Lines caused by the service or by its settings, one per kind and cause
    // per 10 s (a broken service can send frames as fast as the link allows).
    platform::LogThrottle logThrottle;
    const Options options;
    // Per connection: frames dropped, whether a valid frame is awaited (and
    // which deadline stands), and why this side closed it.
    int badFramesThisConnection = 0;
    bool awaitingValidFrame = false;
    uint64_t deadlineGeneration = 0;
    std::optional<std::string> closeReason;
    // False once the object is going: delayed tasks still queued do nothing.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    bool isEnabled = true;
    std::atomic<bool> needsStatusSent { false };
    // Set by makeConfigDirty on the main thread, so atomic.
    std::atomic<bool> needsConfigSent { true };
    std::atomic<bool> needsTestSent { false };
    // A configuration change after the last "cf" was built: the service's "co"
    // then acknowledges an older configuration and must not clear the flag.
    std::atomic<bool> configChangedSinceSent { false };
    // A "ts" went out and its "to" has not come yet.
    bool testAwaitingAnswer = false;
    int32_t connectionState = 0;       // 0 no session keys, 1 keyed
    int32_t communicationStatus = 0;   // last told: 0 none, 1 reachable, 2 disconnected
    std::shared_ptr<platform::SerialQueue> monitorQueue;
    std::unique_ptr<platform::TcpSocket> asyncSocketConnector;
    platform::TcpSocket* monitorSocket = nullptr;   // the connector while connected
    int32_t halvekTestType = 0;
    std::atomic<int32_t> savedStatusCode { 0 };
    const std::vector<uint8_t> terminator { ';' };
    std::array<uint8_t, 16> additionalAuthenticatedData {};
    Key sharedSecretData {};   // a copy of client_pk, the value sent in "pk"
    Key client_pk {};
    Key client_sk {};
    Key server_pk {};
    Key client_rx {};
    Key client_tx {};
    std::array<uint8_t, 12> nonce {};
};

} // namespace sorvel
