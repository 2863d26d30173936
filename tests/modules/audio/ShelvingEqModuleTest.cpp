#include "modules/audio/ShelvingEqModule.h"
#include "EffectTestSignals.h"
#include "engine/ModuleFactory.h"
#include "modules/audio/HalfbandFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace tonegraph {
namespace {

using testing::EffectRig;
using testing::Stereo;

constexpr int kEqCode = 13;
constexpr double kDoubledRate = 2.0 * kSampleRate;

struct EqSettings {
    float lowGain = 0.0f;     // dB
    float highGain = 0.0f;    // dB
    float lowFreq = 100.0f;   // Hz
    float highFreq = 4000.0f; // Hz
};

EffectRig<ShelvingEqModule> equaliser(const EqSettings& s, testing::SignalSource::Generator input) {
    EffectRig<ShelvingEqModule> rig(kEqCode);
    rig.addSource(1, std::move(input));
    rig.effect->setParameter(1, s.lowGain);
    rig.effect->setParameter(2, s.highGain);
    rig.effect->setParameter(3, s.lowFreq);
    rig.effect->setParameter(4, s.highFreq);
    return rig;
}

// The shelves as analogue prototypes in s normalised to their corner, read at the frequency the
// bilinear transform at the doubled rate maps there. Low shelf (s^2 + sqrt(2V) s + V) /
// (s^2 + sqrt(2W) s + W), high shelf (V s^2 + sqrt(2V) s + 1) / (W s^2 + sqrt(2W) s + 1), with
// V = A, W = 1 for a boost and V = 1, W = 1/A for a cut of A = 10^(dB/20).
double shelfDb(bool low, double gainDb, double corner, double hertz) {
    const double a = std::pow(10.0, gainDb / 20.0);
    const double v = a >= 1.0 ? a : 1.0;
    const double w = a >= 1.0 ? 1.0 : 1.0 / a;
    const double omega = std::tan(std::numbers::pi * hertz / kDoubledRate) /
                         std::tan(std::numbers::pi * corner / kDoubledRate);
    const std::complex<double> s(0.0, omega);
    const std::complex<double> h =
        low ? (s * s + std::sqrt(2.0 * v) * s + v) / (s * s + std::sqrt(2.0 * w) * s + w)
            : (v * s * s + std::sqrt(2.0 * v) * s + 1.0) / (w * s * s + std::sqrt(2.0 * w) * s + 1.0);
    return 20.0 * std::log10(std::abs(h));
}

// Gain in dB of a unit sine at hertz (a multiple of 10 Hz: the 0.1 s window holds whole cycles).
double measuredDb(const EqSettings& s, double hertz) {
    auto rig = equaliser(s, testing::sineWave(hertz));
    const Stereo& out = rig.run(60);
    const double left = testing::amplitudeAt(out.channel[0], hertz, 8820, 4410);
    const double right = testing::amplitudeAt(out.channel[1], hertz, 8820, 4410);
    EXPECT_NEAR(left, right, 1e-6 * left);
    return 20.0 * std::log10(left);
}

struct Landmark {
    EqSettings settings;
    double hertz;
    double expectedDb;
};

TEST(ShelvingEq, ShelfResponsesMatchTheirStatedLandmarks) {
    const Landmark cases[] = {
        {{.lowGain = 12.0f}, 20.0, 12.0},      {{.lowGain = 12.0f}, 100.0, 9.26},
        {{.lowGain = 12.0f}, 1000.0, 0.0},     {{.lowGain = 12.0f}, 10000.0, 0.0},
        {{.highGain = -12.0f}, 20.0, 0.0},     {{.highGain = -12.0f}, 1000.0, -0.24},
        {{.highGain = -12.0f}, 4000.0, -9.26}, {{.highGain = -12.0f}, 16000.0, -12.0},
        {{.lowGain = -12.0f}, 20.0, -12.0},    {{.lowGain = -12.0f}, 100.0, -9.26}, // the mirror image
    };
    for (const Landmark& test : cases) {
        SCOPED_TRACE(::testing::Message() << "low " << test.settings.lowGain << " high "
                                          << test.settings.highGain << " at " << test.hertz << " Hz");
        EXPECT_NEAR(measuredDb(test.settings, test.hertz), test.expectedDb, 0.05);
    }
}

TEST(ShelvingEq, ResponseFollowsBothShelvesAcrossTheBand) {
    const EqSettings settings[] = {
        {.lowGain = -8.0f, .highGain = 5.0f, .lowFreq = 250.0f, .highFreq = 6000.0f},
        {.lowGain = 18.0f, .highGain = -20.0f, .lowFreq = 2000.0f, .highFreq = 3000.0f},
        {.lowGain = 3.0f, .highGain = 9.0f, .lowFreq = 9000.0f, .highFreq = 14000.0f},
    };
    for (const EqSettings& s : settings) {
        for (double hertz : {30.0, 250.0, 1000.0, 2500.0, 6000.0, 11030.0, 15000.0, 18000.0}) {
            SCOPED_TRACE(::testing::Message()
                         << "low " << s.lowGain << " dB at " << s.lowFreq << " Hz, high " << s.highGain
                         << " dB at " << s.highFreq << " Hz; at " << hertz);
            const double expected =
                shelfDb(true, s.lowGain, s.lowFreq, hertz) + shelfDb(false, s.highGain, s.highFreq, hertz);
            EXPECT_NEAR(measuredDb(s, hertz), expected, 0.02);
        }
    }
}

// A constant input comes out at the low shelf's gain; near half the Nyquist frequency, far above
// the lowest high corner, the high shelf's gain applies.
TEST(ShelvingEq, GainsAtZeroFrequencyAndHalfNyquistAreTheSettings) {
    for (float db : {-30.0f, -12.0f, 0.0f, 6.0f, 24.0f}) {
        SCOPED_TRACE(db);
        auto rig = equaliser({.lowGain = db, .highGain = -db, .lowFreq = 300.0f, .highFreq = 600.0f},
                             testing::constant(0.5f));
        const Stereo& out = rig.run(100);
        // Within 0.01 dB: the sections run on single-precision coefficients, whose rounding moves
        // a low corner's gain at zero frequency by about 1e-4 of itself.
        EXPECT_NEAR(20.0 * std::log10(out.channel[0].back() / 0.5), db, 0.01);
        EXPECT_NEAR(
            measuredDb({.lowGain = -db, .highGain = db, .lowFreq = 40.0f, .highFreq = 600.0f}, 11030.0), db,
            0.05);
    }
}

TEST(ShelvingEq, FlatSettingsLeaveOnlyTheResampling) {
    auto input = [](int c, long n) {
        return static_cast<float>(std::sin(0.05 * n + c) + 0.3 * std::sin(1.9 * n));
    };
    auto rig = equaliser({.lowGain = 0.0f, .highGain = 0.0f, .lowFreq = 700.0f, .highFreq = 9000.0f}, input);
    const Stereo& out = rig.run(20);
    HalfbandFilter up;
    HalfbandFilter down;
    up.reset();
    up.design();
    down.reset();
    down.design();
    SignalBuffer in(2, kBlockFrames);
    SignalBuffer doubled(2, 2 * kBlockFrames);
    SignalBuffer expected(2, kBlockFrames);
    for (int b = 0; b < 20; ++b) {
        for (int c = 0; c < 2; ++c) {
            for (int n = 0; n < kBlockFrames; ++n) {
                in.channel[c][n] = input(c, b * kBlockFrames + n);
            }
        }
        up.upsample(doubled, in, kBlockFrames);
        down.downsample(expected, doubled, kBlockFrames);
        for (int c = 0; c < 2; ++c) {
            for (int n = 0; n < kBlockFrames; ++n) {
                ASSERT_NEAR(out.channel[c][b * kBlockFrames + n], expected.channel[c][n], 1e-6)
                    << b << " " << n;
            }
        }
    }
}

// Settings that must sound identical: corners beyond their limits, and a corner moved by a route
// in octaves.
TEST(ShelvingEq, CornersAreLimitedAndModulatedInOctaves) {
    struct Pair {
        const char* what;
        EqSettings a;
        float octaves; // route on a's low corner
        EqSettings b;
    };
    const Pair pairs[] = {
        {"high corner 20000 Hz acts as 16000 Hz",
         {.highGain = -9.0f, .highFreq = 20000.0f},
         0.0f,
         {.highGain = -9.0f, .highFreq = 16000.0f}},
        {"low corner 5 Hz acts as 40 Hz",
         {.lowGain = 9.0f, .lowFreq = 5.0f},
         0.0f,
         {.lowGain = 9.0f, .lowFreq = 40.0f}},
        {"one octave up doubles the low corner",
         {.lowGain = 9.0f, .lowFreq = 200.0f},
         1.0f,
         {.lowGain = 9.0f, .lowFreq = 400.0f}},
        {"two octaves up is limited to 10000 Hz",
         {.lowGain = -9.0f, .lowFreq = 4000.0f},
         2.0f,
         {.lowGain = -9.0f, .lowFreq = 10000.0f}},
    };
    auto input = [](int c, long n) {
        return static_cast<float>(std::sin(0.01 * n + c) + 0.5 * std::sin(0.7 * n));
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.what);
        auto a = equaliser(pair.a, input);
        if (pair.octaves != 0.0f) {
            auto& ramp =
                testing::placeModule(a.instrument->controlPatch,
                                     std::make_unique<testing::ControlRamp>(nullptr, a.instrument.get(), 0));
            ramp.from = ramp.to = pair.octaves;
            a.instrument->controlPatch.process(kBlockFrames);
            ASSERT_TRUE(
                applyRouteCommand({1, 29003, 2000000, 0, 1.0f}, *a.effect, a.instrument->controlPatch));
        }
        auto b = equaliser(pair.b, input);
        const Stereo& outA = a.run(20);
        const Stereo& outB = b.run(20);
        for (int c = 0; c < 2; ++c) {
            for (std::size_t n = 0; n < outA.channel[c].size(); ++n) {
                ASSERT_NEAR(outA.channel[c][n], outB.channel[c][n], 1e-6) << n;
            }
        }
    }
}

TEST(ShelvingEq, UnconnectedInputIsSilentAndTheKindServesBothAudioPatches) {
    EffectRig<ShelvingEqModule> rig(kEqCode);
    rig.effect->setParameter(1, 12.0f);
    rig.effect->outputs[0]->channel[1][9] = 1.0f;
    const Stereo& out = rig.run(1);
    EXPECT_TRUE(std::all_of(out.channel[1].begin(), out.channel[1].end(), [](float x) { return x == 0.0f; }));
    EXPECT_FALSE(rig.effect->isActive(true));
    EXPECT_EQ(findModuleKind(ModuleTable::VoiceAudio, kEqCode), &ShelvingEqModule::kKind);
    EXPECT_EQ(findModuleKind(ModuleTable::InstrumentAudio, kEqCode), &ShelvingEqModule::kKind);
}

} // namespace
} // namespace tonegraph
