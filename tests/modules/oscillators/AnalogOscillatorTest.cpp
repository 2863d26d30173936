#include "modules/oscillators/AnalogOscillator.h"
#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace tonegraph {
namespace {

using testing::placeModule;

constexpr double kRate = 44100.0;
constexpr double kPi = std::numbers::pi;

double noteHz(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// Frequency from the rising zero crossings after skip samples, each placed between its two samples
// by linear interpolation.
double crossingFrequency(const std::vector<float>& x, int skip = 256) {
    double first = -1.0;
    double last = -1.0;
    int count = 0;
    for (std::size_t i = static_cast<std::size_t>(skip) + 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
            if (count == 0) {
                first = t;
            }
            last = t;
            ++count;
        }
    }
    return count > 1 ? (count - 1) / (last - first) * kRate : 0.0;
}

// Power spectrum (bins 0 .. N/2) of a power-of-two length signal under a 4-term Blackman-Harris
// window (side lobes below -92 dB), by an iterative radix-2 FFT.
std::vector<double> powerSpectrum(const std::vector<float>& signal) {
    const std::size_t n = signal.size();
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
        const double w =
            0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        x[i] = signal[i] * w;
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(x[i], x[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> root = std::polar(1.0, -2.0 * kPi / static_cast<double>(length));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> a = x[start + k];
                const std::complex<double> b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
                w *= root;
            }
        }
    }
    std::vector<double> power(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        power[k] = std::norm(x[k]);
    }
    return power;
}

// Energy of the bins within `width` bins of a frequency.
double energyNear(const std::vector<double>& power, double hz, double binHz, int width = 8) {
    const int centre = static_cast<int>(std::lround(hz / binHz));
    double sum = 0.0;
    for (int k = centre - width; k <= centre + width; ++k) {
        if (k >= 0 && k < static_cast<int>(power.size())) {
            sum += power[static_cast<std::size_t>(k)];
        }
    }
    return sum;
}

// Energy at the harmonics of f0 below half the sample rate, everywhere else above 20 Hz, and
// everywhere else above 20 Hz and below a limit.
struct HarmonicSplit {
    double harmonics = 0.0;
    double rest = 0.0;
    double restBelow = 0.0;
};

HarmonicSplit splitAtHarmonics(const std::vector<float>& signal, double f0, double limitHz) {
    constexpr int kWidth = 8; // bins: the window's main lobe and then some
    const std::vector<double> power = powerSpectrum(signal);
    const double binHz = kRate / static_cast<double>(signal.size());
    HarmonicSplit split;
    for (std::size_t k = static_cast<std::size_t>(20.0 / binHz); k < power.size(); ++k) {
        const double hz = static_cast<double>(k) * binHz;
        const double harmonic = std::round(hz / f0);
        if (harmonic >= 1.0 && std::abs(hz - harmonic * f0) <= kWidth * binHz) {
            split.harmonics += power[k];
        } else {
            split.rest += power[k];
            split.restBelow += hz < limitHz ? power[k] : 0.0;
        }
    }
    return split;
}

// Frequency of the strongest component above 20 Hz: the FFT's peak bin, refined by fitting a
// parabola through the logarithms of it and its neighbours (the window's main lobe is close to a
// Gaussian, so this is accurate to a few thousandths of a bin).
double peakFrequency(const std::vector<float>& signal) {
    const std::vector<double> power = powerSpectrum(signal);
    const double binHz = kRate / static_cast<double>(signal.size());
    std::size_t peak = static_cast<std::size_t>(20.0 / binHz);
    for (std::size_t k = peak; k + 1 < power.size(); ++k) {
        if (power[k] > power[peak]) {
            peak = k;
        }
    }
    const double left = std::log(power[peak - 1]);
    const double centre = std::log(power[peak]);
    const double right = std::log(power[peak + 1]);
    const double offset = 0.5 * (left - right) / (left - 2.0 * centre + right);
    return (static_cast<double>(peak) + offset) * binHz;
}

double db(double ratio) {
    return 10.0 * std::log10(ratio);
}

// One oscillator as the output of voice 0's audio patch, rendered block by block from the voice's
// pitch signal.
class Oscillator : public ::testing::Test {
protected:
    Oscillator() : instrument(testing::makeInstrument()), voice(instrument->voice(0)) {
        osc = &placeModule(voice.audioPatch,
                           std::make_unique<AnalogOscillator>(&voice, instrument.get(), kVoiceOutputSlot, 0));
    }

