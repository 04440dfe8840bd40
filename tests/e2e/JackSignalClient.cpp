/*
 * A JACK client that plays test signals into the engine's capture ports and records what its
 * playback ports deliver. The process callback does the real-time work: each cycle it publishes a
 * time base, renders every mouth from its chain of programs and copies the ears into the current
 * recording. Control methods hand it new programs and recordings through atomic pointers, and size
 * new start frames from the time base. A separate thread makes the port connections after a
 * registration callback raises a flag.
 */
#include "JackSignalClient.h"

#include "platform/AudioBackendJack.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sorvel::test {

namespace {

double monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Asks for ports that have both the physical flag and the given direction. The list ends with a
// null pointer, and a null list, which means no match, counts as zero.
size_t physicalPortCount(jack_client_t* client, unsigned long flags)
{
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
    size_t count = 0;
    if (ports) {
        while (ports[count])
            ++count;
        jack_free(ports);
    }
    return count;
}

} // namespace

std::unique_ptr<JackSignalClient> JackSignalClient::open(const std::string& serverName)
{
    jack_status_t status {};
    // With JackNoStartServer a server that is not running makes the open fail instead of being
    // launched.
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    // Named after the process, as the engine's clients are: two stations
    // on one machine must not share a client name (libjack names the
    // client's sockets after it, whatever the server).
    const std::string name = "sorvel-station-signal-" + std::to_string(getpid());
    jack_client_t* client = jack_client_open(name.c_str(), options, &status, serverName.c_str());
    if (!client)
        return nullptr;
    // From here the object owns the client, so each early return below closes it through the
    // destructor. The connector thread does not exist yet at those points, which is why the
    // destructor tests joinable().
    std::unique_ptr<JackSignalClient> result(new JackSignalClient(client));
    result->engineCapture = platform::AudioBackendJack::clientName("capture", serverName);
    result->enginePlayback = platform::AudioBackendJack::clientName("playback", serverName);
    // Physical capture ports output into the graph; each gets a mouth for
    // the engine's capture input of the same number, each playback port an ear.
    const size_t mouthCount = physicalPortCount(client, JackPortIsOutput);
    const size_t earCount = physicalPortCount(client, JackPortIsInput);
    for (size_t c = 0; c < mouthCount; ++c)
        result->mouths.push_back(jack_port_register(client, ("mouth_" + std::to_string(c + 1)).c_str(),
                                                    JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    for (size_t c = 0; c < earCount; ++c)
        result->ears.push_back(jack_port_register(client, ("ear_" + std::to_string(c + 1)).c_str(),
                                                  JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    if (std::find(result->mouths.begin(), result->mouths.end(), nullptr) != result->mouths.end()
        || std::find(result->ears.begin(), result->ears.end(), nullptr) != result->ears.end())
        return nullptr;
    // The slots must exist and hold null before activation, because the process callback may read
    // them as soon as the client is active. A null slot plays silence.
    result->currentPrograms = std::make_unique<std::atomic<const Program*>[]>(mouthCount);
    for (size_t c = 0; c < mouthCount; ++c)
        result->currentPrograms[c].store(nullptr);
    // JACK takes callbacks only while the client is inactive, so all three are set before
    // jack_activate().
    jack_set_process_callback(client, &JackSignalClient::process, result.get());
    jack_set_xrun_callback(
        client,
        [](void* argument) noexcept {
            static_cast<JackSignalClient*>(argument)->xrunCount.fetch_add(1, std::memory_order_relaxed);
            return 0;
        },
        result.get());
    jack_set_port_registration_callback(client, &JackSignalClient::portRegistered, result.get());
    if (jack_activate(client) != 0)
        return nullptr;
    // Started last, once ports and names are in place. portsChanged begins as true, so the first
    // pass also connects to engine ports that were registered before this client.
    result->connector = std::thread([self = result.get()] { self->connectLoop(); });
    return result;
}

JackSignalClient::JackSignalClient(jack_client_t* jackClient) : client(jackClient)
{
    rate = jack_get_sample_rate(client);
    // The server's cycle times come from its own clock; read both clocks
    // back to back and keep the closest pair's difference.
    double best = 1e9;
    // The server's reading is taken to lie midway between the two around it, so the error is at
    // most half their gap. With readings of 10.000000 and 10.000002 around a server time of
    // 3.000001, the offset is 7 seconds.
    for (int i = 0; i < 5; ++i) {
        const double before = monotonicSeconds();
        const double server = static_cast<double>(jack_get_time()) * 1e-6;
        const double after = monotonicSeconds();
        if (after - before < best) {
            best = after - before;
            monotonicOffsetSeconds = (before + after) / 2 - server;
        }
    }
}

// The connector thread uses the client, so it is joined before the client goes. Closing the client
// then ends the callbacks before the members they read are destroyed.
JackSignalClient::~JackSignalClient()
{
    stopping.store(true);
    if (connector.joinable())
        connector.join();
    jack_deactivate(client);
    jack_client_close(client);
}

// Raises the flag for new ports alone; a port that goes away needs no action here.
void JackSignalClient::portRegistered(jack_port_id_t, int registered, void* argument) noexcept
{
    if (registered)
        static_cast<JackSignalClient*>(argument)->portsChanged.store(true);
}

void JackSignalClient::connectLoop()
{
    // Connections are made off the server's notification thread, which must
    // not call back into the server.
    while (!stopping.load()) {
        // The flag is cleared before connecting, not after, so a port registered during
        // connectEngine() sets it again and gets another pass.
        if (portsChanged.exchange(false))
            connectEngine();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Goes over all pairs on each pass. Engine ports that do not exist yet are skipped until a later
// registration, and the result of jack_connect() is ignored, since a pair may already be
// connected. Port names count from 1, the vectors from 0.
void JackSignalClient::connectEngine()
{
    for (size_t c = 0; c < mouths.size(); ++c) {
        const std::string engineInput = engineCapture + ":capture_" + std::to_string(c + 1);
        if (jack_port_by_name(client, engineInput.c_str()))
            jack_connect(client, jack_port_name(mouths[c]), engineInput.c_str());
    }
    for (size_t c = 0; c < ears.size(); ++c) {
        const std::string engineOutput = enginePlayback + ":playback_" + std::to_string(c + 1);
        if (jack_port_by_name(client, engineOutput.c_str()))
            jack_connect(client, engineOutput.c_str(), jack_port_name(ears[c]));
    }
}

// Fills one block, which may span several programs. For 256 frames from frame 1000 and a program
// starting at 1100, the recursive call lets the previous program fill the first 100 frames, and
// the new one fills the other 156 from its own position 0.
void JackSignalClient::render(const Program* program, float* out, uint64_t frame, uint32_t count) const noexcept
{
    // Frames before a program's start belong to the program before it.
    while (program && frame + count <= program->startFrame)
        program = program->previous;
    if (!program) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    if (frame < program->startFrame) {
        const auto before = static_cast<uint32_t>(program->startFrame - frame);
        render(program->previous, out, frame, before);
        out += before;
        frame += before;
        count -= before;
    }
    program->source.fill(out, frame - program->startFrame, count, rate);
}

int JackSignalClient::process(jack_nframes_t frames, void* argument) noexcept
{
    auto* self = static_cast<JackSignalClient*>(argument);
    jack_nframes_t cycleFrame = 0;
    jack_time_t cycleMicroseconds = 0;
    jack_time_t nextMicroseconds = 0;
    float periodMicroseconds = 0;
    // If the cycle times are unavailable, the frame and time of the last cycle start are used
    // instead.
    if (jack_get_cycle_times(self->client, &cycleFrame, &cycleMicroseconds, &nextMicroseconds, &periodMicroseconds)
        != 0) {
        cycleFrame = jack_last_frame_time(self->client);
        cycleMicroseconds = jack_frames_to_time(self->client, cycleFrame);
    }
    // The server counts frames in 32 bits; extend the count past its wrap.
    const uint64_t previousFrame = self->timeBaseFrame.load(std::memory_order_relaxed);
    const uint32_t previousBlock = self->timeBaseBlockFrames.load(std::memory_order_relaxed);
    // The unsigned 32-bit difference gives the step even across the wrap: from 4294967040 to a
    // server count of 0 it is 256, so the extended count becomes 4294967296. The first cycle has
    // no predecessor and takes the server's count as it is.
    const uint64_t frame = self->timeBaseGeneration.load(std::memory_order_relaxed) == 0
        ? cycleFrame
        : previousFrame + static_cast<uint32_t>(cycleFrame - static_cast<uint32_t>(previousFrame));
    // The block of this cycle came in during the period before it.
    const double blockStartSeconds = static_cast<double>(cycleMicroseconds) * 1e-6 + self->monotonicOffsetSeconds
        - static_cast<double>(frames) / self->rate;
    // Where the old mapping would put this frame in time. A deviation under four blocks keeps the
    // mapping; at 48000 Hz with 256-frame blocks that is 1024 frames, about 21 ms.
    const double predicted = self->timeBaseSeconds.load(std::memory_order_relaxed)
        + (static_cast<double>(frame) - static_cast<double>(previousFrame)) / self->rate;
    const bool started = self->timeBaseGeneration.load(std::memory_order_relaxed) != 0;
    // A late server skips a cycle or runs one twice (the frame count moves
    // by two blocks, or not at all) while its frames stay where they were in
    // time: that is counted, and only a move of the frames in time starts a
    // new mapping.
    const bool continuous = started && std::abs(blockStartSeconds - predicted) * self->rate < 4.0 * frames;
    if (started && frame != previousFrame + previousBlock)
        self->irregularCycleCount.fetch_add(1, std::memory_order_relaxed);
    // The sequence becomes odd before any field changes, and the fence keeps the field stores from
    // being seen ahead of it. The release increment at the end makes it even again once all fields
    // are written.
    self->timeBaseSequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // This also takes the generation from 0 to 1 on the first cycle, which is how later cycles
    // know that a previous one exists.
    if (!continuous)
        self->timeBaseGeneration.fetch_add(1, std::memory_order_relaxed);
    self->timeBaseFrame.store(frame, std::memory_order_relaxed);
    self->timeBaseSeconds.store(blockStartSeconds, std::memory_order_relaxed);
    self->timeBaseBlockFrames.store(frames, std::memory_order_relaxed);
    self->timeBaseSequence.fetch_add(1, std::memory_order_release);

    for (size_t c = 0; c < self->mouths.size(); ++c)
        self->render(self->currentPrograms[c].load(std::memory_order_acquire),
                     static_cast<float*>(jack_port_get_buffer(self->mouths[c], frames)), frame, frames);

    // The first cycle that sees a new recording fixes its start frame. That is stored before the
    // started flag is released, so a reader that sees the flag also sees the frame.
    Recording* recording = self->recording.load(std::memory_order_acquire);
    if (recording) {
        if (!recording->started.load(std::memory_order_relaxed)) {
            recording->startFrame.store(frame, std::memory_order_relaxed);
            recording->started.store(true, std::memory_order_release);
        }
        // Placed by frame: frames of a skipped cycle stay silent, a cycle
        // run twice writes its frames again.
        const uint64_t start = recording->startFrame.load(std::memory_order_relaxed);
        const size_t capacity = recording->channels[0].size();
        // A frame before the start, or past the end, yields no copy. With start 5000, capacity
        // 1000 and a 256-frame block at 5800, the offset is 800 and just 200 frames are copied.
        const uint64_t at = frame >= start ? frame - start : capacity;
        if (at < capacity) {
            const size_t count = std::min<size_t>(frames, capacity - at);
            for (size_t c = 0; c < self->ears.size(); ++c) {
                const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ears[c], frames));
                std::copy(in, in + count, recording->channels[c].begin() + static_cast<std::ptrdiff_t>(at));
            }
            // The maximum keeps a repeated cycle from lowering the count. The release store
            // follows the copying, so readers that acquire the count see the samples below it.
            const size_t written = recording->written.load(std::memory_order_relaxed);
            recording->written.store(std::max<size_t>(written, at + count), std::memory_order_release);
        }
    }
    return 0;
}

// Returns 0 for a channel that does not exist. Otherwise the new program is linked in front of the
// current one, which goes on playing until the start frame: at frame 10240 with 256-frame blocks,
// the change comes at 11008.
uint64_t JackSignalClient::setCaptureSource(uint32_t channel, platform::VirtualCaptureSource source)
{
    std::lock_guard lock(mutex);
    if (channel >= mouths.size())
        return 0;
    const platform::VirtualClockTimeBase base = clockTimeBase();
    auto program = std::make_unique<Program>();
    program->source = std::move(source);
    // Three cycles on: later than any cycle that may be running now.
    program->startFrame = base.framePosition + 3 * uint64_t { std::max(base.blockFrames, 1u) };
    program->previous = currentPrograms[channel].load(std::memory_order_relaxed);
    currentPrograms[channel].store(program.get(), std::memory_order_release);
    const uint64_t start = program->startFrame;
    // Keeps the program alive, as the callback and the previous pointers of later programs refer
    // to it by address.
    programs.push_back(std::move(program));
    return start;
}

void JackSignalClient::startPlaybackRecording(size_t frames)
{
    std::lock_guard lock(mutex);
    auto next = std::make_unique<Recording>();
    // The full length is allocated and zeroed here, so the callback never allocates and skipped
    // frames read as silence. At least one channel is made even without ears, because the callback
    // takes the capacity from channel 0.
    next->channels.assign(std::max<size_t>(ears.size(), 1), std::vector<float>(frames));
    recording.store(next.get(), std::memory_order_release);
    recordings.push_back(std::move(next));
}

size_t JackSignalClient::recordedFrames() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    return current ? current->written.load(std::memory_order_acquire) : 0;
}

// Gives 0 as long as there is no recording or no cycle has begun it.
uint64_t JackSignalClient::recordingStartPosition() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    return current && current->started.load(std::memory_order_acquire) ? current->startFrame.load() : 0;
}

std::vector<std::vector<float>> JackSignalClient::playbackRecording() const
{
    const Recording* current = recording.load(std::memory_order_acquire);
    if (!current)
        return {};
    // Read once, so that every channel is copied to the same length. Before the first recorded
    // cycle this is 0 and each ear gets an empty vector.
    const size_t written = current->written.load(std::memory_order_acquire);
    std::vector<std::vector<float>> copy;
    for (size_t c = 0; c < ears.size(); ++c)
        copy.emplace_back(current->channels[c].begin(),
                          current->channels[c].begin() + static_cast<std::ptrdiff_t>(written));
    return copy;
}

uint64_t JackSignalClient::framePosition() const
{
    return clockTimeBase().framePosition;
}

// Retries until it has a consistent set of fields. An odd sequence means the callback is in the
// middle of writing, and a sequence that changed during the reads means the values may mix two
// cycles. The callback itself never waits for readers.
platform::VirtualClockTimeBase JackSignalClient::clockTimeBase() const
{
    platform::VirtualClockTimeBase base;
    for (;;) {
        const uint64_t sequence = timeBaseSequence.load(std::memory_order_acquire);
        if (sequence % 2 == 0) {
            base.generation = timeBaseGeneration.load(std::memory_order_relaxed);
            base.framePosition = timeBaseFrame.load(std::memory_order_relaxed);
            base.monotonicSeconds = timeBaseSeconds.load(std::memory_order_relaxed);
            base.blockFrames = timeBaseBlockFrames.load(std::memory_order_relaxed);
            base.framesPerSecond = rate;
            std::atomic_thread_fence(std::memory_order_acquire);
            if (timeBaseSequence.load(std::memory_order_relaxed) == sequence)
                return base;
        }
        std::this_thread::yield();
    }
}

} // namespace sorvel::test
