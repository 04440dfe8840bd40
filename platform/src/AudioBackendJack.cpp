#include "platform/AudioBackendJack.h"

#include "platform/FrameReblocker.h"
#include "platform/LogThrottle.h"
#include "platform/RealtimeThread.h"
#include "platform/SystemLog.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace sorvel::platform {

namespace {

// Longest server period the re-blocker is sized for.
constexpr uint32_t kMaxJackPeriodFrames = 8192;

// libjack reports "cannot connect to server" on standard error whenever a
// probe finds no server; that is the normal case on most machines, so library
// messages are dropped while probing and logged otherwise.
std::atomic<int> probesRunning{0};

void libraryMessage(const char* text)
{
    if (probesRunning.load() == 0) logFormat("JACK: %s", text);
}

void installMessageHandlers()
{
    static const bool installed = [] {
        jack_set_error_function(libraryMessage);
        jack_set_info_function([](const char*) {});
        return true;
    }();
    (void)installed;
}

// libjack keeps process-wide state for all its clients, and two rules keep it
// whole (each broken one crashed or hung the library in trials with a server
// stopped under two clients):
//  - Client life-cycle calls (open, activate, deactivate, close) never run at
//    the same time on two threads: they all hold this lock. It is never taken
//    in a callback libjack makes (process, shutdown), so closing a client,
//    which waits for its callbacks to end, cannot wait for itself.
//  - After a server died, no client is opened (a probe or a stream) while a
//    client of the dead server is still open: opening one then leaves the
//    library in a state in which closing or deactivating the old clients
//    crashes or never returns. `clientsOfDeadServers` counts those clients;
//    while it is not 0, every server counts as absent. Closing a dead
//    server's client before any other open is safe, and brings the count
//    back to 0. (It may dip below 0 for a moment while a death is being
//    counted; that also counts as "not 0", which only refuses an open.)
std::timed_mutex libraryLock;
std::atomic<int> clientsOfDeadServers{0};

// A probe that has not answered after this long counts as finding no server,
// and a stream open that cannot start within it (a probe stuck in libjack
// holds the lock) fails.
constexpr auto kProbeDeadline = std::chrono::seconds(2);

jack_client_t* openClient(const char* clientName, const std::string& server)
{
    installMessageHandlers();
    jack_status_t status{};
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    return jack_client_open(clientName, options, &status, server.c_str());
}

// Lines about xruns: at most one per stream direction per 10 s.
LogThrottle& xrunLog()
{
    static LogThrottle throttle;
    return throttle;
}

std::vector<std::string> physicalPorts(jack_client_t* client, unsigned long flags)
{
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
    if (!ports) return names;
    for (size_t i = 0; ports[i] && names.size() < kMaxAudioChannels; ++i) names.emplace_back(ports[i]);
    jack_free(ports);
    return names;
}

struct ServerInfo {
    double rate = 0;
    uint32_t periodFrames = 0;
    uint32_t captureChannels = 0;    // the server's physical capture ports
    uint32_t playbackChannels = 0;   // its physical playback ports
};

bool probeServerNow(const std::string& server, ServerInfo& info)
{
    std::lock_guard lock(libraryLock);
    if (clientsOfDeadServers.load() != 0) return false;
    probesRunning.fetch_add(1);
    jack_client_t* client = openClient(AudioBackendJack::clientName("probe", server).c_str(), server);
    if (client) {
        info.rate = jack_get_sample_rate(client);
        info.periodFrames = jack_get_buffer_size(client);
        // The physical capture ports are the ones that output into the graph.
        info.captureChannels = static_cast<uint32_t>(physicalPorts(client, JackPortIsOutput).size());
        info.playbackChannels = static_cast<uint32_t>(physicalPorts(client, JackPortIsInput).size());
        jack_client_close(client);
    }
    probesRunning.fetch_sub(1);
    return client != nullptr;
}

// Probes on a thread of its own and waits at most kProbeDeadline, so that a
// server that does not answer never holds the caller (the engine's queue,
// which a quit waits for). While an unanswered probe is still out, later
// probes find no server at once rather than piling up behind it.
bool probeServer(const std::string& server, ServerInfo& info)
{
    struct Probe {
        std::promise<bool> found;
        ServerInfo info;
    };
    static std::atomic<bool> probeOut{false};
    // Refused at once rather than after the wait for the lock.
    if (clientsOfDeadServers.load() != 0) return false;
    if (probeOut.exchange(true)) return false;
    auto probe = std::make_shared<Probe>();
    std::future<bool> answer = probe->found.get_future();
    try {
        std::thread([probe, server] {
            const bool found = probeServerNow(server, probe->info);
            probeOut.store(false);
            probe->found.set_value(found);
        }).detach();
    } catch (const std::system_error&) {
        probeOut.store(false);
        logFormat("JACK server %s not probed: no thread could be started", server.c_str());
        return false;
    }
    if (answer.wait_for(kProbeDeadline) != std::future_status::ready) {
        logFormat("JACK server %s did not answer within %lld s; taken as absent", server.c_str(),
                  static_cast<long long>(kProbeDeadline.count()));
        return false;
    }
    if (!answer.get()) return false;
    info = probe->info;
    return true;
}

class JackDevice;

class JackStream final : public AudioDeviceStream {
public:
    JackStream(JackDevice& owner, jack_client_t* jackClient, const AudioStreamRequest& streamRequest,
               uint32_t serverPeriod)
        : device(owner),
          client(jackClient),
          request(streamRequest),
          reblocker(streamRequest.channelCount, streamRequest.blockFrames, kMaxJackPeriodFrames),
          portBuffers(streamRequest.channelCount),
          period(serverPeriod)
    {
    }

