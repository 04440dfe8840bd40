/*
 * Builds a station for tests out of a main loop, settings kept in a temporary directory, virtual
 * audio devices and a free UDP port. A test stores preferences and lists of records in the
 * settings, adds devices, and then has makeEngine() create the engine with pointers to these
 * parts, which the fixture goes on owning. From then on work reaches the engine through its
 * background queue, while the test's thread runs the main loop to let reports arrive.
 */
#include "support/EngineFixture.h"

#include "engine/IncomingSource.h"
#include "engine/OutgoingDestination.h"
#include "engine/Preferences.h"
#include "engine/Remote.h"

#include "platform/KeyedArchive.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sorvel::test {

// Without a shared loop the fixture creates one and installs it as the main queue. A borrowed loop
// is left alone, here and in the destructor, so whoever owns it does the installing. `ownLoop` has
// to be initialised before `loop`, which may refer to it.
EngineFixture::EngineFixture(bool fake, platform::MainLoop* sharedLoop)
    : ownLoop(sharedLoop ? nullptr : std::make_unique<platform::MainLoop>()),
      loop(sharedLoop ? *sharedLoop : *ownLoop),
      defaults(directory.file("defaults.plist")),
      virtualDevices(std::make_shared<platform::AudioBackendVirtual>(false)),
      hardware(std::make_unique<platform::AudioHardware>(
          std::vector<std::shared_ptr<platform::AudioBackend>> { virtualDevices })),
      port(freeUdpPort()),
      useFakeClock(fake)
{
    if (ownLoop)
        platform::MainQueue::install(&loop);
}

EngineFixture::~EngineFixture()
{
    // The engine goes first, while the loop, settings and hardware it points to still exist.
    // Draining then runs what it left on the loop, before the main queue is uninstalled.
    engineValue.reset();
    loop.drain();
    if (ownLoop)
        platform::MainQueue::install(nullptr);
}

uint16_t EngineFixture::freeUdpPort()
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0 in the zeroed address, which makes the kernel choose a free one;
    // getsockname() then tells which. The probe is closed so that the engine can bind the number
    // itself.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free UDP port");
    close(probe);
    return ntohs(address.sin_port);
}

const platform::Clock& EngineFixture::clock() const
{
    // A custom clock wins over the fake one, and the real clock is the fallback. The choice is
    // made at each call, so set it before creating records or the engine if they are to share it.
    if (customClock)
        return *customClock;
    if (useFakeClock)
        return fakeClock;
    return platform::MonotonicClock::shared();
}

void EngineFixture::storePreferences(const std::function<void(Preferences&)>& edit)
{
    Preferences record;
    record.setOurName("Station A");
    record.setUdpPort(port);
    // Runs after the default name and port are set, so a test can override both. Each call starts
    // from a new record, so earlier edits are not carried over.
    if (edit)
        edit(record);
    defaults.setData(platform::archiveRecord(record), "Preferences");
}

void EngineFixture::storeRemotes(const std::vector<std::shared_ptr<Remote>>& remotes)
{
    defaults.setData(platform::archiveRecords<Remote>(remotes), "Remotes");
}

void EngineFixture::storeDestinations(const std::vector<std::shared_ptr<OutgoingDestination>>& destinations)
{
    defaults.setData(platform::archiveRecords<OutgoingDestination>(destinations), "Destinations");
}

void EngineFixture::storeSources(const std::vector<std::shared_ptr<IncomingSource>>& sources)
{
    defaults.setData(platform::archiveRecords<IncomingSource>(sources), "Sources");
}

std::shared_ptr<Remote> EngineFixture::remote(const std::string& stream, const std::string& host, int32_t remotePort,
                                              const std::string& password)
{
    auto record = std::make_shared<Remote>(clock());
    record->setRemoteStream(stream);
    record->setHostName(host);
    record->setPortNumber(remotePort);
    record->setPassword(password);
    return record;
}

std::shared_ptr<OutgoingDestination> EngineFixture::destination(const std::string& remoteStream, uint64_t channels,
                                                                int32_t latency, const std::string& mode)
{
    auto record = std::make_shared<OutgoingDestination>();
    record->setRemoteStream(remoteStream);
    record->setChannels(channels);
    record->setEncoderLatency(latency);
    record->setAudioMode(mode);
    // Derived from the mode, so that the two settings of the record agree.
    record->setOpusApplication(OutgoingDestination::opusApplicationForAudioMode(mode));
    record->setIsEnabled(true);
    return record;
}

std::shared_ptr<IncomingSource> EngineFixture::source(const std::string& stream, int32_t bufferSize,
                                                      const std::vector<int>& routedRows)
{
    auto record = std::make_shared<IncomingSource>(clock());
    record->setStreamName(stream);
    record->setPassword(std::string("pw"));
    record->setIsEnabled(true);
    record->setBufferSize(bufferSize);
    for (const int row : routedRows)
        record->setMatrixValueAtRow_col_value(row, row % 2, 32);
    return record;
}

std::shared_ptr<platform::VirtualAudioDevice> EngineFixture::addDevice(const std::string& uid,
                                                                       uint32_t captureChannels,
                                                                       uint32_t playbackChannels)
{
    platform::VirtualDeviceConfig config;
    config.uid = uid;
    config.captureChannels = captureChannels;
    config.playbackChannels = playbackChannels;
    return virtualDevices->createDevice(config);
}

// `delegate`, `socketFactory` and any custom clock are read here and must be set before the call.
// The returned reference holds until the next call or the end of the fixture.
AudioHandler& EngineFixture::makeEngine(double supervisionSeconds, double socketRetrySeconds)
{
    AudioHandler::Environment environment;
    environment.defaults = &defaults;
    environment.clock = &clock();
    environment.audioHardware = hardware.get();
    environment.supervisionIntervalSeconds = supervisionSeconds;
    environment.socketRetrySeconds = socketRetrySeconds;
    environment.socketFactory = socketFactory;
    engineValue = std::make_unique<AudioHandler>(delegate, environment);
    return *engineValue;
}

void EngineFixture::onBackground(const std::function<void()>& task)
{
    // Needs an engine from makeEngine(), as the pointer is not checked here.
    engineValue->backgroundQueue().sync(task);
}

bool EngineFixture::waitFor(const std::function<bool()>& done, double timeoutSeconds)
{
    return loop.runUntil(done, timeoutSeconds);
}

void EngineFixture::drainReports()
{
    // The background queue comes first because its tasks may post to the main loop; draining in
    // the other order could leave those reports waiting. Without an engine just the loop is
    // drained.
    if (engineValue)
        engineValue->backgroundQueue().sync([] {});
    loop.drain();
}

} // namespace sorvel::test
