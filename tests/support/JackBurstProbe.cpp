/*
 * Measures delays through a JACK graph by sending short bursts and stamping the onsets that come
 * back. JACK calls process once per cycle; it extends the frame count to 64 bits, then has speak
 * write and listen read, both appending through record to tables sized in the constructor. The
 * control side loads a table's count before copying its entries, without a lock. matchBursts turns
 * the two lists into delays, and pairDelays joins two such results by send time.
 */
#include "support/JackBurstProbe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace sorvel::test {

namespace {

// The event is stored before the count is released, so a reader that acquires the count finds
// finished entries below it. The relaxed load suffices because the process callback is the sole
// writer. A full table keeps its earliest events; growing it would allocate in the callback and
// move entries under a reader.
void record(std::vector<JackBurstProbe::Event>& table, std::atomic<size_t>& count, std::atomic<uint64_t>& dropped,
            const JackBurstProbe::Event& event) noexcept
{
    const size_t written = count.load(std::memory_order_relaxed);
    if (written >= table.size()) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    table[written] = event;
    count.store(written + 1, std::memory_order_release);
}

} // namespace

std::unique_ptr<JackBurstProbe> JackBurstProbe::open(const std::string& serverName, std::string& failure)
{
    static std::atomic<int> opened { 0 };
    const std::string name = "sorvel-burst-" + std::to_string(getpid()) + "-" + std::to_string(++opened);
    jack_status_t status {};
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    jack_client_t* client = jack_client_open(name.c_str(), options, &status, serverName.c_str());
    if (!client) {
        failure = "the probe could not reach the JACK server " + serverName;
        return nullptr;
    }
    // The probe owns the client from here, so the failure returns below close it through the
    // destructor.
    std::unique_ptr<JackBurstProbe> probe(new JackBurstProbe(client));
    probe->mouthPort = jack_port_register(client, "mouth", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    probe->earPort = jack_port_register(client, "ear", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!probe->mouthPort || !probe->earPort) {
        failure = "the probe's ports could not be registered on " + serverName;
        return nullptr;
    }
    // The raw pointer stays valid after the return: moving the unique_ptr does not move the probe.
    jack_set_process_callback(client, &JackBurstProbe::process, probe.get());
    if (jack_activate(client) != 0) {
        failure = "the probe could not be activated on " + serverName;
        return nullptr;
    }
    return probe;
}

JackBurstProbe::JackBurstProbe(jack_client_t* jackClient)
    : client(jackClient), burstTable(kEventCapacity), onsetTable(kEventCapacity)
{
    rate = jack_get_sample_rate(client);
}

JackBurstProbe::~JackBurstProbe()
{
    // Ends the callbacks before the tables they write are destroyed.
    jack_deactivate(client);
    jack_client_close(client);
}

std::string JackBurstProbe::mouth() const
{
    return jack_port_name(mouthPort);
}

std::string JackBurstProbe::ear() const
{
    return jack_port_name(earPort);
}

bool JackBurstProbe::connect(const std::string& from, const std::string& to)
{
    const int result = jack_connect(client, from.c_str(), to.c_str());
    return result == 0 || result == EEXIST;
}

bool JackBurstProbe::disconnect(const std::string& from, const std::string& to)
{
    // The server takes the change into its graph at its next cycle; whether
    // a port is still connected cannot be read back before that.
    return jack_disconnect(client, from.c_str(), to.c_str()) == 0;
}

void JackBurstProbe::startBursts(uint32_t intervalFrames)
{
    // Stored before the release of restart, so the callback that takes the restart also sees this
    // interval.
    interval.store(intervalFrames, std::memory_order_relaxed);
    restart.store(true, std::memory_order_release);
}

void JackBurstProbe::stopBursts()
{
    interval.store(0, std::memory_order_relaxed);
}

std::vector<JackBurstProbe::Event> JackBurstProbe::copy(const std::vector<Event>& table, size_t count, size_t from)
{
    return from < count ? std::vector<Event>(table.begin() + static_cast<std::ptrdiff_t>(from),
                                             table.begin() + static_cast<std::ptrdiff_t>(count))
                        : std::vector<Event> {};
}

std::vector<JackBurstProbe::Event> JackBurstProbe::bursts(size_t from) const
{
    return copy(burstTable, burstCount(), from);
}

std::vector<JackBurstProbe::Event> JackBurstProbe::onsets(size_t from) const
{
    return copy(onsetTable, onsetCount(), from);
}

JackBurstProbe::Event JackBurstProbe::stamp(uint64_t frame, const Cycle& cycle) const noexcept
{
    // The server counts frames in 32 bits and maps its current ones to time.
    return { frame, cycle.frame, static_cast<int64_t>(jack_frames_to_time(client, static_cast<jack_nframes_t>(frame))),
             cycle.microseconds, cycle.lagMicroseconds };
}

int JackBurstProbe::process(jack_nframes_t frames, void* argument) noexcept
{
    auto* self = static_cast<JackBurstProbe*>(argument);
    const jack_nframes_t frame = jack_last_frame_time(self->client);
    Cycle cycle;
    // The unsigned 32-bit difference survives the wrap: from 0xFFFFFF00 to 0x00000100 it is 0x200,
    // so the extended frame becomes 0x100000100. This holds while successive cycles lie less than
    // 2^32 frames apart.
    cycle.frame = self->started
        ? self->lastCycleFrame + static_cast<uint32_t>(frame - static_cast<uint32_t>(self->lastCycleFrame))
        : frame;
    self->started = true;
    self->lastCycleFrame = cycle.frame;
    cycle.microseconds = static_cast<int64_t>(jack_frames_to_time(self->client, frame));
    cycle.lagMicroseconds = static_cast<int64_t>(jack_get_time()) - cycle.microseconds;
    self->speak(static_cast<float*>(jack_port_get_buffer(self->mouthPort, frames)), cycle, frames);
    self->listen(static_cast<const float*>(jack_port_get_buffer(self->earPort, frames)), cycle, frames);
    return 0;
}

void JackBurstProbe::speak(float* out, const Cycle& cycle, jack_nframes_t frames) noexcept
{
    std::fill(out, out + frames, 0.0f);
    // The first burst starts with the following cycle, whatever position an earlier run left in
    // nextBurst.
    if (restart.exchange(false, std::memory_order_acquire))
        nextBurst = cycle.frame + frames;
    const uint32_t every = interval.load(std::memory_order_relaxed);
    if (every == 0)
        return;
    const uint64_t end = cycle.frame + frames;
    // A burst may begin in one cycle and end in the next.
    while (nextBurst < end) {
        // With a cycle of 256 frames at 1000 and nextBurst 1240, this cycle writes 1240 to 1255,
        // records the burst and leaves nextBurst alone, as 1288 lies past 1256. The next cycle
        // writes 1256 to 1287, does not record it again because it began earlier, and then
        // advances. A burst that skipped cycles passed over entirely gives an empty range and no
        // event.
        const uint64_t from = std::max(nextBurst, cycle.frame);
        const uint64_t to = std::min(nextBurst + kBurstFrames, end);
        for (uint64_t frame = from; frame < to; ++frame)
            out[frame - cycle.frame] = kBurstAmplitude;
        if (nextBurst >= cycle.frame)
            record(burstTable, burstsWritten, dropped, stamp(nextBurst, cycle));
        if (nextBurst + kBurstFrames > end)
            break;
        nextBurst += every;
    }
}

void JackBurstProbe::listen(const float* in, const Cycle& cycle, jack_nframes_t frames) noexcept
{
    for (jack_nframes_t i = 0; i < frames; ++i) {
        if (std::fabs(in[i]) <= kOnsetThreshold) {
            ++quietFrames;
            continue;
        }
        // quietFrames carries over between cycles and starts at zero, so nothing in the first 480
        // frames counts as an onset. The first loud sample resets it, which keeps the rest of a
        // burst from adding more.
        if (quietFrames >= kQuietFrames)
            record(onsetTable, onsetsWritten, dropped, stamp(cycle.frame + i, cycle));
        quietFrames = 0;
    }
}

// With bursts at 1000 and 11000 microseconds, an onset at 11500 yields 0.0005 s for the second,
// and one at 900 is a stray. A delay longer than the burst spacing is credited to a later burst,
// so the spacing must exceed the longest delay expected. With no match the lag limits keep their
// initial extremes.
BurstDelays matchBursts(const std::vector<JackBurstProbe::Event>& sent,
                        const std::vector<JackBurstProbe::Event>& heard)
{
    BurstDelays delays;
    std::vector<bool> matched(sent.size());
    for (const auto& onset : heard) {
        // The latest burst sent at or before the onset (bursts are in time order).
        const auto after = std::upper_bound(sent.begin(), sent.end(), onset.microseconds,
                                            [](int64_t time, const JackBurstProbe::Event& burst) {
                                                return time < burst.microseconds;
                                            });
        if (after == sent.begin()) {
            ++delays.strays;
            continue;
        }
        const auto index = static_cast<size_t>(after - sent.begin()) - 1;
        if (matched[index]) {
            ++delays.echoes;
            continue;
        }
        matched[index] = true;
        delays.leastLagMicroseconds
            = std::min({ delays.leastLagMicroseconds, onset.lagMicroseconds, sent[index].lagMicroseconds });
        delays.mostLagMicroseconds
            = std::max({ delays.mostLagMicroseconds, onset.lagMicroseconds, sent[index].lagMicroseconds });
        delays.seconds.push_back(static_cast<double>(onset.microseconds - sent[index].microseconds) * 1e-6);
        delays.sentMicroseconds.push_back(sent[index].microseconds);
        delays.cycleSeconds.push_back(static_cast<double>(onset.cycleMicroseconds - sent[index].cycleMicroseconds)
                                      * 1e-6);
    }
    return delays;
}

// Takes the first entry of second within the tolerance, limits included: sends at 1000 and 1040
// pair at a tolerance of 50, 1000 and 1100 do not. Entries of second are not used up, so a
// tolerance under half the burst spacing avoids pairing one twice.
std::vector<std::pair<double, double>> pairDelays(const BurstDelays& first, const BurstDelays& second,
                                                  int64_t toleranceMicroseconds)
{
    std::vector<std::pair<double, double>> pairs;
    for (size_t i = 0; i < first.seconds.size(); ++i) {
        for (size_t j = 0; j < second.seconds.size(); ++j) {
            if (std::abs(first.sentMicroseconds[i] - second.sentMicroseconds[j]) <= toleranceMicroseconds) {
                pairs.emplace_back(first.seconds[i], second.seconds[j]);
                break;
            }
        }
    }
    return pairs;
}

} // namespace sorvel::test