    ~JackStream() override;

    OSStatus registerPorts()
    {
        const bool capture = request.direction == AudioScope::Input;
        for (uint32_t c = 0; c < request.channelCount; ++c) {
            const std::string portName = (capture ? "capture_" : "playback_") + std::to_string(c + 1);
            jack_port_t* port = jack_port_register(client, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   capture ? JackPortIsInput : JackPortIsOutput, 0);
            if (!port) return AudioStatus::Unspecified;
            ports.push_back(port);
        }
        if (jack_set_process_callback(client, &JackStream::process, this) != 0
            || jack_set_buffer_size_callback(client, &JackStream::bufferSizeChanged, this) != 0
            || jack_set_sample_rate_callback(client, &JackStream::sampleRateChanged, this) != 0
            || jack_set_xrun_callback(client, &JackStream::xrun, this) != 0)
            return AudioStatus::Unspecified;
        jack_on_info_shutdown(client, &JackStream::shutdown, this);
        return AudioStatus::NoError;
    }

    OSStatus start() override
    {
        if (active) return AudioStatus::NoError;
        {
            std::lock_guard lock(libraryLock);
            if (serverLost() || jack_activate(client) != 0) return AudioStatus::NotRunning;
        }
        active = true;
        // libjack runs the process callback at the server's client priority
        // (-1: not real-time), not at ours: the audio workers go below it.
        callbackPriority = std::max(0, jack_client_real_time_priority(client));
        deviceCallbackStarted(callbackPriority);
        connectToPhysicalPorts();
        return AudioStatus::NoError;
    }

    OSStatus stop() override
    {
        if (!active) return AudioStatus::NoError;
        active = false;
        // Returns after the process callback has run for the last time. A
        // client whose server shut down has no process thread left, and is
        // not deactivated: it is only closed.
        {
            std::lock_guard lock(libraryLock);
            if (!serverLost()) jack_deactivate(client);
        }
        deviceCallbackEnded(callbackPriority);
        reblocker.reset();
        return AudioStatus::NoError;
    }

private:
    void connectToPhysicalPorts()
    {
        const bool capture = request.direction == AudioScope::Input;
        const auto physical = physicalPorts(client, capture ? JackPortIsOutput : JackPortIsInput);
        for (size_t c = 0; c < ports.size() && c < physical.size(); ++c) {
            const char* ours = jack_port_name(ports[c]);
            const int error = capture ? jack_connect(client, physical[c].c_str(), ours)
                                      : jack_connect(client, ours, physical[c].c_str());
            if (error != 0 && error != EEXIST)
                logFormat("JACK: cannot connect %s and %s (%d)", ours, physical[c].c_str(), error);
        }
    }

