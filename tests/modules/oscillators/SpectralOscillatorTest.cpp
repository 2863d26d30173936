#include "modules/oscillators/SpectralOscillator.h"

#include "dsp/Fft.h"
#include "engine/TestModules.h"
#include "song/SongValidator.h"
#include "song/Synth.h"
#include "song/TestSongs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

constexpr int kSlot = 5;
constexpr double kRate = 44100.0;

double noteHz(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// The 44 parameter values of one oscillator; all zero is table mode, one copy, identity stages.
using Program = std::array<float, SpectralOscillator::kParameterCount>;

void setStage(Program& p, int stage, float op, float a, float b = 0.0f, float c = 0.0f) {
    const int first = SpectralOscillator::kFirstStageParameter + 4 * stage - 1;
    p[first] = op;
    p[first + 1] = a;
    p[first + 2] = b;
    p[first + 3] = c;
}

// One harmonic at full level: a sine.
Program sineProgram() {
    Program p{};
    setStage(p, 0, 4, 0, 0); // add partial: entry 0 at 0 dB
    return p;
}

// Harmonics 1 .. 256 at 1/k: a sawtooth.
Program sawProgram() {
    Program p{};
    setStage(p, 0, 1, 0, 0); // add series from entry 0 at 0 dB
    return p;
}

// Spread mode where every harmonic stays on its own bin: the per-note tables then hold the
// spectrum's harmonics exactly.
Program spreadOnBins(Program p) {
    p[5] = 1;  // mode: spread
    p[7] = 3;  // profile: single bin
    p[8] = 0;  // bandwidth
    p[12] = 0; // scatter
    p[15] = 0; // stretch
    return p;
}

// An instrument whose voices play one oscillator straight into the voice output slot, built
// through the factory by real build events; the effect chain passes the voice sum unchanged.
class OscillatorInstrument {
public:
    explicit OscillatorInstrument(const Program& program, int slot = kSlot)
        : instrument(testing::makeInstrument()), in(*instrument), master(2, kBlockFrames), slot(slot) {
        EditCommand create;
        create.op = kCreateModule;
        create.patchKind = kInstrumentAudioPatch;
        create.moduleType = 4; // voice sum
        create.sourceModule = 0;
        in.postEdit(create);
        create.moduleType = 5; // one-input gain at 0 dB
        create.sourceModule = kInstrumentOutputSlot;
        in.postEdit(create);
        in.postEdit(testing::connectCommand(kInstrumentAudioPatch, 0, 0, kInstrumentOutputSlot, 0));
        create.patchKind = kVoiceAudioPatch;
        create.moduleType = 16;
        create.sourceModule = slot;
        in.postEdit(create);
        create.moduleType = 5;
        create.sourceModule = kVoiceOutputSlot;
        in.postEdit(create);
        in.postEdit(testing::connectCommand(kVoiceAudioPatch, slot, 0, kVoiceOutputSlot, 0));
        for (int i = 0; i < SpectralOscillator::kParameterCount; ++i) {
            in.postParameter(slot * 1000 + (i + 1) * 10, program[static_cast<std::size_t>(i)]);
        }
        in.processEvents(0);
        in.broadcastFinishBuild();
    }

    SpectralOscillator& oscillator(int voice) {
        return dynamic_cast<SpectralOscillator&>(*in.voice(voice).audioPatch.moduleAt(slot));
    }

    // Renders blocks of the whole instrument and appends both channels of its output.
    void render(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            master.clear();
            in.render(master);
            in.advanceBeat();
            left.insert(left.end(), master.channel[0], master.channel[0] + kBlockFrames);
            right.insert(right.end(), master.channel[1], master.channel[1] + kBlockFrames);
        }
    }

    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    SignalBuffer master;
    int slot;
    std::vector<float> left;
    std::vector<float> right;
};

