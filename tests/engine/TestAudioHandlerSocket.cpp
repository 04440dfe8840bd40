// sorvel-test-labels: tsan
// AudioHandler's construction and its UDP socket: the first log line, the
// version text, opening, the once-per-episode failure lines with silent
// retries, closing and reopening, the interface setting and the recovery of a
// socket that bound but could not receive.

#include "support/EngineFixture.h"
#include "support/ForwardingUdpSocket.h"
#include "support/LogCapture.h"

#include "engine/Preferences.h"

#include "platform/UdpSocket.h"
#include "platform/Version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

using namespace sorvel;
using namespace sorvel::test;

namespace {

std::string listeningLine(uint16_t port)
{
    return "Socket is open and listening on UDP port " + std::to_string(port);
}

// A plain socket that sends one datagram to the engine and reads the answer.
class Probe {
public:
    Probe()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        timeval timeout { 5, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Probe() { close(fd); }

    std::string ask(uint16_t port, const std::string& text)
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char answer[512];
        const ssize_t length = recv(fd, answer, sizeof answer, 0);
        return length > 0 ? std::string(answer, static_cast<size_t>(length)) : std::string();
    }

private:
    int fd = -1;
};

// Holds a port so that the engine's bind fails.
class PortBlocker {
public:
    explicit PortBlocker(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortBlocker() { release(); }
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    bool bound = false;

private:
    int fd = -1;
};

// A real socket whose beginReceiving fails the first `failures` times.
class ReceiveFailingSocket final : public ForwardingUdpSocket {
public:
    ReceiveFailingSocket(std::unique_ptr<platform::UdpSocket> real, int failures, std::atomic<int>& attempts)
        : ForwardingUdpSocket(std::move(real)), failuresLeft(failures), attempts(attempts)
    {
    }
    std::optional<std::string> beginReceiving() override
    {
        ++attempts;
        if (failuresLeft > 0) {
            --failuresLeft;
            return std::string("injected receive failure");
        }
        return real->beginReceiving();
    }

private:
    int failuresLeft;
    std::atomic<int>& attempts;
};

TEST(AudioHandlerSocket, ConstructionLogsFirstLineAtOnceThenListens)
{
    EngineFixture fixture;
    fixture.storePreferences();
    AudioHandler& engine = fixture.makeEngine();

    // Sent on the constructing thread, before the main loop has run at all.
    EXPECT_EQ(fixture.delegate->logLinesSoFar(), std::vector<std::string> { "Audio thread initialized and running" });
    EXPECT_EQ(engine.softwareVersion(), "Sorvel Version " + platform::shortVersionString() + " ("
                                            + platform::bundleVersion() + ")");

    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->logLinesContaining(listeningLine(fixture.port)) == 1; }));
    ASSERT_TRUE(fixture.waitFor([&] { return engine.initComplete(); }));
    EXPECT_EQ(engine.socketPort(), fixture.port);
    EXPECT_FALSE(engine.networkError());
    // No device is chosen: audio does not start and nothing is reported as working.
    fixture.drainReports();
    EXPECT_EQ(fixture.delegate->workingFineCount(), 0);
    EXPECT_TRUE(fixture.delegate->takeMessages().empty());
    // The receive path is the engine's: a hello is answered with the version text.
    EXPECT_EQ(Probe().ask(fixture.port, "hello"), engine.softwareVersion());
}

TEST(AudioHandlerSocket, InterfaceSettingBindsAllInterfacesOrTheNamedOne)
{
    // "Any" in any letter case means all interfaces; "lo" binds the loopback address.
    for (const std::string interfaceName : { "Any", "aNY", "lo" }) {
        EngineFixture fixture;
        fixture.storePreferences([&](Preferences& record) { record.setInterface(interfaceName); });
        AudioHandler& engine = fixture.makeEngine();
        ASSERT_TRUE(fixture.waitFor([&] { return engine.socketIsListening(); })) << interfaceName;
        EXPECT_EQ(Probe().ask(fixture.port, "hello"), engine.softwareVersion()) << interfaceName;
    }
}

TEST(AudioHandlerSocket, PortInUseShowsOneLineThenRetriesSilentlyUntilFree)
{
    LogCapture log;
    EngineFixture fixture;
    PortBlocker blocker(fixture.port);
    ASSERT_TRUE(blocker.bound);
    fixture.storePreferences();
    AudioHandler& engine = fixture.makeEngine(1e6, 0.05);

    // The retries come every 0.05 s: the system log gets the failure once
    // and then a count line after 10 repeats, not a line per retry.
    const std::string failure = "Socket cannot bind to specified port " + std::to_string(fixture.port) + ", '";
    ASSERT_TRUE(fixture.waitFor([&] { return log.count("The socket failure repeated 10 times") == 1; }));
    EXPECT_TRUE(engine.networkError());
    EXPECT_EQ(log.count(failure), 1u);
    EXPECT_EQ(fixture.delegate->logLinesContaining(failure), 1u);
    // The delegate learns the port and the failure once, for the General view.
    ASSERT_TRUE(fixture.waitFor([&] { return !fixture.delegate->socketStatesSoFar().empty(); }));
    auto states = fixture.delegate->socketStatesSoFar();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].port, fixture.port);
    EXPECT_NE(states[0].problem.find(failure), std::string::npos) << states[0].problem;

    blocker.release();
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->logLinesContaining(listeningLine(fixture.port)) == 1; }));
    EXPECT_FALSE(engine.networkError());
    EXPECT_EQ(fixture.delegate->logLinesContaining(failure), 1u);
    EXPECT_EQ(log.count(failure), 1u);
    EXPECT_EQ(log.count("times before the socket opened"), 1u);
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->socketStatesSoFar().size() == 2; }));
    states = fixture.delegate->socketStatesSoFar();
    EXPECT_EQ(states[1].port, fixture.port);
    EXPECT_EQ(states[1].problem, "");
}

