#include "modules/audio/RingModulatorModule.h"
#include "EffectTestSignals.h"
#include "engine/ModuleFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tonegraph {
namespace {

using testing::EffectRig;
using testing::Stereo;

constexpr int kRingCode = 14;
constexpr float kSilentDb = -200.0f;

struct Component {
    double hertz;
    double amplitude;
};

struct RingCase {
    const char* what;
    double hertzA; // 0: input not connected
    double hertzB;
    float productDb;
    float levelADb;
    float levelBDb;
    std::vector<Component> expected; // every other multiple of 10 Hz checked for silence
};

double gain(float db) {
    return std::pow(10.0, db / 20.0);
}

// Unit sines multiply to half-amplitude cosines at the difference and the sum:
// sin a sin b = (cos(a - b) - cos(a + b)) / 2.
TEST(RingModulator, TwoSinesGiveTheirSumAndDifference) {
    const RingCase cases[] = {
        {"product only", 1000.0, 300.0, 0.0f, kSilentDb, kSilentDb, {{700.0, 0.5}, {1300.0, 0.5}}},
        {"product and both inputs",
         2000.0,
         7000.0,
         6.0f,
         -6.0f,
         -12.0f,
         {{2000.0, gain(-6.0f)},
          {7000.0, gain(-12.0f)},
          {5000.0, 0.5 * gain(6.0f)},
          {9000.0, 0.5 * gain(6.0f)}}},
        // A sum above the base rate's Nyquist frequency does not fold back (to 17100 Hz): the product
        // is formed at twice the rate and filtered before the rate comes down.
        {"sum above the band", 15000.0, 12000.0, 0.0f, kSilentDb, kSilentDb, {{3000.0, 0.5}}},
        {"only input 0", 440.0, 0.0, 0.0f, -3.0f, 0.0f, {{440.0, gain(-3.0f)}}},
        {"only input 1", 0.0, 5500.0, 0.0f, 0.0f, 4.0f, {{5500.0, gain(4.0f)}}},
    };
    constexpr std::size_t kBegin = 4096;
    constexpr std::size_t kWindow = 4410; // 0.1 s: whole cycles of every multiple of 10 Hz
    for (const RingCase& test : cases) {
        SCOPED_TRACE(test.what);
        EffectRig<RingModulatorModule> rig(kRingCode);
        if (test.hertzA > 0.0) {
            rig.addSource(1, testing::sineWave(test.hertzA), 0);
        }
        if (test.hertzB > 0.0) {
            rig.addSource(2, testing::sineWave(test.hertzB), 1);
        }
        rig.effect->setParameter(1, test.productDb);
        rig.effect->setParameter(2, test.levelADb);
        rig.effect->setParameter(3, test.levelBDb);
        const Stereo& out = rig.run(40);
        for (int c = 0; c < 2; ++c) {
            double expectedPower = 0.0;
            for (const Component& component : test.expected) {
                EXPECT_NEAR(testing::amplitudeAt(out.channel[c], component.hertz, kBegin, kWindow),
                            component.amplitude, 1e-4 * component.amplitude)
                    << component.hertz << " Hz, channel " << c;
                expectedPower += component.amplitude * component.amplitude / 2.0;
            }
            // Nothing else: the mean square equals the power of the expected components.
            double meanSquare = 0.0;
            for (std::size_t n = kBegin; n < kBegin + kWindow; ++n) {
                meanSquare += out.channel[c][n] * out.channel[c][n];
            }
            meanSquare /= kWindow;
            EXPECT_NEAR(testing::decibels(meanSquare / expectedPower), 0.0, 0.001) << "channel " << c;
        }
    }
}

TEST(RingModulator, LevelRoutesRampAcrossTheBlock) {
    // A route of -20 dB across one block on the product level: the product's envelope falls
    // smoothly from 1 to 0.1 over the block, with no step.
    EffectRig<RingModulatorModule> rig(kRingCode);
    rig.addSource(1, testing::constant(0.5f), 0);
    rig.addSource(2, testing::constant(0.5f), 1);
    rig.effect->setParameter(2, kSilentDb);
    rig.effect->setParameter(3, kSilentDb);
    rig.run(20); // the resampling filters settle on 0.25
    auto& ramp =
        testing::placeModule(rig.instrument->controlPatch,
                             std::make_unique<testing::ControlRamp>(nullptr, rig.instrument.get(), 0));
    ramp.from = 0.0f;
    ramp.to = -20.0f;
    rig.instrument->controlPatch.process(kBlockFrames);
    ASSERT_TRUE(applyRouteCommand({1, 29001, 2000000, 0, 1.0f}, *rig.effect, rig.instrument->controlPatch));
    const Stereo& out = rig.run(1);
    const float* block = out.channel[0].data() + 20 * kBlockFrames;
    // The gain is linear between the block's ends (0 dB and -20 dB); the downsampler delays and
    // smooths it by a few samples.
    EXPECT_NEAR(block[0], 0.25, 0.01);
    EXPECT_NEAR(block[128], 0.25 * (1.0 + 0.5 * (0.1 - 1.0)), 0.01);
    for (int n = 1; n < kBlockFrames; ++n) {
        EXPECT_LE(block[n], block[n - 1] + 1e-6) << n;
    }
    EXPECT_LT(block[kBlockFrames - 1], 0.035);
}

TEST(RingModulator, ActiveThroughEitherInputAndBuiltForBothAudioPatches) {
    EffectRig<RingModulatorModule> rig(kRingCode);
    EXPECT_FALSE(rig.effect->isActive(true));
    rig.addSource(2, testing::constant(0.5f), 1);
    rig.instrument->audioPatch.runActivityTest();
    EXPECT_TRUE(rig.instrument->audioPatch.active);
    // Input 1 alone passes at its level; after it is disconnected the output is silent.
    const Stereo& out = rig.run(10);
    EXPECT_NEAR(out.channel[1].back(), 0.5, 1e-6);
    rig.disconnect(1);
    rig.run(1);
    EXPECT_TRUE(std::all_of(out.channel[0].end() - kBlockFrames, out.channel[0].end(),
                            [](float x) { return x == 0.0f; }));
    EXPECT_EQ(findModuleKind(ModuleTable::VoiceAudio, kRingCode), &RingModulatorModule::kKind);
    EXPECT_EQ(findModuleKind(ModuleTable::InstrumentAudio, kRingCode), &RingModulatorModule::kKind);
}

} // namespace
} // namespace tonegraph
