/*
 * Judges recorded audio by fitting a sine of known frequency to short windows and comparing level,
 * residual and, for raw links, the sample values. readRecording() loads the channels, and
 * analyzeTone() takes one of them through the separate passes that fill a ToneReport. fitSine()
 * serves both the 1 ms and the 10 ms windows, and rawRoundTrip() builds the reference for the
 * sample comparison. Nothing is kept between calls.
 */
#include "support/PlaybackAnalysis.h"

#include "platform/VirtualAudioDevice.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace sorvel::test {

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kWindowFrames = 48;       // 1 ms
constexpr size_t kSnrWindowFrames = 480;   // 10 ms

// Result of one window's fit. The energies are sums over the samples, not means, so windows can be
// added up before a ratio is taken. All fields stay zero when the fit cannot be solved.
struct Fit {
    double amplitude = 0;
    double residualPeak = 0;
    double signalEnergy = 0;
    double residualEnergy = 0;
};

// Least squares of x[n] ~ a sin(w n) + b cos(w n) over one window.
Fit fitSine(const float* x, size_t count, double omega, size_t origin)
{
    // Sums for the 2x2 normal equations. For a period of 48 over 48 samples, ss and cc are 24 and
    // sc is 0, so det is 576 and a sine of amplitude A gives a = 24A * 24 / 576 = A.
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < count; ++i) {
        // The phase counts from the start of the recording, not of the window, so sine and cosine
        // run on continuously from one window to the next.
        const double phase = omega * static_cast<double>(origin + i);
        const double s = std::sin(phase), c = std::cos(phase);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    Fit fit;
    // With a period of 1 or 2 frames the sine is practically zero at each sample, so a and b
    // cannot be told apart. The zero fit then counts as a silent window.
    if (std::abs(det) < 1e-12)
        return fit;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    fit.amplitude = std::hypot(a, b);
    for (size_t i = 0; i < count; ++i) {
        const double phase = omega * static_cast<double>(origin + i);
        const double model = a * std::sin(phase) + b * std::cos(phase);
        const double residual = x[i] - model;
        fit.residualPeak = std::max(fit.residualPeak, std::abs(residual));
        fit.signalEnergy += model * model;
        fit.residualEnergy += residual * residual;
    }
    return fit;
}

// Scales to an integer, rounding halves away from zero: 0.5 at full scale 32767 is 16383.5 and
// becomes 16384. Samples at or beyond 1 are clamped first, because 2147483647 as a float rounds up
// to 2^31, which does not fit in int32_t.
int32_t scaled(float sample, double fullScale)
{
    if (sample >= 1.0f)
        return static_cast<int32_t>(fullScale);
    if (sample <= -1.0f)
        return -static_cast<int32_t>(fullScale);
    const float product = static_cast<float>(static_cast<double>(sample) * fullScale);
    return static_cast<int32_t>(static_cast<double>(product) + std::copysign(0.5, static_cast<double>(product)));
}

} // namespace

// The channels lie one after the other, not interleaved. A file too short for any channel gives an
// empty result, even if earlier channels were read; data after the last channel is ignored.
std::vector<std::vector<float>> readRecording(const std::string& path, size_t channels, size_t frames)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::vector<float>> result(channels, std::vector<float>(frames));
    for (auto& channel : result)
        if (!file.read(reinterpret_cast<char*>(channel.data()), static_cast<std::streamsize>(frames * sizeof(float))))
            return {};
    return result;
}

float rawRoundTrip(float sample, RawCoding coding)
{
    switch (coding) {
    case RawCoding::Raw16:
        return static_cast<float>(static_cast<int16_t>(scaled(sample, 32767.0)) / 32767.0);
    case RawCoding::Raw24: {
        // Clears the low byte to leave 24 bits. In two's complement this rounds down, so 1.0 goes
        // from 0x7FFFFFFF to 0x7FFFFF00 and -1 becomes -256.
        const auto value = static_cast<uint32_t>(scaled(sample, 2147483647.0)) & 0xFFFFFF00u;
        return static_cast<float>(static_cast<int32_t>(value) / 2147483647.0);
    }
    case RawCoding::None:
        break;
    }
    return sample;
}

