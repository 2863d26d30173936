#include "modules/audio/ReverbModule.h"
#include "EffectTestSupport.h"
#include "engine/ModuleFactory.h"
#include "engine/TestModules.h"
#include "modules/audio/GainModule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <set>
#include <vector>

namespace tonegraph {
namespace {

using testing::BufferSource;
using testing::connectCommand;
using testing::placeModule;

struct Settings {
    float preset = 0;
    float matrix = 0;
    float size = 10;
    float lowDecay = -20;
    float highDecay = -20;
    float sweepRate = 0;
    float sweepDepth = 0;
    float inAngle = 0;
    float outAngle = 0;
    float dryLevel = -400;
    float wetLevel = 0;
};

// A reverb in an effect chain: source in slot 1, reverb in slot 2, output gain in slot 29.
class Chain {
public:
    Chain(const Settings& s, float rate = kSampleRate)
        : instrument(testing::makeInstrument()), in(*instrument) {
        source = &placeModule(in.audioPatch, std::make_unique<BufferSource>(nullptr, &in, 1));
        reverb = &placeModule(in.audioPatch, std::make_unique<ReverbModule>(nullptr, &in, 2, 12), rate);
        placeModule(in.audioPatch, std::make_unique<GainModule>(nullptr, &in, 29, 5, 1));
        in.audioPatch.applyBuildCommand(connectCommand(1, 1, 0, 2, 0), nullptr);
        in.audioPatch.applyBuildCommand(connectCommand(1, 2, 0, 29, 0), nullptr);
        const float values[] = {s.preset,     s.matrix,  s.size,     s.lowDecay, s.highDecay, s.sweepRate,
                                s.sweepDepth, s.inAngle, s.outAngle, s.dryLevel, s.wetLevel};
        for (int i = 0; i < 11; ++i) {
            reverb->setParameter(i + 1, values[i]);
        }
    }
    void run(std::size_t length) {
        while (left.size() < length) {
            in.audioPatch.process(kBlockFrames);
            const SignalBuffer& out = *reverb->outputs[0];
            left.insert(left.end(), out.channel[0], out.channel[0] + kBlockFrames);
            right.insert(right.end(), out.channel[1], out.channel[1] + kBlockFrames);
        }
    }
    // Mean power of both channels over [from, to) seconds.
    double power(double from, double to, double rate = kSampleRate) const {
        const auto first = static_cast<std::size_t>(from * rate);
        const auto last = static_cast<std::size_t>(to * rate);
        double sum = 0.0;
        for (std::size_t n = first; n < last; ++n) {
            sum += static_cast<double>(left[n]) * left[n] + static_cast<double>(right[n]) * right[n];
        }
        return sum / static_cast<double>(last - first);
    }

    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    BufferSource* source = nullptr;
    ReverbModule* reverb = nullptr;
    std::vector<float> left;
    std::vector<float> right;
};

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    double mx = 0.0;
    double my = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= static_cast<double>(x.size());
    my /= static_cast<double>(y.size());
    double sxy = 0.0;
    double sxx = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxy / sxx;
}

// Decay rate (dB per second) of the tail's energy over [from, to) seconds, from consecutive
// windows: the whole band (frequency 0) or the Hann-windowed level at one frequency.
double decayRate(const Chain& chain, double from, double to, double frequency = 0.0) {
    constexpr int kWindow = 4096;
    std::vector<double> times;
    std::vector<double> levels;
    for (auto start = static_cast<std::size_t>(from * kSampleRate);
         start + kWindow <= static_cast<std::size_t>(to * kSampleRate); start += kWindow / 2) {
        double energy = 0.0;
        for (const std::vector<float>* channel : {&chain.left, &chain.right}) {
            if (frequency == 0.0) {
                for (int n = 0; n < kWindow; ++n) {
                    energy += std::pow(static_cast<double>((*channel)[start + n]), 2.0);
                }
            } else {
                std::complex<double> sum = 0.0;
                for (int n = 0; n < kWindow; ++n) {
                    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kWindow);
                    sum += hann * (*channel)[start + n] *
                           std::polar(1.0, -2.0 * std::numbers::pi * frequency * n / kSampleRate);
                }
                energy += std::norm(sum);
            }
        }
        times.push_back((static_cast<double>(start) + kWindow / 2) / kSampleRate);
        levels.push_back(10.0 * std::log10(energy));
    }
    return slope(times, levels);
}