    void play(int key) { voice.startNote(key, 100, false); }

    std::vector<float> render(int frames) {
        std::vector<float> samples;
        samples.reserve(static_cast<std::size_t>(frames));
        const SignalBuffer& out = *osc->outputs[0];
        while (static_cast<int>(samples.size()) < frames) {
            voice.computeBlockPitch(kBlockFrames);
            voice.audioPatch.process(kBlockFrames);
            for (int i = 0; i < kBlockFrames; ++i) {
                if (out.channel[1][i] != out.channel[0][i]) {
                    ADD_FAILURE() << "channels differ at " << i;
                    return samples;
                }
            }
            samples.insert(samples.end(), out.channel[0], out.channel[0] + kBlockFrames);
        }
        samples.resize(static_cast<std::size_t>(frames));
        return samples;
    }

    std::unique_ptr<Instrument> instrument;
    Voice& voice;
    AnalogOscillator* osc = nullptr;
};

TEST_F(Oscillator, PlaysThePitchOfItsNoteAndTransposition) {
    struct Case {
        int waveform;
        int key;
        float coarse;
        float fine;
        double hz;
    };
    const Case cases[] = {
        {0, 69, 0.0f, 0.0f, 440.0},         {1, 69, 0.0f, 0.0f, 440.0},
        {3, 69, 0.0f, 0.0f, 440.0},         {3, 45, 0.0f, 0.0f, 110.0},
        {0, 100, 0.0f, 0.0f, noteHz(100)},  {0, 57, 12.0f, 0.0f, 440.0},
        {0, 57, 11.5f, 0.0f, 440.0}, // coarse rounds halves up: floor(11.5 + 0.5) = 12
        {0, 69, -0.5f, 0.0f, 440.0}, // floor(0) = 0, not -1
        {1, 70, -1.5f, 0.0f, 440.0}, // floor(-1) = -1, not -2
        {0, 69, 0.0f, 0.5f, noteHz(69.5)},  {3, 60, 2.0f, -0.25f, noteHz(61.75)},
        {3, 120, 24.0f, 0.0f, noteHz(127)}, // the pitch stops at note 127
    };
    for (const Case& c : cases) {
        osc->setParameter(1, static_cast<float>(c.waveform));
        osc->setParameter(2, c.coarse);
        osc->setParameter(3, c.fine);
        osc->setParameter(4, 0.5f); // square pulse
        play(c.key);
        std::vector<float> out = render(32768 + kBlockFrames);
        out.erase(out.begin(), out.begin() + kBlockFrames);
        EXPECT_NEAR(peakFrequency(out), c.hz, 0.05)
            << "waveform " << c.waveform << " key " << c.key << " coarse " << c.coarse << " fine " << c.fine;
    }
}

TEST_F(Oscillator, ModulatedPitchAddsSemitones) {
    auto& ramp =
        placeModule(voice.controlPatch, std::make_unique<testing::ControlRamp>(&voice, instrument.get(), 16));
    ramp.from = ramp.to = 1.0f;
    ASSERT_TRUE(applyRouteCommand({1, 1, 2016000, 0, 12.0f}, *osc, voice.controlPatch));
    osc->setParameter(1, 3.0f);
    play(69);
    voice.controlPatch.process(kBlockFrames);
    EXPECT_NEAR(crossingFrequency(render(22050)), 880.0, 0.05);
    ramp.from = ramp.to = -0.5f;
    voice.controlPatch.process(kBlockFrames);
    EXPECT_NEAR(crossingFrequency(render(22050)), noteHz(63), 0.05);
}