    static int process(jack_nframes_t frames, void* argument) noexcept
    {
        auto* self = static_cast<JackStream*>(argument);
        for (size_t c = 0; c < self->ports.size(); ++c)
            self->portBuffers[c] = static_cast<float*>(jack_port_get_buffer(self->ports[c], frames));
        if (self->request.direction == AudioScope::Input)
            self->reblocker.pushCapture(self->portBuffers.data(), frames, *self->request.client);
        else
            self->reblocker.pullPlayback(self->portBuffers.data(), frames, *self->request.client);
        return 0;
    }

    static void shutdown(jack_status_t, const char*, void* argument) noexcept;
    static int bufferSizeChanged(jack_nframes_t frames, void* argument) noexcept;
    static int sampleRateChanged(jack_nframes_t rate, void* argument) noexcept;
    static int xrun(void* argument) noexcept;

    // This client's server shut down, as this client or another client of
    // the same server (the device) heard first.
    bool serverLost() const;

    JackDevice& device;
    jack_client_t* const client;
    const AudioStreamRequest request;
    FrameReblocker reblocker;
    std::vector<jack_port_t*> ports;
    std::vector<float*> portBuffers;
    bool active = false;
    int callbackPriority = 0;
    std::atomic<uint64_t> xruns{0};
    // The server's period as this client last heard it.
    std::atomic<uint32_t> period{0};
    std::atomic<bool> serverGone{false};
};

class JackDevice final : public AudioDevice {
public:
    JackDevice(std::string serverName, const ServerInfo& serverInfo)
        : AudioDevice(AudioBackendJack::uidForServer(serverName)),
          server(std::move(serverName)),
          info(serverInfo),
          frameSize(serverInfo.periodFrames),
          periodFrames(serverInfo.periodFrames)
    {
    }

    void update(const ServerInfo& serverInfo)
    {
        std::lock_guard lock(mutex);
        info = serverInfo;
        periodFrames.store(serverInfo.periodFrames);
    }

    // The server's buffer size changed, as a client of it heard (from
    // libjack's notification thread: atomics only).
    void serverPeriodChanged(uint32_t frames) noexcept { periodFrames.store(frames); }

    // The server now runs at another rate than the streams were opened
    // with: the device is lost, as a device whose rate changed under its
    // streams is, and the server is listed again with its new rate.
    void serverRateChanged() noexcept { reportLost(); }

    void countXrun() noexcept { xruns.fetch_add(1, std::memory_order_relaxed); }
    uint64_t xrunCount() const override { return xruns.load(std::memory_order_relaxed); }

    const std::string& serverName() const { return server; }

    bool hasOpenStreams() const noexcept { return (clients.load() & kOpenCount) > 0; }

    // The server is gone: its clients still open now count as clients of a
    // dead server until they are closed. Called from libjack's shutdown
    // callback too, which must act like a signal handler: atomics only.
    void serverShutDown() noexcept
    {
        const uint64_t before = clients.fetch_or(kServerDead);
        if ((before & kServerDead) == 0) clientsOfDeadServers.fetch_add(static_cast<int>(before & kOpenCount));
        reportLost();
    }

    bool isServerDead() const noexcept { return (clients.load() & kServerDead) != 0; }

    // A client of this server was opened or closed. A client that comes or
    // goes after the server died is counted in or out of the dead ones.
    void streamOpened()
    {
        if (clients.fetch_add(1) & kServerDead) clientsOfDeadServers.fetch_add(1);
    }

    void streamClosed()
    {
        if (clients.fetch_sub(1) & kServerDead) clientsOfDeadServers.fetch_sub(1);
    }

    OSStatus getName(std::string& name) override
    {
        name = "JACK (" + server + ")";
        return AudioStatus::NoError;
    }

    OSStatus getManufacturer(std::string& manufacturer) override
    {
        manufacturer = "JACK";
        return AudioStatus::NoError;
    }

    OSStatus getStreamChannels(AudioScope direction, std::vector<uint32_t>& channels) override
    {
        if (direction == AudioScope::Global) return AudioStatus::InvalidScope;
        std::lock_guard lock(mutex);
        channels.clear();
        const uint32_t count = direction == AudioScope::Input ? info.captureChannels : info.playbackChannels;
        if (count > 0) channels.push_back(count);
        return AudioStatus::NoError;
    }