TEST(AudioHandlerSocket, PortOutsideSixteenBitsFailsInsteadOfBeingCut)
{
    EngineFixture fixture;
    // 65536 + port would bind `port` if it were cut to 16 bits.
    const int32_t tooLarge = 65536 + fixture.port;
    fixture.storePreferences([&](Preferences& record) { record.setUdpPort(tooLarge); });
    AudioHandler& engine = fixture.makeEngine();
    ASSERT_TRUE(fixture.waitFor([&] {
        return fixture.delegate->logLinesContaining("Socket cannot bind to specified port " + std::to_string(tooLarge))
            == 1;
    }));
    EXPECT_FALSE(engine.socketIsListening());
    EXPECT_EQ(engine.socketPort(), 0);
}

TEST(AudioHandlerSocket, CloseReopensAndPortChangeTakesEffect)
{
    EngineFixture fixture;
    fixture.storePreferences();
    AudioHandler& engine = fixture.makeEngine();
    ASSERT_TRUE(fixture.waitFor([&] { return engine.socketIsListening(); }));

    fixture.onBackground([&] { engine.closeSocket(); });
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->logLinesContaining(listeningLine(fixture.port)) == 2; }));
    EXPECT_EQ(fixture.delegate->logLinesContaining("UDP socket closed"), 1u);

    // A new port in the stored settings: the open socket is closed and comes
    // back on the new port.
    const uint16_t newPort = EngineFixture::freeUdpPort();
    fixture.storePreferences([&](Preferences& record) { record.setUdpPort(newPort); });
    engine.mainConfigHasChanged(false);
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->logLinesContaining(listeningLine(newPort)) == 1; }));
    EXPECT_EQ(engine.socketPort(), newPort);
    EXPECT_EQ(Probe().ask(newPort, "hello"), engine.softwareVersion());
}

TEST(AudioHandlerSocket, ClosedSocketIsOpenedAtOnceByMainConfigChange)
{
    LogCapture log;
    EngineFixture fixture;
    PortBlocker blocker(fixture.port);
    fixture.storePreferences();
    // Retries far apart: only the configuration change can open the socket.
    AudioHandler& engine = fixture.makeEngine(1e6, 1e6);
    ASSERT_TRUE(fixture.waitFor([&] { return engine.networkError(); }));
    blocker.release();
    engine.mainConfigHasChanged(false);
    ASSERT_TRUE(fixture.waitFor([&] { return engine.socketIsListening(); }));
    EXPECT_EQ(fixture.delegate->logLinesContaining("UDP socket closed"), 0u);
}

TEST(AudioHandlerSocket, SocketThatCannotReceiveIsBroughtBackToListening)
{
    EngineFixture fixture;
    std::atomic<int> attempts { 0 };
    fixture.socketFactory = [&](platform::UdpSocketDelegate& delegate, auto delegateQueue, auto socketQueue) {
        return std::make_unique<ReceiveFailingSocket>(
            platform::UdpSocket::create(delegate, std::move(delegateQueue), std::move(socketQueue)), 3, attempts);
    };
    fixture.storePreferences();
    AudioHandler& engine = fixture.makeEngine(1e6, 0.05);

    // The listening line reaches the delegate through the main queue, after
    // the socket already reports listening: wait for the line itself.
    ASSERT_TRUE(fixture.waitFor([&] { return fixture.delegate->logLinesContaining(listeningLine(fixture.port)) == 1; }));
    EXPECT_TRUE(engine.socketIsListening());
    EXPECT_EQ(attempts.load(), 4);
    // One failure line for the episode, no closed lines for the recovery
    // closes, and the listening line once it works.
    EXPECT_EQ(fixture.delegate->logLinesContaining("Socket begin receiving failed, 'injected receive failure'"), 1u);
    EXPECT_EQ(fixture.delegate->logLinesContaining("UDP socket closed"), 0u);
    EXPECT_EQ(fixture.delegate->logLinesContaining(listeningLine(fixture.port)), 1u);
    EXPECT_FALSE(engine.networkError());
    EXPECT_EQ(Probe().ask(fixture.port, "hello"), engine.softwareVersion());
}

} // namespace