TEST_F(Oscillator, BandLimitedSawtoothHasItsHarmonicsAndNoAliases) {
    // fs / f0 = 20 1/3: the components folded once or twice at the Nyquist frequency land a third
    // of the way between harmonics, where they can be told apart.
    const double f0 = kRate * 3.0 / 61.0;
    const double note = 69.0 + 12.0 * std::log2(f0 / 440.0);
    osc->setParameter(1, 0.0f);
    osc->setParameter(2, 96.0f - 69.0f);
    osc->setParameter(3, static_cast<float>(note - 96.0));
    play(69);
    std::vector<float> out = render(65536 + 1024);
    out.erase(out.begin(), out.begin() + 1024);

    // The same sawtooth rendered naively, in double precision.
    std::vector<float> naive(out.size());
    double phase = std::fmod(1024.0 * 2.0 * kPi * f0 / kRate, 2.0 * kPi);
    for (float& sample : naive) {
        sample = static_cast<float>(phase / kPi - 1.0);
        phase = std::fmod(phase + 2.0 * kPi * f0 / kRate, 2.0 * kPi);
    }

    // Everything between the harmonics is alias (or the table's own error). Most of it is the
    // first fold of harmonic 11, at 20.2 kHz, just above the step's cutoff; in the band below
    // 19 kHz the band-limited sawtooth is over 30 dB cleaner than the naive one.
    const HarmonicSplit clean = splitAtHarmonics(out, f0, 19000.0);
    const HarmonicSplit aliased = splitAtHarmonics(naive, f0, 19000.0);
    EXPECT_LT(db(clean.rest / clean.harmonics), -40.0);
    EXPECT_LT(db(clean.restBelow / clean.harmonics), -46.0);
    EXPECT_GT(db(aliased.restBelow / aliased.harmonics), -16.0); // the measurement does see aliases
    // The harmonics keep the sawtooth's 1/k amplitudes up to 20 kHz.
    const std::vector<double> power = powerSpectrum(out);
    const double binHz = kRate / static_cast<double>(out.size());
    const double fundamental = energyNear(power, f0, binHz);
    for (int k = 2; k * f0 < 20000.0; ++k) {
        EXPECT_NEAR(db(energyNear(power, k * f0, binHz) / fundamental), db(1.0 / (k * k)), 1.0) << k;
    }
}

TEST_F(Oscillator, HighSawtoothsKeepTheirInharmonicEnergyLow) {
    // Each jump lands between samples and its correction must start at that sub-sample time: one
    // that is off by up to a table spacing (1/64 sample) jitters the edges, which puts energy
    // between the harmonics, the more the higher the note. Measured as everything between the
    // harmonics from 20 Hz to 20 kHz, against the fundamental; corrections snapped to the table's
    // points give -50.6, -47.5 and -44.4 dB here.
    struct Case {
        int key;
        double limitDb;
    };
    for (const Case& c : {Case{84, -65.0}, Case{96, -60.0}, Case{108, -58.0}}) {
        osc->setParameter(1, 0.0f);
        play(c.key);
        std::vector<float> out = render(65536 + 1024);
        out.erase(out.begin(), out.begin() + 1024);
        const double f0 = noteHz(c.key);
        const HarmonicSplit split = splitAtHarmonics(out, f0, 20000.0);
        const double fundamental =
            energyNear(powerSpectrum(out), f0, kRate / static_cast<double>(out.size()));
        EXPECT_LT(db(split.restBelow / fundamental), c.limitDb) << "key " << c.key;
    }
}

TEST_F(Oscillator, PulseWidthSetsTheDutyCycle) {
    // Low (-1) for the width, high (+1) for the rest: the mean over whole periods is 1 - 2 width.
    struct Case {
        float width;
        double lowFraction;
    };
    const Case cases[] = {{0.1f, 0.1}, {0.25f, 0.25}, {0.5f, 0.5}, {0.8f, 0.8}, {0.0f, 0.02}, {1.0f, 0.98}};
    const int periods = 200;
    const int frames = periods * 100; // 441 Hz: exactly 100 samples a period
    for (const Case& c : cases) {
        osc->setParameter(1, 1.0f);
        osc->setParameter(3, static_cast<float>(12.0 * std::log2(441.0 / 440.0)));
        osc->setParameter(4, c.width);
        play(69);
        std::vector<float> out = render(frames + 1000);
        double sum = 0.0;
        for (int i = 1000; i < 1000 + frames; ++i) {
            sum += out[static_cast<std::size_t>(i)];
        }
        EXPECT_NEAR(sum / frames, 1.0 - 2.0 * c.lowFraction, 2e-3) << "width " << c.width;
    }
    // A square wave has no even harmonics.
    osc->setParameter(3, 0.0f);
    osc->setParameter(4, 0.5f);
    play(69);
    std::vector<float> out = render(32768 + 1024);
    out.erase(out.begin(), out.begin() + 1024);
    const std::vector<double> power = powerSpectrum(out);
    const double binHz = kRate / static_cast<double>(out.size());
    const double fundamental = energyNear(power, 440.0, binHz);
    EXPECT_NEAR(db(energyNear(power, 1320.0, binHz) / fundamental), db(1.0 / 9.0), 0.5);
    for (int k : {2, 4, 6}) {
        EXPECT_LT(db(energyNear(power, k * 440.0, binHz) / fundamental), -80.0) << k;
    }
}

