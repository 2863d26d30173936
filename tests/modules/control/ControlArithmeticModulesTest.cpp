/*
 * Tests the control arithmetic modules (mix, multiply, scale, offset and curve) by feeding them
 * ControlRamp sources and reading their outputs frame by frame. The fixture owns an instrument
 * with ramps in control slots 0 and 1, and build() places the chosen kind in slot 2 and wires the
 * ramps to its inputs. Several tests also place more modules in slots 3 and up and connect them by
 * hand. Each test sets the ramps, runs blocks of the control patch, and checks values, control
 * rates, output lengths, unconnected inputs and out-of-range curve settings.
 */
#include "modules/control/ControlCurveModule.h"
#include "modules/control/ControlMixModule.h"
#include "modules/control/ControlMultiplyModule.h"
#include "modules/control/ControlOffsetModule.h"
#include "modules/control/ControlProbe.h"
#include "modules/control/ControlScaleModule.h"
#include "modules/control/LfoModule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tonegraph {
namespace {

using testing::ControlRamp;
using testing::placeModule;

// Two control sources in instrument control slots 0 and 1 and the module under test in slot 2.
class ControlArithmetic : public ::testing::Test {
protected:
    // The two ramps take slots 0 and 1 before any module under test, so every connect command can
    // name them as sources 0 and 1.
    ControlArithmetic() : instrument(testing::makeInstrument()), in(*instrument) {
        a = &placeModule(in.controlPatch, std::make_unique<ControlRamp>(nullptr, &in, 0));
        b = &placeModule(in.controlPatch, std::make_unique<ControlRamp>(nullptr, &in, 1));
    }
    // The flags choose which ramps reach the new module; a test that passes false leaves that
    // input unconnected.
    template <typename Kind> Kind& build(bool connectA = true, bool connectB = true) {
        auto& module = placeModule(in.controlPatch, std::make_unique<Kind>(nullptr, &in, 2, 7));
        if (connectA) {
            in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 0, 0, 2, 0), nullptr);
        }
        // A kind with one input skips the second connection whatever connectB says.
        if (connectB && module.inputCount > 1) {
            in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 1, 0, 2, 1), nullptr);
        }
        return module;
    }
    void setInputs(float valueA, float valueB) {
        // Setting from equal to to makes each ramp hold one constant over the whole block.
        a->from = a->to = valueA;
        b->from = b->to = valueB;
    }
    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    ControlRamp* a = nullptr;
    ControlRamp* b = nullptr;
};

TEST_F(ControlArithmetic, TableOfInputPairs) {
    struct Case {
        float a;
        float b;
        double mix;      // weights 0.5 and -2
        double multiply; // a x b
        double scale;    // -3 x a
        double offset;   // a + 0.25
    };
    // Second row traced: mix 0.5 x -1.5 + -2 x 2 = -4.75, product -1.5 x 2 = -3, scale -3 x -1.5 =
    // 4.5, offset -1.5 + 0.25 = -1.25.
    const Case cases[] = {
        {0.4f, 0.1f, 0.0, 0.04, -1.2, 0.65},    {-1.5f, 2.0f, -4.75, -3.0, 4.5, -1.25},
        {0.0f, -0.25f, 0.5, 0.0, 0.0, 0.25},    {1.0f, 1.0f, -1.5, 1.0, -3.0, 1.25},
        {-0.5f, -0.5f, 0.75, 0.25, 1.5, -0.25}, {100.0f, 0.01f, 49.98, 1.0, -300.0, 100.25},
    };
    auto& mix = build<ControlMixModule>();
    mix.setParameter(1, 0.5f);
    mix.setParameter(2, -2.0f);
    auto& multiply =
        placeModule(in.controlPatch, std::make_unique<ControlMultiplyModule>(nullptr, &in, 3, 8));
    auto& scale = placeModule(in.controlPatch, std::make_unique<ControlScaleModule>(nullptr, &in, 4, 10));
    auto& offset = placeModule(in.controlPatch, std::make_unique<ControlOffsetModule>(nullptr, &in, 5, 11));
    // Multiply, scale and offset all read ramp A on their input 0.
    for (int target = 3; target <= 5; ++target) {
        in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 0, 0, target, 0), nullptr);
    }
    // Only the multiply also takes ramp B, as its second input.
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 1, 0, 3, 1), nullptr);
    scale.setParameter(1, -3.0f);
    offset.setParameter(1, 0.25f);
    for (const Case& c : cases) {
        setInputs(c.a, c.b);
        // One block per case, run after the ramps are updated, so every module sees the new
        // constants.
        in.controlPatch.process(kBlockFrames);
        const std::pair<const Module*, double> expectations[] = {
            {&mix, c.mix}, {&multiply, c.multiply}, {&scale, c.scale}, {&offset, c.offset}};
        for (const auto& [module, expected] : expectations) {
            const SignalBuffer& out = *module->outputs[0];
            // Frame kBlockFrames is read as well as 0 and 100, so a constant input must give a
            // flat output up to the block's end point.
            for (int position : {0, 100, kBlockFrames}) {
                EXPECT_NEAR(out.sampleAt(position), expected, 1e-5)
                    << module->slot << " with " << c.a << ", " << c.b << " at " << position;
            }
        }
    }
}

