#include "modules/audio/ShaperModule.h"
#include "EffectTestSignals.h"
#include "engine/ModuleFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tonegraph {
namespace {

using testing::EffectRig;
using testing::Stereo;

constexpr int kShaperCode = 15;

struct ShaperSettings {
    float curve = 0.0f;
    float drive = 0.0f;    // dB
    float level = 0.0f;    // dB
    float hardness = 0.0f; // -1 .. 1
};

// The curves as closed forms of the driven sample x.
double curveOracle(const ShaperSettings& s, double x) {
    switch (static_cast<int>(s.curve)) {
    case 0:
        return std::tanh(x);
    case 1: {
        // Soft clip with knee k = 1 - 1/h, h the hardness mapped to 0.5 .. 0.999: odd, |x| /
        // (|x| (1 + k) - k), whose slope at 0 is -1/k and which passes through +-1 at +-1.
        const double h = std::clamp((s.hardness + 1.0) / 2.0, 0.5, 0.999);
        const double k = 1.0 - 1.0 / h;
        return std::copysign(std::abs(x) / (std::abs(x) * (1.0 + k) - k), x);
    }
    default:
        return std::clamp(x, -1.0, 1.0);
    }
}

double gain(float db) {
    return std::pow(10.0, db / 20.0);
}

EffectRig<ShaperModule> shaper(const ShaperSettings& s, testing::SignalSource::Generator input) {
    EffectRig<ShaperModule> rig(kShaperCode);
    rig.addSource(1, std::move(input));
    rig.effect->setParameter(1, s.curve);
    rig.effect->setParameter(2, s.drive);
    rig.effect->setParameter(3, s.level);
    rig.effect->setParameter(4, s.hardness);
    return rig;
}

TEST(Shaper, FastTanhFollowsTheExactFunction) {
    double worst = 0.0;
    double worstRelative = 0.0;
    for (int i = -2000000; i <= 2000000; ++i) {
        const float x = static_cast<float>(i) * 1.25e-5f; // -25 .. 25
        const double exact = std::tanh(static_cast<double>(x));
        const double error = std::abs(shaperTanh(x) - exact);
        worst = std::max(worst, error);
        if (x != 0.0f) {
            worstRelative = std::max(worstRelative, error / std::abs(exact));
        }
    }
    EXPECT_LT(worst, 2e-7);
    EXPECT_LT(worstRelative, 1e-6);
    EXPECT_EQ(shaperTanh(0.0f), 0.0f);
    EXPECT_EQ(shaperTanh(1e30f), 1.0f);
    EXPECT_EQ(shaperTanh(-std::numeric_limits<float>::infinity()), -1.0f);
    EXPECT_EQ(std::abs(shaperTanh(std::nanf(""))), 1.0f);
    for (float tiny : {1e-30f, 1e-10f, 3e-3f}) {
        EXPECT_FLOAT_EQ(shaperTanh(tiny), std::tanh(tiny));
        EXPECT_EQ(shaperTanh(-tiny), -shaperTanh(tiny));
    }
}

// The block version computes four lanes with both branches and selects; it must give exactly the
// values of a plain loop over shaperTanh, across the branch limits, the special values and the
// ramps, for every position of a value within a group of four and in the tail.
TEST(Shaper, TanhBlockMatchesTheOneSampleLoop) {
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 0.25f,
                                 -0.25f,
                                 std::nextafter(0.25f, 0.0f),
                                 20.0f,
                                 -20.0f,
                                 std::nextafter(20.0f, 0.0f),
                                 1e-40f,
                                 -1e-40f,
                                 1e30f,
                                 -1e30f,
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::nanf("")};
    for (int i = 0; i < 4000; ++i) {
        values.push_back(-25.0f + 0.0125f * static_cast<float>(i) + 1e-4f);
    }
    const int count = static_cast<int>(values.size()) - 3; // leaves a tail of three
    for (float driveStep : {0.0f, 1e-4f}) {
        std::vector<float> block(values.begin(), values.begin() + count);
        float drive = 0.9f;
        float level = 1.1f;
        float knee = -0.5f;
        shaperTanhRun(block.data(), count, drive, level, knee, driveStep, -2e-5f, 3e-5f);
        float g = 0.9f;
        float l = 1.1f;
        float k = -0.5f;
        for (int i = 0; i < count; ++i) {
            const float expected = shaperTanh(values[i] * g) * l;
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(block[i])) << i;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(block[i]), std::bit_cast<std::uint32_t>(expected))
                    << "value " << values[i] << " at " << i;
            }
            g += driveStep;
            l += -2e-5f;
            k += 3e-5f;
        }
        EXPECT_EQ(drive, g);
        EXPECT_EQ(level, l);
        EXPECT_EQ(knee, k);
    }
}

