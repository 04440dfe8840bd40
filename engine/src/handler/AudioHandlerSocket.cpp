// AudioHandler: the one UDP socket. Opening binds and starts receiving;
// every close, asked for or not, reopens it one retry interval later with the
// settings then in force, which is how a port or interface change takes
// effect. A failure is logged and shown in the log pane once per failure
// episode (networkError), or again when it changes; retries that fail the
// same way are counted, not logged one by one.

#include "engine/AudioHandler.h"

#include "platform/MessageFormat.h"

#include "engine/AudioDelegateProtocol.h"
#include "engine/Preferences.h"
#include "receive/ReceiveDispatcher.h"

#include "platform/Localization.h"
#include "platform/SystemLog.h"

namespace sorvel {

namespace {

constexpr int32_t kHighestPort = 65535;

} // namespace

void AudioHandler::openSocket()
{
    if (!udpSocket) {
        // The platform socket is IPv4 only, which is what switching IPv6 off asks.
        udpSocket = socketFactory ? socketFactory(*this, socketDelegateQueueValue, socketQueue)
                                  : platform::UdpSocket::create(*this, socketDelegateQueueValue, socketQueue);
        socketForSending.store(udpSocket.get(), std::memory_order_release);
    } else if (!udpSocket->isClosed() && udpSocket->isBound() && udpSocket->isReceiving()) {
        // A second reopen request (a port changed twice, a close racing a
        // reopen) found the socket already open: nothing to do.
        return;
    }

    const auto settings = userPreference();
    const int32_t port = settings->udpPort();
    const std::string interfaceName = settings->interface();

    // The stored port is a 32-bit number; only 1..65535 can be bound. A port
    // outside that range fails like any bind instead of being cut to 16 bits.
    std::optional<std::string> bindError;
    if (port < 1 || port > kHighestPort)
        bindError = platform::formatMessage("Port %d is outside 1..65535", { platform::numberText(port) });
    else
        bindError = udpSocket->bindToPort(static_cast<uint16_t>(port), interfaceName);

    if (bindError) {
        const std::string message =
            bindError->empty()
                ? platform::localized("Socket cannot bind to specified port with no error returned")
                : platform::formatMessage(platform::localized("Socket cannot bind to specified port %d, '%@'"),
                                { platform::numberText(port), *bindError });
        socketOpenFailed(port, message);
        afterOnBackground(socketRetrySeconds, &AudioHandler::openSocket);
        return;
    }

    if (const auto receiveError = udpSocket->beginReceiving()) {
        const std::string message =
            receiveError->empty() ? platform::localized("Socket begin receiving failed with no error")
                                  : platform::formatMessage(platform::localized("Socket begin receiving failed, '%@'"),
                                                  { *receiveError });
        socketOpenFailed(port, message);
        // A bound socket cannot be bound again, so a retry would only fail at
        // the bind. Closing it lets the closed callback reopen it from scratch,
        // for as long as receiving fails, without a closed line each time.
        closingAfterReceiveFailure.store(true);
        udpSocket->pauseReceiving();
        udpSocket->close();
        return;
    }

    networkErrorValue.store(false);
    if (socketProblemRepeats > 0)
        platform::logFormat("The socket failure repeated %lld times before the socket opened",
                            static_cast<long long>(socketProblemRepeats));
    socketProblem.clear();
    socketProblemRepeats = 0;
    postToDelegate([port](AudioDelegateProtocol& target) { target.udpSocketState_withPort_withProblem(port, {}); });
    const std::string message =
        platform::formatMessage(platform::localized("Socket is open and listening on UDP port %d"), { platform::numberText(port) });
    platform::logLine(message);
    logToDelegate(message);
}

void AudioHandler::socketOpenFailed(int32_t port, const std::string& message)
{
    const bool firstOfEpisode = !networkErrorValue.exchange(true);
    if (firstOfEpisode || message != socketProblem) {
        socketProblem = message;
        socketProblemRepeats = 0;
        platform::logLine(message);
        logToDelegate(message);
        postToDelegate([port, message](AudioDelegateProtocol& target) {
            target.udpSocketState_withPort_withProblem(port, message);
        });
        return;
    }
    ++socketProblemRepeats;
    for (int64_t mark = 10; mark <= socketProblemRepeats; mark *= 10) {
        if (mark == socketProblemRepeats) {
            platform::logFormat("The socket failure repeated %lld times", static_cast<long long>(mark));
            break;
        }
    }
}

void AudioHandler::closeSocket()
{
    if (!udpSocket)
        return;
    udpSocket->pauseReceiving();
    udpSocket->close();
}

void AudioHandler::datagramSocketClosedWithError(const std::optional<std::string>& error)
{
    if (shuttingDown.load())
        return;
    if (!closingAfterReceiveFailure.exchange(false)) {
        const std::string message =
            error ? platform::formatMessage(platform::localized("UDP socket closed unexpectedly, error is %@"), { *error })
                  : platform::localized("UDP socket closed");
        platform::logLine(message);
        logToDelegate(message);
    }
    if (udpSocket)
        afterOnBackground(socketRetrySeconds, &AudioHandler::openSocket);
}

uint16_t AudioHandler::socketPort() const
{
    const platform::UdpSocket* socket = socketForSending.load();
    return socket ? socket->localPort() : 0;
}

bool AudioHandler::socketIsListening() const
{
    const platform::UdpSocket* socket = socketForSending.load();
    return socket && !socket->isClosed() && socket->isReceiving();
}

void AudioHandler::udpSocketDidReceiveData(const uint8_t* bytes, size_t length, const sockaddr_in& from)
{
    dispatcher->datagramReceived_fromAddress(bytes, length, from);
}

void AudioHandler::udpSocketDidClose(const std::optional<std::string>& error)
{
    datagramSocketClosedWithError(error);
}

} // namespace sorvel