TEST_F(ControlArithmetic, InputsOfDifferentResolutionsMeetFrameByFrame) {
    a->from = 0.0f; // a ramp read every fourth frame ...
    a->to = 1.0f;
    a->controlRate = 11025.0f;
    b->from = 2.0f; // ... and one read once per block
    b->to = -2.0f;
    auto& mix = build<ControlMixModule>();
    mix.setParameter(1, 1.0f);
    mix.setParameter(2, 0.5f);
    auto& multiply =
        placeModule(in.controlPatch, std::make_unique<ControlMultiplyModule>(nullptr, &in, 3, 8));
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 0, 0, 3, 0), nullptr);
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 1, 0, 3, 1), nullptr);
    in.controlPatch.process(kBlockFrames);
    // The mix takes the 4-frame step of its finer input, while the multiply runs finer than either
    // input.
    EXPECT_EQ(mix.outputs[0]->controlStep, 4);
    EXPECT_EQ(multiply.outputs[0]->controlStep, 1); // twice 11025 Hz: every frame
    for (int n = 0; n <= kBlockFrames; ++n) {
        // Both expectations are straight lines over 256 frames, so the output must match between
        // control points too; at n = 128, x = 0.5 and y = 0, giving mix 0.5 and product 0.
        const double x = n / 256.0;
        const double y = 2.0 - 4.0 * n / 256.0;
        EXPECT_NEAR(mix.outputs[0]->sampleAt(n), x + 0.5 * y, 1e-5) << n;
        EXPECT_NEAR(multiply.outputs[0]->sampleAt(n), x * y, 1e-5) << n;
    }
}