// The power spectrum of a stretch of signal (a power of two long) under a Kaiser window.
class PowerSpectrum {
public:
    PowerSpectrum(const float* x, int n, double beta)
        : binHz(kRate / n), power(static_cast<std::size_t>(n / 2 + 1)) {
        std::vector<std::complex<double>> data(static_cast<std::size_t>(n));
        const double norm = std::cyl_bessel_i(0.0, beta);
        for (int i = 0; i < n; ++i) {
            const double r = 2.0 * i / (n - 1) - 1.0;
            data[i] = x[i] * std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        }
        fftComplex(data.data(), n, FftDirection::Forward);
        for (int k = 0; k <= n / 2; ++k) {
            power[k] = std::norm(data[k]);
        }
    }
    PowerSpectrum(const std::vector<float>& x, std::size_t from, int n, double beta)
        : PowerSpectrum(x.data() + from, n, beta) {}

    // Total power of the bins whose centres lie in lo .. hi Hz.
    double band(double lo, double hi) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < power.size(); ++k) {
            const double f = k * binHz;
            if (f >= lo && f <= hi) {
                sum += power[k];
            }
        }
        return sum;
    }
    double total() const { return band(0.0, kRate); }
    // Frequency of the strongest bin in lo .. hi Hz, refined by a parabola through the logarithms
    // of its power and its neighbours'.
    double peak(double lo, double hi) const {
        std::size_t best = 1;
        for (std::size_t k = 1; k + 1 < power.size(); ++k) {
            const double f = k * binHz;
            if (f >= lo && f <= hi && power[k] > power[best]) {
                best = k;
            }
        }
        const double a = std::log(power[best - 1]);
        const double b = std::log(power[best]);
        const double c = std::log(power[best + 1]);
        return (best + 0.5 * (a - c) / (a - 2.0 * b + c)) * binHz;
    }

    double binHz;
    std::vector<double> power;
};

TEST(SpectralOscillator, PlaysTheNotePitch) {
    struct Case {
        const char* what;
        Program program;
        int key;
        float coarse;
        float fine;
        double expectedHz;
    };
    auto transposed = [](Program p, float coarse, float fine) {
        p[0] = coarse;
        p[1] = fine;
        return p;
    };
    const Case cases[] = {
        {"table mode, note 69", sawProgram(), 69, 0, 0, 440.0},
        {"table mode, note 60 up 9 semitones", sawProgram(), 60, 8.6f, 0, 440.0}, // rounded to 9
        {"table mode, an octave down by fine", sawProgram(), 69, 0, -12, 220.0},
        {"table mode, note 100", sawProgram(), 100, 0, 0, noteHz(100)},
        {"spread mode, note 69", spreadOnBins(sawProgram()), 69, 0, 0, 440.0},
        {"spread mode, between two notes", spreadOnBins(sawProgram()), 70, 0, 0.5f, noteHz(70.5)},
        {"spread mode, note 33", spreadOnBins(sawProgram()), 33, 0, 0, 55.0},
    };
    for (const Case& c : cases) {
        OscillatorInstrument osc(transposed(c.program, c.coarse, c.fine));
        osc.in.postNoteOn(c.key, 100);
        osc.render(8 + 128);
        const PowerSpectrum spectrum(osc.left, 8 * kBlockFrames, 32768, 14.0);
        const double f = c.expectedHz;
        EXPECT_NEAR(spectrum.peak(0.8 * f, 1.2 * f), f, 0.02) << c.what;
        EXPECT_NEAR(spectrum.peak(1.8 * f, 2.2 * f), 2.0 * f, 0.04) << c.what;
        // A sawtooth: the second harmonic half as strong as the fundamental.
        const double ratio = spectrum.band(1.9 * f, 2.1 * f) / spectrum.band(0.9 * f, 1.1 * f);
        EXPECT_NEAR(10.0 * std::log10(ratio), -6.02, 0.1) << c.what;
    }
}

TEST(SpectralOscillator, PitchModulationAddsSemitones) {
    // A control source at +1 in every voice, routed to the pitch with amount 12: an octave up,
    // in both modes.
    for (const Program& program : {sawProgram(), spreadOnBins(sawProgram())}) {
        OscillatorInstrument osc(program);
        for (int v = 0; v < kVoiceCount; ++v) {
            Voice& voice = osc.in.voice(v);
            auto& source = testing::placeModule(voice.controlPatch,
                                                std::make_unique<testing::ControlRamp>(&voice, &osc.in, 16));
            source.from = source.to = 1.0f;
            ASSERT_TRUE(applyRouteCommand({1, kSlot * 1000 + 1, 2016000, 0, 12.0f}, osc.oscillator(v),
                                          voice.controlPatch));
        }
        osc.in.postNoteOn(57, 100);
        osc.render(8 + 128);
        const PowerSpectrum spectrum(osc.left, 8 * kBlockFrames, 32768, 14.0);
        EXPECT_NEAR(spectrum.peak(400.0, 480.0), 440.0, 0.02) << "mode " << program[5];
    }
}