TEST(ReverbModule, TailDecaysAtItsSetRate) {
    // An impulse's tail loses energy at the set decay in dB per second, within 10 %. While the
    // reads sweep, their interpolation smears the highs, which then die faster than set; the lows
    // keep the set rate.
    struct DecayCase {
        Settings settings;
        double seconds; // of tail measured, from 0.2 s on
    };
    const DecayCase cases[] = {
        {{0, 0, 10, -20, -20}, 2.5},
        {{1, 7, 25, -60, -60}, 0.9},
        {{0, 14, 3, -6, -6, 0, 0, 45, 20}, 5.0},
        {{0, 12, 4, -8, -8, 0.5f, 0.05f}, 5.0},
        {{1, 9, 40, -30, -30, 2.0f, 0.02f, 30, 70}, 1.8},
    };
    for (const DecayCase& c : cases) {
        Chain chain(c.settings);
        chain.source->left = testing::impulse(1);
        chain.source->right = testing::impulse(1, 0.5f);
        chain.run(static_cast<std::size_t>((0.2 + c.seconds) * kSampleRate));
        const double set = c.settings.lowDecay;
        const bool swept = c.settings.sweepDepth > 0.0f;
        const double rate = decayRate(chain, 0.2, 0.2 + c.seconds, swept ? 200.0 : 0.0);
        EXPECT_NEAR(rate, set, 0.1 * -set) << "size " << c.settings.size << " matrix " << c.settings.matrix;
        if (swept) {
            EXPECT_LT(decayRate(chain, 0.2, 0.2 + c.seconds, 15000.0), 0.9 * set) << c.settings.size;
        }
    }
}

TEST(ReverbModule, DampingSetsTheDecayOfLowsAndHighs) {
    // Lows decay at the low rate; near half the sample rate the tail decays at the high rate.
    Chain chain({0, 5, 12, -15, -80});
    chain.source->left = testing::impulse(1);
    chain.run(static_cast<std::size_t>(1.2 * kSampleRate));
    EXPECT_NEAR(decayRate(chain, 0.1, 1.2, 150.0), -15.0, 1.5);
    EXPECT_NEAR(decayRate(chain, 0.1, 0.7, 21000.0), -80.0, 8.0);
}

TEST(ReverbModule, LineLengthsFollowTheRoomSize) {
    Chain chain({0, 0, 10});
    chain.source->left = testing::impulse(1);
    chain.run(kBlockFrames);
    const double ratios[2][4] = {{1.0, 1.5811, 2.2177, 2.7207}, {1.0, 1.4194, 2.6223, 2.2401}};
    for (int i = 0; i < 4; ++i) {
        // Sound needs 1/330 s per metre.
        EXPECT_NEAR(chain.reverb->lineLength(i), 10.0 / 330.0 * ratios[0][i] * kSampleRate, 0.01) << i;
    }
    // The longest line, truncated to whole samples, is the latency: 3635 samples.
    EXPECT_NEAR(chain.reverb->ownLatency(), 3635.0 / kSampleRate, 1e-7);
    chain.reverb->setParameter(1, 1.0f);
    chain.run(2 * kBlockFrames);
    EXPECT_NEAR(chain.reverb->lineLength(2), 10.0 / 330.0 * ratios[1][2] * kSampleRate, 0.01);
    // Every line holds the longest room the loader accepts with room to spare.
    const double longest = ReverbModule::kKind.parameter(3)->maximum / 330.0 * 2.7207 * kSampleRate;
    EXPECT_LT(longest + 3.0, chain.reverb->lineCapacity());
}

TEST(ReverbModule, EveryMatrixKeepsTheEnergyItIsGiven) {
    for (int type = 0; type < ReverbModule::kMatrixCount; ++type) {
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                double dot = 0.0;
                for (int k = 0; k < 4; ++k) {
                    dot += ReverbModule::matrixGain(type, a, k) * ReverbModule::matrixGain(type, b, k);
                }
                EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-6) << "matrix " << type << " rows " << a << ' ' << b;
            }
        }
    }
}