TEST_F(ControlArithmetic, OutputRateFollowsTheInputs) {
    a->controlRate = 100.0f;
    b->controlRate = 250.0f;
    auto& mix = build<ControlMixModule>();
    auto& multiply =
        placeModule(in.controlPatch, std::make_unique<ControlMultiplyModule>(nullptr, &in, 3, 8));
    auto& curve = placeModule(in.controlPatch, std::make_unique<ControlCurveModule>(nullptr, &in, 4, 9));
    auto& scale = placeModule(in.controlPatch, std::make_unique<ControlScaleModule>(nullptr, &in, 5, 10));
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 0, 0, 3, 0), nullptr);
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 1, 0, 3, 1), nullptr);
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 1, 0, 4, 0), nullptr);
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 1, 0, 5, 0), nullptr);
    in.controlPatch.process(kBlockFrames);
    // The mix takes the higher of its inputs' rates, 250 Hz. The multiply doubles that to 500 Hz,
    // and so does the curve from its single input B. The scale keeps B's 250 Hz.
    EXPECT_EQ(mix.controlRate, 250.0f);
    EXPECT_EQ(multiply.controlRate, 500.0f);
    EXPECT_EQ(curve.controlRate, 500.0f);
    EXPECT_EQ(scale.controlRate, 250.0f);

    // A scale fed by an LFO with one point per block keeps one point per block.
    auto& lfo = placeModule(in.controlPatch, std::make_unique<LfoModule>(nullptr, &in, 6, 0));
    lfo.setParameter(3, 1.0f);
    lfo.setParameter(4, 1.0f);
    auto& follower = placeModule(in.controlPatch, std::make_unique<ControlScaleModule>(nullptr, &in, 7, 10));
    follower.setParameter(1, 2.0f);
    in.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 6, 0, 7, 0), nullptr);
    // A beat advance follows every block. Each block must leave both outputs at one point, with
    // the follower's end value exactly twice the LFO's.
    for (int block = 0; block < 50; ++block) {
        in.controlPatch.process(kBlockFrames);
        in.advanceBeat();
        ASSERT_EQ(lfo.outputs[0]->length, 1);
        ASSERT_EQ(follower.outputs[0]->length, 1);
        EXPECT_EQ(follower.outputs[0]->controlEnd, 2.0f * lfo.outputs[0]->controlEnd);
    }
}

// Each block builds a fresh module into slot 2 and connects only the inputs its flags name.
TEST_F(ControlArithmetic, MissingInputs) {
    setInputs(0.75f, -0.5f);
    {
        // Only B reaches the mix: 3 x -0.5 = -1.5, and the weight 10 on the absent A adds nothing.
        auto& mix = build<ControlMixModule>(false, true); // only input 1
        mix.setParameter(1, 10.0f);
        mix.setParameter(2, 3.0f);
        in.controlPatch.process(kBlockFrames);
        EXPECT_NEAR(mix.outputs[0]->sampleAt(50), -1.5, 1e-6);
        EXPECT_NEAR(mix.outputs[0]->controlEnd, -1.5, 1e-6);
    }
    {
        // With one factor absent the product is 0, not the present input 0.75.
        auto& multiply = build<ControlMultiplyModule>(true, false);
        in.controlPatch.process(kBlockFrames);
        EXPECT_EQ(multiply.outputs[0]->sampleAt(50), 0.0f);
        EXPECT_EQ(multiply.outputs[0]->controlEnd, 0.0f);
    }
    {
        auto& offset = build<ControlOffsetModule>(false);
        offset.setParameter(1, 5.0f);
        in.controlPatch.process(kBlockFrames);
        EXPECT_EQ(offset.outputs[0]->sampleAt(50), 0.0f) << "the offset alone is not output";
        EXPECT_EQ(offset.outputs[0]->controlEnd, 0.0f);
    }
    {
        // A factor of 5 on an absent input still gives 0.
        auto& scale = build<ControlScaleModule>(false);
        scale.setParameter(1, 5.0f);
        in.controlPatch.process(kBlockFrames);
        EXPECT_EQ(scale.outputs[0]->controlEnd, 0.0f);
    }
    {
        // Without input the curve still outputs a single point, at 0.
        auto& curve = build<ControlCurveModule>(false);
        curve.setParameter(1, 0.3f);
        in.controlPatch.process(kBlockFrames);
        EXPECT_EQ(curve.outputs[0]->controlEnd, 0.0f);
        EXPECT_EQ(curve.outputs[0]->length, 1);
    }
}

// The curve written as a Moebius map of 0..1 with C(0) = 0, C(1) = 1 and C(0.5) = c, mirrored
// for negative inputs and clipped beyond +-1.
double referenceCurve(double c, double x) {
    // Magnitudes past 1 are clipped, so x = 7 maps like x = 1.
    const double magnitude = std::min(std::abs(x), 1.0);
    // At m = 0.5 both terms are equal halves and the result is c. At m = 1 it is 1 and at m = 0 it
    // is 0 for any c in (0, 1). For c = 0.8 and m = 0.25: 0.2 / (0.2 + 0.15) ≈ 0.571.
    const double bent = c * magnitude / (c * magnitude + (1.0 - c) * (1.0 - magnitude));
    // The sign is restored afterwards, so C(-x) = -C(x).
    return x < 0.0 ? -bent : bent;
}