TEST_F(Oscillator, NoiseIsWhiteOrLowPassedAtAKeptLevel) {
    // At 0 dB the output is the white generator itself (seeded with index 1).
    osc->setParameter(1, 2.0f);
    play(60);
    const std::vector<float> white = render(2048);
    RandomGenerator reference = RandomGenerator::fromIndex(1);
    for (std::size_t i = 0; i < white.size(); ++i) {
        ASSERT_EQ(white[i], reference.next()) << i;
    }
    // The one-pole y += a (x - y) of uniform noise (variance 1/3), divided by sqrt(a), has variance
    // 1 / (3 (2 - a)) and a lag-one correlation of 1 - a.
    for (float colour : {-6.0f, -12.0f, -20.0f, -40.0f}) {
        const double d = colour < -20.0f ? -20.0 : colour;
        const double e = std::pow(2.0, -1.0 / std::pow(10.0, d / 20.0));
        const double a = 4.0 * e / (2.0 * e + 1.0);
        osc->setParameter(6, colour);
        play(60);
        const std::vector<float> out = render(1 << 20);
        double square = 0.0;
        double lagged = 0.0;
        for (std::size_t i = 4096; i < out.size(); ++i) {
            square += static_cast<double>(out[i]) * out[i];
            lagged += static_cast<double>(out[i]) * out[i - 1];
        }
        const double count = static_cast<double>(out.size() - 4096);
        EXPECT_NEAR(square / count, 1.0 / (3.0 * (2.0 - a)), 0.1 / (3.0 * (2.0 - a))) << colour;
        EXPECT_NEAR(lagged / square, 1.0 - a, 0.01) << colour;
    }
}

TEST_F(Oscillator, PinkNoiseFallsThreeDecibelsPerOctave) {
    osc->setParameter(1, 2.0f);
    osc->setParameter(5, 1.0f);
    play(60);
    std::vector<float> out = render(1 << 18);
    const std::vector<double> power = powerSpectrum(out);
    const double binHz = kRate / static_cast<double>(out.size());
    // Energy per octave stays level where the six rows act (white noise would gain 3 dB per octave).
    auto octave = [&](double low) {
        double sum = 0.0;
        for (std::size_t k = static_cast<std::size_t>(low / binHz);
             k < static_cast<std::size_t>(2 * low / binHz); ++k) {
            sum += power[k];
        }
        return sum;
    };
    const double reference = octave(1000.0);
    for (double low : {500.0, 2000.0, 4000.0}) {
        EXPECT_NEAR(db(octave(low) / reference), 0.0, 1.5) << low;
    }
}

TEST_F(Oscillator, NoisySineIsASineWithoutNoiseAndWandersWithIt) {
    osc->setParameter(1, 3.0f);
    play(69);
    const std::vector<float> pure = render(4096);
    const double w = static_cast<float>(2.0 * kPi * 440.0 / kRate);
    for (std::size_t i = 0; i < pure.size(); ++i) {
        ASSERT_NEAR(pure[i], std::sin(std::remainder(w * static_cast<double>(i), 2.0 * kPi)), 2e-3) << i;
    }
    // With phase noise the pitch stays at 440 Hz on average but the waveform no longer repeats.
    osc->setParameter(7, 0.1f);
    play(69);
    const std::vector<float> noisy = render(32768);
    EXPECT_NEAR(peakFrequency(noisy), 440.0, 0.5);
    double difference = 0.0;
    for (std::size_t i = 0; i < 4096; ++i) {
        difference = std::max(difference, std::abs(static_cast<double>(noisy[i]) - pure[i]));
    }
    EXPECT_GT(difference, 0.1);
}

TEST_F(Oscillator, NoteStartResetsThePhaseButLetsCorrectionsFinish) {
    osc->setParameter(1, 0.0f);
    play(69);
    const std::vector<float> first = render(kBlockFrames);
    EXPECT_EQ(first[0], -1.0f);
    // Restart right after a jump, so that its correction is still running.
    for (int block = 0; block < 1000; ++block) {
        const std::vector<float> b = render(kBlockFrames);
        bool jumpedLately = false;
        for (int i = kBlockFrames - 20; i < kBlockFrames; ++i) {
            jumpedLately =
                jumpedLately || b[static_cast<std::size_t>(i - 1)] - b[static_cast<std::size_t>(i)] > 1.0f;
        }
        if (jumpedLately) {
            break;
        }
    }
    play(69);
    const std::vector<float> restarted = render(kBlockFrames);
    EXPECT_NE(restarted[0], first[0]); // the running correction still adds
    for (std::size_t i = 40; i < restarted.size(); ++i) {
        ASSERT_EQ(restarted[i], first[i]) << i; // and is over after 33 samples
    }
}