TEST(ReverbModule, IdentityMatricesMakeFourCombs) {
    // Matrix 16 feeds each line back into itself; matrix 17 with inverted sign. With the input angle
    // 0 a left impulse enters lines 1 and 3 (weights 1 and -1), and the left output reads them
    // with weights 0.5 and -0.5: echoes of 0.5 g^k (matrix 17: alternating, the first positive)
    // at multiples of each line's whole-sample length,
    // g being the line's loop gain for the decay over its exact length, and nothing else. Both angles at 90
    // degrees use lines 0 and 2 the same way; in a 0.1 m room line 0 is 13 samples long, so its echoes come
    // back within the 16 samples between two sweep targets.
    struct CombCase {
        float size;
        float angle;
        int lines[2];
    };
    const CombCase cases[] = {{7.0f, 0.0f, {1, 3}}, {0.1f, 90.0f, {0, 2}}};
    for (const CombCase& c : cases) {
        for (float matrix : {16.0f, 17.0f}) {
            const double decay = -30.0;
            Settings settings{0, matrix, c.size, static_cast<float>(decay), static_cast<float>(decay)};
            settings.inAngle = settings.outAngle = c.angle;
            Chain chain(settings);
            chain.source->left = testing::impulse(1);
            chain.run(40000);
            std::map<std::size_t, double> expected;
            std::map<std::size_t, double> tolerance;
            for (int line : c.lines) {
                // Echoes come every whole-sample length; the loop gain is that of the exact one.
                const double length = std::floor(chain.reverb->lineLength(line));
                const double gainDb = (decay + 0.01) * chain.reverb->lineLength(line) / kSampleRate;
                for (int k = 1; k * length < 40000; ++k) {
                    const double sign = matrix == 17.0f && k % 2 == 0 ? -1.0 : 1.0;
                    const auto n = static_cast<std::size_t>(k * length);
                    expected[n] += sign * 0.5 * std::pow(10.0, k * gainDb / 20.0);
                    // The loop gain is 2^(dB/6), within 0.34 % of the dB of 10^(dB/20).
                    tolerance[n] +=
                        0.5 * std::pow(10.0, k * gainDb / 20.0) * 0.004 * std::abs(k * gainDb) / 8.69;
                }
            }
            for (std::size_t n = 0; n < 40000; ++n) {
                const auto found = expected.find(n);
                const double value = found == expected.end() ? 0.0 : found->second;
                const double allowed = found == expected.end() ? 0.0 : tolerance[n];
                ASSERT_NEAR(chain.left[n], value, allowed + 1e-6)
                    << c.size << " matrix " << matrix << " at " << n;
                // (The angle weights that should be 0 are a float rounding of sin(pi), about 4e-7.)
                ASSERT_NEAR(chain.right[n], 0.0, 1e-6) << c.size << " matrix " << matrix << " at " << n;
            }
        }
    }
}

TEST(ReverbModule, MatrixChangeSilencesTheTailAngleChangeDoesNot) {
    Chain chain({0, 0, 10, -10, -10});
    chain.source->left = testing::whiteNoise(kBlockFrames, 9);
    chain.run(40 * kBlockFrames);
    chain.reverb->setParameter(8, 45.0f);
    chain.run(41 * kBlockFrames);
    EXPECT_GT(chain.power(40.0 * kBlockFrames / kSampleRate, 41.0 * kBlockFrames / kSampleRate), 1e-6);
    chain.reverb->setParameter(2, 3.0f);
    chain.run(60 * kBlockFrames);
    // Only the input's anti-denormal noise (1e-20) is left.
    EXPECT_LT(chain.power(41.0 * kBlockFrames / kSampleRate, 60.0 * kBlockFrames / kSampleRate), 1e-30);
}

