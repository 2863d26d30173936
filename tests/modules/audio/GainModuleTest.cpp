/*
 * Checks how the gain module mixes its inputs: a fixture wires two recording modules that emit
 * constants of 0.5 and 0.25 into one gain module. Each test then connects some of them, runs audio
 * blocks and reads the gain's output buffer directly. The tests cover summing, gliding level
 * changes, routed control ramps, unreachable modules and out-of-range levels.
 */
#include "modules/audio/GainModule.h"
#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tonegraph {
namespace {

using testing::connectCommand;
using testing::placeModule;
using testing::RecordingModule;

class Gain : public ::testing::Test {
protected:
    Gain() : instrument(testing::makeInstrument()), in(*instrument) {
        // Slot 1 feeds 0.5 and slot 2 feeds 0.25, so expected outputs can be written as sums of
        // these two numbers.
        a = &placeModule(in.audioPatch, std::make_unique<RecordingModule>(nullptr, &in, 1, 0));
        b = &placeModule(in.audioPatch, std::make_unique<RecordingModule>(nullptr, &in, 2, 0));
        a->value = 0.5f;
        b->value = 0.25f;
        gain = &placeModule(in.audioPatch, std::make_unique<GainModule>(nullptr, &in, 29, 3, 4));
    }
    // Connects output 0 of module `from` to input `input` of module `to`. The assert stops the
    // test at once if the patch refuses the connection.
    void connect(int from, int to, int input) {
        ASSERT_TRUE(in.audioPatch.applyBuildCommand(connectCommand(1, from, 0, to, input), nullptr));
    }
    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    RecordingModule* a = nullptr;
    RecordingModule* b = nullptr;
    GainModule* gain = nullptr;
};

TEST_F(Gain, SumsItsInputsAtTheirLevels) {
    connect(1, 29, 0);
    connect(2, 29, 3);
    in.audioPatch.process(kBlockFrames);
    const SignalBuffer& out = *gain->outputs[0];
    // Both inputs sit at 0 dB before any level is set: 0.5 + 0.25 = 0.75, on every channel and
    // frame.
    EXPECT_EQ(out.channel[0][0], 0.75f);
    EXPECT_EQ(out.channel[1][255], 0.75f);
    // Once the module has run, level changes glide: the first block starts at the old levels.
    gain->setParameter(1, -6.0206f); // half of input 1
    gain->setParameter(4, 20.0f);    // ten times input 4
    in.audioPatch.process(kBlockFrames);
    EXPECT_NEAR(out.channel[0][0], 0.75, 1e-5);
    // Gives the glide 200 blocks to reach its target before the settled value is read.
    for (int block = 0; block < 200; ++block) {
        in.audioPatch.process(kBlockFrames);
    }
    EXPECT_NEAR(out.channel[0][100], 0.25 + 2.5, 1e-5);
    EXPECT_TRUE(gain->isActive(true));
}

TEST_F(Gain, UnreachableGainLeavesItsOutputAlone) {
    connect(1, 29, 0);
    in.audioPatch.process(kBlockFrames);
    gain->outputs[0]->channel[0][7] = 123.0f;
    // With reachable cleared, process must leave the buffer untouched, so the marker written just
    // before survives.
    gain->reachable = false;
    gain->process(kBlockFrames);
    EXPECT_EQ(gain->outputs[0]->channel[0][7], 123.0f);
}

TEST_F(Gain, RoutedLevelRampsBetweenControlPoints) {
    connect(1, 29, 0);
    auto& ramp = placeModule(in.controlPatch, std::make_unique<testing::ControlRamp>(nullptr, &in, 0));
    ramp.from = 0.0f;
    ramp.to = -20.0f; // dB over the block, one point per block
    in.controlPatch.process(kBlockFrames);
    ASSERT_TRUE(applyRouteCommand({1, 29001, 2000000, 0, 1.0f}, *gain, in.controlPatch));
    in.audioPatch.process(kBlockFrames);
    const SignalBuffer& out = *gain->outputs[0];
    // Linear in gain from 0 dB to -20 dB across the block.
    for (int i : {0, 64, 128, 255}) {
        // The gain runs from 1.0 to 0.1 (-20 dB) across 256 frames. At i = 128, for example, 0.5 *
        // (1 - 0.9 * 0.5) = 0.275.
        EXPECT_NEAR(out.channel[0][i], 0.5 * (1.0 + (0.1 - 1.0) * i / 256.0), 1e-5) << i;
    }
}

TEST_F(Gain, LevelsBeyondTheRangeStayFinite) {
    connect(1, 29, 0);
    const SignalBuffer& out = *gain->outputs[0];
    // A NaN level must give silence, not NaN samples.
    gain->setParameter(1, std::nanf("")); // silence
    in.audioPatch.process(kBlockFrames);
    EXPECT_NEAR(out.channel[0][0], 0.0, 1e-12);
    gain->setParameter(1, 1e30f); // the highest level, +100 dB
    // Calling start before this block is what lets frame 0 already show the new level; in the
    // summing test, the first block after a change still began at the old level.
    gain->start(0, 0);
    in.audioPatch.process(kBlockFrames);
    // +100 dB is a factor of 1e5, and 0.5 * 1e5 = 0.5e5.
    EXPECT_NEAR(out.channel[0][0], 0.5e5, 1.0);
    // Modulation far past the highest level stops there too.
    auto& ramp = placeModule(in.controlPatch, std::make_unique<testing::ControlRamp>(nullptr, &in, 0));
    ramp.from = ramp.to = 1.0f;
    in.controlPatch.process(kBlockFrames);
    // The route scales the ramp's constant 1.0 by 1e6, pushing the modulation far beyond the top
    // level. The output must still stop at +100 dB.
    ASSERT_TRUE(applyRouteCommand({1, 29001, 2000000, 0, 1e6f}, *gain, in.controlPatch));
    in.audioPatch.process(kBlockFrames);
    EXPECT_NEAR(out.channel[1][255], 0.5e5, 1.0);
}

} // namespace
} // namespace tonegraph