// For five bends, the sweep runs from x = -1.5 to 1.5 in steps of 0.05, past the clip points on
// both sides. It checks the first frame and the block's end value against the reference.
TEST_F(ControlArithmetic, CurveBendsBetweenFixedEndPoints) {
    auto& curve = build<ControlCurveModule>();
    for (const float c : {0.1f, 0.25f, 0.5f, 0.8f, 0.95f}) {
        curve.setParameter(1, c);
        for (int i = -30; i <= 30; ++i) {
            const float x = 0.05f * static_cast<float>(i);
            setInputs(x, 0.0f);
            in.controlPatch.process(kBlockFrames);
            EXPECT_NEAR(curve.outputs[0]->sampleAt(0), referenceCurve(c, x), 2e-6) << c << " at " << x;
            EXPECT_NEAR(curve.outputs[0]->controlEnd, referenceCurve(c, x), 2e-6) << c << " at " << x;
        }
        // End points, centre and the point that names the curve.
        struct Point {
            float x;
            double y;
        };
        for (const Point& p : {Point{1.0f, 1.0}, Point{-1.0f, -1.0}, Point{0.0f, 0.0}, Point{0.5f, c},
                               Point{-0.5f, -c}, Point{7.0f, 1.0}, Point{-7.0f, -1.0}}) {
            setInputs(p.x, 0.0f);
            in.controlPatch.process(kBlockFrames);
            EXPECT_NEAR(curve.outputs[0]->sampleAt(0), p.y, 1e-6) << c << " at " << p.x;
        }
    }
}

// The declaration must clamp the bend into a range strictly inside (0, 1). At c = 0 the reference
// formula is 0/0 at |x| = 1, and at c = 1 it is 0/0 at x = 0.
TEST_F(ControlArithmetic, CurveSettingsOutsideTheOpenIntervalAreClamped) {
    const ParameterSpec* spec = ControlCurveModule::kKind.parameter(1);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->outOfRange, OutOfRange::Clamp);
    EXPECT_GT(spec->minimum, 0.0f);
    EXPECT_LT(spec->maximum, 1.0f);

    auto& curve = build<ControlCurveModule>();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    bool first = true;
    for (const float c : {0.0f, 1.0f, -1.0f, 2.0f, nan, inf, -inf, 1e30f, 0.999999f, 1e-12f}) {
        if (!first) { // the first pass keeps the initial setting, 0
            curve.setParameter(1, c);
        }
        first = false;
        // previous starts below any valid output, so the first monotonic check always passes.
        float previous = -2.0f;
        for (int i = -24; i <= 24; ++i) {
            setInputs(0.05f * static_cast<float>(i), 0.0f);
            in.controlPatch.process(kBlockFrames);
            const float y = curve.outputs[0]->sampleAt(0);
            // Every setting, once clamped, must still give a map bounded by -1 and 1 that never
            // falls as x rises from -1.2 to 1.2.
            ASSERT_TRUE(y >= -1.0f && y <= 1.0f) << c << " at " << i << ": " << y;
            ASSERT_GE(y, previous) << c << " at " << i;
            previous = y;
        }
        // The last input, 1.2, lies past the clip point, so every setting must end at exactly 1.
        EXPECT_EQ(previous, 1.0f);
    }
    // 1 is clamped to the top of the range: a steep but finite bend, still 0 at 0.
    curve.setParameter(1, 1.0f);
    // x = 0 is the point where c = 1 would give 0/0, so it checks that the clamp took effect.
    setInputs(0.0f, 0.0f);
    in.controlPatch.process(kBlockFrames);
    EXPECT_EQ(curve.outputs[0]->sampleAt(0), 0.0f);
}

} // namespace
} // namespace tonegraph
