/*
 * Keeps a conversation with the remote monitoring service over one TCP connection and reports
 * reachability and test results to the delegate. Public operations set flags or queue work on
 * monitorQueue, where the connection state is also handled. A status tick opens a connection or,
 * if one is open, polls. A poll sends our public key until the service's key has arrived, and
 * after that whatever the needs...Sent flags mark as due, sealed with the session keys. Incoming
 * frames pass through HalvekFrameCodec to handleResponse_withData(), while a deadline and a
 * bad-frame limit close connections that lead nowhere.
 */
#include "services/HalvekMonitor.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>
#include <nlohmann/json.hpp>

#include "engine/CryptoWrapper.h"
#include "engine/Preferences.h"
#include "platform/Dispatch.h"
#include "platform/KeyedArchive.h"
#include "platform/Localization.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "services/HalvekFrameCodec.h"
#include "services/HalvekMonitorProtocol.h"

namespace sorvel {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kConnectionFailedText = "Connection failed to remote Halvek monitoring service.";
constexpr const char* kTestCannotConnectText =
    "Tavro Server cannot connect to the remote Halvek monitoring service.\n\n"
    "Please check your internet connection and/or your network firewall rules.";
constexpr const char* kTestWithoutAccountKeyText =
    "No Halvek account key is set, so no test alert can be sent.";

// Indexed by the day number that also selects the blackout flag and the schedule slots, so the
// order must stay Sunday first. The names become member names of the "cf" message.
constexpr const char* kDayNames[Preferences::kDayCount] = {
    "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
};

// Compact, members in the order they were added. Texts that are not valid
// UTF-8 (a machine name, say) are written with U+FFFD rather than failing.
std::string compactText(const Json& message)
{
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Uses localtime_r because it fills the caller's structure, whereas localtime shares one buffer
// between threads.
std::tm localTime(std::time_t seconds)
{
    std::tm local {};
    localtime_r(&seconds, &local);
    return local;
}

// 24-hour "HH:mm" in the computer's time zone.
std::string hourMinute(platform::Date date)
{
    const std::tm local = localTime(std::chrono::system_clock::to_time_t(date));
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

// The abbreviation in force now, so in a zone with summer time it changes over the year, for
// example from CET to CEST.
std::string timeZoneAbbreviation()
{
    const std::tm local = localTime(std::time(nullptr));
    return local.tm_zone != nullptr ? local.tm_zone : "";
}

// Removes only brackets, hyphens, dots and spaces, so "+1 (555) 010.1234" becomes "+15550101234".
// A leading plus and any letters stay.
std::string strippedPhoneNumber(const std::string& number)
{
    std::string stripped;
    for (const char c : number) {
        if (c != '(' && c != ')' && c != '-' && c != '.' && c != ' ') {
            stripped.push_back(c);
        }
    }
    return stripped;
}

Json alertTexts(const std::string& subject, const std::string& content)
{
    Json texts = Json::object();
    texts["subject"] = subject;
    texts["content"] = content;
    return texts;
}

// Kinds of throttled log line.
enum LogKind : uint32_t {
    kSettingsProblem = 1,
    kIgnoredFrame = 2,
};

} // namespace

// The delegate is kept by reference. It must stay valid until the destructor has returned, because
// work already queued still runs there and may call it.
HalvekMonitor::HalvekMonitor(HalvekMonitorProtocol& delegate)
    : HalvekMonitor(delegate, platform::UserDefaults::standard())
{
}

HalvekMonitor::HalvekMonitor(HalvekMonitorProtocol& delegate, platform::UserDefaults& defaults)
    : HalvekMonitor(delegate, defaults, Options {})
{
}

HalvekMonitor::HalvekMonitor(HalvekMonitorProtocol& delegate, platform::UserDefaults& defaults,
                             const Options& options)
    : delegate(delegate)
    , defaults(defaults)
    , settings(defaults)
    , options(options)
    , monitorQueue(platform::SerialQueue::create("org.sorvel.halvek.monitorqueue"))
{
    // A static, so the library is initialised once for all monitors. sodium_init() returns 0 on
    // the first success and 1 if it was ready before; only a negative value is a failure.
    static const int sodiumReady = sodium_init();
    if (sodiumReady < 0) {
        platform::logLine("Monitor cannot start the cryptography library");
    }
    // The key pair belongs to the monitor object and not to a connection, so after a reconnect the
    // service is sent the same public key.
    crypto_kx_keypair(client_pk.data(), client_sk.data());
    // Holds the public half of the pair, which sendOurPublicKey() sends in the clear. The secret
    // half must never be put here.
    sharedSecretData = client_pk;

    // The built-in value is laid down first and stays in use if the setting is missing or has the
    // wrong length. This data is authenticated with each sealed message but not sent in a frame of
    // its own, so the service has to use the same bytes or nothing opens.
    const auto builtIn = platform::base64Decode(kDefaultAdditionalDataBase64);
    std::copy(builtIn->begin(), builtIn->end(), additionalAuthenticatedData.begin());
    if (const auto stored = defaults.dataForKey(kAdditionalDataDefaultsKey)) {
        if (stored->size() == additionalAuthenticatedData.size()) {
            std::copy(stored->begin(), stored->end(), additionalAuthenticatedData.begin());
        } else {
            platform::logLine(std::string("The setting ") + kAdditionalDataDefaultsKey
                              + " is not 16 bytes long; the built-in value is used");
        }
    }

    // Created last, since the socket is given this object as the receiver of its callbacks.
    asyncSocketConnector = platform::TcpSocket::create(*this, monitorQueue);
}

HalvekMonitor::~HalvekMonitor()
{
    // Work already queued runs first; the socket then goes on the queue, so no
    // socket callback can be running when the members below are released.
    monitorQueue->sync([this] {
        *alive = false;
        // monitorSocket only borrows the object that asyncSocketConnector owns, so it is cleared
        // before the owner lets go. A deadline that fires later sees alive as false and returns
        // without touching this object.
        monitorSocket = nullptr;
        asyncSocketConnector.reset();
    });
    // sodium_memzero() is used because the compiler may leave out an ordinary memset on memory
    // that is about to be released.
    sodium_memzero(client_sk.data(), client_sk.size());
    sodium_memzero(client_rx.data(), client_rx.size());
    sodium_memzero(client_tx.data(), client_tx.size());
}

// ---- Operations -------------------------------------------------------------

void HalvekMonitor::setEnabled(bool enabled)
{
    monitorQueue->async([this, enabled] {
        if (enabled == isEnabled) {
            return;
        }
        // A hangup is sealed, so it can be sent only once the key exchange is done. It goes out
        // before the flag changes, and a repeated call with the same value has already returned.
        if (isEnabled && monitorSocket != nullptr && connectionState == 1) {
            sendHangup(*monitorSocket);
        }
        isEnabled = enabled;
    });
}

void HalvekMonitor::makeConfigDirty()
{
    // This flag records a change later than the last "cf"; the "co" case reads it before it drops
    // the need to send. Nothing is sent here, the next poll does that.
    configChangedSinceSent.store(true);
    needsConfigSent.store(true);
}

void HalvekMonitor::sendStatusToMonitor(int32_t statusCode)
{
    // Stored at once but read only when the message is built. If 3 and then 5 are set while the
    // connection is still waiting for its key, a single "st" with 5 goes out.
    savedStatusCode.store(statusCode);
    // Tested on the queue, after any setEnabled called before this.
    monitorQueue->async([this] {
        if (isEnabled) {
            sendStatusToMonitorAsync();
        }
    });
}

void HalvekMonitor::testConfiguration(int32_t alertType)
{
    // Unlike a status, a test does not depend on isEnabled, so it can be sent while monitoring is
    // off. A second test requested before the first is sent replaces its type.
    monitorQueue->async([this, alertType] {
        halvekTestType = alertType;
        needsTestSent.store(true);
        sendStatusToMonitorAsync();
    });
}

std::string HalvekMonitor::getBackupKey() const
{
    return settings.accountKey();
}

// Adds up the bytes of the key modulo 10, which ties a key to one of ten hosts. For "AB7" the
// digit goes 65 to 5, 71 to 1, 56 to 6. An empty key gives 0.
int HalvekMonitor::hostDigitForKey(std::string_view accountKey)
{
    unsigned digit = 0;
    for (const char c : accountKey) {
        // The cast keeps bytes above 127 from counting as negative where char is signed.
        digit = (digit + static_cast<unsigned char>(c)) % 10;
    }
    return static_cast<int>(digit);
}

// Puts the digit in place of "%d": "mon%d" with 6 gives "mon6". The pattern comes from the
// settings, so it is checked and joined by hand rather than handed to printf. "mon", "mon%02d" and
// "mon%d%d" are all refused.
std::optional<std::string> HalvekMonitor::hostNameFromPattern(std::string_view pattern, int digit)
{
    const size_t placeholder = pattern.find('%');
    if (digit < 0 || digit > 9 || placeholder == std::string_view::npos
        || pattern.substr(placeholder, 2) != "%d"
        || pattern.find('%', placeholder + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string host(pattern.substr(0, placeholder));
    host.push_back(static_cast<char>('0' + digit));
    host.append(pattern.substr(placeholder + 2));
    return host;
}

void HalvekMonitor::waitForQueuedWork()
{
    // Returns once the work queued before this call has run. Socket events and deadlines that come
    // later are not waited for.
    monitorQueue->sync([] {});
}


// ---- Status tick and poll ---------------------------------------------------

void HalvekMonitor::sendStatusToMonitorAsync()
{
    // Set before the connection is looked at, so the status stays due while connecting and the
    // first keyed poll sends it. Tests come through here too, so a test also sends the current
    // status.
    needsStatusSent.store(true);
    const std::string accountKey = getBackupKey();
    if (accountKey.empty()) {
        // Nothing can be sent without an account key. Once there is one, the next tick marks the
        // status as due again and a new connection does the same for the configuration.
        needsStatusSent.store(false);
        needsConfigSent.store(false);
        // A test nobody can send is answered rather than left waiting forever.
        if (needsTestSent.exchange(false)) {
            delegate.halvekMonitorTestResult_withStatus_withErrorString(
                false, 0, platform::localized(kTestWithoutAccountKeyText));
        }
        return;
    }
    if (monitorSocket != nullptr) {
        sendPollMessages();
        return;
    }
    // An attempt under way polls when it connects (or fails the test when it
    // does not); a second attempt could only fail.
    if (!asyncSocketConnector->isDisconnected()) {
        return;
    }
    const auto pattern = settings.monitorHostPattern();
    const auto host = pattern ? hostNameFromPattern(pattern.value, hostDigitForKey(accountKey)) : std::nullopt;
    if (!host) {
        refuseConnection(pattern ? "the monitoring host pattern needs exactly one %d and no other %"
                                 : pattern.problem,
                         pattern.value);
        return;
    }
    // An error returned here means that the attempt did not start. It is only logged, and the
    // flags stay set for the next tick. Otherwise the outcome arrives through the socket
    // callbacks.
    if (const auto error = asyncSocketConnector->connectToHost(*host, settings.monitorPort(), kConnectTimeoutSeconds)) {
        platform::logLine("Can't connect to halvek monitor, error is '" + *error + "'");
    }
}

void HalvekMonitor::refuseConnection(const std::string& problem, const std::string& pattern)
{
    // The throttling source combines pattern and problem, so a changed setting counts as a new
    // source even if the problem text is the same.
    logThrottle.logFormat(kSettingsProblem, platform::LogThrottle::sourceOf(pattern + '\n' + problem),
                          "Can't connect to halvek monitor, error is '%s'", problem.c_str());
    // Without a service there is nothing to wait for: say so at once.
    sendHalvekStatusIfNeeded(2);
    if (needsTestSent.exchange(false)) {
        delegate.halvekMonitorTestResult_withStatus_withErrorString(
            false, 0, platform::localized(kTestCannotConnectText));
    }
}

void HalvekMonitor::sendPollMessages()
{
    if (monitorSocket == nullptr) {
        return;
    }
    platform::TcpSocket& socket = *monitorSocket;
    // Without session keys only our public key can go out. The flags are left alone, and
    // takeServerPublicKey() polls again as soon as sealing is possible.
    if (connectionState != 1) {
        sendOurPublicKey(socket);
        return;
    }
    // "cf" goes out at every poll until the service answers "co".
    if (needsConfigSent.load()) {
        sendOurConfiguration(socket);
    }
    // exchange() reads and clears the flag in one step, so a request is sent once and one made
    // during sending is kept for the next poll.
    if (needsTestSent.exchange(false)) {
        sendTest_withType(socket, halvekTestType);
        testAwaitingAnswer = true;
    }
    // One status message per poll, however many ticks have asked for it.
    if (needsStatusSent.exchange(false)) {
        sendStatus(socket);
    }
}

void HalvekMonitor::sendHalvekStatusIfNeeded(int32_t status)
{
    // Only changes reach the delegate. Reports of 2, 2, 1, 1 in a row tell it about the first 1
    // but stay silent on the repeats. 1 means reachable, and 2 is used for a lost or refused
    // connection.
    if (status == communicationStatus) {
        return;
    }
    communicationStatus = status;
    const bool reachable = status == 1;
    delegate.halvekMonitorStatus_withStatus_withErrorString(
        reachable, 0, reachable ? std::string() : platform::localized(kConnectionFailedText));
}

void HalvekMonitor::answerOutstandingTest(bool success, const std::string& errorString)
{
    // Cleared before the delegate is called, so neither a second "to" nor a closing connection
    // answers the same test again.
    testAwaitingAnswer = false;
    delegate.halvekMonitorTestResult_withStatus_withErrorString(success, 0, errorString);
}

// ---- Socket callbacks -------------------------------------------------------

void HalvekMonitor::connectionOpenedToHost_port(const std::string&, uint16_t)
{
    // Every connection starts afresh: configuration due, no session keys agreed, no bad frames
    // counted.
    needsConfigSent.store(true);
    connectionState = 0;
    badFramesThisConnection = 0;
    // A non-null monitorSocket is what marks the connection as open. It must be set before the
    // calls below, because readNextFrame() and sendPollMessages() do nothing while it is null.
    monitorSocket = asyncSocketConnector.get();
    readNextFrame();
    armAnswerDeadline();
    sendPollMessages();
}

void HalvekMonitor::connectionClosedWithError(const std::optional<std::string>& error)
{
    monitorSocket = nullptr;
    connectionState = 0;
    awaitingValidFrame = false;
    // Makes a deadline still running for this connection stale, so it cannot close the next one.
    ++deadlineGeneration;
    sendHalvekStatusIfNeeded(2);
    // A test still to be sent, or sent and not yet answered, can no longer be.
    const bool testPending = needsTestSent.exchange(false);
    // The first flag was cleared in a statement of its own, so it is reset even if a test is also
    // awaiting its answer. One failure is reported for both.
    if (testPending || testAwaitingAnswer) {
        answerOutstandingTest(false, platform::localized(kTestCannotConnectText));
    }
    // A reason set by closeConnection() is preferred to the socket's error. It is taken out while
    // being read, so it cannot be logged again for a later connection.
    platform::logLine("Monitor disconnected, error is '"
                      + (closeReason ? *std::exchange(closeReason, std::nullopt) : error.value_or("none")) + "'");
}

// Starts the wait for a usable answer. Later requests do not extend it: with a deadline of 30
// seconds and requests at 0 and 20, an unanswered connection closes at 30.
void HalvekMonitor::armAnswerDeadline()
{
    if (awaitingValidFrame) {
        return;   // the wait started by an earlier request still stands
    }
    awaitingValidFrame = true;
    // Timers are not cancelled but outdated. If the wait numbered 4 is answered and a new request
    // starts number 5, the timer of 4 finds a different number and does nothing.
    const uint64_t generation = ++deadlineGeneration;
    monitorQueue->after(options.answerDeadlineSeconds, [this, alive = alive, generation] {
        // alive is a shared copy held by the timer and must be tested first, since the other
        // values are members of an object that may be gone.
        if (!*alive || generation != deadlineGeneration || !awaitingValidFrame || monitorSocket == nullptr) {
            return;
        }
        char reason[96];
        std::snprintf(reason, sizeof reason, "no valid answer from the monitoring service within %g s",
                      options.answerDeadlineSeconds);
        closeConnection(reason);
    });
}

void HalvekMonitor::closeConnection(const std::string& reason)
{
    // A second call while the close is under way does nothing, so the first reason is the one that
    // gets logged.
    if (monitorSocket == nullptr) {
        return;
    }
    closeReason = reason;
    // Frames still on their way are not handled; the close callback that
    // follows reports the loss as for any other.
    platform::TcpSocket* socket = std::exchange(monitorSocket, nullptr);
    socket->disconnect();
}

// Common end for frames that cannot be used: a throttled log line and one more bad frame on the
// count. It may close the connection, so callers return or leave their case right after it.
void HalvekMonitor::dropFrame(const std::string& reason)
{
    logThrottle.logFormat(kIgnoredFrame, platform::LogThrottle::sourceOf(reason), "Monitor ignored a frame: %s",
                          platform::escapedForLog(reason).c_str());
    countBadFrame();
}

void HalvekMonitor::countBadFrame()
{
    // The limit itself is still allowed: with a limit of 10 the eleventh bad frame closes the
    // connection. Good frames do not reduce the count, only a new connection resets it.
    if (++badFramesThisConnection > options.maxBadFramesPerConnection) {
        closeConnection("more than " + std::to_string(options.maxBadFramesPerConnection)
                        + " frames from the monitoring service could not be used");
    }
}

// One frame is handled completely before the next is asked for. If handling closed the connection,
// readNextFrame() finds no socket and reading ends.
void HalvekMonitor::frameReceived_withTag(const std::vector<uint8_t>& data, int64_t)
{
    handleFrame(data);
    readNextFrame();
}

// Nothing to do: progress is judged by the service's answers and not by finished writes.
void HalvekMonitor::dataWrittenWithTag(int64_t)
{
}

void HalvekMonitor::readNextFrame()
{
    if (monitorSocket != nullptr) {
        // The same length limit as in splitFrame(). The tag 0 has no meaning, as
        // frameReceived_withTag() ignores it.
        monitorSocket->readToTerminator(terminator, HalvekFrameCodec::kMaxFrameLength, 0);
    }
}

// ---- Receiving --------------------------------------------------------------

void HalvekMonitor::handleFrame(const std::vector<uint8_t>& data)
{
    // Reached with no socket when a frame arrives after closeConnection() has let go of it.
    if (monitorSocket == nullptr) {
        return;
    }
    platform::TcpSocket& socket = *monitorSocket;
    std::string dropReason;
    const auto frame = HalvekFrameCodec::splitFrame(data, dropReason);
    if (!frame) {
        dropFrame(dropReason);
        return;
    }
    // There is no key to open the frame with yet, so its body is not even decoded. The "kr" sent
    // back asks the service for its public key.
    if (frame->kind == HalvekFrameCodec::FrameKind::Sealed && connectionState == 0) {
        // Answered, but counted: a stream of them is no conversation.
        sendKeyRequest(socket);
        countBadFrame();
        return;
    }
    const auto body = HalvekFrameCodec::decodeBody(frame->base64Body, dropReason);
    if (!body) {
        dropFrame(dropReason);
        return;
    }
    if (frame->kind == HalvekFrameCodec::FrameKind::Plain) {
        handleResponse_withData(socket, *body);
        return;
    }
    const auto opened = HalvekFrameCodec::openSealedBody(*body, client_rx, additionalAuthenticatedData, dropReason);
    if (!opened) {
        dropFrame(dropReason);
        return;
    }
    handleResponse_withData(socket, *opened);
}

void HalvekMonitor::handleResponse_withData(platform::TcpSocket& socket, const std::vector<uint8_t>& json)
{
    using Type = HalvekFrameCodec::ServiceMessageType;
    std::string dropReason;
    const auto message = HalvekFrameCodec::parseServiceMessage(json, dropReason);
    if (!message) {
        dropFrame(dropReason);
        return;
    }
    // Acknowledgements answer what only a keyed connection sends ("cf", "st",
    // "ts"): before the key exchange they answer nothing and prove nothing.
    const bool acknowledgement = message->type == Type::ConfigurationAccepted
        || message->type == Type::StatusAccepted || message->type == Type::TestDone;
    // Counted as a bad frame, and the deadline keeps running, because this return comes before the
    // wait is ended.
    if (acknowledgement && connectionState != 1) {
        dropFrame("an acknowledgement before the key exchange");
        return;
    }
    // A message the client takes: the service is answering.
    awaitingValidFrame = false;
    // The wait has to end before the cases run. Some of them send messages, which start a new wait
    // through writeFrame(), and clearing the flag afterwards would cancel that one.
    switch (message->type) {
    case Type::PublicKey:
        takeServerPublicKey(message->publicKey);
        break;
    case Type::KeyRequest:
        // Sends our key but leaves connectionState alone: the connection counts as keyed only when
        // the service's own "pk" has been accepted.
        sendOurPublicKey(socket);
        break;
    case Type::ConfigurationAccepted:
        sendHalvekStatusIfNeeded(1);
        // A "co" answers the last "cf" sent; a change made since still waits.
        if (!configChangedSinceSent.load()) {
            needsConfigSent.store(false);
        }
        break;
    case Type::ConfigurationRequested:
        // Only marked as due here. The "cf" goes out with the next poll, not as a direct reply.
        needsConfigSent.store(true);
        break;
    case Type::StatusAccepted:
        sendHalvekStatusIfNeeded(1);
        break;
    case Type::TestDone:
        // Catches a repeated or unrequested "to", so the delegate gets no result for a test it is
        // not waiting for.
        if (!testAwaitingAnswer) {
            dropFrame("\"to\" without a test sent");
            break;
        }
        answerOutstandingTest(true, std::string());
        break;
    }
}

void HalvekMonitor::takeServerPublicKey(const Key& serverKey)
{
    // The keys are derived into local variables, so a refused server key leaves the current
    // session keys untouched.
    Key receiveKey {};
    Key transmitKey {};
    // A key the exchange refuses (a low-order point) would give keys an
    // eavesdropper knows: keep the session as it was.
    if (crypto_kx_client_session_keys(receiveKey.data(), transmitKey.data(), client_pk.data(), client_sk.data(),
                                      serverKey.data())
        != 0) {
        dropFrame("the service's public key is not usable");
        return;
    }
    server_pk = serverKey;
    client_rx = receiveKey;
    client_tx = transmitKey;
    // The members now hold the keys, so the copies on the stack are wiped.
    sodium_memzero(receiveKey.data(), receiveKey.size());
    sodium_memzero(transmitKey.data(), transmitKey.size());
    // The one place where a connection becomes keyed. The poll sends at once what had to wait,
    // instead of leaving it until the next status tick.
    if (connectionState == 0) {
        connectionState = 1;
        sendPollMessages();
    }
}

// ---- Sending ----------------------------------------------------------------

void HalvekMonitor::sendKeyRequest(platform::TcpSocket& socket)
{
    // Goes out plain because it is sent when there are no session keys yet.
    Json message = Json::object();
    message["type"] = "kr";
    sendPlain(socket, compactText(message));
}

void HalvekMonitor::sendOurPublicKey(platform::TcpSocket& socket)
{
    Json message = Json::object();
    message["type"] = "pk";
    message["key"] = platform::base64Encode(sharedSecretData.data(), sharedSecretData.size());
    sendPlain(socket, compactText(message));
}

void HalvekMonitor::sendOurConfiguration(platform::TcpSocket& socket)
{
    const std::string accountKey = getBackupKey();
    const std::string machineName = delegate.halvekGetOurMachineName();
    // localtime_r is not required to look up the zone again by itself. This comes before both the
    // abbreviation and the schedule times below, so that they agree.
    tzset();   // the computer's zone may have changed since the last message
    const std::string zone = timeZoneAbbreviation();

    // Cleared before the stored settings are read: a change saved after this
    // point marks the configuration dirty again, and the "co" to this message
    // leaves it due.
    configChangedSinceSent.store(false);
    std::shared_ptr<Preferences> preferences;
    try {
        const auto stored = defaults.dataForKey(kPreferencesDefaultsKey);
        if (!stored) {
            // Missing settings take the same path as unreadable ones, through the handler below.
            throw platform::ArchiveError("no stored settings");
        }
        preferences = platform::unarchiveRecord<Preferences>(*stored);
    } catch (const std::exception& exception) {
        // Puts back the mark cleared above, so a "co" to an earlier message does not cancel this
        // send. needsConfigSent is still set, and the next poll tries again.
        configChangedSinceSent.store(true);
        platform::logLine(std::string("Can't load user preference for monitor, exception ") + exception.what());
        return;
    }

    Json phones = Json::array();
    for (const std::string& number : preferences->phoneArray()->texts()) {
        phones.push_back(strippedPhoneNumber(number));
    }
    Json message = Json::object();
    message["type"] = "cf";
    message["licensekey"] = accountKey;
    message["machinename"] = machineName;
    message["timezone"] = zone;
    message["emails"] = preferences->emailArray()->texts();
    message["phones"] = std::move(phones);
    message["repeat_minutes"] = preferences->halvekRepeat();
    message["repeat_times"] = preferences->halvekRepeatTimes();
    message["lost"] = alertTexts(preferences->halvekSubjectLost(), preferences->halvekContentLost());
    message["error"] = alertTexts(preferences->halvekSubjectError(), preferences->halvekContentError());
    message["recovered"] = alertTexts(preferences->halvekSubjectRecovered(), preferences->halvekContentRecovered());
    for (size_t day = 0; day < Preferences::kDayCount; ++day) {
        // Each day has two neighbouring slots, start and then stop: Tuesday, day 2, uses slots 4
        // and 5. The slot values of Preferences must keep this order.
        const auto start = static_cast<Preferences::ScheduleSlot>(day * 2);
        const auto stop = static_cast<Preferences::ScheduleSlot>(day * 2 + 1);
        Json schedule = Json::object();
        schedule["enabled"] = preferences->blackout(day);
        // Sent as a local time of day without a date; the "timezone" member tells the service
        // which zone it belongs to.
        schedule["start"] = hourMinute(preferences->scheduleTime(start));
        schedule["stop"] = hourMinute(preferences->scheduleTime(stop));
        message[kDayNames[day]] = std::move(schedule);
    }
    sendSealed(socket, compactText(message));
}

void HalvekMonitor::sendStatus(platform::TcpSocket& socket)
{
    Json message = Json::object();
    message["type"] = "st";
    // Takes the latest code at the moment of sending, which may be newer than the one that made
    // the status due.
    message["status"] = savedStatusCode.load();
    sendSealed(socket, compactText(message));
}

void HalvekMonitor::sendHangup(platform::TcpSocket& socket)
{
    Json message = Json::object();
    message["type"] = "hu";
    sendSealed(socket, compactText(message));
}

void HalvekMonitor::sendTest_withType(platform::TcpSocket& socket, int32_t alertType)
{
    Json message = Json::object();
    message["type"] = "ts";
    message["which"] = alertType;
    sendSealed(socket, compactText(message));
}

// Needs client_tx from a finished key exchange. The callers of sendSealed() are reached only while
// connectionState is 1, and a new sealed message must keep to that.
std::string HalvekMonitor::encryptData(const std::string& json)
{
    const std::vector<uint8_t> sealed = CryptoWrapper::aes256GCMEncrypt_additionalData_nonce_key(
        std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), additionalAuthenticatedData, nonce,
        client_tx);
    // The counter never restarts, not on a new connection and not with new
    // session keys, so no nonce is ever used twice under one key.
    sodium_increment(nonce.data(), nonce.size());
    return platform::base64Encode(sealed);
}

void HalvekMonitor::sendPlain(platform::TcpSocket& socket, const std::string& json)
{
    writeFrame(socket, HalvekFrameCodec::kPlainLetter,
               platform::base64Encode(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

void HalvekMonitor::sendSealed(platform::TcpSocket& socket, const std::string& json)
{
    writeFrame(socket, HalvekFrameCodec::kSealedLetter, encryptData(json));
}

// Writes the same layout as HalvekFrameCodec::encodeFrame(), in three parts. They must follow each
// other without another write between them, which holds as long as sending stays on monitorQueue.
void HalvekMonitor::writeFrame(platform::TcpSocket& socket, uint8_t letter, const std::string& base64Body)
{
    // Every message sent starts the wait for an answer, unless one is already running.
    armAnswerDeadline();
    socket.write({ letter }, 0);
    socket.write(std::vector<uint8_t>(base64Body.begin(), base64Body.end()), 0);
    socket.write(terminator, 0);
}

} // namespace sorvel