TEST(SpectralOscillator, SpreadNotesStartAtRandomPointsOfTheirTable) {
    // Table mode starts every note at the table's start; spread mode somewhere else each time.
    for (const Program& program : {sineProgram(), spreadOnBins(sineProgram())}) {
        OscillatorInstrument osc(program);
        std::vector<float> starts;
        for (int note = 0; note < 3; ++note) {
            osc.in.postNoteOn(64, 100);
            osc.render(1);
            starts.push_back(osc.left[osc.left.size() - kBlockFrames + 100]);
            osc.in.postNoteOff(64);
            osc.render(1);
        }
        // (The decimator keeps its memory from note to note: equal starts agree to about 1e-3.)
        for (int note = 1; note < 3; ++note) {
            const float difference = std::fabs(starts[note] - starts[note - 1]);
            if (program[5] == 0.0f) {
                EXPECT_LT(difference, 2e-3f) << note;
            } else {
                EXPECT_GT(difference, 0.1f) << note;
            }
        }
    }
}

TEST(SpectralOscillator, AliasesStayEightyDecibelsBelowTheFundamental) {
    // A bright spectrum (all 256 harmonics at 1/k) at note 96, 2093 Hz: the level played holds
    // harmonics up to 33.5 kHz, which the half-band decimator must remove before they fold, and
    // the interpolation kernel must keep the table's images from folding at the doubled rate.
    // Everything in the audible band away from the harmonics is alias. (The one harmonic inside
    // the decimator's transition band, 23.0 kHz, folds to 21.1 kHz, above that band.)
    for (const Program& program : {sawProgram(), spreadOnBins(sawProgram())}) {
        OscillatorInstrument osc(program);
        osc.in.postNoteOn(96, 100);
        osc.render(8 + 128);
        const PowerSpectrum spectrum(osc.left, 8 * kBlockFrames, 32768, 14.0);
        const double f = noteHz(96);
        const double fundamental = spectrum.band(f - 20.0, f + 20.0);
        auto nearHarmonic = [&](double hz) {
            const double h = std::round(hz / f);
            return h >= 1.0 && std::fabs(hz - h * f) <= 20.0;
        };
        double alias = 0.0;
        double strongestHz = 0.0;
        double strongest = 0.0;
        for (std::size_t k = 0; k < spectrum.power.size(); ++k) {
            const double hz = static_cast<double>(k) * spectrum.binHz;
            if (hz >= 20.0 && hz <= 20000.0 && !nearHarmonic(hz)) {
                alias += spectrum.power[k];
                if (spectrum.power[k] > strongest) {
                    strongest = spectrum.power[k];
                    strongestHz = hz;
                }
            }
        }
        // Every alias tone lies at least 80 dB below the fundamental.
        const double component = spectrum.band(strongestHz - 12.0, strongestHz + 12.0);
        EXPECT_LT(10.0 * std::log10(component / fundamental), -80.0)
            << "mode " << program[5] << " at " << strongestHz << " Hz";
        // Together they stay near the floor the kernel's images set: about -79 dB for a sine at
        // this pitch (its 12-tap prototype stops images at 85 dB and about sixty of them fold
        // into the audible band), a little more with 256 harmonics.
        EXPECT_LT(10.0 * std::log10(alias / fundamental), -74.0) << "mode " << program[5];
        // The harmonics themselves: the tenth at 1/10 of the fundamental.
        EXPECT_NEAR(10.0 * std::log10(spectrum.band(10 * f - 20.0, 10 * f + 20.0) / fundamental), -20.0, 0.3);
    }
}