TEST_F(Oscillator, AJumpFurtherBackThanTheTableIsAlreadyOver) {
    // At note 0 (8.2 Hz) the pulse is low for a long time. Lowering the width between blocks moves
    // the threshold far below the phase: the rising edge happened more than 32 samples ago, its
    // correction would start beyond the table, so the pulse is simply high from now on.
    osc->setParameter(1, 1.0f);
    osc->setParameter(4, 0.9f);
    play(0);
    const std::vector<float> low = render(2 * kBlockFrames);
    EXPECT_EQ(low.back(), -1.0f);
    osc->setParameter(4, 0.0f);
    const std::vector<float> high = render(kBlockFrames);
    for (std::size_t i = 0; i < high.size(); ++i) {
        ASSERT_EQ(high[i], 1.0f) << i;
    }
    // An edge ten samples in the past still gets the rest of its correction: table points 640,
    // 704, ... added to the high level with a jump of -2, until the table ends 22 samples later.
    osc->setParameter(4, 0.9f);
    play(0);
    render(kBlockFrames); // the phase is now 256 w
    osc->setParameter(4, static_cast<float>(246.0 * noteHz(0) / kRate));
    const std::vector<float> late = render(kBlockFrames);
    const BlepTable& table = blepTable();
    for (int i = 0; i < 40; ++i) {
        const int point = 640 + 64 * i;
        const double expected = point < BlepTable::kLength ? 1.0 - 2.0 * table.residual[point] : 1.0;
        EXPECT_NEAR(late[static_cast<std::size_t>(i)], expected, 0.01) << i;
    }
    EXPECT_NE(late[0], 1.0f);
    EXPECT_EQ(late[30], 1.0f);
}

TEST_F(Oscillator, UnreachableOscillatorNeitherWritesNorAdvances) {
    osc->setParameter(1, 0.0f);
    play(69);
    osc->outputs[0]->channel[0][5] = 123.0f;
    osc->reachable = false;
    voice.computeBlockPitch(kBlockFrames);
    osc->process(kBlockFrames);
    EXPECT_EQ(osc->outputs[0]->channel[0][5], 123.0f);
    osc->reachable = true;
    const std::vector<float> out = render(kBlockFrames);
    EXPECT_EQ(out[0], -1.0f); // still at phase 0
}

TEST_F(Oscillator, SettingsOutsideTheirRangesStaySafe) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Unknown waveforms and noise types are silent.
    struct Silent {
        float waveform;
        float noiseType;
    };
    for (const Silent& s : {Silent{4.0f, 0.0f}, Silent{-1.0f, 0.0f}, Silent{nan, 0.0f}, Silent{2.0f, 2.0f},
                            Silent{2.0f, -1.0f}}) {
        osc->setParameter(1, s.waveform);
        osc->setParameter(5, s.noiseType);
        play(69);
        for (float sample : render(1024)) {
            ASSERT_EQ(sample, 0.0f) << s.waveform << ' ' << s.noiseType;
        }
    }
    // Wild values anywhere keep the output finite, in every waveform.
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f};
    for (int waveform = 0; waveform < 4; ++waveform) {
        for (int index = 2; index <= 7; ++index) {
            for (float value : values) {
                auto fresh = std::make_unique<AnalogOscillator>(&voice, instrument.get(), 31, 0);
                fresh->setSampleRate(static_cast<float>(kRate));
                fresh->reachable = true;
                SignalBuffer buffer(2, kBlockFrames);
                fresh->outputs[0] = &buffer;
                fresh->setParameter(1, static_cast<float>(waveform));
                fresh->setParameter(index, value);
                fresh->start(69, 100);
                for (int block = 0; block < 8; ++block) {
                    voice.computeBlockPitch(kBlockFrames);
                    fresh->process(kBlockFrames);
                    for (int i = 0; i < kBlockFrames; ++i) {
                        ASSERT_TRUE(std::isfinite(buffer.channel[0][i]) &&
                                    std::abs(buffer.channel[0][i]) < 100.0f)
                            << "waveform " << waveform << " parameter " << index << " = " << value;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace tonegraph