// Needs a positive amplitude, since levels are taken relative to it. Fewer than 480 samples or a
// zero period return the empty report, whose badShare() is 1. Samples after the last whole window
// are left out of the windowed measurements.
ToneReport analyzeTone(const std::vector<float>& samples, uint32_t periodFrames, double amplitude, RawCoding coding)
{
    ToneReport report;
    if (samples.size() < kSnrWindowFrames || periodFrames == 0)
        return report;
    const double omega = 2.0 * M_PI / periodFrames;

    // Counts rising crossings only, once per period: 440 in 48000 samples give 440 Hz. The result
    // moves in steps of 48000 / size, so a recording of 480 samples resolves only 100 Hz.
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
    report.fittedFrequencyHz = static_cast<double>(crossings) * kRate / static_cast<double>(samples.size());

    std::vector<double> amplitudes;
    for (size_t start = 0; start + kWindowFrames <= samples.size(); start += kWindowFrames) {
        const Fit fit = fitSine(samples.data() + start, kWindowFrames, omega, start);
        amplitudes.push_back(fit.amplitude);
        ++report.windows;
        const double levelDb = 20.0 * std::log10(std::max(fit.amplitude, 1e-9) / amplitude);
        // 6 dB is about a factor of two in level. The residual test catches a click or phase jump
        // that hardly changes the fitted level.
        if (std::abs(levelDb) > 6.0 || fit.residualPeak > 0.25 * amplitude) {
            const size_t window = report.windows - 1;
            // Extends the last run when this window directly follows it. Bad windows 7, 8 and 12
            // give the runs {7, 2} and {12, 1}.
            if (!report.badRuns.empty()
                && report.badRuns.back().firstWindow + report.badRuns.back().windowCount == window)
                ++report.badRuns.back().windowCount;
            else
                report.badRuns.push_back({ window, 1 });
            ++report.badWindows;
        }
        if (levelDb < -20.0)
            ++report.silentWindows;
    }
    // The size check above guarantees at least ten windows, so the middle element exists. For an
    // even count this is the upper of the two middle values, and a few dropouts do not shift it
    // much.
    std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2, amplitudes.end());
    report.amplitude = amplitudes[amplitudes.size() / 2];

    double signal = 0, residual = 0;
    for (size_t start = 0; start + kSnrWindowFrames <= samples.size(); start += kSnrWindowFrames) {
        const Fit fit = fitSine(samples.data() + start, kSnrWindowFrames, omega, start);
        signal += fit.signalEnergy;
        residual += fit.residualEnergy;
    }
    // The floor keeps a perfect fit finite. An all-zero recording has no signal energy and gives
    // minus infinity.
    report.snrDecibels = 10.0 * std::log10(signal / std::max(residual, 1e-30));

    if (coding != RawCoding::None) {
        // One period of what the receiver should play, by phase.
        const auto generator = platform::VirtualCaptureSource::sine(kRate / periodFrames, static_cast<float>(amplitude));
        std::vector<float> expected(periodFrames);
        for (uint32_t n = 0; n < periodFrames; ++n)
            expected[n] = rawRoundTrip(generator.sampleAt(n, kRate), coding);
        // Compares by phase: with period 48 and lag 5, sample 100 is checked against expected[105
        // % 48], which is expected[9]. One 16-bit step is about 3e-5, well above the tolerance.
        const auto mismatches = [&](size_t start, size_t count, uint32_t lag) {
            size_t wrong = 0;
            for (size_t i = start; i < start + count; ++i)
                wrong += std::abs(samples[i] - expected[(i + lag) % periodFrames]) > 1e-6f;
            return wrong;
        };
        // The lag carries over between windows, so steady playback needs one comparison per
        // window. If playback skips 10 frames, the lag grows by 10 modulo the period.
        uint32_t lag = 0;
        for (size_t start = 0; start + kWindowFrames <= samples.size(); start += kWindowFrames) {
            size_t wrong = mismatches(start, kWindowFrames, lag);
            if (wrong == 0)
                continue;
            // Alignment changed (or never found): search again.
            for (uint32_t candidate = 0; candidate < periodFrames && wrong != 0; ++candidate) {
                const size_t tried = mismatches(start, kWindowFrames, candidate);
                // A candidate replaces the lag only when it is strictly better, and the search
                // stops at an exact match. A window that contains the break itself matches no lag
                // fully, so its smallest count is what gets added.
                if (tried < wrong) {
                    wrong = tried;
                    lag = candidate;
                }
            }
            report.mismatchedSamples += wrong;
        }
    }
    return report;
}

} // namespace sorvel::test