TEST(SpectralOscillator, UnisonCopiesSitAtTheirDetunes) {
    struct Case {
        int layout;
        std::vector<double> leftHz;  // offsets from 440 Hz
        std::vector<double> rightHz; // offsets from 440 Hz
    };
    const double d = 20.0;
    const double e = 7.0;
    const Case cases[] = {
        {0, {0}, {0}},
        {1, {-d, d}, {-d, d}},
        {2, {-d - e, d - e, e - d, d + e}, {-d - e, d - e, e - d, d + e}},
        {3, {-d}, {d}},
        {4, {-d - e, d - e}, {e - d, d + e}},
        {5, {}, {}}, // no such layout: silence
    };
    for (const Case& c : cases) {
        Program p = sineProgram();
        p[2] = static_cast<float>(c.layout);
        p[3] = static_cast<float>(d);
        p[4] = static_cast<float>(e);
        OscillatorInstrument osc(p);
        osc.in.postNoteOn(69, 100);
        osc.render(4 + 256);
        for (int channel = 0; channel < 2; ++channel) {
            const std::vector<double>& offsets = channel == 0 ? c.leftHz : c.rightHz;
            const PowerSpectrum spectrum(channel == 0 ? osc.left : osc.right, 4 * kBlockFrames, 65536, 10.0);
            const double total = spectrum.total();
            if (offsets.empty()) {
                EXPECT_LT(total, 1e-20) << c.layout; // only the voice's anti-denormal noise
                continue;
            }
            // Each copy has an equal share of the power, in a narrow band at its frequency.
            double found = 0.0;
            for (double offset : offsets) {
                const double f = 440.0 + offset;
                const double share = spectrum.band(f - 6.0, f + 6.0) / total;
                EXPECT_NEAR(share, 1.0 / static_cast<double>(offsets.size()), 0.02)
                    << "layout " << c.layout << " channel " << channel << " at " << f;
                EXPECT_NEAR(spectrum.peak(f - 5.0, f + 5.0), f, 0.05) << c.layout;
                found += share;
            }
            EXPECT_GT(found, 0.9999) << "layout " << c.layout << " channel " << channel;
        }
    }
}

TEST(SpectralOscillator, CopiesBelowZeroHertzReadTheTableBackwards) {
    // Two copies at 220 - 600 and 220 + 600 Hz: the first runs backwards through the table and
    // sounds at 380 Hz; no read leaves the table.
    Program p = sineProgram();
    p[2] = 1;   // two copies
    p[3] = 600; // detune
    OscillatorInstrument osc(p);
    osc.in.postNoteOn(57, 100);
    SpectralOscillator& oscillator = osc.oscillator(0);
    for (int block = 0; block < 132; ++block) {
        osc.render(1);
        for (int copy = 0; copy < 2; ++copy) {
            // Level 3 (128 samples) for 380 Hz, level 4 (64 samples) for 820 Hz.
            const double length = copy == 0 ? 128.0 : 64.0;
            ASSERT_GE(oscillator.readPosition(copy), 0.0) << block;
            ASSERT_LE(oscillator.readPosition(copy), length) << block;
        }
    }
    const PowerSpectrum spectrum(osc.left, 4 * kBlockFrames, 32768, 14.0);
    const double total = spectrum.total();
    EXPECT_NEAR(spectrum.band(370.0, 390.0) / total, 0.5, 0.01);
    EXPECT_NEAR(spectrum.band(810.0, 830.0) / total, 0.5, 0.01);
    EXPECT_NEAR(spectrum.peak(370.0, 390.0), 380.0, 0.02);
}

// Frequency and amplitude of a sine, period by period, between upward zero crossings.
struct Period {
    double time;      // seconds, middle of the period
    double frequency; // Hz
    double amplitude; // peak, from the period's RMS
};

std::vector<Period> periods(const std::vector<float>& x) {
    std::vector<Period> out;
    double last = -1.0;
    std::size_t lastIndex = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double crossing = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (last >= 0.0) {
                double energy = 0.0;
                for (std::size_t j = lastIndex; j < i; ++j) {
                    energy += static_cast<double>(x[j]) * x[j];
                }
                const double length = crossing - last;
                out.push_back({0.5 * (crossing + last) / kRate, kRate / length,
                               std::sqrt(2.0 * energy / static_cast<double>(i - lastIndex))});
            }
            last = crossing;
            lastIndex = i;
        }
    }
    return out;
}