// The stereo block takes shortcuts the one-sample loop does not: held ramps repeat their values,
// a group of four skips the curve branches none of its samples takes, and equal channels share one
// curve evaluation. Every curve must still give the loop's bits, for held and moving ramps
// (a -0 drive with a zero step moves: -0 + 0 is +0), channels equal or not, and across the
// branch limits.
TEST(Shaper, CurveBlocksMatchTheOneSampleLoop) {
    constexpr int kCount = 2003; // leaves a tail of three
    std::vector<float> left(kCount);
    std::vector<float> right(kCount);
    for (int i = 0; i < kCount; ++i) {
        // A sine through both branch limits; the right channel equals the left for the first
        // half and differs, in places by the sign only, afterwards.
        left[i] = 3.0f * static_cast<float>(std::sin(0.011 * i)) + (i % 7 == 0 ? 0.2f : 0.0f);
        right[i] = i < kCount / 2 ? left[i] : (i % 5 == 0 ? -left[i] : 0.9f * left[i]);
    }
    left[10] = std::numeric_limits<float>::infinity();
    left[11] = -0.0f;
    left[1500] = 0.25f;
    right[1501] = -1.0f;

    struct RampCase {
        float drive, level, knee, driveStep, levelStep, kneeStep;
    };
    const RampCase ramps[] = {
        {1.3f, 0.8f, -0.4f, 0.0f, 0.0f, 0.0f},     // held
        {0.9f, 1.1f, -0.5f, 1e-4f, -2e-5f, 3e-5f}, // moving
        {-0.0f, 1.0f, -0.3f, 0.0f, 0.0f, 0.0f},    // -0 drive: moves to +0
        {1.0f, 0.7f, -0.9f, 0.0f, 0.0f, 1e-4f},    // only the knee moves
    };
    auto curveOf = [](int curve, float x, float k) {
        switch (curve) {
        case 0:
            return shaperTanh(x);
        case 1:
            return x >= 0.0f ? x / (x + k * (x - 1.0f)) : x / (k * (-x - 1.0f) - x);
        default:
            return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
        }
    };
    for (int curve = 0; curve < ShaperModule::kCurveCount; ++curve) {
        for (const RampCase& r : ramps) {
            for (bool stereo : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << "curve " << curve << " drive " << r.drive << " knee step " << r.kneeStep
                             << (stereo ? " stereo" : " mono"));
                std::vector<float> l = left;
                std::vector<float> rr = right;
                float drive = r.drive;
                float level = r.level;
                float knee = r.knee;
                shaperCurveRun(curve, l.data(), stereo ? rr.data() : nullptr, kCount, drive, level, knee,
                               r.driveStep, r.levelStep, r.kneeStep);
                float g = r.drive;
                float v = r.level;
                float k = r.knee;
                for (int i = 0; i < kCount; ++i) {
                    const float expectedLeft = curveOf(curve, left[i] * g, k) * v;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(l[i]), std::bit_cast<std::uint32_t>(expectedLeft))
                        << i;
                    const float expectedRight = stereo ? curveOf(curve, right[i] * g, k) * v : right[i];
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(rr[i]),
                              std::bit_cast<std::uint32_t>(expectedRight))
                        << i;
                    g += r.driveStep;
                    v += r.levelStep;
                    k += r.kneeStep;
                }
                EXPECT_EQ(std::bit_cast<std::uint32_t>(drive), std::bit_cast<std::uint32_t>(g));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(level), std::bit_cast<std::uint32_t>(v));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(knee), std::bit_cast<std::uint32_t>(k));
            }
        }
    }
}

struct CurveCase {
    ShaperSettings settings;
    float input;
};

