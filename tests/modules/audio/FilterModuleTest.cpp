#include "modules/audio/FilterModule.h"
#include "EffectTestSupport.h"
#include "engine/ModuleFactory.h"
#include "engine/TestModules.h"
#include "modules/audio/GainModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <vector>

namespace tonegraph {
namespace {

using testing::BufferSource;
using testing::connectCommand;
using testing::placeModule;

constexpr double kPi = std::numbers::pi;
constexpr double kRate = kSampleRate;

struct Settings {
    float type = 0;
    float slope = 1;
    float cutoff = 69;
    float bandwidth = 0;
    float peakGain = 0;
    float peakShape = 0;
};

void apply(FilterModule& filter, const Settings& s) {
    filter.setParameter(1, s.type);
    filter.setParameter(2, s.slope);
    filter.setParameter(3, s.cutoff);
    filter.setParameter(4, s.peakGain);
    filter.setParameter(5, s.peakShape);
    filter.setParameter(6, s.bandwidth);
}

// A filter in an effect chain: signal source in slot 1, filter in slot 2, output gain in slot 29.
class Chain {
public:
    explicit Chain(const Settings& s) : instrument(testing::makeInstrument()), in(*instrument) {
        source = &placeModule(in.audioPatch, std::make_unique<BufferSource>(nullptr, &in, 1));
        filter = &placeModule(in.audioPatch, std::make_unique<FilterModule>(nullptr, &in, 2, 1, 1, true));
        placeModule(in.audioPatch, std::make_unique<GainModule>(nullptr, &in, 29, 5, 1));
        in.audioPatch.applyBuildCommand(connectCommand(1, 1, 0, 2, 0), nullptr);
        in.audioPatch.applyBuildCommand(connectCommand(1, 2, 0, 29, 0), nullptr);
        apply(*filter, s);
    }
    // Plays x into both channels from the current position on; returns the left output.
    std::vector<float> run(const std::vector<float>& x, std::size_t length) {
        source->left = source->right = std::vector<float>(source->position, 0.0f);
        source->left.insert(source->left.end(), x.begin(), x.end());
        source->right = source->left;
        std::vector<float> y;
        while (y.size() < length) {
            in.audioPatch.process(kBlockFrames);
            const SignalBuffer& out = *filter->outputs[0];
            for (int n = 0; n < kBlockFrames; ++n) {
                EXPECT_NEAR(out.channel[0][n], out.channel[1][n], 1e-9); // both get the same design
            }
            y.insert(y.end(), out.channel[0], out.channel[0] + kBlockFrames);
        }
        y.resize(length);
        return y;
    }
    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    BufferSource* source = nullptr;
    FilterModule* filter = nullptr;
};

// --- The analogue prototypes, evaluated at the frequency the bilinear transform maps f to ------

double frequencyOfNote(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}
double warped(double f, double fc) {
    return std::tan(kPi * f / kRate) / std::tan(kPi * fc / kRate);
}
// Butterworth low-pass of the given order at normalised frequency w: 1 / sqrt(1 + w^2n).
double butterworthDb(int order, double w) {
    return -10.0 * std::log10(1.0 + std::pow(w, 2.0 * order));
}
// (s^2 + (A/Q) s + 1) / (s^2 + s/Q + 1) at s = jw: a boost of gainDb at w = 1.
double peakDb(double gainDb, double q, double w) {
    const double a = std::pow(10.0, gainDb / 20.0);
    const std::complex<double> s(0.0, w);
    return 20.0 * std::log10(std::abs((s * s + a / q * s + 1.0) / (s * s + s / q + 1.0)));
}
// The documented output level: 2 / p, p = 10^((0.8333 G + 18) / 20) (0.5 v + 0.4) k.
double levelDb(double peakGain, double peakShape, double keyScale = 1.0) {
    const double p =
        std::pow(10.0, (peakGain * 0.8333333333333334 + 18.0) / 20.0) * (0.5 * peakShape + 0.4) * keyScale;
    return 20.0 * std::log10(2.0 / p);
}
// The documented width of the resonance: Q from 101.1 (shape 0) to 1.1 (shape 1).
double peakQ(double v) {
    const double g = -0.041666701;
    return 100.0 * (1.0 - v / (v + g * (v - 1.0))) + 1.1;
}
double clampEdge(double f) {
    return std::clamp(f, 20.0, 19845.0);
}

// Expected response (dB) of a setting without key tracking at frequency f.
double expectedDb(const Settings& s, double f) {
    const int order = s.slope == 0 ? 1 : (s.slope == 1 ? 2 : 4);
    const double centre = frequencyOfNote(s.cutoff);
    const double spread = s.type == 2 ? std::pow(2.0, s.bandwidth / 2.0) : 1.0;
    const double upper = clampEdge(centre * spread);
    const double lower = clampEdge(centre / spread);
    double db = levelDb(s.peakGain, s.peakShape);
    if (s.type == 0 || s.type == 2) {
        db += butterworthDb(order, warped(f, upper));
    }
    if (s.type == 1 || s.type == 2) {
        db += butterworthDb(order, 1.0 / warped(f, lower));
    }
    return db + peakDb(s.peakGain, peakQ(s.peakShape), warped(f, clampEdge(centre)));
}

struct ResponseCase {
    const char* name;
    Settings settings;
    std::vector<double> frequencies;
};

TEST(FilterModule, ResponsesFollowTheAnaloguePrototypes) {
    const ResponseCase cases[] = {
        {"low-pass 12 dB 440 Hz", {0, 1, 69}, {110, 220, 440, 880, 1760}},
        {"low-pass 24 dB 1760 Hz", {0, 2, 93}, {440, 880, 1760, 3520, 7040}},
        {"low-pass 6 dB 880 Hz", {0, 0, 81}, {220, 440, 880, 1760, 3520}},
        {"high-pass 12 dB 880 Hz", {1, 1, 81}, {220, 440, 880, 1760}},
        {"high-pass 24 dB 440 Hz", {1, 2, 69}, {110, 220, 440, 880}},
        {"high-pass 6 dB 440 Hz", {1, 0, 69}, {110, 220, 440, 880}},
        {"band-pass 24 dB two octaves at 880 Hz", {2, 2, 81, 2}, {220, 440, 880, 1760, 3520}},
        {"band-pass 12 dB zero width at 880 Hz", {2, 1, 81, 0}, {440, 880, 1760}},
        {"band-pass 6 dB one octave at 1 kHz", {2, 0, 83.21f, 1}, {250, 700, 1000, 1400, 4000}},
        {"resonance +24 dB medium width", {0, 1, 81, 0, 24, 0.5f}, {440, 800, 880, 960, 1760}},
        {"resonance +12 dB narrowest", {0, 2, 81, 0, 12, 0}, {700, 870, 880, 890, 1760}},
        {"resonance +60 dB widest on a high-pass", {1, 1, 81, 0, 60, 1}, {220, 440, 880, 1760, 7040}},
        {"cutoff above the range holds at 19845 Hz", {0, 2, 140}, {5000, 15000, 19845, 21000}},
        {"cutoff below the range holds at 20 Hz", {1, 1, -10}, {10, 20, 40, 1000}},
    };
    constexpr std::size_t kLength = 1 << 15;
    for (const ResponseCase& c : cases) {
        Chain chain(c.settings);
        const std::vector<float> h = chain.run(testing::impulse(kLength), kLength);
        for (double f : c.frequencies) {
            const double expected = expectedDb(c.settings, f);
            const double tolerance = expected > -40.0 ? 0.05 : 0.01 * -expected;
            EXPECT_NEAR(testing::responseDb(h, f, kRate), expected, tolerance)
                << c.name << " at " << f << " Hz";
        }
    }
}

TEST(FilterModule, SlopesAndCutoffLevelsInDecibels) {
    // The same properties without the prototype formulas: -3 dB at the cutoff and 6 dB per octave
    // per order well above it, relative to the pass band.
    struct SlopeCase {
        float slope;
        double perOctave;
    };
    for (SlopeCase c : {SlopeCase{0, 6.0}, SlopeCase{1, 12.0}, SlopeCase{2, 24.0}}) {
        Chain chain({0, c.slope, 57}); // 220 Hz
        const std::vector<float> h = chain.run(testing::impulse(1 << 15), 1 << 15);
        const double pass = testing::responseDb(h, 10.0, kRate);
        EXPECT_NEAR(testing::responseDb(h, 220.0, kRate) - pass, -3.01, 0.05) << c.slope;
        const double octave = testing::responseDb(h, 880.0, kRate) - testing::responseDb(h, 1760.0, kRate);
        EXPECT_NEAR(octave, c.perOctave, 0.3) << c.slope;
    }
    // The resonance adds its gain at the cutoff on top of the unresonant shape.
    Chain flat({0, 2, 69, 0, 0, 0.3f});
    Chain peaked({0, 2, 69, 0, 18, 0.3f});
    const std::vector<float> a = flat.run(testing::impulse(1 << 15), 1 << 15);
    const std::vector<float> b = peaked.run(testing::impulse(1 << 15), 1 << 15);
    const double levelChange = levelDb(18, 0.3) - levelDb(0, 0.3);
    EXPECT_NEAR(testing::responseDb(b, 440.0, kRate) - testing::responseDb(a, 440.0, kRate) - levelChange,
                18.0, 0.05);
}

TEST(FilterModule, VoiceFilterTracksThePlayedNote) {
    // In a voice the cutoff counts from the played note; the cutoff parameter is held within
    // 0..96 before the note is added, and high settings play louder (p scaled by 1 / (note / 12 + 1)).
    struct TrackCase {
        float cutoff;
        int key;
        double note;     // where the -3 dB point is expected
        double relative; // the cutoff after holding it within 0..96
    };
    for (TrackCase c : {TrackCase{12, 57, 69, 12}, TrackCase{-5, 69, 69, 0}, TrackCase{100, 0, 96, 96},
                        TrackCase{24, 60, 84, 24}}) {
        auto instrument = testing::makeInstrument();
        Instrument& in = *instrument;
        Voice& voice = in.voice(0);
        auto& source = placeModule(voice.audioPatch, std::make_unique<BufferSource>(&voice, &in, 1));
        auto& filter =
            placeModule(voice.audioPatch, std::make_unique<FilterModule>(&voice, &in, 2, 1, 0, true));
        placeModule(voice.audioPatch, std::make_unique<GainModule>(&voice, &in, 32, 5, 1));
        voice.audioPatch.applyBuildCommand(connectCommand(0, 1, 0, 2, 0), nullptr);
        voice.audioPatch.applyBuildCommand(connectCommand(0, 2, 0, 32, 0), nullptr);
        apply(filter, {0, 1, c.cutoff});
        source.left = source.right = testing::impulse(1 << 14);
        voice.startNote(c.key, 100, false);
        std::vector<float> h;
        while (h.size() < source.left.size()) {
            voice.computeBlockPitch(kBlockFrames);
            voice.audioPatch.process(kBlockFrames);
            h.insert(h.end(), filter.outputs[0]->channel[0], filter.outputs[0]->channel[0] + kBlockFrames);
        }
        const double fc = frequencyOfNote(c.note);
        const double level = levelDb(0, 0, 1.0 / (c.relative / 12.0 + 1.0));
        for (double f : {fc / 2, fc, fc * 2}) {
            const double expected =
                level + butterworthDb(2, warped(f, fc)) + peakDb(0, peakQ(0), warped(f, clampEdge(fc)));
            EXPECT_NEAR(testing::responseDb(h, f, kRate), expected, 0.05)
                << c.cutoff << ' ' << c.key << ' ' << f;
        }
    }
}

// The largest sample-to-sample step of y from sample `from` on.
double largestStep(const std::vector<float>& y, std::size_t from) {
    double largest = 0.0;
    for (std::size_t n = from + 1; n < y.size(); ++n) {
        largest = std::max(largest, std::abs(static_cast<double>(y[n]) - y[n - 1]));
    }
    return largest;
}

TEST(FilterModule, CutoffJumpsGlideWithoutClicks) {
    // A 200 Hz sine through a 24 dB low-pass whose cutoff jumps from 262 Hz (note 60) to 2.6 kHz
    // (note 100) and back while the filter sounds: the output never steps much further between two
    // samples than the sine itself does at the filter's level (the filter's phase lag shrinks as
    // the cutoff rises, which speeds the sine up by a few per cent for a moment; a click would be
    // many times the step).
    Chain chain({0, 2, 60});
    const double frequency = 200.0;
    chain.source->left = chain.source->right = testing::sine(120 * kBlockFrames, frequency, kRate);
    std::vector<float> y;
    for (int block = 0; block < 120; ++block) {
        if (block == 40) {
            chain.filter->setParameter(3, 100.0f);
        } else if (block == 80) {
            chain.filter->setParameter(3, 60.0f);
        }
        chain.in.audioPatch.process(kBlockFrames);
        const float* out = chain.filter->outputs[0]->channel[0];
        y.insert(y.end(), out, out + kBlockFrames);
    }
    const double level = std::pow(10.0, levelDb(0, 0) / 20.0);
    const double sineStep = level * 2.0 * kPi * frequency / kRate;
    EXPECT_LT(largestStep(y, 20 * kBlockFrames), 1.15 * sineStep);
    // The change did arrive: the output level rose with the cutoff (the 262 Hz filter passes
    // the sine at -2 dB).
    auto peakOf = [&](int block) {
        double peak = 0.0;
        for (int n = block * kBlockFrames; n < (block + 10) * kBlockFrames; ++n) {
            peak = std::max(peak, std::abs(static_cast<double>(y[n])));
        }
        return peak;
    };
    EXPECT_NEAR(20.0 * std::log10(peakOf(25) / level),
                butterworthDb(4, warped(frequency, frequencyOfNote(60))), 0.1);
    EXPECT_NEAR(20.0 * std::log10(peakOf(65) / level), 0.0, 0.05);
}

TEST(FilterModule, RoutedCutoffSweepsPerSampleAndSettles) {
    // A control source with one point per sample raises the cutoff by 40 semitones over eight
    // blocks and then holds: the filter follows without steps and then matches a filter set to the
    // final cutoff from the start.
    Chain chain({0, 2, 60});
    Chain reference({0, 2, 100});
    auto& ramp =
        placeModule(chain.in.controlPatch, std::make_unique<testing::ControlRamp>(nullptr, &chain.in, 0));
    ramp.controlRate = kRate; // a breakpoint every frame
    ASSERT_TRUE(applyRouteCommand({1, 2001, 2000000, 0, 1.0f}, *chain.filter, chain.in.controlPatch));
    const std::vector<float> x = testing::sine(60 * kBlockFrames, 300.0, kRate);
    chain.source->left = chain.source->right = reference.source->left = reference.source->right = x;
    std::vector<float> y;
    std::vector<float> expected;
    for (int block = 0; block < 60; ++block) {
        ramp.from = 5.0f * static_cast<float>(std::clamp(block - 20, 0, 8));
        ramp.to = 5.0f * static_cast<float>(std::clamp(block - 19, 0, 8));
        chain.in.controlPatch.process(kBlockFrames);
        chain.in.audioPatch.process(kBlockFrames);
        reference.in.audioPatch.process(kBlockFrames);
        y.insert(y.end(), chain.filter->outputs[0]->channel[0],
                 chain.filter->outputs[0]->channel[0] + kBlockFrames);
        const float* r = reference.filter->outputs[0]->channel[0];
        expected.insert(expected.end(), r, r + kBlockFrames);
    }
    const double level = std::pow(10.0, levelDb(0, 0) / 20.0);
    EXPECT_LT(largestStep(y, 10 * kBlockFrames), 1.1 * level * 2.0 * kPi * 300.0 / kRate);
    for (std::size_t n = 40 * kBlockFrames; n < y.size(); ++n) {
        ASSERT_NEAR(y[n], expected[n], 1e-4) << n;
    }
}

TEST(FilterModule, TypeChangeStartsFromSilenceOnTheNewDesign) {
    // After noise through a low-pass, switching to a high-pass gives exactly the impulse response of
    // a fresh high-pass: the memory is cleared and the first block uses the new coefficients.
    Chain used({0, 2, 75});
    used.run(testing::whiteNoise(20 * kBlockFrames, 7), 20 * kBlockFrames);
    used.filter->setParameter(1, 1.0f);
    const std::vector<float> a = used.run(testing::impulse(4 * kBlockFrames), 4 * kBlockFrames);
    Chain fresh({1, 2, 75});
    const std::vector<float> b = fresh.run(testing::impulse(4 * kBlockFrames), 4 * kBlockFrames);
    for (std::size_t n = 0; n < a.size(); ++n) {
        ASSERT_NEAR(a[n], b[n], 1e-12) << n;
    }
}

TEST(FilterModule, SettingsOutsideTheirRangesActAsTheNearestValidOne) {
    // Slopes are held within 0..2 and unknown types low-pass; non-finite values stay silent or
    // finite. Each pair must give the same output.
    struct Pair {
        Settings odd;
        Settings valid;
    };
    const Pair pairs[] = {
        {{0, 7, 80}, {0, 2, 80}},
        {{1, -3, 80}, {1, 0, 80}},
        {{9, 1, 80}, {0, 1, 80}},
        {{NAN, 1, 80}, {0, 1, 80}},
        {{0, NAN, 80}, {0, 0, 80}},
        {{2, 1, 80, 50}, {2, 1, 80, 10}},
        {{0, 1, 80, 0, 500, -3}, {0, 1, 80, 0, 60, 0}},
    };
    for (const Pair& p : pairs) {
        Chain odd(p.odd);
        Chain valid(p.valid);
        const std::vector<float> x = testing::whiteNoise(8 * kBlockFrames, 3);
        const std::vector<float> a = odd.run(x, x.size());
        const std::vector<float> b = valid.run(x, x.size());
        for (std::size_t n = 0; n < a.size(); ++n) {
            ASSERT_NEAR(a[n], b[n], 1e-6) << n;
        }
    }
    for (float cutoff : {NAN, INFINITY, -INFINITY, 1e30f}) {
        Chain odd({0, 2, cutoff, NAN, NAN, NAN});
        const std::vector<float> y = odd.run(testing::whiteNoise(8 * kBlockFrames, 5), 8 * kBlockFrames);
        for (float v : y) {
            ASSERT_TRUE(std::isfinite(v)) << cutoff;
        }
    }
}

TEST(FilterModule, RepeatedDesignsMatchFreshOnes) {
    // A module keeps its latest design and prewarps for inputs that repeat. Whatever it designed
    // before, and after a change of type or sample rate, its design must be exactly that of a
    // fresh module with the same settings.
    auto instrument = testing::makeInstrument();
    struct Design {
        double frequency;
        double bandwidth;
        double peakGain;
        double peakShape;
    };
    auto designOf = [&](FilterModule& filter, const Design& d) {
        BiquadCascade cascade;
        filter.design(d.frequency, d.bandwidth, d.peakGain, d.peakShape, cascade,
                      FilterModule::Bank::Targets);
        return cascade;
    };
    auto fresh = [&](float type, float rate) {
        auto filter = std::make_unique<FilterModule>(nullptr, instrument.get(), 2, 1, 1, true);
        filter->setSampleRate(rate);
        filter->setParameter(1, type);
        filter->setParameter(2, 2.0f);
        return filter;
    };
    auto expectSame = [](const BiquadCascade& a, const BiquadCascade& b) {
        ASSERT_EQ(a.count, b.count);
        for (int i = 0; i < a.count; ++i) {
            EXPECT_TRUE(a.targets[i].sameCoefficients(b.targets[i])) << i;
        }
    };
    const Design held{1000.0, 2.0, 12.0, 0.3};
    const Design moved{2500.0, 1.0, 30.0, 0.8};
    auto used = fresh(FilterModule::BandPass, 44100.0f);
    for (const Design& d : {held, moved, held, held}) {
        expectSame(designOf(*used, d), designOf(*fresh(FilterModule::BandPass, 44100.0f), d));
    }
    used->setParameter(1, FilterModule::HighPass);
    expectSame(designOf(*used, held), designOf(*fresh(FilterModule::HighPass, 44100.0f), held));
    used->setSampleRate(48000.0f);
    expectSame(designOf(*used, held), designOf(*fresh(FilterModule::HighPass, 48000.0f), held));
    const BiquadCascade atNewRate = designOf(*used, held);
    const BiquadCascade atOldRate = designOf(*fresh(FilterModule::HighPass, 44100.0f), held);
    EXPECT_FALSE(atNewRate.targets[0].sameCoefficients(atOldRate.targets[0]));
}

TEST(FilterModule, UnconnectedInputGivesSilence) {
    auto instrument = testing::makeInstrument();
    Instrument& in = *instrument;
    auto& filter = placeModule(in.audioPatch, std::make_unique<FilterModule>(nullptr, &in, 2, 1, 1, true));
    placeModule(in.audioPatch, std::make_unique<GainModule>(nullptr, &in, 29, 5, 1));
    in.audioPatch.applyBuildCommand(connectCommand(1, 2, 0, 29, 0), nullptr);
    std::fill_n(filter.outputs[0]->channel[1], kBlockFrames, 0.5f);
    in.audioPatch.process(kBlockFrames);
    for (int n = 0; n < kBlockFrames; ++n) {
        ASSERT_EQ(filter.outputs[0]->channel[1][n], 0.0f);
    }
    EXPECT_FALSE(filter.isActive(true));
}

TEST(FilterModule, FactoryBuildsItInBothAudioPatches) {
    auto instrument = testing::makeInstrument();
    for (ModuleTable table : {ModuleTable::VoiceAudio, ModuleTable::InstrumentAudio}) {
        EXPECT_EQ(findModuleKind(table, 1), &FilterModule::kKind);
        ModuleMaker make = findModuleMaker(table, 1);
        ASSERT_NE(make, nullptr);
        Voice* voice = table == ModuleTable::VoiceAudio ? &instrument->voice(0) : nullptr;
        const auto module = make(voice, *instrument, 3, 1);
        EXPECT_NE(dynamic_cast<FilterModule*>(module.get()), nullptr);
    }
    EXPECT_EQ(FilterModule::kKind.paramStateCount, 4);
    EXPECT_EQ(FilterModule::kKind.parameter(2)->outOfRange, OutOfRange::Clamp);
}

} // namespace
} // namespace tonegraph
