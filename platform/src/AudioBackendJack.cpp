#include "platform/AudioBackendJack.h"

#include "platform/FrameReblocker.h"
#include "platform/SystemLog.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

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

jack_client_t* openClient(const char* clientName, const std::string& server)
{
    installMessageHandlers();
    jack_status_t status{};
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    return jack_client_open(clientName, options, &status, server.c_str());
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

bool probeServer(const std::string& server, ServerInfo& info)
{
    probesRunning.fetch_add(1);
    jack_client_t* client = openClient("sorvel-probe", server);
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

class JackDevice;

class JackStream final : public AudioDeviceStream {
public:
    JackStream(JackDevice& owner, jack_client_t* jackClient, const AudioStreamRequest& streamRequest)
        : device(owner),
          client(jackClient),
          request(streamRequest),
          reblocker(streamRequest.channelCount, streamRequest.blockFrames, kMaxJackPeriodFrames),
          portBuffers(streamRequest.channelCount)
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
        if (jack_set_process_callback(client, &JackStream::process, this) != 0) return AudioStatus::Unspecified;
        jack_on_info_shutdown(client, &JackStream::shutdown, this);
        return AudioStatus::NoError;
    }

    OSStatus start() override
    {
        if (active) return AudioStatus::NoError;
        if (jack_activate(client) != 0) return AudioStatus::NotRunning;
        active = true;
        connectToPhysicalPorts();
        return AudioStatus::NoError;
    }

    OSStatus stop() override
    {
        if (!active) return AudioStatus::NoError;
        active = false;
        // Returns after the process callback has run for the last time. A
        // client whose server shut down has no process thread left, and
        // libjack must not be asked to deactivate it (it crashes).
        if (!serverGone.load(std::memory_order_acquire)) jack_deactivate(client);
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

    JackDevice& device;
    jack_client_t* const client;
    const AudioStreamRequest request;
    FrameReblocker reblocker;
    std::vector<jack_port_t*> ports;
    std::vector<float*> portBuffers;
    bool active = false;
    std::atomic<bool> serverGone{false};
};

class JackDevice final : public AudioDevice {
public:
    JackDevice(std::string serverName, const ServerInfo& serverInfo)
        : AudioDevice(AudioBackendJack::uidForServer(serverName)),
          server(std::move(serverName)),
          info(serverInfo),
          frameSize(serverInfo.periodFrames)
    {
    }

    void update(const ServerInfo& serverInfo)
    {
        std::lock_guard lock(mutex);
        info = serverInfo;
    }

    bool hasOpenStreams()
    {
        std::lock_guard lock(mutex);
        return openStreams > 0;
    }

    void serverShutDown() noexcept { reportLost(); }

    void streamClosed()
    {
        std::lock_guard lock(mutex);
        --openStreams;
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

    OSStatus setBufferFrameSize(uint32_t frames) override
    {
        if (frames == 0 || frames > kMaxAudioFrames) return AudioStatus::InvalidParameter;
        std::lock_guard lock(mutex);
        if (frames != frameSize && frames != info.periodFrames)
            logFormat("JACK server %s runs %u-frame periods; audio is re-blocked into %u-frame blocks",
                      server.c_str(), info.periodFrames, frames);
        frameSize = frames;
        return AudioStatus::NoError;
    }

    OSStatus openStream(const AudioStreamRequest& request, std::unique_ptr<AudioDeviceStream>& stream) override
    {
        if (!isAlive()) return AudioStatus::BadDevice;
        if (!request.client || request.direction == AudioScope::Global || request.channelCount == 0)
            return AudioStatus::InvalidParameter;
        const bool capture = request.direction == AudioScope::Input;
        jack_client_t* client = openClient(capture ? "sorvel-capture" : "sorvel-playback", server);
        if (!client) {
            reportLost();
            return AudioStatus::BadDevice;
        }
        if (jack_get_sample_rate(client) != request.sampleRate) {
            jack_client_close(client);
            return AudioStatus::UnsupportedFormat;
        }
        auto opened = std::make_unique<JackStream>(*this, client, request);
        {
            std::lock_guard lock(mutex);
            ++openStreams;
        }
        if (OSStatus status = opened->registerPorts()) return status;   // the stream closes the client
        stream = std::move(opened);
        return AudioStatus::NoError;
    }

private:
    const std::string server;
    std::mutex mutex;
    ServerInfo info;
    uint32_t frameSize;
    int openStreams = 0;
};

JackStream::~JackStream()
{
    stop();
    // libjack frees nothing safely once its server is gone (closing crashes
    // in the library), so a client of a dead server is left as it is.
    if (!serverGone.load(std::memory_order_acquire)) jack_client_close(client);
    device.streamClosed();
}

void JackStream::shutdown(jack_status_t, const char*, void* argument) noexcept
{
    auto* self = static_cast<JackStream*>(argument);
    self->serverGone.store(true, std::memory_order_release);
    self->device.serverShutDown();
}

} // namespace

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
