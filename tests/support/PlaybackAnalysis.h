#pragma once

// Measures what a station played: recordings written by sorvel_station's
// "record" command, checked against the sine each capture channel played.
//
// A window's level and shape come from a least-squares fit of a sine of the
// known frequency (amplitude and phase free), so they do not depend on where
// in the waveform the window starts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel::test {

// Channel after channel, float32, `frames` each; empty when unreadable.
std::vector<std::vector<float>> readRecording(const std::string& path, size_t channels, size_t frames);

enum class RawCoding { None, Raw16, Raw24 };

// What a raw link makes of one sample, exactly as the sender scales and the
// receiver converts back.
float rawRoundTrip(float sample, RawCoding coding);

struct ToneReport {
    double fittedFrequencyHz = 0;     // from zero crossings
    double amplitude = 0;             // median fitted amplitude of the windows
    size_t windows = 0;               // 1-ms windows examined
    size_t badWindows = 0;            // level off by more than 6 dB, or a discontinuity
    size_t silentWindows = 0;         // level more than 20 dB down (dropouts)
    double snrDecibels = 0;           // fit over 10-ms windows against the residual
    // Raw links only: samples that differ by more than 1e-6 from the exact
    // round trip of the generated sine, at the best alignment per window.
    size_t mismatchedSamples = 0;
    // Where the bad windows lie: runs of consecutive bad windows, as the
    // first window's index (its start in milliseconds) and the run's length.
    struct Run {
        size_t firstWindow = 0;
        size_t windowCount = 0;
    };
    std::vector<Run> badRuns;

    double badShare() const { return windows ? static_cast<double>(badWindows) / static_cast<double>(windows) : 1.0; }
};

// `periodFrames`: the sine's period in frames at 48000 Hz (an integer);
// `amplitude`: what the capture played; `coding`: Raw16/Raw24 also checks
// the samples exactly against the generated sine.
ToneReport analyzeTone(const std::vector<float>& samples, uint32_t periodFrames, double amplitude,
                       RawCoding coding = RawCoding::None);

} // namespace sorvel::test