TEST(SpectralOscillator, PitchFollowsTheVoiceGlide) {
    // A monophonic instrument glides from note 57 to 69 in 0.2 s along a straight line in note
    // numbers. In spread mode the glide crosses twelve note tables of two period lengths: the
    // crossfades and rescaled positions must keep the sine whole.
    for (const Program& program : {sineProgram(), spreadOnBins(sineProgram())}) {
        OscillatorInstrument osc(program);
        osc.in.applySetting(1, 1.0f);   // monophonic
        osc.in.applySetting(2, 0.2f);   // glide time
        osc.in.applySetting(3, 0.5f);   // straight line
        osc.in.applySetting(4, 128.0f); // every later note glides
        osc.in.postNoteOn(57, 100);
        osc.render(20);
        const double glideStart = static_cast<double>(osc.left.size()) / kRate;
        osc.in.postNoteOn(69, 100);
        osc.render(60);
        // The glide advances by 256 / (0.2 x 44100) per block, linearly within each block, and stops at
        // the end of the block that reaches its end.
        auto expectedHz = [&](double t) {
            const double blocks = (t - glideStart) * kRate / kBlockFrames;
            const double whole = std::floor(blocks);
            const double perBlock = kBlockFrames / (0.2 * kRate);
            const double from = std::clamp(whole * perBlock, 0.0, 1.0);
            const double to = std::clamp((whole + 1.0) * perBlock, 0.0, 1.0);
            const double done = blocks < 0.0 ? 0.0 : from + (blocks - whole) * (to - from);
            return noteHz(57.0 + 12.0 * done);
        };
        int checked = 0;
        for (const Period& period : periods(osc.left)) {
            if (period.time < 0.03) {
                continue; // the decimator and the DC blocker settle
            }
            ASSERT_NEAR(period.frequency / expectedHz(period.time), 1.0, 0.002)
                << "mode " << program[5] << " at " << period.time << " s";
            ASSERT_NEAR(period.amplitude, 1.0, 0.01)
                << "mode " << program[5] << " at " << period.time << " s";
            ++checked;
        }
        EXPECT_GT(checked, 140);
    }
}

