#pragma once

// Everything a test needs to run one AudioHandler: a main loop on the test's
// thread (reports arrive there), a defaults file of its own in a temporary
// directory, an audio system with only a virtual backend (no default
// device), a recording delegate, a fake clock for the tests that drive time,
// and helpers that write the stored configuration the engine reads.
//
// The engine is made by makeEngine() after the test has written the
// configuration, exactly as a station starts from its stored settings.

#include "support/FakeClock.h"
#include "support/RecordingAudioDelegate.h"
#include "support/TempDir.h"

#include "engine/AudioHandler.h"

#include "platform/AudioBackendVirtual.h"
#include "platform/AudioHardware.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
class IncomingSource;
class OutgoingDestination;
class Preferences;
class Remote;
} // namespace sorvel

namespace sorvel::test {

class EngineFixture {
public:
    // `useFakeClock`: the engine (and the records made here) read fakeClock.
    // `sharedLoop`: the main loop of another fixture, for two stations in one
    // test; by default the fixture makes and installs its own.
    explicit EngineFixture(bool useFakeClock = false, platform::MainLoop* sharedLoop = nullptr);
    ~EngineFixture();
    EngineFixture(const EngineFixture&) = delete;
    EngineFixture& operator=(const EngineFixture&) = delete;

    // A free UDP port on this machine (bound once and released).
    static uint16_t freeUdpPort();

    // The settings record the engine will read: defaults, the given port,
    // no devices, then `edit`.
    void storePreferences(const std::function<void(Preferences&)>& edit = {});
    void storeRemotes(const std::vector<std::shared_ptr<Remote>>& remotes);
    void storeDestinations(const std::vector<std::shared_ptr<OutgoingDestination>>& destinations);
    void storeSources(const std::vector<std::shared_ptr<IncomingSource>>& sources);

    // Records as the tables make them.
    std::shared_ptr<Remote> remote(const std::string& stream, const std::string& host, int32_t port,
                                   const std::string& password = "pw");
    static std::shared_ptr<OutgoingDestination> destination(const std::string& remoteStream, uint64_t channels,
                                                            int32_t latency, const std::string& mode = "Audio");
    std::shared_ptr<IncomingSource> source(const std::string& stream, int32_t bufferSize,
                                           const std::vector<int>& routedRows);

    // A virtual device of the fixture's audio system.
    std::shared_ptr<platform::VirtualAudioDevice> addDevice(const std::string& uid, uint32_t captureChannels,
                                                            uint32_t playbackChannels);

    // The engine; `supervisionSeconds` long means the test runs passes itself.
    AudioHandler& makeEngine(double supervisionSeconds = 1e6, double socketRetrySeconds = 0.2);
    AudioHandler& engine() { return *engineValue; }
    void destroyEngine() { engineValue.reset(); }

    // Runs `task` on the engine's background queue and waits for it.
    void onBackground(const std::function<void()>& task);
    // Runs the main loop until `done` or the time-out; returns done().
    bool waitFor(const std::function<bool()>& done, double timeoutSeconds = 10.0);
    // Lets every report already posted reach the delegate.
    void drainReports();

private:
    std::unique_ptr<platform::MainLoop> ownLoop;

public:
    platform::MainLoop& loop;
    TempDir directory;
    platform::UserDefaults defaults;
    FakeClock fakeClock;
    std::shared_ptr<RecordingAudioDelegate> delegate = std::make_shared<RecordingAudioDelegate>();
    std::shared_ptr<platform::AudioBackendVirtual> virtualDevices;
    std::unique_ptr<platform::AudioHardware> hardware;
    uint16_t port;
    // Passed to the engine when set (a socket that fails on demand).
    decltype(AudioHandlerEnvironment::socketFactory) socketFactory;
    // When set before the records and the engine are made, they read this
    // clock instead (a clock that stalls a chosen thread, say).
    const platform::Clock* customClock = nullptr;

private:
    const platform::Clock& clock() const;

    const bool useFakeClock;
    std::unique_ptr<AudioHandler> engineValue;
};

} // namespace sorvel::test
