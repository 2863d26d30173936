#include "modules/audio/ChorusModule.h"
#include "EffectTestSignals.h"
#include "dsp/RandomGenerator.h"
#include "engine/ModuleFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonegraph {
namespace {

using testing::EffectRig;
using testing::Stereo;

constexpr double kPi = std::numbers::pi;
constexpr int kChorusCode = 11;
// A rising ramp makes linear interpolation exact: a copy read d samples late is the ramp less
// d x kRampSlope, so the delay can be read off every output sample.
constexpr double kRampSlope = 1.0 / 65536.0;

struct ChorusSettings {
    float copies = 1.0f;
    float centre = 0.02f;
    float depth = 0.0f;
    float rate = 0.0f;
    float spread = 0.0f;
    float offset = 0.0f;
    float noiseDepth = 0.0f;
    float dry = -200.0f; // dB: 1e-10, next to nothing
    float wet = 0.0f;
    float noiseRate = 0.0f;
    float roughness = 0.0f;
};

void apply(ChorusModule& chorus, const ChorusSettings& s) {
    const float values[] = {s.copies,     s.centre, s.depth, s.rate,      s.spread,   s.offset,
                            s.noiseDepth, s.dry,    s.wet,   s.noiseRate, s.roughness};
    for (int i = 0; i < 11; ++i) {
        chorus.setParameter(i + 1, values[i]);
    }
}

// The delay in samples of a single wet copy fed the ramp: frame minus the ramp value read back.
std::vector<double> delays(const std::vector<float>& out) {
    std::vector<double> d(out.size());
    for (std::size_t n = 0; n < out.size(); ++n) {
        d[n] = static_cast<double>(n) - out[n] / kRampSlope;
    }
    return d;
}

EffectRig<ChorusModule> rampRig(const ChorusSettings& settings) {
    EffectRig<ChorusModule> rig(kChorusCode);
    rig.addSource(1, [](int, long n) { return static_cast<float>(n * kRampSlope); });
    apply(*rig.effect, settings);
    return rig;
}

struct SweepCase {
    const char* name;
    ChorusSettings settings;
};

// One copy per channel: its delay is centre + depth x sin(phase), limited to 0.0001 .. 0.19 s.
// The sweep starts at phase 0 with the first block, channel c sits at (c ? + : -) offset x spread
// cycles from it, and the module evaluates the delay at block ends and ramps linearly between.
TEST(Chorus, CopyDelayFollowsTheSweepWithinItsDepthAndLimits) {
    const SweepCase cases[] = {
        {"fixed 10 ms", {.centre = 0.01f}},
        {"sine sweep", {.centre = 0.02f, .depth = 0.005f, .rate = 2.0f}},
        {"channels in opposition",
         {.centre = 0.02f, .depth = 0.004f, .rate = 1.5f, .spread = 1.0f, .offset = 0.25f}},
        {"quarter-cycle offset",
         {.centre = 0.03f, .depth = 0.01f, .rate = 0.7f, .spread = 0.5f, .offset = 0.25f}},
        {"limited to 0.19 s", {.centre = 0.3f}},
        {"limited to 0.0001 s", {.centre = -0.05f}},
        {"sweep clipped at both limits", {.centre = 0.1f, .depth = 0.2f, .rate = 3.0f}},
    };
    constexpr int kBlocks = 400; // 2.3 s
    for (const SweepCase& test : cases) {
        SCOPED_TRACE(test.name);
        auto rig = rampRig(test.settings);
        const Stereo& out = rig.run(kBlocks);
        const ChorusSettings& s = test.settings;
        for (int c = 0; c < 2; ++c) {
            const double side = c == 0 ? -1.0 : 1.0;
            auto delayAt = [&](int frame) {
                const double phase =
                    side * s.offset * s.spread * 2.0 * kPi + 2.0 * kPi * s.rate * frame / kSampleRate;
                const double d = std::clamp(s.centre + s.depth * std::sin(phase), 0.0001, 0.19);
                return d * kSampleRate;
            };
            const std::vector<double> measured = delays(out.channel[c]);
            double worst = 0.0;
            double lowest = 1e9;
            double highest = -1e9;
            // From 0.2 s on the line holds the ramp as far back as any copy reads.
            for (int n = 9000; n < kBlocks * kBlockFrames; ++n) {
                const int block = n / kBlockFrames;
                const double t = static_cast<double>(n % kBlockFrames) / kBlockFrames;
                const double expected =
                    delayAt(block * kBlockFrames) +
                    t * (delayAt((block + 1) * kBlockFrames) - delayAt(block * kBlockFrames));
                worst = std::max(worst, std::abs(measured[n] - expected));
                lowest = std::min(lowest, measured[n]);
                highest = std::max(highest, measured[n]);
            }
            // Read positions are single precision and step sample by sample across a block, so
            // they drift from the exact line by up to a few tenths of a sample before the next
            // block end puts them back.
            EXPECT_LT(worst, 0.3) << "channel " << c;
            const double bottom = std::clamp(s.centre - std::abs(s.depth), 0.0001f, 0.19f) * kSampleRate;
            const double top = std::clamp(s.centre + std::abs(s.depth), 0.0001f, 0.19f) * kSampleRate;
            EXPECT_GT(lowest, bottom - 0.3) << "channel " << c;
            EXPECT_LT(highest, top + 0.3) << "channel " << c;
            if (s.depth > 0.0f) {
                // The sweep really reaches both ends of its range.
                EXPECT_LT(lowest, bottom + 0.01 * (top - bottom)) << "channel " << c;
                EXPECT_GT(highest, top - 0.01 * (top - bottom)) << "channel " << c;
            }
        }
    }
}

TEST(Chorus, DryAndOneFixedCopyMixAtTheirLevels) {
    // copies 1, no sweep, no noise, 10 ms: each channel is the input plus the input 441 samples
    // late at the wet gain.
    EffectRig<ChorusModule> rig(kChorusCode);
    rig.addSource(1, [](int c, long n) { return static_cast<float>(std::sin(0.001 * n * n + c)); });
    apply(*rig.effect, {.centre = 0.01f, .dry = 0.0f, .wet = -6.0f});
    const Stereo& out = rig.run(40);
    const double wet = std::pow(10.0, -6.0 / 20.0);
    for (int c = 0; c < 2; ++c) {
        double worst = 0.0;
        for (long n = 441; n < 40 * kBlockFrames; ++n) {
            const double expected =
                std::sin(0.001 * n * n + c) + wet * std::sin(0.001 * (n - 441) * (n - 441) + c);
            worst = std::max(worst, std::abs(out.channel[c][n] - expected));
        }
        // The copy reads 440.99999 samples back (0.01 s in single precision): interpolation
        // differs from the exact sample by far less than this.
        EXPECT_LT(worst, 2e-3) << "channel " << c;
    }
}

TEST(Chorus, NoiseMovesTheDelayWithinItsDepthAsAFunctionOfSongTime) {
    const ChorusSettings settings{
        .centre = 0.03f, .noiseDepth = 0.004f, .noiseRate = 3.0f, .roughness = 0.5f};
    // |gradient noise| <= 0.6328125; five octaves scaled 1, 0.5, 0.25, ...
    const double bound = 0.004 * 0.6328125 * (1.0 + 0.5 + 0.25 + 0.125 + 0.0625) * kSampleRate;
    constexpr int kBlocks = 600;
    constexpr int kLateStart = 300;
    auto early = rampRig(settings);
    const Stereo& first = early.run(kBlocks);
    const std::vector<double> firstDelays = delays(first.channel[0]);
    double lowest = 1e9;
    double highest = -1e9;
    for (int n = 9000; n < kBlocks * kBlockFrames; ++n) {
        lowest = std::min(lowest, firstDelays[n]);
        highest = std::max(highest, firstDelays[n]);
        EXPECT_NEAR(first.channel[1][n], first.channel[0][n], 1e-6) << n; // both channels alike
    }
    EXPECT_GT(lowest, 0.03 * kSampleRate - bound);
    EXPECT_LT(highest, 0.03 * kSampleRate + bound);
    EXPECT_GT(highest - lowest, 0.1 * bound); // it does move

    // A chorus created later in the song, started at the song position where the first one was
    // after kLateStart blocks, wanders exactly as the first one did from there on.
    auto late = rampRig(settings);
    late.instrument->beatPosition = 0.0f;
    for (int b = 0; b < kLateStart; ++b) {
        late.instrument->advanceBeat();
    }
    const std::vector<double> lateDelays = delays(late.run(kBlocks - kLateStart).channel[0]);
    for (int n = 9000; n < (kBlocks - kLateStart) * kBlockFrames; ++n) {
        ASSERT_NEAR(lateDelays[n], firstDelays[n + kLateStart * kBlockFrames], 0.3) << n;
    }
}

TEST(Chorus, CopyCountIsLimitedToFourAndNoneGivesTheDrySignal) {
    auto noise = [](int c, long n) {
        RandomGenerator random{static_cast<std::uint32_t>(n * 2 + c)};
        return random.next();
    };
    ChorusSettings busy{.centre = 0.012f,
                        .depth = 0.006f,
                        .rate = 1.3f,
                        .spread = 1.0f,
                        .offset = 0.5f,
                        .noiseDepth = 0.003f,
                        .dry = 0.0f,
                        .wet = 0.0f,
                        .noiseRate = 2.0f,
                        .roughness = 0.7f};
    auto runWith = [&](float copies) {
        EffectRig<ChorusModule> rig(kChorusCode);
        rig.addSource(1, noise);
        busy.copies = copies;
        apply(*rig.effect, busy);
        return rig.run(100);
    };
    const Stereo four = runWith(4.0f);
    const Stereo many = runWith(9.0f);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(four.channel[c], many.channel[c]);
        // Input within +-1, dry and four copies at unity: never beyond 5.
        const auto [low, high] = std::minmax_element(four.channel[c].begin(), four.channel[c].end());
        EXPECT_GE(*low, -5.0f);
        EXPECT_LE(*high, 5.0f);
        EXPECT_GT(*high, 1.0f); // the copies are there
    }
    for (float copies : {0.0f, -3.0f}) {
        const Stereo dry = runWith(copies);
        for (int c = 0; c < 2; ++c) {
            for (int n = 0; n < 100 * kBlockFrames; ++n) {
                ASSERT_EQ(dry.channel[c][n], noise(c, n)) << copies << " " << n;
            }
        }
    }
}

TEST(Chorus, UnconnectedInputIsSilentAndTheKindIsAnEffectChainModule) {
    EffectRig<ChorusModule> rig(kChorusCode);
    apply(*rig.effect, {.dry = 0.0f});
    rig.effect->outputs[0]->channel[0][5] = 1.0f;
    const Stereo& out = rig.run(2);
    EXPECT_TRUE(std::all_of(out.channel[0].begin(), out.channel[0].end(), [](float x) { return x == 0.0f; }));
    EXPECT_FALSE(rig.effect->isActive(true));
    EXPECT_EQ(rig.effect->lineLength(), 16384);
    EXPECT_FLOAT_EQ(rig.effect->latency(), 0.2f);

    EXPECT_EQ(findModuleKind(ModuleTable::InstrumentAudio, kChorusCode), &ChorusModule::kKind);
    EXPECT_EQ(findModuleKind(ModuleTable::VoiceAudio, kChorusCode), nullptr);
}

} // namespace
} // namespace tonegraph