    OSStatus getNominalSampleRate(double& rate) override
    {
        std::lock_guard lock(mutex);
        rate = info.rate;
        return AudioStatus::NoError;
    }

    OSStatus setNominalSampleRate(double rate) override
    {
        std::lock_guard lock(mutex);
        // The rate belongs to the server.
        return rate == info.rate ? AudioStatus::NoError : AudioStatus::UnsupportedFormat;
    }

    OSStatus getAvailableNominalSampleRates(std::vector<AudioValueRange>& ranges) override
    {
        std::lock_guard lock(mutex);
        ranges = {{info.rate, info.rate}};
        return AudioStatus::NoError;
    }

    OSStatus getBufferFrameSize(uint32_t& frames) override
    {
        std::lock_guard lock(mutex);
        frames = frameSize;
        return AudioStatus::NoError;
    }

    // The server's period, as last probed, seen by a stream opening or
    // heard by a stream's client when the server's buffer size changed.
    OSStatus getPeriodFrames(uint32_t& frames) override
    {
        frames = periodFrames.load();
        return AudioStatus::NoError;
    }

    OSStatus setBufferFrameSize(uint32_t frames) override
    {
        if (frames == 0 || frames > kMaxAudioFrames) return AudioStatus::InvalidParameter;
        std::lock_guard lock(mutex);
        const uint32_t serverPeriod = periodFrames.load();
        if (frames != frameSize && frames != serverPeriod)
            logFormat("JACK server %s runs %u-frame periods; audio is re-blocked into %u-frame blocks",
                      server.c_str(), serverPeriod, frames);
        frameSize = frames;
        return AudioStatus::NoError;
    }

    OSStatus openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream) override
    {
        if (!isAlive()) return AudioStatus::BadDevice;
        if (!request.client || request.direction == AudioScope::Global || request.channelCount == 0)
            return AudioStatus::InvalidParameter;
        const bool capture = request.direction == AudioScope::Input;
        if (clientsOfDeadServers.load() != 0) return AudioStatus::BadDevice;
        std::unique_lock library(libraryLock, kProbeDeadline);
        if (!library.owns_lock()) {
            logFormat("JACK is busy with a server that does not answer; %s not opened", server.c_str());
            return AudioStatus::BadDevice;
        }
        if (clientsOfDeadServers.load() != 0) return AudioStatus::BadDevice;
        jack_client_t* client =
            openClient(AudioBackendJack::clientName(capture ? "capture" : "playback", server).c_str(), server);
        if (!client) {
            library.unlock();
            serverShutDown();
            return AudioStatus::BadDevice;
        }
        if (jack_get_sample_rate(client) != request.sampleRate) {
            jack_client_close(client);
            return AudioStatus::UnsupportedFormat;
        }
        // The period may have changed since the last probe.
        const uint32_t serverPeriod = jack_get_buffer_size(client);
        {
            std::lock_guard lock(mutex);
            info.periodFrames = serverPeriod;
        }
        periodFrames.store(serverPeriod);
        auto opened = std::make_unique<JackStream>(*this, client, request, serverPeriod);
        streamOpened();
        const OSStatus status = opened->registerPorts();
        library.unlock();
        if (status) return status;   // the stream closes the client
        stream = std::move(opened);
        return AudioStatus::NoError;
    }

private:
    const std::string server;
    std::mutex mutex;
    ServerInfo info;
    uint32_t frameSize;
    // The number of open clients (streams) in the low bits, and kServerDead
    // once the server died: one word, so that a death counts exactly the
    // clients open at that moment.
    static constexpr uint64_t kServerDead = uint64_t{1} << 32;
    static constexpr uint64_t kOpenCount = kServerDead - 1;
    std::atomic<uint64_t> clients{0};
    std::atomic<uint32_t> periodFrames;
    std::atomic<uint64_t> xruns{0};
};

JackStream::~JackStream()
{
    stop();
    {
        // A dead server's client is closed too: with no client opened since
        // the server died, that is safe, and it lets the next probe through.
        std::lock_guard lock(libraryLock);
        jack_client_close(client);
    }
    device.streamClosed();
}

bool JackStream::serverLost() const
{
    return serverGone.load(std::memory_order_acquire) || device.isServerDead();
}