TEST(SpectralOscillator, StereoSpreadCopiesLieHalfAPeriodApart) {
    Program p = spreadOnBins(sineProgram());
    p[6] = 1; // stereo
    OscillatorInstrument osc(p);
    osc.in.postNoteOn(64, 100);
    osc.render(16);
    double largest = 0.0;
    double worst = 0.0;
    for (std::size_t i = 4 * kBlockFrames; i < osc.left.size(); ++i) {
        largest = std::max(largest, std::fabs(static_cast<double>(osc.left[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(osc.left[i]) + osc.right[i]));
    }
    EXPECT_NEAR(largest, 1.0, 0.01);
    EXPECT_LT(worst, 1e-3); // a sine half a period later is its negative
}

TEST(SpectralOscillator, EveryVoicePlaysVoiceZerosTables) {
    // Harmonic 1 at 0 dB and harmonic 2 at -200 dB (inaudible).
    Program p = sineProgram();
    setStage(p, 1, 4, 1, -200);
    OscillatorInstrument osc(p);
    EXPECT_TRUE(osc.oscillator(0).ownsTables());
    for (int v = 1; v < kVoiceCount; ++v) {
        ASSERT_FALSE(osc.oscillator(v).ownsTables()) << v;
    }
    Voice& first = osc.in.voice(0);
    Voice& other = osc.in.voice(5);
    first.startNote(69, 100, false);
    other.startNote(69, 100, false);
    SignalBuffer sum0(2, kBlockFrames);
    SignalBuffer sum5(2, kBlockFrames);
    std::vector<float> heard;
    auto renderBoth = [&](int blocks, bool compare) {
        for (int b = 0; b < blocks; ++b) {
            sum0.clear();
            sum5.clear();
            first.render(sum0, kBlockFrames);
            other.render(sum5, kBlockFrames);
            heard.insert(heard.end(), sum5.channel[0], sum5.channel[0] + kBlockFrames);
            for (int i = 0; compare && i < kBlockFrames; ++i) {
                ASSERT_NEAR(sum5.channel[0][i], sum0.channel[0][i], 1e-9) << i;
            }
        }
    };
    renderBoth(4, true);
    // The program lives in voice 0's instance: raising harmonic 2 elsewhere changes nothing.
    const int harmonic2Level = SpectralOscillator::kFirstStageParameter + 4 + 2;
    osc.oscillator(5).setParameter(harmonic2Level, 0.0f);
    renderBoth(4, true);
    // In voice 0's instance it changes every voice from the next block on.
    osc.oscillator(0).setParameter(harmonic2Level, 0.0f);
    other.render(sum5, kBlockFrames); // the block that rebuilds the tables
    heard.clear();
    renderBoth(128, false);
    const PowerSpectrum spectrum(heard, 0, 32768, 14.0);
    const double ratio = spectrum.band(860.0, 900.0) / spectrum.band(420.0, 460.0);
    EXPECT_NEAR(10.0 * std::log10(ratio), 0.0, 0.1);
}

TEST(SpectralOscillator, IdentityProgramIsSilent) {
    for (float mode : {0.0f, 1.0f}) {
        Program p{};
        p[5] = mode;
        OscillatorInstrument osc(p);
        osc.in.postNoteOn(60, 100);
        osc.render(4);
        for (float x : osc.left) {
            ASSERT_LT(std::fabs(x), 1e-15f) << mode;
        }
    }
}

TEST(SpectralOscillator, AnyParameterValueStaysSafe) {
    // Values the song loader rejects may still reach the module (an unchecked song, a pattern's
    // parameter change): the output stays finite and no read leaves a table.
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::nanf(""), inf, -inf, 1e30f, -1e30f, 3e9f, -3e9f, 255.5f, -1.0f};
    for (float value : bad) {
        for (float mode : {0.0f, 1.0f}) {
            Program p = mode == 0.0f ? sawProgram() : spreadOnBins(sawProgram());
            p[5] = mode;
            OscillatorInstrument osc(p);
            osc.in.postNoteOn(60, 100);
            osc.render(1);
            SpectralOscillator& oscillator = osc.oscillator(0);
            // One parameter at a time for the playing ones, all spreading and program values at once.
            for (int index = 1; index <= 7; ++index) {
                oscillator.setParameter(index, value);
                osc.render(1);
            }
            for (int index = 8; index <= SpectralOscillator::kParameterCount; ++index) {
                oscillator.setParameter(index, value);
            }
            oscillator.setParameter(45, value);
            osc.render(2);
            for (float x : osc.left) {
                ASSERT_TRUE(std::isfinite(x)) << "value " << value << " mode " << mode;
            }
            for (int copy = 0; copy < SpectralOscillator::kCopies; ++copy) {
                const double position = oscillator.readPosition(copy);
                ASSERT_TRUE(position >= 0.0 && position <= SpectralOscillator::kNoteTableSize) << value;
            }
        }
    }
}

// A song whose track 0 plays the oscillator (in voice slot 0, then a gain stage) with program.
nlohmann::json songWith(const Program& program, const std::vector<nlohmann::json>& events) {
    nlohmann::json song = testing::minimalSong(events);
    nlohmann::json oscillator = {{"slot", 0}, {"type", 16}, {"parameters", program}};
    nlohmann::json output = {{"slot", 32},
                             {"type", 3},
                             {"parameters", {0, 0, 0, 0}},
                             {"connections", nlohmann::json::array({{{"input", 0}, {"from", 0}}})}};
    song["tracks"][0]["voiceAudio"] = nlohmann::json::array({oscillator, output});
    return song;
}

std::string checkSong(const nlohmann::json& song) {
    SongBuffers buffers;
    std::string error;
    if (!encodeSongJson(song.dump(), buffers, error)) {
        return error;
    }
    return validateSong(buffers.tables());
}

TEST(SpectralOscillatorSong, LoaderNamesTheParameterOfABadProgram) {
    struct Case {
        const char* what;
        int parameter; // 1-based
        float value;
        const char* message;
    };
    const Case cases[] = {
        {"stride 0 in stage 2", 22, 0.0f,
         "parameters 21 .. 24 (spectrum stage 2: stage2Operator, stage2A, stage2B, stage2C): spectrum "
         "operator 12"},
        {"divisor 0 in stage 7", 43, 0.0f, "parameters 41 .. 44 (spectrum stage 7"},
        {"partial beyond the spectrum", 26, 256.0f, "parameters 25 .. 28 (spectrum stage 3"},
        {"operator 28", 17, 28.0f, "parameter 17 (stage1Operator) 28 is outside 0..27"},
        {"profile 4", 8, 4.0f, "parameter 8 (spreadProfile) 4 is outside 0..3"},
        {"unison 5", 3, 5.0f, "parameter 3 (unison)"},
    };
    Program good = sawProgram();
    setStage(good, 1, 12, 2, -6); // stretched copy, stride 2
    setStage(good, 2, 4, 3, -12); // a partial at entry 3
    setStage(good, 6, 5, 0, 3);   // keep every third
    EXPECT_EQ(checkSong(songWith(good, {})), "");
    for (const Case& c : cases) {
        Program p = good;
        p[static_cast<std::size_t>(c.parameter - 1)] = c.value;
        const std::string error = checkSong(songWith(p, {}));
        EXPECT_NE(error.find("track 0, voice audio slot 0"), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    // Every parameter is required.
    nlohmann::json shortList = songWith(good, {});
    shortList["tracks"][0]["voiceAudio"][0]["parameters"].erase(43);
    EXPECT_NE(checkSong(shortList).find("parameter 44 (stage7C) must be set"), std::string::npos)
        << checkSong(shortList);
}

TEST(SpectralOscillatorSong, DefaultsAroundTheFirstStageMakeAPlainProgram) {
    // A readable song may give the first stage alone: the defaults then fill in table mode, one
    // copy, no transposition and identity stages, and the loader takes the result.
    Program p{};
    p.fill(std::numeric_limits<float>::quiet_NaN());
    for (const ParameterSpec& parameter : SpectralOscillator::kKind.parameters) {
        if (parameter.hasDefault) {
            p[static_cast<std::size_t>(parameter.index - 1)] = parameter.defaultValue;
        } else {
            EXPECT_EQ(parameter.index, SpectralOscillator::kFirstStageParameter) << parameter.name;
        }
    }
    p[SpectralOscillator::kFirstStageParameter - 1] = 1; // add series
    EXPECT_EQ(p, sawProgram());
    EXPECT_EQ(checkSong(songWith(p, {})), "");
}

TEST(SpectralOscillatorSong, SynthPlaysTheProgramsHarmonics) {
    // A sawtooth with every even harmonic dropped: a square wave, odd harmonics at 1/k.
    Program p = sawProgram();
    setStage(p, 1, 6, 1, 2); // drop every second entry from entry 1
    const SongBuffers song = testing::encode(songWith(p, {testing::note(0, 69, 100, 32)}));
    ASSERT_EQ(validateSong(song.tables()), "");
    Synth synth(song.tables());
    std::vector<float> mix;
    for (int block = 0; block < 16 + 128; ++block) {
        synth.renderMix();
        mix.insert(mix.end(), synth.master().channel[0], synth.master().channel[0] + kBlockFrames);
    }
    const PowerSpectrum spectrum(mix, 16 * kBlockFrames, 32768, 14.0);
    const double fundamental = spectrum.band(420.0, 460.0);
    EXPECT_NEAR(spectrum.peak(420.0, 460.0), 440.0, 0.02);
    for (int k = 2; k <= 12; ++k) {
        const double level =
            10.0 * std::log10(spectrum.band(440.0 * k - 20.0, 440.0 * k + 20.0) / fundamental);
        if (k % 2 == 1) {
            EXPECT_NEAR(level, -20.0 * std::log10(k), 0.1) << "harmonic " << k;
        } else {
            EXPECT_LT(level, -90.0) << "harmonic " << k;
        }
    }
}

} // namespace
} // namespace tonegraph