// Feeds 60 s of noise and compares the output power of its last 20 seconds with the 20 before: a
// stable network has long reached its steady level (give or take the slow fluctuations of a few
// resonant modes); a growing one has not.
void expectSteadyUnderNoise(const Settings& s, const char* what) {
    constexpr float kRate = 4000.0f; // far below the song's rate: the same network, fewer samples
    Chain chain(s, kRate);
    chain.source->left = testing::whiteNoise(static_cast<std::size_t>(60 * kRate), 21, 0.5f);
    chain.source->right = testing::whiteNoise(static_cast<std::size_t>(60 * kRate), 22, 0.5f);
    chain.run(static_cast<std::size_t>(60 * kRate));
    const double early = chain.power(20, 40, kRate);
    const double late = chain.power(40, 60, kRate);
    ASSERT_TRUE(std::isfinite(late)) << what;
    EXPECT_GT(early, 1e-4) << what;
    EXPECT_LT(late, 1.5 * early) << what << " matrix " << s.matrix << " decays " << s.lowDecay << ' '
                                 << s.highDecay;
}

TEST(ReverbModule, StableForEveryMatrixAndDamping) {
    for (int matrix = 0; matrix < ReverbModule::kMatrixCount; ++matrix) {
        expectSteadyUnderNoise({0, static_cast<float>(matrix), 10, -3, -12, 0.7f, 0.1f}, "every matrix");
    }
    const Settings dampings[] = {
        {1, 7, 10, -3, -3, 0.7f, 0.1f},    // no damping
        {1, 7, 10, -3, -300, 0.7f, 0.1f},  // dark
        {1, 7, 10, -300, -3, 0.7f, 0.1f},  // highs outlast the lows
        {0, 8, 1, -4, -4, 1.3f, 0.3f},     // a small room, slow decay, busy sweep
        {0, 13, 10, -3, -6, 100.0f, 1.0f}, // sweeping many samples per sample
    };
    for (const Settings& s : dampings) {
        expectSteadyUnderNoise(s, "damping");
    }
}

TEST(ReverbModule, SettingsOutsideTheirRangesStayFiniteAndDie) {
    // Values the loader refuses: the reverb still gives a finite tail that falls away.
    const Settings odd[] = {
        {0, 0, 0, -20, -20},
        {0, 0, -5, -20, -20},
        {0, 0, 1e6f, -20, -20},
        {0, 0, NAN, -20, -20},
        {7, -4, 10, -20, -20},
        {-1, 99, 10, -20, -20},
        {0, 0, 10, 10, 10},
        {0, 0, 10, 0, 0},
        {0, 0, 10, NAN, NAN},
        {0, 0, 10, -20, -1e30f},
        {0, 0, 10, -20, -20, 1e6f, 50},
        {0, 0, 10, -20, -20, NAN, NAN, NAN, NAN},
    };
    constexpr float kRate = 8000.0f;
    for (const Settings& s : odd) {
        Chain chain(s, kRate);
        chain.source->left = testing::whiteNoise(static_cast<std::size_t>(kRate), 4);
        chain.run(static_cast<std::size_t>(5 * kRate));
        for (std::size_t n = 0; n < chain.left.size(); ++n) {
            ASSERT_TRUE(std::isfinite(chain.left[n]) && std::isfinite(chain.right[n])) << n;
        }
        EXPECT_LE(chain.power(4, 5, kRate), chain.power(1, 2, kRate) + 1e-30)
            << s.preset << ' ' << s.matrix << ' ' << s.size << ' ' << s.lowDecay << ' ' << s.sweepRate;
    }
}

TEST(ReverbModule, DeclarationRequiresAFiniteRoomAndDyingDecays) {
    EXPECT_EQ(findModuleKind(ModuleTable::InstrumentAudio, 12), &ReverbModule::kKind);
    EXPECT_EQ(findModuleKind(ModuleTable::VoiceAudio, 12), nullptr);
    const ModuleKindInfo& kind = ReverbModule::kKind;
    for (int index : {3, 4, 5}) {
        EXPECT_TRUE(kind.parameter(index)->required) << index;
    }
    EXPECT_GT(kind.parameter(3)->minimum, 0.0f);
    // A loop gain of 1 comes at -0.01 dB per second.
    EXPECT_LT(kind.parameter(4)->maximum, -0.01f);
    EXPECT_LT(kind.parameter(5)->maximum, -0.01f);
}

} // namespace
} // namespace tonegraph