// A constant input settles through the resampling filters (unity gain at zero frequency) to the
// curve's value, so each curve can be read point by point; the negated input gives the negated
// output.
TEST(Shaper, ConstantInputsSettleOnOddSymmetricCurves) {
    const CurveCase cases[] = {
        {{.curve = 0}, 0.5f},
        {{.curve = 0, .drive = 12.0f}, 0.3f},
        {{.curve = 0, .drive = 30.0f, .level = -6.0f}, 0.8f},
        {{.curve = 1, .drive = 6.0f, .hardness = -1.0f}, 0.7f}, // k = -1: linear
        {{.curve = 1, .hardness = 1.0f}, 0.01f},                // k = -0.001: 0.91 at 0.01
        {{.curve = 1, .hardness = 1.0f}, 1.0f},                 // through 1 at 1
        {{.curve = 1, .hardness = 1.0f}, 50.0f},                // towards 1.001
        {{.curve = 1, .hardness = 0.5f}, 2.0f},                 // k = -1/3: 1.2
        {{.curve = 1, .drive = -6.0f, .hardness = 0.2f}, 0.4f},
        {{.curve = 2}, 0.6f},
        {{.curve = 2}, 1.5f},
        {{.curve = 2, .drive = 20.0f, .level = 3.0f}, 0.05f},
    };
    for (const CurveCase& test : cases) {
        const ShaperSettings& s = test.settings;
        const double expected = curveOracle(s, test.input * gain(s.drive)) * gain(s.level);
        double settled[2];
        for (int sign = 0; sign < 2; ++sign) {
            const float input = sign == 0 ? test.input : -test.input;
            auto rig = shaper(s, testing::constant(input));
            const Stereo& out = rig.run(10);
            settled[sign] = out.channel[0].back();
            EXPECT_EQ(out.channel[1].back(), out.channel[0].back());
        }
        SCOPED_TRACE(::testing::Message() << "curve " << s.curve << " drive " << s.drive << " hardness "
                                          << s.hardness << " input " << test.input);
        EXPECT_NEAR(settled[0], expected, 2e-6 * std::max(1.0, std::abs(expected)));
        EXPECT_NEAR(settled[1], -settled[0], 1e-6 * std::max(1.0, std::abs(expected)));
    }
    // The landmarks of the hardest soft clip: 0.91 at 0.01, approaching 1.001 for large inputs.
    EXPECT_NEAR(curveOracle({.curve = 1, .hardness = 1.0f}, 0.01), 0.91, 0.001);
    EXPECT_NEAR(curveOracle({.curve = 1, .hardness = 1.0f}, 1e9), 1.001, 0.0001);
}

struct SmallSignalCase {
    ShaperSettings settings;
    double slope; // of the curve at zero
    double hertz;
};

// Small sines pass with the curve's slope at zero times drive and level, from low frequencies to
// near the top of the band: the fourfold resampling is transparent below 18 kHz.
TEST(Shaper, SmallSignalsPassAtTheCurvesSlope) {
    const SmallSignalCase cases[] = {
        {{.curve = 0, .drive = 6.0f}, 1.0, 1000.0},
        {{.curve = 0, .level = -10.0f}, 1.0, 15000.0},
        {{.curve = 1, .hardness = -1.0f}, 1.0, 3000.0},
        {{.curve = 1, .hardness = 0.5f}, 3.0, 1000.0}, // h = 0.75: slope h / (1 - h)
        {{.curve = 1, .hardness = 0.9f}, 19.0, 200.0}, // h = 0.95
        {{.curve = 1, .hardness = 0.9f}, 19.0, 17000.0},
        {{.curve = 2, .drive = 12.0f}, 1.0, 8000.0},
    };
    constexpr double kAmplitude = 1e-6; // far inside every curve's linear range
    for (const SmallSignalCase& test : cases) {
        const ShaperSettings& s = test.settings;
        SCOPED_TRACE(::testing::Message()
                     << "curve " << s.curve << " hardness " << s.hardness << " at " << test.hertz << " Hz");
        auto rig = shaper(s, testing::sineWave(test.hertz, kAmplitude));
        const Stereo& out = rig.run(30);
        const double expected = kAmplitude * test.slope * gain(s.drive) * gain(s.level);
        for (int c = 0; c < 2; ++c) {
            // 4410 samples: a whole number of cycles of every frequency above.
            EXPECT_NEAR(testing::amplitudeAt(out.channel[c], test.hertz, 2048, 4410), expected,
                        2e-3 * expected);
        }
    }
}