void JackStream::shutdown(jack_status_t, const char*, void* argument) noexcept
{
    auto* self = static_cast<JackStream*>(argument);
    self->serverGone.store(true, std::memory_order_release);
    self->device.serverShutDown();
}

// libjack calls this while no process callback runs (and once when it is
// set, with the size in force). The re-blocker takes any period up to its
// maximum; the client hears of the new grouping of its blocks.
int JackStream::bufferSizeChanged(jack_nframes_t frames, void* argument) noexcept
{
    auto* self = static_cast<JackStream*>(argument);
    if (self->period.exchange(frames) == frames) return 0;
    self->device.serverPeriodChanged(frames);
    if (frames > kMaxJackPeriodFrames)
        logFormat("JACK server %s runs %u-frame periods, more than the %u a client takes; no audio passes",
                  self->device.serverName().c_str(), frames, kMaxJackPeriodFrames);
    self->request.client->devicePeriodChanged(frames);
    return 0;
}

int JackStream::sampleRateChanged(jack_nframes_t rate, void* argument) noexcept
{
    auto* self = static_cast<JackStream*>(argument);
    if (rate == self->request.sampleRate) return 0;
    logFormat("JACK server %s changed its rate to %u Hz", self->device.serverName().c_str(), rate);
    self->device.serverRateChanged();
    return 0;
}

int JackStream::xrun(void* argument) noexcept
{
    auto* self = static_cast<JackStream*>(argument);
    const uint64_t count = self->xruns.fetch_add(1, std::memory_order_relaxed) + 1;
    self->device.countXrun();
    const bool capture = self->request.direction == AudioScope::Input;
    xrunLog().logFormat(capture ? 1 : 2, LogThrottle::sourceOf(self->device.serverName()),
                        "JACK server %s reported an xrun to the %s client (%llu so far)",
                        self->device.serverName().c_str(), capture ? "capture" : "playback",
                        static_cast<unsigned long long>(count));
    return 0;
}

} // namespace

std::string AudioBackendJack::clientName(const std::string& role, const std::string& serverName)
{
    static std::mutex mutex;
    static std::vector<std::string> serversSeen;
    std::lock_guard lock(mutex);
    auto found = std::find(serversSeen.begin(), serversSeen.end(), serverName);
    if (found == serversSeen.end()) found = serversSeen.insert(serversSeen.end(), serverName);
    const auto index = found - serversSeen.begin();
    std::string name = "sorvel-" + role + "-" + std::to_string(getpid());
    if (index > 0) name += "-" + std::to_string(index + 1);
    return name;
}

AudioBackendJack::AudioBackendJack(std::vector<std::string> serverNames) : servers(std::move(serverNames))
{
    if (servers.empty()) {
        const char* fromEnvironment = std::getenv("JACK_DEFAULT_SERVER");
        servers.emplace_back(fromEnvironment && *fromEnvironment ? fromEnvironment : "default");
    }
}

AudioBackendJack::~AudioBackendJack() = default;

std::shared_ptr<AudioDevice> AudioBackendJack::deviceForServer(const std::string& serverName)
{
    std::lock_guard lock(mutex);
    auto& cached = cache[serverName];
    auto* jackDevice = static_cast<JackDevice*>(cached.get());
    // A device in use answers from what it knows; probing would add a client.
    if (jackDevice && jackDevice->isAlive() && jackDevice->hasOpenStreams()) return cached;
    ServerInfo info;
    if (!probeServer(serverName, info)) {
        if (jackDevice && jackDevice->isAlive()) jackDevice->serverShutDown();
        return nullptr;
    }
    if (jackDevice && jackDevice->isAlive()) {
        jackDevice->update(info);
        return cached;
    }
    cached = std::make_shared<JackDevice>(serverName, info);
    return cached;
}

std::vector<std::shared_ptr<AudioDevice>> AudioBackendJack::devices()
{
    std::vector<std::shared_ptr<AudioDevice>> list;
    for (const auto& server : servers)
        if (auto device = deviceForServer(server)) list.push_back(std::move(device));
    return list;
}

std::shared_ptr<AudioDevice> AudioBackendJack::deviceForUID(const std::string& uid)
{
    for (const auto& server : servers)
        if (uidForServer(server) == uid) return deviceForServer(server);
    return nullptr;
}

} // namespace sorvel::platform