// A loud sine driven into tanh makes harmonics far above the band. At the base rate they would
// fold back between the harmonics (a naive tanh leaves them less than 40 dB down); at four times the
// rate they are filtered out before the rate comes down.
TEST(Shaper, AliasesOfADrivenSineStayFarBelowItsHarmonics) {
    constexpr std::size_t kWindow = 16384;
    constexpr int kCycles = 1001; // odd: no harmonic or alias of it lands on another's bin
    const double hertz = kCycles * kSampleRate / kWindow;
    const ShaperSettings s{.curve = 0, .drive = 12.0f};
    auto rig = shaper(s, testing::sineWave(hertz));
    const std::size_t begin = 8192; // past the filters' settling
    const Stereo& out = rig.run(static_cast<int>((begin + kWindow) / kBlockFrames));

    // The same curve applied at the base rate, as a reference for how much would fold back.
    std::vector<float> naive(begin + kWindow);
    for (std::size_t n = 0; n < naive.size(); ++n) {
        naive[n] = static_cast<float>(
            std::tanh(gain(s.drive) * std::sin(2.0 * std::numbers::pi * hertz * n / kSampleRate)));
    }

    // Power of the harmonic bins against that of every other bin below topHertz (DC excluded).
    auto aliasRatioDb = [&](const std::vector<float>& x, double topHertz) {
        const std::vector<double> power = testing::powerSpectrum(x, begin, kWindow);
        const auto top = std::min(power.size(), static_cast<std::size_t>(topHertz * kWindow / kSampleRate));
        double harmonic = 0.0;
        double other = 0.0;
        for (std::size_t k = 1; k < top; ++k) {
            if (k % kCycles == 0) {
                harmonic += power[k];
            } else {
                other += power[k];
            }
        }
        return testing::decibels(other / harmonic);
    };
    // Up to 18 kHz, where the resampling filters pass everything, aliases are gone to the
    // rounding floor; over the whole band some leak through the filters' transition band.
    const double naiveDb = aliasRatioDb(naive, 18000.0);
    EXPECT_GT(naiveDb, -40.0); // the test signal does alias at the base rate
    EXPECT_LT(aliasRatioDb(out.channel[0], 18000.0), -100.0);
    EXPECT_LT(aliasRatioDb(out.channel[1], 18000.0), -100.0);
    EXPECT_LT(aliasRatioDb(out.channel[0], kSampleRate / 2 + 1), -70.0);
}

// Equal up to the dither the resampling adds (about 1e-20, seeded differently in every rig).
void expectSameSignal(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t n = 0; n < a.size(); ++n) {
        ASSERT_NEAR(a[n], b[n], 1e-12) << n;
    }
}

TEST(Shaper, CurvesOutsideTheTableActAsTheNearestOne) {
    auto run = [](float curve) {
        auto rig = shaper({.curve = curve, .drive = 18.0f, .hardness = 0.3f}, testing::sineWave(440.0, 0.7));
        return rig.run(8).channel[0];
    };
    const std::vector<float> first = run(0.0f);
    const std::vector<float> last = run(2.0f);
    EXPECT_GT(std::abs(first[1000] - last[1000]), 0.01f);
    expectSameSignal(run(-3.0f), first);
    expectSameSignal(run(std::nanf("")), first);
    expectSameSignal(run(1.9f), run(1.0f)); // truncated toward zero
    expectSameSignal(run(7.0f), last);
    expectSameSignal(run(1e30f), last);
    // The song loader refuses such values.
    const ParameterSpec* curve = ShaperModule::kKind.parameter(1);
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->outOfRange, OutOfRange::Reject);
    EXPECT_EQ(curve->maximum, 2.0f);
}

TEST(Shaper, UnconnectedInputIsSilentAndTheKindServesBothAudioPatches) {
    auto rig = shaper({.curve = 0, .drive = 6.0f}, testing::sineWave(440.0));
    rig.run(4);
    EXPECT_TRUE(rig.effect->isActive(true));
    rig.disconnect(0);
    const Stereo& out = rig.run(2);
    EXPECT_TRUE(std::all_of(out.channel[1].end() - 2 * kBlockFrames, out.channel[1].end(),
                            [](float x) { return x == 0.0f; }));
    EXPECT_EQ(findModuleKind(ModuleTable::VoiceAudio, kShaperCode), &ShaperModule::kKind);
    EXPECT_EQ(findModuleKind(ModuleTable::InstrumentAudio, kShaperCode), &ShaperModule::kKind);
}

} // namespace
} // namespace tonegraph
